/*
 * Reads the command line of a server program, starts the server and keeps it up until SIGINT or
 * SIGTERM. parse_flags walks argv once, turns text into values with number and listen_address, and
 * hands flags it does not know to the caller's callback. run_until_signal then owns the runtime
 * and blocks the calling thread on a promise that the signal handler fulfils.
 */
#include "serve/program.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdlib>
#include <future>
#include <iostream>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace lumora::serve {

// The whole text must be consumed: "12x" fails on `end`, "-1", "" and a value past 64 bits fail on
// `ec`, and "0" parses but is refused by the last test.
std::uint64_t number(std::string_view flag, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    throw core::Error(fmt::format("{} needs a positive number, got \"{}\"", flag, text));
  }
  return v;
}

asio::ip::tcp::endpoint listen_address(std::string_view text) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8080" gives the host
  // "[::1]", stripped below to "::1", and the port 8080.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw core::Error("--listen needs HOST:PORT");
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // "65536" parses as an unsigned and is stopped by the range test, before the cast to 16 bits
  // could wrap it to 0. Port 0 is accepted.
  if (pec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    throw core::Error(fmt::format("invalid port in --listen: \"{}\"", port_text));
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) throw core::Error(fmt::format("invalid address in --listen: \"{}\"", host));
  return {address, static_cast<std::uint16_t>(port)};
}

std::string read_pem(std::string_view flag, const std::string& path) {
  if (path.empty()) throw core::Error(fmt::format("{} is required", flag));
  auto text = core::with_context("cannot read " + path, [&] { return core::read_file(path); });
  if (!text) throw core::Error(fmt::format("cannot read {}: no such file", path));
  return *text;
}

Flags parse_flags(int argc, char** argv, std::string_view usage,
                  const std::function<bool(std::string_view flag, std::string_view value)>& other) {
  Flags f;
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    if (flag == "--verbose") {
      f.verbose = true;
      continue;
    }
    if (i + 1 >= argc) throw core::Error(fmt::format("{} needs a value", flag));
    std::string_view value = argv[++i];
    if (flag == "--listen") {
      f.listen = listen_address(value);
      listen_given = true;
    } else if (flag == "--cert") {
      f.cert = value;
    } else if (flag == "--key") {
      f.key = value;
    } else if (flag == "--threads") {
      // number refuses 0, so a 0 left in `threads` means the flag was not given.
      f.threads = static_cast<unsigned>(number(flag, value));
    } else if (!other(flag, value)) {
      throw core::Error(fmt::format("unknown option {}", flag));
    }
  }
  if (!listen_given) throw core::Error("--listen is required");
  return f;
}

int run_until_signal(const Program& program,
                     const std::function<Running(asio::any_io_executor)>& start) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_level(program.verbose ? spdlog::level::debug : spdlog::level::info);
  core::log::add_sink(sink);

  core::Runtime runtime(program.threads);
  Running server;
  try {
    server = start(runtime.executor());
  } catch (const std::exception& e) {
    std::cerr << program.name << ": " << core::chain(e) << "\n";
    return 1;
  }
  std::promise<int> stop;
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  // One wait completes once, so the promise is set at most once; a cancelled wait arrives with
  // `ec` set and leaves it alone.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) stop.set_value(sig);
  });
  // Printed and flushed only after the signals are hooked, so a parent process that reads the URL
  // can stop the server at once.
  std::cout << server.url << std::endl;
  int sig = stop.get_future().get();
  core::log::get(program.target)->info("signal {} reçu, arrêt", sig);
  // Closed while the runtime still turns, so work that closing starts there can still run.
  server.close();
  runtime.stop();
  return 0;
}

}  // namespace lumora::serve

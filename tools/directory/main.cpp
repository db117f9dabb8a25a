// lumora-directory: the family directory service as a program, for self-hosting and tests.
#include <spdlog/sinks/stdout_color_sinks.h>

#include <fmt/format.h>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "server.hpp"

namespace {
using namespace lumora;

constexpr std::string_view usage =
    "usage: lumora-directory --listen HOST:PORT --cert FILE --key FILE --db FILE\n"
    "                        [--link-base URL] [--rate N] [--burst N] [--max-body BYTES]\n"
    "                        [--threads N] [--verbose]\n"
    "Serves the family directory at https://HOST:PORT with the PEM certificate chain and\n"
    "private key of FILE, keeping its records in the SQLite database --db. Invitation links\n"
    "are --link-base followed by \"#FAMILY/INVITE\". --rate and --burst bound the requests of\n"
    "one connection per second. The listening URL is printed on stdout.\n";

std::uint64_t number(std::string_view flag, std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    throw core::Error(fmt::format("{} needs a positive number, got \"{}\"", flag, text));
  }
  return v;
}

asio::ip::tcp::endpoint listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw core::Error("--listen needs HOST:PORT");
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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

struct Args {
  directory::ServerOptions server;
  directory::Options service;
  std::string db;
  unsigned threads = 0;
  bool verbose = false;
};

Args parse(int argc, char** argv) {
  Args a;
  std::string cert, key;
  bool listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << usage;
      std::exit(0);
    }
    if (flag == "--verbose") {
      a.verbose = true;
      continue;
    }
    if (i + 1 >= argc) throw core::Error(fmt::format("{} needs a value", flag));
    std::string_view value = argv[++i];
    if (flag == "--listen") {
      a.server.listen = listen_address(value);
      listen_given = true;
    } else if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--db") {
      a.db = value;
    } else if (flag == "--link-base") {
      a.service.link_base = value;
    } else if (flag == "--rate") {
      a.server.rate = static_cast<double>(number(flag, value));
    } else if (flag == "--burst") {
      a.server.burst = static_cast<double>(number(flag, value));
    } else if (flag == "--max-body") {
      a.server.max_body = number(flag, value);
    } else if (flag == "--threads") {
      a.threads = static_cast<unsigned>(number(flag, value));
    } else {
      throw core::Error(fmt::format("unknown option {}", flag));
    }
  }
  if (!listen_given) throw core::Error("--listen is required");
  if (a.db.empty()) throw core::Error("--db is required");
  a.server.cert_pem = read_pem("--cert", cert);
  a.server.key_pem = read_pem("--key", key);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  try {
    args = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumora-directory: " << core::chain(e) << "\n" << usage;
    return 2;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_level(args.verbose ? spdlog::level::debug : spdlog::level::info);
  core::log::add_sink(sink);

  core::Runtime runtime(args.threads);
  std::shared_ptr<directory::Server> server;
  try {
    auto service = std::make_shared<directory::Service>(args.db, args.service);
    server = directory::Server::start(runtime.executor(), std::move(args.server), service);
  } catch (const std::exception& e) {
    std::cerr << "lumora-directory: " << core::chain(e) << "\n";
    return 1;
  }
  std::promise<int> stop;
  asio::signal_set signals(runtime.context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) stop.set_value(sig);
  });
  std::cout << server->url() << std::endl;
  int sig = stop.get_future().get();
  core::log::get("lumora_directory")->info("signal {} reçu, arrêt", sig);
  server->close();
  runtime.stop();
  return 0;
}

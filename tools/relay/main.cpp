// lumora-relay: the relay server as a program, for self-hosting and tests.
#include <iostream>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "serve/program.hpp"
#include "server.hpp"

namespace {
using namespace lumora;

constexpr std::string_view usage =
    "usage: lumora-relay --listen HOST:PORT --cert FILE --key FILE [--queue-frames N]\n"
    "                    [--queue-bytes N] [--idle-timeout SECONDS] [--threads N] [--verbose]\n"
    "Serves the relay at https://HOST:PORT (WebSocket upgrade on /relay) with the PEM\n"
    "certificate chain and private key of FILE. The listening URL is printed on stdout.\n";

struct Args {
  relay::ServerOptions options;
  unsigned threads = 0;
  bool verbose = false;
};

// The callback handles the three flags particular to the relay and answers false for others. The
// common ones, such as the address and the PEM files, come back in the result and are copied over
// afterwards.
Args parse(int argc, char** argv) {
  Args a;
  auto flags =
      serve::parse_flags(argc, argv, usage, [&](std::string_view flag, std::string_view value) {
        if (flag == "--queue-frames") {
          a.options.limits.queue_frames = serve::number(flag, value);
        } else if (flag == "--queue-bytes") {
          a.options.limits.queue_bytes = serve::number(flag, value);
        } else if (flag == "--idle-timeout") {
          a.options.idle_timeout = std::chrono::seconds(serve::number(flag, value));
        } else {
          return false;
        }
        return true;
      });
  a.options.listen = flags.listen;
  // Both files are read during parsing, so a failure to read them is reported before the server is
  // started.
  a.options.cert_pem = serve::read_pem("--cert", flags.cert);
  a.options.key_pem = serve::read_pem("--key", flags.key);
  a.threads = flags.threads;
  a.verbose = flags.verbose;
  return a;
}

}  // namespace

// Errors in the arguments end with status 2 and the usage text; after that, the status is the one
// run_until_signal returns.
int main(int argc, char** argv) {
  Args args;
  try {
    args = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumora-relay: " << core::chain(e) << "\n" << usage;
    return 2;
  }
  return serve::run_until_signal(
      {"lumora-relay", "lumora_relay", args.threads, args.verbose}, [&](asio::any_io_executor ex) {
        // The options are moved out, so this callback can serve for one start only.
        auto server = relay::Server::start(ex, std::move(args.options));
        // The closing function holds its own reference, which keeps the server alive after this
        // callback returns.
        return serve::Running{server->url(), [server] { server->close(); }};
      });
}

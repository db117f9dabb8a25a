// lumora-directory: the family directory service as a program, for self-hosting and tests.
#include <iostream>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "serve/program.hpp"
#include "server.hpp"

namespace {
using namespace lumora;

constexpr std::string_view usage =
    "usage: lumora-directory --listen HOST:PORT --cert FILE --key FILE --db FILE\n"
    "                        [--host NAME] [--link-base URL] [--rate N] [--burst N]\n"
    "                        [--max-body BYTES] [--threads N] [--verbose]\n"
    "Serves the family directory at https://HOST:PORT with the PEM certificate chain and\n"
    "private key of FILE, keeping its records in the SQLite database --db. --host is the name\n"
    "clients reach it by (with :PORT when not 443; default HOST:PORT): requests signed for\n"
    "another name are refused. Invitation links are --link-base followed by\n"
    "\"#FAMILY/INVITE\". --rate and --burst bound the requests of one caller (an address, a\n"
    "node id) per second. The listening URL is printed on stdout.\n";

// Everything main needs from the command line. An optional setting whose flag is absent keeps the
// default its struct declares, since parse assigns it only on a match.
struct Args {
  directory::ServerOptions server;
  directory::Options service;
  std::string db;
  unsigned threads = 0;
  bool verbose = false;
};

// The lambda takes only the flags particular to this program; the listen address, PEM file names,
// thread count and verbosity come back in `flags` and are copied over afterwards.
Args parse(int argc, char** argv) {
  Args a;
  auto flags =
      serve::parse_flags(argc, argv, usage, [&](std::string_view flag, std::string_view value) {
        if (flag == "--db") {
          a.db = value;
        } else if (flag == "--host") {
          a.server.host = value;
        } else if (flag == "--link-base") {
          a.service.link_base = value;
        } else if (flag == "--rate") {
          a.service.rate = static_cast<double>(serve::number(flag, value));
        } else if (flag == "--burst") {
          a.service.burst = static_cast<double>(serve::number(flag, value));
        } else if (flag == "--max-body") {
          a.server.max_body = serve::number(flag, value);
        } else {
          // False tells parse_flags that the flag is not one of those handled here.
          return false;
        }
        return true;
      });
  // Checked before the PEM files are read, so a missing --db is reported ahead of an unreadable
  // certificate. An empty value counts as missing.
  if (a.db.empty()) throw core::Error("--db is required");
  a.server.listen = flags.listen;
  a.server.cert_pem = serve::read_pem("--cert", flags.cert);
  a.server.key_pem = serve::read_pem("--key", flags.key);
  a.threads = flags.threads;
  a.verbose = flags.verbose;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  try {
    // A failure here ends the program with status 2 before the service or the server exists.
    args = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumora-directory: " << core::chain(e) << "\n" << usage;
    return 2;
  }
  return serve::run_until_signal(
      {"lumora-directory", "lumora_directory", args.threads, args.verbose},
      [&](asio::any_io_executor ex) {
        auto service = std::make_shared<directory::Service>(args.db, args.service);
        // args.server is moved from, so this callback can start only one server. The close
        // callback's copy of `server` keeps it alive after this lambda returns; without it ~Server
        // could run here and close the listener at once.
        auto server = directory::Server::start(ex, std::move(args.server), service);
        return serve::Running{server->url(), [server] { server->close(); }};
      });
}

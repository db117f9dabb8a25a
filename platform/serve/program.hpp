// What the server programs share around their server: the flags every one of them takes
// (--listen, --cert, --key, --threads, --verbose, --help), and running the server until
// SIGINT or SIGTERM with its listening URL on stdout.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace lumora::serve {

// `text` as a positive number; throws core::Error naming `flag` otherwise.
std::uint64_t number(std::string_view flag, std::string_view text);

// "HOST:PORT", the host an IP address, an IPv6 one optionally in brackets.
asio::ip::tcp::endpoint listen_address(std::string_view text);

// The text of the PEM file at `path`, given by `flag`; throws core::Error when no path was
// given or the file cannot be read.
std::string read_pem(std::string_view flag, const std::string& path);

struct Flags {
  asio::ip::tcp::endpoint listen;
  std::string cert;  // paths, as given
  std::string key;
  unsigned threads = 0;
  bool verbose = false;
};

// Parses argv: the flags above, each other flag with its value handed to `other`, which
// returns false for a flag it does not know. --help prints `usage` and exits. Throws
// core::Error for an unknown flag, a missing value or a missing --listen.
Flags parse_flags(int argc, char** argv, std::string_view usage,
                  const std::function<bool(std::string_view flag, std::string_view value)>& other);

// A started server as the program sees it.
struct Running {
  std::string url;
  std::function<void()> close;
};

struct Program {
  std::string name;    // for messages on stderr: "NAME: reason"
  std::string target;  // the logger of the start and stop lines
  unsigned threads = 0;
  bool verbose = false;
};

// Logs to stderr (debug with `verbose`), runs `start` on a runtime of `threads`, prints the
// URL, waits for SIGINT or SIGTERM and closes the server. The exit status: 0, or 1 when
// `start` threw.
int run_until_signal(const Program& program,
                     const std::function<Running(asio::any_io_executor)>& start);

}  // namespace lumora::serve

// A host with the real guest protocol handler and WebRTC bridge (assembled here, or the
// desktop program's own node as start_host starts it, or a program running elsewhere that
// an invitation link names), a guest node that plays the browser guest's peer-to-peer side
// (Hello, then Offer), and a small web server on 127.0.0.1 that gives the page its offers'
// answers, the requests to make and the bytes to expect.
// Chromium is driven by run.mjs through playwright-core.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "guest.hpp"
#include "host.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "proto.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"
#include "ticket.hpp"

namespace lumora::browser {

// Moves the process into a network namespace of its own holding only `lo` (up), so that
// neither the host nor Chromium can reach anything but loopback. Call first in main(),
// before any thread starts. Returns why it could not, or an empty text.
std::string enter_loopback_namespace();

// One request the page makes on a channel of its own.
struct Case {
  std::string name;
  core::Bytes request;  // as sent: the compact encoding, maybe with extra bytes
  core::Bytes expected;
  bool text = false;        // sent as a text message
  bool twice = false;       // sent twice on the same channel
  bool silent = false;      // no answer may come and the channel must stay open
  bool compare = true;      // false: only counted (benchmarks)
  bool mark_first = false;  // the page posts /mark/first:NAME when the first bytes arrive
};

// Who serves the guest: a router assembled here with the bridge, or the desktop program's
// node, started by start_host (through a relay of the test).
enum class Host { bridge, program };

// A host in another process, reached as a browser guest reaches it: the invitation link as
// the program shows it, the relay the guest node listens on, and the PEM file of the
// certificates that relay is trusted with (besides the system's).
struct Remote {
  std::string link;
  std::string relay;
  std::filesystem::path trust;
};

// The ticket inside an invitation link ("BASE/#TICKET"). Errors are core::Error "invalid
// invitation link" (kind invalid_data) with the cause.
proto::Ticket ticket_of_link(std::string_view link);

// What a host answered on a data channel: the framed response and the raw bytes after it.
struct Answer {
  proto::Response response;
  std::string_view raw;
};
// Errors are core::Error "invalid answer" with the cause.
Answer parse_answer(std::string_view bytes);

class Harness {
 public:
  // `folder` is the shared folder (the caller fills it first).
  explicit Harness(std::filesystem::path folder, Host host = Host::bridge);
  // No host here: the guest node dials the link's node through the relay and is welcomed.
  explicit Harness(Remote remote);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A fresh guest connection, welcomed: the WebRTC connections of the old one end with it.
  void new_guest();
  std::shared_ptr<guest::Guest> guest() const;
  // What the host said to the guest's Hello.
  proto::Response::Welcome welcome() const;
  // The bytes host::respond writes for `request` with full rights: what a channel must carry.
  // Not with a remote host.
  core::Bytes answer_bytes(const proto::Request& request);
  void add_case(Case c);
  // The invitation the guest uses (the host's, or the remote link's ticket alone).
  const registry::NewInvite& invite() const { return invite_; }
  // The test relay the program's node listens on (Host::program only).
  const relay::testing::TestRelay& relay() const;
  void revoke();

  // Runs `node run.mjs URL scenario` and returns its JSON line.
  nlohmann::json browse(const std::string& scenario);

  // Times and CPU use at the marks the page posts (/mark/NAME).
  struct Mark {
    std::chrono::steady_clock::time_point at;
    double cpu = 0;  // seconds of this process, user + system
  };
  std::map<std::string, Mark> marks() const;
  // Called on the runtime with each mark's name as the page posts it.
  void on_mark(std::function<void(const std::string&)> hook);

  std::string url() const;
  asio::any_io_executor executor() { return rt_.executor(); }

  // Answers the requests whose target starts with `prefix` that the harness does not serve
  // itself; called on the runtime, so it must not wait for long. `rest` is the target after
  // the prefix, query included.
  struct Reply {
    int status = 200;
    std::string type = "text/plain";
    std::string body;
  };
  using Route =
      std::function<Reply(const std::string& method, const std::string& rest, std::string body)>;
  void route(std::string prefix, Route handler);

  core::log::Capture logs;

 private:
  struct Http;
  void serve(std::string method, std::string target, std::string body, int& status,
             std::string& type, std::string& out);

  void start_bridge();
  void start_program();
  void start_remote(const Remote& remote);
  void start_http();
  void stop() noexcept;

  core::Runtime rt_{4};
  std::filesystem::path folder_;
  std::filesystem::path data_;
  std::optional<registry::Home> home_;
  registry::NewInvite invite_;
  p2p::Addr host_addr_;
  proto::Response::Welcome welcome_;
  std::shared_ptr<activity::Activity> activity_ = activity::Activity::create();
  host::State state_;
  std::shared_ptr<p2p::Endpoint> host_ep_;
  std::shared_ptr<p2p::Endpoint> guest_ep_;
  std::shared_ptr<p2p::Router> router_;
  mutable std::mutex mu_;
  std::shared_ptr<guest::Guest> guest_;
  std::vector<Case> cases_;
  std::map<std::string, Mark> marks_;
  std::function<void(const std::string&)> on_mark_;
  std::vector<std::pair<std::string, Route>> routes_;
  struct Program;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Http> http_;
};

// The standard base64 text of `bytes`, as the page's atob() reads it.
std::string base64(std::span<const std::uint8_t> bytes);

// Seconds of CPU this process used so far.
double cpu_seconds();

// `n` bytes of a generator seeded with `seed`: file contents in which every offset differs
// from its neighbours, so a byte out of place shows.
std::string pattern(std::size_t n, unsigned seed);

}  // namespace lumora::browser

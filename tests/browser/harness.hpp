// A host with the real guest protocol handler and WebRTC bridge (assembled here, or the
// desktop program's own node as start_host starts it), a guest node that plays the browser
// guest's peer-to-peer side (Hello, then Offer), and a small web server on 127.0.0.1 that
// gives the page its offers' answers, the requests to make and the bytes to expect.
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

class Harness {
 public:
  // `folder` is the shared folder (the caller fills it first).
  explicit Harness(std::filesystem::path folder, Host host = Host::bridge);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A fresh guest connection, welcomed: the WebRTC connections of the old one end with it.
  void new_guest();
  std::shared_ptr<guest::Guest> guest() const;
  // The bytes host::respond writes for `request` with full rights: what a channel must carry.
  core::Bytes answer_bytes(const proto::Request& request);
  void add_case(Case c);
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

  core::log::Capture logs;

 private:
  struct Http;
  void serve(std::string method, std::string target, std::string body, int& status,
             std::string& type, std::string& out);

  void start_bridge();
  void start_program();

  core::Runtime rt_{4};
  std::filesystem::path folder_;
  std::filesystem::path data_;
  std::optional<registry::Home> home_;
  registry::NewInvite invite_;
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
  struct Program;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Http> http_;
};

// Seconds of CPU this process used so far.
double cpu_seconds();

}  // namespace lumora::browser

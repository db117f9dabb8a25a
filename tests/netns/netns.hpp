// GoogleTest side of tests/netns/netns.sh: three namespaces (two peers and a relay) on one
// bridge, UDP between the peers droppable, and an io_context whose thread lives inside
// one namespace, so that the sockets its handlers open belong there.
//
//   LUMORA_NETNS_OR_SKIP();                  // skips unless root with ip netns and nft
//   lumora::netns::Topology net;             // fresh namespaces, deleted with `net`
//   net.block();                             // peers cannot exchange UDP any more
//   lumora::netns::Context a(net.a), relay(net.relay);
//   auto server = relay.call([&] { return start_relay(relay.executor(), net.addr_relay); });
//   auto ep = a.run([&] { return builder.bind(a.executor()); });   // sockets in net.a
//
// Anything that opens a socket must run on the namespace's context: a socket opened on
// another thread lands in that thread's namespace (usually the host's).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace lumora::netns {

// The build names the script by its absolute path: __FILE__ may be relative to the build
// directory (ccache's base directory makes it so), which is not where tests run.
inline std::filesystem::path script() {
#ifdef LUMORA_NETNS_SCRIPT
  return LUMORA_NETNS_SCRIPT;
#else
  return std::filesystem::path(__FILE__).parent_path() / "netns.sh";
#endif
}

// Runs the script; its exit status, with what it printed in `output`.
inline int run_script(const std::string& args, std::string* output = nullptr) {
  std::string cmd = "'" + script().string() + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 256> buf;
  std::string text;
  while (fgets(buf.data(), buf.size(), p) != nullptr) text += buf.data();
  int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why namespaces cannot be used here, or nothing when they can.
inline std::optional<std::string> unavailable() {
  std::string out;
  if (run_script("check", &out) == 0) return std::nullopt;
  return out.empty() ? std::string("netns: unavailable") : out;
}

#define LUMORA_NETNS_OR_SKIP()                        \
  do {                                                \
    if (auto why_ = ::lumora::netns::unavailable()) { \
      GTEST_SKIP() << *why_;                          \
    }                                                 \
  } while (false)

class Topology {
 public:
  Topology() : prefix_(fresh_prefix()) {
    std::string out;
    if (run_script("up " + prefix_, &out) != 0) {
      throw std::runtime_error("netns up failed: " + out);
    }
    a = prefix_ + "-a";
    b = prefix_ + "-b";
    relay = prefix_ + "-relay";
  }
  ~Topology() { run_script("down " + prefix_); }
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  void block() { check(run_script("block " + prefix_), "block"); }
  void unblock() { check(run_script("unblock " + prefix_), "unblock"); }

  std::string a, b, relay;  // namespace names
  boost::asio::ip::address addr_a = boost::asio::ip::make_address("10.77.0.1");
  boost::asio::ip::address addr_b = boost::asio::ip::make_address("10.77.0.2");
  boost::asio::ip::address addr_relay = boost::asio::ip::make_address("10.77.0.3");

 private:
  static std::string fresh_prefix() {
    std::random_device rd;
    char buf[16];
    std::snprintf(buf, sizeof buf, "lz%06x", rd() & 0xffffff);
    return buf;
  }
  static void check(int status, const char* what) {
    if (status != 0) throw std::runtime_error(std::string("netns ") + what + " failed");
  }
  std::string prefix_;
};

// One thread, inside namespace `ns`, running an io_context.
class Context {
 public:
  explicit Context(const std::string& ns) : work_(ctx_.get_executor()) {
    std::promise<int> entered;
    auto result = entered.get_future();
    thread_ = std::thread([this, path = "/run/netns/" + ns, &entered] {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      int err = fd < 0 ? errno : (setns(fd, CLONE_NEWNET) == 0 ? 0 : errno);
      if (fd >= 0) close(fd);
      entered.set_value(err);
      if (err == 0) ctx_.run();
    });
    if (int err = result.get(); err != 0) {
      thread_.join();
      throw std::runtime_error("cannot enter namespace " + ns + ": " + std::strerror(err));
    }
  }
  ~Context() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }

  // Runs `fn` on the namespace's thread and returns its result (or throws its exception).
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(ctx_, [&task] { task(); });
    return result.get();
  }

  // Runs the coroutine that `make` returns on the namespace's thread and waits for it.
  template <class F>
  auto run(F make) {
    auto done = boost::asio::co_spawn(ctx_, make(), boost::asio::use_future);
    return done.get();
  }

 private:
  boost::asio::io_context ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace lumora::netns

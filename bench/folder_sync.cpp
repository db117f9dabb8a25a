// A member's folder downloaded by another member through family_download, both computers
// started as the program starts them (data folder, node with the blob store, family loop
// turns) through a relay on loopback, in one process.
//   bench_folder_sync TREE WORK FOLDER...   each FOLDER of TREE is queued and timed apart
// FOLDER_SYNC_WINDOW and FOLDER_SYNC_LARGE_WINDOW, when set, replace the taker's window of
// files in flight per member and how many of them may be large.
// Prints one line per folder: folder=NAME files=N bytes=B seconds=S reads=R (from the command
// to the last file renamed; R is the Read requests the owner served for the folder).
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "activity.hpp"
#include "app.hpp"
#include "app_family.hpp"
#include "core/log.hpp"
#include "family_client.hpp"
#include "family_directory.hpp"
#include "node_start.hpp"
#include "relay/testing.hpp"

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the owner's file reads, which its request handler logs one per Read request.
class ReadCount : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> reads{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("lit \u00ab")) {
      ++reads;
    }
  }
  void flush_() override {}
};

template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task));
}

struct Computer {
  Computer(const std::filesystem::path& dir, asio::any_io_executor ex,
           const relay::testing::TestRelay& relay)
      : ex(ex) {
    std::filesystem::create_directories(dir);
    app = std::make_shared<desktop::App>(dir, activity::Activity::create(), ex);
    app->family = family::Family::create(ex, dir);
    app->relay_trust = relay.trust;
    node = family::machine_id(dir);
  }
  void start() {
    run(ex,
        desktop::start_host(app, [](const std::string&, const proto::Chat&) -> core::Task<bool> {
          co_return true;
        }));
    if (!app->router) throw core::Error("the node did not start");
  }
  asio::any_io_executor ex;
  std::shared_ptr<desktop::App> app;
  std::string node;
};

int bench(const std::filesystem::path& tree, const std::filesystem::path& work,
          const std::vector<std::string>& folders) {
  core::Runtime rt(2);
  core::Runtime relay_rt(1);
  auto ex = rt.executor();
  auto relay = relay::testing::TestRelay::start(relay_rt.executor());
  std::filesystem::remove_all(work);
  Computer owner(work / "owner", ex, relay);
  Computer taker(work / "taker", ex, relay);
  std::string share;
  std::vector<registry::Member> members;
  for (auto* c : {&owner, &taker}) {
    registry::Member m;
    m.name = c == &owner ? "Owner" : "Taker";
    m.node = c->node;
    m.relays = {relay.url.text};
    members.push_back(m);
  }
  for (auto* c : {&owner, &taker}) {
    registry::Home::open(c->app->dir).update([&](registry::Registry& r) {
      r.relays = {relay.url.text};
      r.families.push_back(registry::Family{"Famille", "F1", c == &owner, members});
      if (c == &owner) {
        share = r.add_zadud(tree, "Tree").id;
        r.shares.back().family = true;
      }
    });
    c->start();
  }
  auto loop = desktop::family_loop(taker.app, [](std::string) {});
  auto f = taker.app->family;
  if (auto* v = std::getenv("FOLDER_SYNC_LARGE_WINDOW")) f->large_window = std::stoul(v);
  if (auto* v = std::getenv("FOLDER_SYNC_WINDOW")) f->window = std::stoul(v);
  run(ex, family::turn(f, loop));  // the first visit brings the index
  auto count = std::make_shared<ReadCount>();
  core::log::add_sink(count);
  for (const auto& folder : folders) {
    count->reads = 0;
    auto start = Clock::now();
    auto n = family::family_download(*f, work / "downloads", owner.node, share, folder);
    run(ex, family::turn(f, loop));  // the visit starts the member's worker
    std::uint64_t bytes = 0;
    for (;;) {
      std::size_t open = 0, failed = 0;
      bytes = 0;
      {
        std::lock_guard lock(f->queue.mu);
        for (const auto& i : f->queue.value) {
          if (i.state == family::Step::waiting || i.state == family::Step::running) ++open;
          if (i.state == family::Step::failed) {
            if (failed == 0) std::fprintf(stderr, "folder-sync: %s\n", i.error.c_str());
            ++failed;
          }
          if (i.state == family::Step::done && i.path.starts_with(folder)) bytes += i.size;
        }
      }
      if (failed) return 1;
      if (open == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("folder=%s files=%llu bytes=%llu seconds=%.3f reads=%llu\n", folder.c_str(),
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(bytes), seconds,
                static_cast<unsigned long long>(count->reads.load()));
    std::fflush(stdout);
  }
  core::log::remove_sink(count);
  // A queue save runs on the blocking pool and holds the Family while it writes: it ends
  // before the computers go, or the Family (with its member connections) would be freed
  // there after the runtime is gone.
  while (f->queue_saving || f->queue_dirty)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(f->conns.mu);
    f->conns.value.clear();
  }
  for (auto* c : {&owner, &taker}) run(ex, c->app->router->shutdown());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TREE WORK FOLDER...\n", argv[0]);
    return 2;
  }
  try {
    const auto work = std::filesystem::absolute(argv[2]);
    auto status = bench(std::filesystem::absolute(argv[1]), work,
                        std::vector<std::string>(argv + 3, argv + argc));
    // Once both computers are gone, with their last queue save: the downloads stay for the
    // script to compare.
    // The blob stores close their databases on their own threads: a file may still go
    // while the folder is being removed.
    for (const auto* who : {"owner", "taker"}) {
      std::error_code ec;
      for (int k = 0; k < 20; ++k) {
        std::filesystem::remove_all(work / who, ec);
        if (!ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "folder-sync: %s\n", core::chain(e).c_str());
    return 1;
  }
}

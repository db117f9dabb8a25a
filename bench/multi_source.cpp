// A family download from three members holding the same file, through a relay on loopback,
// in one process: the real blob lists, providers and multi-source fetch.
//   bench_multi_source FILE WORK KILL [HOLDERS [direct]]
//     KILL is 0 (no source lost) or the percentage of the blob held when the serving member
//     is shut down; HOLDERS (3) is how many members hold the file; "direct" dials them at
//     their direct address only, with no relay: the plain direct fetch.
// Each source is dialled at its relay and at the direct address the family client knows
// from the member's family connection once that runs directly (Family::sources).
// Prints one line of key=value figures: seconds (the whole fetch), twice (bytes fetched
// again after a loss), gap (seconds from the loss to the next source's first byte).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blobs.hpp"
#include "core/runtime.hpp"
#include "p2p/router.hpp"
#include "registry.hpp"
#include "relay/testing.hpp"

using namespace lumora;
using Clock = std::chrono::steady_clock;

namespace {

// Sets up three members that hold the same file, and a fetcher that knows them by node and relay.
// Each holder gets its own registry, blob list and router, and the registry names the fetcher as a
// family member, so the fetcher's endpoint has to exist first. During the fetch a progress
// callback watches the held byte count, shuts down the serving member at the chosen point and
// times the recovery. The result is printed only if the blob is complete and a requested loss
// really took place.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task));
}

p2p::Builder builder(const relay::testing::TestRelay& relay) {
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({relay.url});
  b.trust(relay.trust);
  return b;
}

struct Holder {
  std::shared_ptr<p2p::Endpoint> ep;
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  std::shared_ptr<blobs::Blobs> list;
  std::shared_ptr<p2p::Router> router;

  // True while some family peer has a read open on this holder, which is how the source in use is
  // found.
  bool serving() const {
    auto peers = activity->peers();
    return std::any_of(peers.begin(), peers.end(),
                       [](const auto& p) { return p.family && !p.reading.empty(); });
  }
};

int bench(const std::filesystem::path& file, const std::filesystem::path& work, int kill,
          std::size_t count, bool direct_only) {
  core::Runtime rt(4);
  core::Runtime relay_rt(2);
  auto ex = rt.executor();
  auto relay = relay::testing::TestRelay::start(relay_rt.executor());
  std::filesystem::remove_all(work);

  auto fetcher_ep = run(ex, builder(relay).bind(ex));
  std::vector<Holder> holders(count);
  for (auto& h : holders) h.ep = run(ex, builder(relay).bind(ex));

  blobs::BlobInfo info;
  std::string path;
  proto::Version version;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    auto& h = holders[i];
    auto dir = work / ("holder" + std::to_string(i));
    auto home = registry::Home::open(dir);
    std::string id;
    home.update([&](registry::Registry& r) {
      registry::Family f{"Famille", "F1", true, {}};
      registry::Member m;
      m.name = "Fetcher";
      m.node = fetcher_ep->node_id().to_string();
      f.members.push_back(m);
      r.families.push_back(f);
      r.add_zadud(file.parent_path(), "Bench");
      r.shares.back().family = true;
      id = r.shares.back().id;
    });
    h.list = blobs::Blobs::open(dir);
    auto root = fs::Root::open(file.parent_path());
    auto opened = root.open_for_import(file.filename().string());
    version = opened.identity.version();
    path = id + "/" + file.filename().string();
    info = run(ex, h.list->prepare(path, version, std::move(opened), file, {"F1"}, false));
    h.router = p2p::Router::Builder(h.ep)
                   .accept(std::string(blobs::alpn), blobs::Blobs::protocol(h.list, h.activity))
                   .spawn();
  }
  auto fetcher = blobs::Blobs::open(work / "fetcher");
  std::vector<p2p::Addr> sources;
  for (auto& h : holders) {
    auto relays = direct_only ? std::vector<std::string>{} : std::vector{relay.url.text};
    auto addr = blobs::member_addr(h.ep->node_id().to_string(), relays);
    // MULTI_SOURCE_RELAY_ONLY=1: as before the family client knew the direct paths.
    if (!std::getenv("MULTI_SOURCE_RELAY_ONLY")) addr.direct = h.ep->addr().direct;
    sources.push_back(std::move(addr));
  }

  std::mutex mu;
  std::uint64_t last = 0, most = 0, twice = 0;
  bool killed = false, restarted = false;
  std::optional<double> gap;
  Clock::time_point killed_at;
  auto progress = [&](std::uint64_t held) {
    std::lock_guard lock(mu);
    if (held < most) twice += most - held;
    if (killed && !restarted && held <= last) {
      restarted = true;
    } else if (restarted && !gap && held > last) {
      gap = std::chrono::duration<double>(Clock::now() - killed_at).count();
    }
    if (kill > 0 && !killed && held * 100 >= info.size * static_cast<std::uint64_t>(kill)) {
      for (auto& h : holders) {
        if (!h.serving()) continue;
        killed = true;
        killed_at = Clock::now();
        h.ep->close();
        break;
      }
    }
    last = held;
    most = std::max(most, held);
    return true;
  };
  auto start = Clock::now();
  run(ex,
      fetcher->fetch(fetcher_ep, blobs::shuffled(sources), info, "owner", path, version, progress));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto held = run(fetcher->store()->executor(), fetcher->store()->info(blobstore::Hash{info.hash}));
  if (!held.complete) {
    std::fprintf(stderr, "multi-source: the blob is incomplete\n");
    return 1;
  }
  if (kill > 0 && !killed) {
    std::fprintf(stderr, "multi-source: no serving member was seen\n");
    return 1;
  }
  std::printf("seconds=%.3f twice=%llu gap=%.3f\n", seconds, static_cast<unsigned long long>(twice),
              gap.value_or(0.0));
  for (auto& h : holders) run(ex, h.router->shutdown());
  fetcher_ep->close();
  run(ex, fetcher_ep->closed());
  holders.clear();
  fetcher.reset();
  std::filesystem::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool direct_only = argc == 6 && std::string(argv[5]) == "direct";
  if ((argc != 4 && argc != 5 && !direct_only)) {
    std::fprintf(stderr, "usage: %s FILE WORK KILL [HOLDERS [direct]]\n", argv[0]);
    return 2;
  }
  try {
    auto holders = argc >= 5 ? static_cast<std::size_t>(std::atoi(argv[4])) : 3;
    return bench(std::filesystem::absolute(argv[1]), argv[2], std::atoi(argv[3]), holders,
                 direct_only);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "multi-source: %s\n", core::chain(e).c_str());
    return 1;
  }
}

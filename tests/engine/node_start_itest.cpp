// The node's router and its registry reload task, on loopback endpoints through a relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/file.hpp"
#include "guest.hpp"
#include "node.hpp"
#include "nodes.hpp"
#include "relay/testing.hpp"
#include "testing.hpp"

namespace lumora::host {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Starts a node's router and registry reload task on loopback endpoints and checks what a second
// endpoint can reach. Tests take endpoints from `endpoint()`, which also lists them so that
// TearDown can close them. `home` and, where one is used, the blob store open the same temporary
// folder, so a test can change the registry on disk under a running node.
class NodeRouter : public ::testing::Test {
 public:
  void TearDown() override {
    // An endpoint may already be closed here, as after a router shutdown; waiting on `closed()`
    // lets each one finish while the runtime still runs.
    for (auto& e : endpoints) {
      e->close();
      run(ex, e->closed());
    }
  }
  std::shared_ptr<p2p::Endpoint> endpoint() {
    auto e = testing::bind(ex, testing::loopback_builder({relay.url}, relay.trust));
    endpoints.push_back(e);
    return e;
  }

  // Declared first and so destroyed last: the relay and the endpoints run on its executor.
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  testing::TempDir data;
  registry::Home home = registry::Home::open(data.path());
  std::shared_ptr<activity::Activity> activity = activity::Activity::create();
  std::vector<std::shared_ptr<p2p::Endpoint>> endpoints;
};

TEST_F(NodeRouter, ServesTheGuestAndFamilyProtocolsOnly) {
  auto node = endpoint();
  auto router = spawn_family(
      node, home, activity, [] {}, [](auto&, auto&) -> core::Task<bool> { co_return true; },
      nullptr);
  auto guest = endpoint();
  for (auto alpn : {proto::zadud_alpn, proto::family_alpn}) {
    SCOPED_TRACE(alpn);
    auto c = run(ex, guest->connect(node->addr(), std::string(alpn)));
    EXPECT_EQ(c->alpn(), alpn);
  }
  EXPECT_TRUE(testing::run_error(ex, guest->connect(node->addr(), "lumora/blob/0")))
      << "no blob provider without a blob store";
  run(ex, router->shutdown());
  EXPECT_TRUE(node->is_closed());
}

TEST_F(NodeRouter, BlobProviderWithABlobStore) {
  auto store = blobs::Blobs::open(data.path());
  auto node = endpoint();
  auto router = spawn_family(
      node, home, activity, [] {}, [](auto&, auto&) -> core::Task<bool> { co_return true; }, store);
  auto guest = endpoint();
  auto c = run(ex, guest->connect(node->addr(), std::string(blobs::alpn)));
  EXPECT_EQ(c->alpn(), blobs::alpn);
  run(ex, router->shutdown());
}

TEST_F(NodeRouter, UnreadableRegistryStartsNothing) {
  testing::write_file(data / "registry.json", "[1,");
  auto node = endpoint();
  auto chain = testing::error_chain([&] {
    spawn_family(
        node, home, activity, [] {}, [](auto&, auto&) -> core::Task<bool> { co_return true; },
        nullptr);
  });
  EXPECT_EQ(chain.rfind("invalid registry.json", 0), 0u) << chain;
}

TEST_F(NodeRouter, ReloadTaskEndsWithItsEndpoint) {
  auto node = endpoint();
  auto state = make_state(home.load());
  std::weak_ptr<RegistryCopy> weak = state;
  spawn_reload(node, home, state);
  // From here the test holds only `weak`, so a successful `lock()` means something else, the
  // reload task, still owns the copy.
  state.reset();
  // While the endpoint is open the task keeps the copy fresh: a new share shows.
  std::filesystem::create_directories(data / "share");
  home.update([&](registry::Registry& r) { r.add_zadud(data / "share", "Docs"); });
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto s = weak.lock();
        return s && s->read([](const registry::Registry& r) { return r.shares.size() == 1; });
      },
      30s));
  // Closing the endpoint is the only stop signal the task gets; `weak` expires once the last owner
  // lets go.
  node->close();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }, 30s))
      << "the task ended and released the registry copy";
}

// A FIFO in place of registry.json held the reload in open() for ever: what the file said
// afterwards (an invitation removed) never reached the node.
TEST_F(NodeRouter, ReloadGoesOnPastAFileThatIsNoRegularFile) {
  auto node = endpoint();
  auto state = make_state(home.load());
  spawn_reload(node, home, state);
  auto path = data / "registry.json";
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A second name for the FIFO, to let a stuck reload go at the end.
  auto held = data / "held-fifo";
  ASSERT_EQ(::link(path.c_str(), held.c_str()), 0);
  // Several reloads meet the FIFO, then a good file takes its place.
  std::this_thread::sleep_for(1s);
  std::filesystem::create_directories(data / "share");
  registry::Registry r;
  r.add_zadud(data / "share", "Docs");
  home.save(r);
  bool seen = testing::eventually(
      [&] { return state->read([](const registry::Registry& r) { return r.shares.size() == 1; }); },
      30s);
  core::Fd writer(::open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(seen) << "the reload is stuck on the FIFO";
  node->close();
}

}  // namespace
}  // namespace lumora::host

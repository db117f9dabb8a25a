// A host node serving the family protocol with the real handler, router and registry reload
// loop, and member nodes reaching it through a real relay on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "family.hpp"
#include "host_node.hpp"

namespace lumora::family::testing {

using namespace std::chrono_literals;
using guest::Guest;
using lumora::testing::bind;
using lumora::testing::eventually;
using lumora::testing::loopback_builder;
using lumora::testing::run;
using lumora::testing::run_error;
using lumora::testing::TempDir;
using lumora::testing::write_file;
using proto::Request;
using proto::Response;
using Clock = std::chrono::steady_clock;

// The starting point of the family tests: one member, Marie, in F1, an empty family F2, two shares
// given to F1 and one that is not. Tests edit the registry file with change() and call synced()
// when the handler must have seen it.
class FamilyNode : public lumora::testing::HostOnRelay {
 protected:
  void SetUp() override {
    write_file(folder / "a.txt", "alpha");
    write_file(folder / "docs/b.txt", "bravo");
    write_file(other_folder / "o.txt", "other");

    member_ep = new_endpoint();
    marie = member_ep->node_id().to_string();
    home.update([&](registry::Registry& r) {
      r.stun = {"stun:stun.test:3478"};
      r.families.push_back(registry::Family{"Famille", "F1", true, {member("Marie", marie)}});
      r.families.push_back(registry::Family{"Amis", "F2", false, {}});
      r.add_zadud(folder.path(), "Photos");
      // add_zadud appends, so shares.back() is the share just added. The order Photos, Second,
      // Private is relied on by tests that use shares[0] and shares[1].
      r.shares.back().family = true;
      r.shares.back().groups = {"F1"};
      visible = r.shares.back().id;
      r.add_zadud(other_folder.path(), "Second");
      r.shares.back().family = true;
      r.shares.back().groups = {"F1"};
      second = r.shares.back().id;
      // The same folder as "Photos" under another record, without the family flag. A refusal for
      // this id therefore comes from the share record and not from the path.
      r.add_zadud(folder.path(), "Private");
      personal = r.shares.back().id;
    });
    state = host::make_state(home.load());
    handler = Handler::create(
        state, activity, [this] { ++changed; },
        [this](const std::string& node, const proto::Chat& c) -> core::Task<bool> {
          std::lock_guard lock(mu);
          // The message is recorded before the answer is chosen, so tests can see that a refused
          // message did reach the callback.
          chats.emplace_back(node, c);
          co_return take_chats.load();
        });
    serve(std::string(alpn), handler);
  }

  static registry::Member member(std::string name, std::string node) {
    registry::Member m;
    m.name = std::move(name);
    m.node = std::move(node);
    return m;
  }

  // Waits until the handler's copy of the registry is what registry.json holds.
  void synced() {
    auto saved = home.load();
    ASSERT_TRUE(eventually(
        [&] { return state->read([&](const registry::Registry& r) { return r == saved; }); }));
  }
  // Only the file is changed here; the handler's copy follows at the next reload.
  void change(const std::function<void(registry::Registry&)>& f) {
    home.update([&](registry::Registry& r) { f(r); });
  }

  // Without an argument the connection comes from Marie's endpoint. The handler identifies a node
  // by its id, so a test passes another endpoint to arrive as somebody else.
  std::shared_ptr<Guest> connect(std::shared_ptr<p2p::Endpoint> ep = nullptr) {
    return run(ex, Guest::family(ep ? ep : member_ep, host_ep->addr()));
  }
  TempDir folder;
  TempDir other_folder;
  std::shared_ptr<p2p::Endpoint> member_ep;
  std::shared_ptr<Handler> handler;
  std::string marie;
  std::string visible, second, personal;

  std::atomic<int> changed{0};
  std::atomic<bool> take_chats{true};
  // Guards chats, which the callback fills on the executor's threads while the test thread reads
  // it.
  std::mutex mu;
  std::vector<std::pair<std::string, proto::Chat>> chats;
};

}  // namespace lumora::family::testing

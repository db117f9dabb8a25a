// The commands that reach other computers, with real nodes started as the program starts
// them, through a real relay on loopback: chat between three members (delivery per
// acknowledgement, duplicates, a member offline for a while) and a revoked invitation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app.hpp"
#include "chat_commands.hpp"
#include "chat_received.hpp"
#include "commands.hpp"
#include "desktop_testing.hpp"
#include "family_directory.hpp"
#include "guest.hpp"
#include "host.hpp"
#include "i18n.hpp"
#include "invite.hpp"
#include "node_start.hpp"
#include "relay/testing.hpp"
#include "ticket.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempDir;

// Blocks the test thread while the runtime's own threads do the work, with a limit of 120 seconds
// so that a stuck task ends the wait.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(120));
}

constexpr const char* group = "FAMA-12345";

// One computer: its data folder, its program state and its node.
struct Computer {
  // Declared before app, so it is destroyed after it, once this struct has let go of the program
  // state that uses the folder.
  TempDir dir;
  std::shared_ptr<App> app;
  // Atomic, like takes, because the chat handler runs on runtime threads while the test thread
  // reads or sets them.
  std::atomic<int> received{0};
  std::atomic<bool> takes{true};

  // Gives the App what start_host needs before any node runs. The relay's certificate is the
  // test's own, so its trust must be set here.
  Computer(asio::any_io_executor ex, const relay::testing::TestRelay& relay) {
    app = std::make_shared<App>(dir.path(), activity::Activity::create(), ex);
    app->family = family::Family::create(ex, dir.path());
    app->relay_trust = relay.trust;
  }
  // The id comes from the data folder, not from a running node, so SetUp can list all three
  // members before it starts the first one.
  std::string node() const { return family::machine_id(dir.path()); }
  // The handler captures this, so the Computer must outlive its node. TearDown stops the nodes
  // before the fixture's members are destroyed.
  family::OnChat on_chat() {
    return [this](const std::string& from, const proto::Chat& chat) -> core::Task<bool> {
      // Named first: GCC mishandles a lambda temporary that lives across a co_await.
      std::function<bool()> focused = [] { return true; };
      std::function<void(std::string)> notify = [](std::string) {};
      bool kept = co_await chat::received(app->family->chats, dir.path(), std::move(focused),
                                          std::move(notify), from, chat);
      // Counts each completed call, including a duplicate or a message about to be refused. The
      // tests use it to see that a delivery arrived even when the list of messages did not grow.
      ++received;
      // The message goes through chat::received before takes is looked at. With takes false the
      // sender is told no although the receiver has handled the message.
      co_return kept&& takes.load();
    };
  }
  std::vector<chat::Msg> msgs() const { return app->family->chats->list(0)->msgs; }
  // Uses at(), so asking for a message that is not stored yet throws instead of reading past the
  // end.
  std::vector<std::string> pending(std::size_t i) const { return msgs().at(i).pending; }
};

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set("en");
    std::vector<registry::Member> members;
    // The loop variable hides the fixture's c only in the body; the list in braces still names the
    // three computers.
    for (auto* c : {&a, &b, &c}) {
      // The size is read before the push, so a, b and c become M0, M1 and M2. Tests rely on this
      // order, for example members.at(2) for C.
      members.push_back(registry::Member{
          "M" + std::to_string(members.size()), c->node(), {relay.url.text}, {}, 1, false});
    }
    for (auto* c : {&a, &b, &c}) {
      registry::Home::open(c->dir.path()).update([&](registry::Registry& r) {
        r.relays = {relay.url.text};
        r.webapp = "https://zadud.test";
        r.families = {registry::Family{"Martin", group, false, members}};
      });
      start(*c);
    }
  }
  // Nodes go first, then the guest endpoints, and each close is awaited while the runtime still
  // runs. A computer that a test already stopped is fine here, since stop finds an empty slot.
  void TearDown() override {
    for (auto* c : {&a, &b, &c}) stop(*c);
    for (auto& e : guests) {
      e->close();
      run(ex, e->closed());
    }
  }
  void start(Computer& c) {
    run(ex, start_host(c.app, c.on_chat()));
    // A failed ASSERT leaves this helper, not the test that called it; the status is printed
    // because it holds the reason.
    ASSERT_TRUE(c.app->router) << status_json(c.app->status).dump();
  }
  void stop(Computer& c) {
    // The lambda captures nothing and takes app by value, so the coroutine owns what it uses
    // across its suspensions.
    auto task = [](std::shared_ptr<App> app) -> core::Task<void> {
      auto guard = co_await app->router_lock.lock();
      // The slot is emptied before the shutdown is awaited, so code that looks at app->router
      // meanwhile finds no node.
      if (auto r = std::exchange(app->router, nullptr)) co_await r->shutdown();
    };
    run(ex, task(c.app));
    c.app->family->reconnect();
  }
  // With nullopt the message goes to the whole group, with a node id to that one member.
  void send(Computer& from, std::optional<std::string> to, std::string text) {
    run(ex, chat_send(from.app, group, std::move(to), std::move(text)));
  }

  // Declared first because the executor, the relay and the computers are built on it in this order
  // and destroyed in reverse.
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  Computer a{ex, relay};
  Computer b{ex, relay};
  Computer c{ex, relay};
  std::vector<std::shared_ptr<p2p::Endpoint>> guests;
};

TEST_F(Nodes, ChatBetweenThreeMembers) {
  send(a, std::nullopt, "Bonjour à tous");
  EXPECT_EQ(a.pending(0), (std::vector<std::string>{b.node(), c.node()}))
      << "waiting for the two others, not for this computer";
  ASSERT_TRUE(eventually([&] { return a.pending(0).empty(); }, 30s))
      << "each acknowledgement removes its member";
  // No further wait is needed: a member acknowledges after its handler has stored the message, so
  // empty pending means both have it.
  ASSERT_EQ(b.msgs().size(), 1u);
  ASSERT_EQ(c.msgs().size(), 1u);
  EXPECT_EQ(b.msgs()[0].from, a.node());
  EXPECT_EQ(b.msgs()[0].text, "Bonjour à tous");
  // Still unread even though the focus callback in on_chat answers true.
  EXPECT_FALSE(b.msgs()[0].read);

  // A one-to-one answer reaches only its recipient.
  send(b, a.node(), "Salut A");
  ASSERT_TRUE(eventually([&] { return a.msgs().size() == 2u; }, 30s));
  EXPECT_EQ(a.msgs()[1].with, b.node());
  EXPECT_EQ(c.msgs().size(), 1u);

  // The same message sent again (an acknowledgement that got lost) is stored once.
  auto resend = [&]() -> core::Task<void> {
    registry::Member mb{"M1", b.node(), {relay.url.text}, {}, 1, false};
    auto g = co_await a.app->family->connect(a.app->router->endpoint(), mb);
    auto m = a.msgs()[0];
    // Reuses the stored id, group, text and time, so B sees the same message and not a new one
    // with equal text.
    proto::Chat again{m.id, m.group, false, m.text, m.at};
    co_await g->chat(std::move(again));
  };
  const int before = b.received;
  run(ex, resend());
  EXPECT_EQ(b.received, before + 1) << "the member acknowledged it again";
  EXPECT_EQ(b.msgs().size(), 2u) << "the group message and the one B wrote";
}

TEST_F(Nodes, AMemberOfflineReceivesEverythingOnceBack) {
  stop(c);
  send(a, std::nullopt, "un");
  send(a, std::nullopt, "deux");
  // Each message started with two names waiting, B and C; one left on both means B has answered
  // twice.
  ASSERT_TRUE(
      eventually([&] { return a.pending(0).size() == 1u && a.pending(1).size() == 1u; }, 30s))
      << "B acknowledged both";
  EXPECT_EQ(a.pending(0), (std::vector<std::string>{c.node()}));
  EXPECT_EQ(b.msgs().size(), 2u);

  // The push loop keeps trying while something waits; C comes back.
  core::spawn(ex, chat_push_loop(a.app, 300ms), "test", "push");
  // One second is more than three times the 300 ms given to the loop, which leaves time for tries
  // that must fail without dropping C from pending.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a.pending(0), (std::vector<std::string>{c.node()})) << "nobody there: still waiting";
  start(c);
  ASSERT_TRUE(eventually([&] { return a.pending(0).empty() && a.pending(1).empty(); }, 60s));
  ASSERT_EQ(c.msgs().size(), 2u);
  EXPECT_EQ(c.msgs()[0].text, "un");
  EXPECT_EQ(c.msgs()[1].text, "deux");
  // Leaves the push loop time to send again, which would show up as a third message.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(c.msgs().size(), 2u) << "received once";
  EXPECT_EQ(b.msgs().size(), 2u);
}

// Standard error of this process, caught into a file while it lives.
class StderrCapture {
 public:
  // Replaces descriptor 2 itself, so writes from the runtime's threads are caught too. The flush
  // first keeps earlier text out of the file.
  StderrCapture() : path_(dir_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Flushes before switching back, so text still buffered lands in the file and not on the real
  // standard error.
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  // Returns everything since construction, not just what is new, so counts taken from it add up
  // over a test.
  std::string text() {
    std::fflush(stderr);
    return testing::read_text(path_);
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST_F(Nodes, EachDistinctDeliveryFailureIsPrintedOnce) {
  c.takes = false;
  registry::Home::open(a.dir.path()).update([](registry::Registry& r) {
    r.families.at(0).members.at(2).name = "M2\n<b>";
  });
  StderrCapture err;
  send(a, c.node(), "pour C");
  auto deliver = [&] {
    auto task = [](std::shared_ptr<family::Family> f, std::shared_ptr<p2p::Endpoint> ep,
                   registry::Member m) -> core::Task<void> {
      auto connecting = f->connect(std::move(ep), m);
      auto g = co_await std::move(connecting);
      auto delivery = f->deliver_chat(std::move(m), std::move(g));
      co_await std::move(delivery);
    };
    registry::Member mc{"M2\n<b>", c.node(), {relay.url.text}, {}, 1, false};
    run(ex, task(a.app->family, a.app->router->endpoint(), mc));
  };
  // Waits for the delivery that send began, so the two made by hand below repeat a failure that C
  // has already caused.
  ASSERT_TRUE(eventually([&] { return c.received >= 1; }, 30s));
  deliver();
  deliver();
  auto once = err.text();
  const std::string line = "messages pour M2\\n<b> : ";
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(once), 1u) << once;
  EXPECT_EQ(once.find("M2\n"), std::string::npos) << "a member's name cannot break the line";
  EXPECT_EQ(a.pending(0), (std::vector<std::string>{c.node()})) << "still waiting";

  c.takes = true;
  deliver();
  EXPECT_TRUE(a.pending(0).empty());
  c.takes = false;
  send(a, c.node(), "encore");
  // The captured text is cumulative: one line from the first failures plus one after the success
  // makes 2.
  ASSERT_TRUE(eventually([&] { return count(err.text()) == 2u; }, 30s))
      << "after a success the same failure is printed again: " << err.text();
}

TEST_F(Nodes, ARevokedGuestIsClosedSoonAfterTheSave) {
  TempDir folder;
  add_zadud(a.dir.path(), folder.path(), "Docs");
  auto link = create_invite(a.dir.path(), {.zadud = "Docs", .name = std::string("Ana")}).link;
  // The ticket is what follows "/#": a link ending in "/#abc" gives "abc".
  auto ticket = proto::Ticket::from_text(link.substr(link.find("/#") + 2));
  p2p::Addr addr{p2p::NodeId(ticket.node), {}, {}};
  for (const auto& t : ticket.relays) addr.relays.push_back(p2p::parse_relay_url(t));
  auto b = p2p::Builder::minimal();
  b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
  b.relays({relay.url});
  b.trust(relay.trust);
  guests.push_back(run(ex, b.bind(ex)));
  std::shared_ptr<guest::Guest> g;
  ASSERT_TRUE(eventually(
      [&] {
        // The running node learns of the new invitation at a registry reload, so refusals before
        // that are expected and tried again.
        try {
          g = run(ex, guest::Guest::connect(guests.back(), addr, std::string(host::alpn)));
          auto w =
              run(ex, g->call(proto::Request{proto::Request::Hello{ticket.invite, ticket.secret}}));
          return w.response.get<proto::Response::Welcome>() != nullptr;
        } catch (const std::exception&) {
          return false;
        }
      },
      30s));
  EXPECT_NE(lumora::testing::error_chain([&] { revoke(a.dir.path(), "nobody"); }), "no error");
  EXPECT_FALSE(g->is_closed()) << "a refused revoke closes nothing";
  revoke(a.dir.path(), "Ana");
  // Taken once revoke has returned, so the time measured starts after the save.
  const auto saved = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return g->is_closed(); }, 5s));
  const auto took = std::chrono::steady_clock::now() - saved;
  std::printf(
      "revoked guest closed %lld ms after the save\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The two steps add up to 400 ms at worst, which leaves 100 ms for the closing itself and the
  // polling.
  EXPECT_LT(took, 500ms) << "the reload (200 ms) and the watch (200 ms) close it";
}

}  // namespace
}  // namespace lumora::desktop

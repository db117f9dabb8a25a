// The node as the program starts and restarts it, with real endpoints through a real relay
// on loopback and a real data folder: status, node key, restarts, the instance change, and
// a guest that follows a new invitation link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app.hpp"
#include "blobs.hpp"
#include "core/race.hpp"
#include "desktop_testing.hpp"
#include "guest.hpp"
#include "i18n.hpp"
#include "instance.hpp"
#include "invite.hpp"
#include "node.hpp"
#include "node_start.hpp"
#include "relay/testing.hpp"
#include "ticket.hpp"

namespace lumora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Runs one task to its end from the test thread, giving up after 120 seconds.
template <class T>
T run(asio::any_io_executor ex, core::Task<T> task) {
  return core::block_on(ex, std::move(task), std::chrono::seconds(120));
}

// Standard error of this process, caught into a file while it lives.
class StderrCapture {
 public:
  // Keeps a copy of the real standard error in saved_ and points descriptor 2 at the file, so
  // output from any thread of the process is caught.
  StderrCapture() : path_(dir_.path() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    std::fflush(stderr);
    return testing::read_text(path_);
  }
  // May be called early and again by the destructor: saved_ at -1 marks the work as done, so the
  // saved descriptor is closed once.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  // Must come before path_, which the constructor builds from it.
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

class Node : public ::testing::Test {
 public:
  // Prepares the state but writes no registry and starts no node, so a test can begin with a bare
  // data folder or call with_instance first.
  void SetUp() override {
    app->family = family::Family::create(ex, data.path());
    app->relay_trust = relay.trust;
    std::filesystem::create_directories(folder.path() / "sub");
    testing::write_text(folder.path() / "a.txt", "alpha");
  }
  // The router is null after a failed start. It is shut down here without taking router_lock, so a
  // test must not end with a start in progress.
  void TearDown() override {
    if (app->router) run(ex, app->router->shutdown());
    for (auto& e : guests) {
      e->close();
      run(ex, e->closed());
    }
  }

  // The registry names the test relay as its instance, with one share.
  void with_instance(const relay::testing::TestRelay& r) {
    home.update([&](registry::Registry& reg) {
      reg.relays = {r.url.text};
      reg.webapp = "https://zadud.test";
      // Adds the share just the first time, so a second call changes the relay without a second
      // "Docs".
      if (reg.shares.empty()) share = reg.add_zadud(folder.path(), "Docs").id;
    });
  }

  // A failed start does not throw; it shows as state "offline" with the reason in detail, so tests
  // check those after each call.
  void start() { run(ex, start_host(app, chats)); }

  // Copies the status under its mutex, since runtime threads may write it while a test reads.
  Status status() {
    std::lock_guard lock(app->status_mu);
    return app->status;
  }
  std::string state() { return status_json(status())["state"]; }
  // Holds the short node id when online and the error text when offline; empty if the status has
  // no detail.
  std::string detail() {
    auto j = status_json(status());
    return j.contains("detail") ? std::string(j["detail"]) : "";
  }

  // Makes a new endpoint on each call and remembers it, so TearDown can close it. Port 0 lets the
  // system choose a free one.
  std::shared_ptr<p2p::Endpoint> guest_endpoint(const relay::testing::TestRelay& r) {
    auto b = p2p::Builder::minimal();
    b.bind_v4({asio::ip::make_address_v4("127.0.0.1"), 0});
    b.relays({r.url});
    b.trust(r.trust);
    auto e = run(ex, b.bind(ex));
    guests.push_back(e);
    return e;
  }

  // A guest that follows `link` as a browser would: the ticket's node, relay and secret.
  // An invitation made while the node runs is known to it from its next registry reload,
  // so a refusal is tried again for a while.
  std::shared_ptr<guest::Guest> follow(const std::string& link,
                                       const relay::testing::TestRelay& r) {
    auto ticket = proto::Ticket::from_text(link.substr(link.find("/#") + 2));
    p2p::Addr addr{p2p::NodeId(ticket.node), {}, {}};
    for (const auto& t : ticket.relays) addr.relays.push_back(p2p::parse_relay_url(t));
    // One endpoint serves all the tries; making it inside the loop would leave one more to close
    // after every refusal.
    auto endpoint = guest_endpoint(r);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        auto g = run(ex, guest::Guest::connect(endpoint, addr, std::string(host::alpn)));
        auto welcome =
            run(ex, g->call(proto::Request{proto::Request::Hello{ticket.invite, ticket.secret}}));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(welcome.response.get<proto::Response::Welcome>());
        return g;
      } catch (const std::exception& e) {
        // The deadline is looked at after a failure, and the last error is then thrown on, so the
        // test reports why the guest was refused.
        if (std::chrono::steady_clock::now() > deadline) throw;
      }
    }
  }

  std::vector<std::string> list(guest::Guest& g) {
    auto ans = run(ex, g.call(proto::Request{proto::Request::List{""}}));
    std::vector<std::string> names;
    // Any other answer, such as an error, gives an empty list, which the callers' comparisons then
    // reject.
    if (auto e = ans.response.get<proto::Response::Entries>()) {
      for (const auto& x : e->entries) names.push_back(x.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether the running node accepts the blob transfer protocol.
  bool serves_blobs() {
    auto e = guest_endpoint(relay);
    try {
      // Connecting is the whole test: a node that does not offer this protocol refuses the
      // connection, and that arrives as an exception.
      run(ex, e->connect(app->router->endpoint()->addr(), std::string(blobs::alpn)));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Needs the "Docs" share, so with_instance must have run first.
  std::string new_link() {
    return create_invite(data.path(), {.zadud = "Docs", .name = "Marie", .download = true}).link;
  }

  // The runtime comes first because the members below use its executor; it is also destroyed last.
  core::Runtime rt{4};
  asio::any_io_executor ex = rt.executor();
  relay::testing::TestRelay relay = relay::testing::TestRelay::start(ex);
  TempDir data;
  TempDir folder;
  registry::Home home = registry::Home::open(data.path());
  std::shared_ptr<App> app = std::make_shared<App>(data.path(), activity::Activity::create(), ex);
  // Accepts every chat message without keeping it; these tests are about the node, not the chats.
  family::OnChat chats = [](const std::string&, const proto::Chat&) -> core::Task<bool> {
    co_return true;
  };
  std::string share;
  std::vector<std::shared_ptr<p2p::Endpoint>> guests;
};

TEST_F(Node, FirstStartOnAnEmptyDataFolder) {
  // No relay or share was configured, and the node must still come online.
  start();
  EXPECT_EQ(state(), "online") << detail();
  auto key = testing::read_text(data.path() / "host.key");
  EXPECT_EQ(key.size(), 32u);
  // Online, the detail is the short form of the public key: 10 lowercase hexadecimal digits, drawn
  // from a key file of 32 bytes.
  EXPECT_EQ(detail(), home.secret_key().public_key().short_id());
  EXPECT_EQ(detail().size(), 10u);
  EXPECT_EQ(detail().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(data.path() / "blobs" / "blobs.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data.path() / "blobs" / "blobs.json"));
  EXPECT_TRUE(app->family->blob_store.get());
  ASSERT_TRUE(app->router);
  EXPECT_EQ(app->router->endpoint()->node_id(), home.secret_key().public_key());
}

TEST_F(Node, FailuresLeaveNoNode) {
  struct Case {
    const char* label;
    std::function<void(Node&)> prepare;
    std::string detail_prefix;
  };
  const Case cases[] = {
      {"one bad relay entry: no node at all, the good entry is not used alone",
       [](Node& n) {
         n.home.update([&](registry::Registry& r) {
           r.relays = {n.relay.url.text, "relay.example"};
         });
       },
       "invalid relay URL: relay.example: "},
      {"a host.key of 31 bytes",
       [](Node& n) { testing::write_text(n.data.path() / "host.key", std::string(31, 'k')); },
       "corrupted host.key"},
      {"an invalid registry.json",
       [](Node& n) { testing::write_text(n.data.path() / "registry.json", "{"); },
       "invalid registry.json"},
      {"a FIFO for registry.json: said in the status, not waited for",
       [](Node& n) { ::mkfifo((n.data.path() / "registry.json").c_str(), 0600); },
       "registry.json is not a regular file"},
      {"a FIFO for host.key: said in the status, not waited for",
       [](Node& n) { ::mkfifo((n.data.path() / "host.key").c_str(), 0600); },
       "host.key is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Node& n = *this;
    // Each case starts from an empty folder, otherwise the broken file of the previous case would
    // decide the result.
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    c.prepare(n);
    // Checks for a regular file first, because reading a FIFO that has no writer would block the
    // test.
    auto key_before = std::filesystem::is_regular_file(data.path() / "host.key")
                          ? std::optional(testing::read_text(data.path() / "host.key"))
                          : std::nullopt;
    start();
    EXPECT_EQ(state(), "offline");
    // Compares just the beginning, since some messages go on with a more precise cause.
    EXPECT_EQ(detail().substr(0, c.detail_prefix.size()), c.detail_prefix) << detail();
    EXPECT_FALSE(app->router);
    if (key_before) {
      EXPECT_EQ(testing::read_text(data.path() / "host.key"), *key_before) << "left untouched";
    }
  }
}

TEST_F(Node, RestartKeepsTheIdAndDisconnectsGuests) {
  with_instance(relay);
  auto link = new_link();
  start();
  ASSERT_EQ(state(), "online") << detail();
  const auto id = detail();
  // Keeps the old router alive after the slot is replaced, so its shutdown can be checked below.
  auto first = app->router;
  auto g = follow(link, relay);
  EXPECT_EQ(list(*g), (std::vector<std::string>{"a.txt", "sub"}));

  start();
  EXPECT_EQ(state(), "online") << detail();
  EXPECT_EQ(detail(), id);
  EXPECT_TRUE(first->is_shutdown());
  EXPECT_TRUE(first->endpoint()->is_closed());
  EXPECT_NE(app->router, first);
  EXPECT_TRUE(testing::eventually([&] { return g->is_closed(); }, 30s))
      << "the guest of the old node is disconnected";
  // The same link works again because the id, the relay and the invitation are all unchanged by
  // the restart.
  auto again = follow(link, relay);
  EXPECT_EQ(list(*again), (std::vector<std::string>{"a.txt", "sub"}));
}

// A restart that fails after a node ran leaves no node at all: the old one is shut down
// (its guests disconnected), the slot is empty and the state tells why.
TEST_F(Node, AFailedRestartLeavesNoNodeAndTheOldOneShutDown) {
  with_instance(relay);
  auto link = new_link();
  start();
  ASSERT_EQ(state(), "online") << detail();
  auto first = app->router;
  auto g = follow(link, relay);

  // Leaves the good relay in place and adds a bad one after it; a single bad entry is enough to
  // fail the start.
  home.update([](registry::Registry& r) { r.relays.push_back("relay.example"); });
  start();
  EXPECT_EQ(state(), "offline");
  EXPECT_EQ(detail().rfind("invalid relay URL: relay.example: ", 0), 0u) << detail();
  EXPECT_FALSE(app->router);
  EXPECT_TRUE(first->is_shutdown());
  EXPECT_TRUE(first->endpoint()->is_closed());
  EXPECT_TRUE(testing::eventually([&] { return g->is_closed(); }, 30s));

  // Takes off the entry added above, and a plain start is then enough to recover.
  home.update([](registry::Registry& r) { r.relays.pop_back(); });
  start();
  EXPECT_EQ(state(), "online") << detail();
  EXPECT_TRUE(app->router);
}

TEST_F(Node, ConcurrentStartsRunOneAfterTheOther) {
  with_instance(relay);
  start();
  auto first = app->router;
  // Holding the lock, as a start in progress does: the two calls must wait for it.
  auto held = run(ex, app->router_lock.lock());
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    // The handler counts a finished start whether or not it threw; the state checked at the end
    // tells if it worked.
    asio::co_spawn(ex, start_host(app, chats), [&](std::exception_ptr) { ++done; });
  }
  // Give both every chance to run ahead; neither may replace the node while the lock is held.
  for (int i = 0; i < 50; ++i) run(ex, core::sleep(10ms));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(app->router, first);
  held.release();
  ASSERT_TRUE(testing::eventually([&] { return done.load() == 2; }, 60s));
  // Takes the lock again so that the slot is read while no start can be changing it.
  auto guard = run(ex, app->router_lock.lock());
  EXPECT_EQ(state(), "online") << detail();
  ASSERT_TRUE(app->router);
  EXPECT_NE(app->router, first);
  EXPECT_TRUE(first->is_shutdown());
}

TEST_F(Node, SetInstanceMovesTheNodeToTheNewRelay) {
  with_instance(relay);
  start();
  ASSERT_EQ(state(), "online");
  const auto id = detail();
  auto second = relay::testing::TestRelay::start(ex);
  // The test certificates share one subject name, so one trust list cannot hold both.
  app->relay_trust = second.trust;
  auto host = second.url.host + ":" + std::to_string(second.url.port);
  auto answer = run(ex, set_instance(app, chats, "  http://" + host + "//  "));
  EXPECT_EQ(answer, "https://" + host);
  auto r = home.load();
  EXPECT_EQ(r.relays, std::vector<std::string>{"https://" + host});
  EXPECT_EQ(r.webapp, "https://" + host);
  // The STUN entry takes the host alone, without the relay's port, and adds 3478.
  EXPECT_EQ(r.stun, std::vector<std::string>{"stun:" + second.url.host + ":3478"});
  EXPECT_EQ(instance(r), "https://" + host);
  EXPECT_EQ(state(), "online") << detail();
  EXPECT_EQ(detail(), id);
  ASSERT_TRUE(app->router);
  auto relays = app->router->endpoint()->options().relays;
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0], second.url);
  // Waits for the relay connection itself, since the guest below has no other way to reach the
  // node.
  run(ex, core::with_timeout(20s, app->router->endpoint()->home_relay_connected(),
                             "node never reached the new relay"));
  // A link made now names the new relay, and a guest reaches the node through it alone.
  auto g = follow(new_link(), second);
  EXPECT_EQ(list(*g), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(Node, SetInstanceRefusalsChangeNothing) {
  with_instance(relay);
  start();
  auto before = testing::read_text(data.path() / "registry.json");
  auto router = app->router;
  i18n::set("en");
  // In turn: nothing but spaces, a scheme without a host, a path, a space inside, and a second
  // scheme left after the first is removed.
  for (std::string address : {"   ", "https://", "host/path", "a b", "http://https://host"}) {
    SCOPED_TRACE(address);
    try {
      run(ex, set_instance(app, chats, address));
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      // rfind with position 0 can match only at the start, so this tests the beginning of the
      // message.
      EXPECT_EQ(std::string(e.what()).rfind("invalid address, for example: ", 0), 0u) << e.what();
    }
  }
  // A text that cleans into something no relay URL can be.
  try {
    // 99999 is above 65535, the highest port, so the relay URL parser refuses it and the message
    // differs from the one above.
    run(ex, set_instance(app, chats, "host:99999"));
    ADD_FAILURE() << "accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(core::chain(e).rfind("invalid relay URL: https://host:99999: ", 0), 0u)
        << core::chain(e);
  }
  EXPECT_EQ(testing::read_text(data.path() / "registry.json"), before);
  EXPECT_EQ(app->router, router) << "no restart after a refusal";
}

TEST_F(Node, BlobStoreIsOpenedOnceByTheFirstStartThatManagesIt) {
  with_instance(relay);
  // A regular file where the store's folder belongs makes opening the store fail while the rest of
  // the start can go on.
  testing::write_text(data.path() / "blobs", "a file in the folder's place");
  {
    StderrCapture err;
    start();
    auto text = err.text();
    // Puts the real standard error back before the check, so later output is not lost in the
    // temporary file.
    err.restore();
    EXPECT_NE(text.find("téléchargement multi-source indisponible : "), std::string::npos) << text;
  }
  EXPECT_EQ(state(), "online") << detail();
  EXPECT_FALSE(app->family->blob_store.get());
  EXPECT_FALSE(serves_blobs()) << "no blob provider without a store";
  auto g = follow(new_link(), relay);
  EXPECT_EQ(list(*g), (std::vector<std::string>{"a.txt", "sub"})) << "guests are not affected";

  std::filesystem::remove(data.path() / "blobs");
  start();
  EXPECT_EQ(state(), "online") << detail();
  ASSERT_TRUE(app->family->blob_store.get());
  // A copy to compare with later: equality after the next starts shows that the store was not
  // opened anew.
  auto store = *app->family->blob_store.get();
  EXPECT_TRUE(serves_blobs());

  // A later start that fails keeps the store, and the next one reuses it.
  auto key = testing::read_text(data.path() / "host.key");
  // Five bytes instead of 32 make this start fail because of the key, with the store already open.
  testing::write_text(data.path() / "host.key", "short");
  start();
  EXPECT_EQ(state(), "offline");
  ASSERT_TRUE(app->family->blob_store.get());
  EXPECT_EQ(*app->family->blob_store.get(), store);
  testing::write_text(data.path() / "host.key", key);
  start();
  EXPECT_EQ(state(), "online") << detail();
  EXPECT_EQ(*app->family->blob_store.get(), store);
  EXPECT_TRUE(serves_blobs());
}

}  // namespace
}  // namespace lumora::desktop

// Family::connect against a member running the real family handler through a real relay:
// one connection per member, kept while open, checked with one shares exchange.
#include "family_client.hpp"
#include "family_nodes.hpp"

namespace lumora::family::testing {
namespace {

// Dials the host node with a `Family` client and checks which connections it keeps in `conns`.
// `host()` builds a valid member record from the running host's node id and relay, and tests spoil
// one field of it or dial from another endpoint to provoke a failure. `open()` blocks until the
// connect ends and rethrows its error.
struct Connect : FamilyNode {
  TempDir client_dir;
  std::shared_ptr<Family> client = Family::create(ex, client_dir.path());

  registry::Member host() {
    registry::Member m;
    m.name = "Hôte";
    m.node = host_ep->node_id().to_string();
    m.relays = {relay.url.to_string()};
    return m;
  }
  std::shared_ptr<Guest> open(std::shared_ptr<p2p::Endpoint> ep, registry::Member m) {
    return run(ex, client->connect(ep, std::move(m)));
  }
};

TEST_F(Connect, KeepsOneOpenConnectionPerMember) {
  auto first = open(member_ep, host());
  auto again = open(member_ep, host());
  EXPECT_EQ(first, again) << "an open connection is reused";
  // Equal pointers show reuse; the count also rules out a second entry left beside the first.
  EXPECT_EQ(client->conns.value.size(), 1u);

  first->connection()->close(0, "done");
  // The next `open()` must find the connection already closed, or it could be handed `first`
  // again.
  ASSERT_TRUE(eventually([&] { return first->is_closed(); }));
  auto fresh = open(member_ep, host());
  EXPECT_NE(fresh, first) << "a closed connection is replaced";
  EXPECT_FALSE(fresh->is_closed());

  client->reconnect();
  EXPECT_TRUE(client->conns.value.empty());
  EXPECT_TRUE(client->forced.load()) << "a reconnect also asks for a directory exchange";
}

TEST_F(Connect, FailuresKeepNothing) {
  struct Case {
    const char* label;
    // A function, so each record is built when its case runs.
    std::function<registry::Member()> member;
    bool stranger;
    std::string error;  // a part of the chain
  };
  const Case cases[] = {
      {"a node id that is not one",
       [&] {
         auto m = host();
         m.node = "nobody";
         return m;
       },
       false, "invalid member identity"},
      {"a relay that is not a URL",
       [&] {
         auto m = host();
         m.relays = {"not a url"};
         return m;
       },
       false, "invalid relay URL"},
      {"a computer that does not count us as a member fails the shares check",
       [&] { return host(); }, true, "access revoked by the owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The third case sends a valid record from an endpoint the host has not listed, so only the
    // caller's identity differs.
    auto ep = c.stranger ? new_endpoint() : member_ep;
    auto err = run_error(ex, client->connect(ep, c.member()));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    // The cases share one client, so an entry left by a failed attempt would show here.
    EXPECT_TRUE(client->conns.value.empty());
  }
}

}  // namespace
}  // namespace lumora::family::testing

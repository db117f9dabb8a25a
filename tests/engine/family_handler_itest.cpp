// The family protocol end to end: admission, the membership watch and the answers other
// than file requests, between real endpoints through a real relay.
#include <gtest/gtest.h>

#include <future>

#include "family_nodes.hpp"
#include "frame.hpp"
#include "p2p/constants.hpp"

namespace lumora::family::testing {
namespace {

// The expected list follows SetUp: the two shares given to group F1, in registry order. The third
// share, "Private", is left out although it lies in the same folder as "Photos", because its
// family flag was not set.
TEST_F(FamilyNode, MemberIsAdmittedAndListedUnderItsFamilyName) {
  auto g = connect();
  auto shares = run(ex, g->shares());
  EXPECT_EQ(shares, (std::vector<proto::ZadudInfo>{{visible, "Photos"}, {second, "Second"}}));
  ASSERT_TRUE(eventually([&] { return activity->peers().size() == 1; }));
  auto p = activity->peers()[0];
  EXPECT_EQ(p.invite, "Marie");
  EXPECT_EQ(p.zadud, "");
  EXPECT_TRUE(p.family);
  EXPECT_TRUE(logs.contains("Marie (famille) connecté"));
  // The counter moves when the handler calls the callback passed to Handler::create. A node
  // already in the directory must not trigger it; an unknown one does, once.
  EXPECT_EQ(changed.load(), 0);

  // Nothing closes the connection explicitly here. Releasing the test's reference to the guest has
  // to be enough for the host to take the member off its list.
  g.reset();
  EXPECT_TRUE(eventually([&] { return activity->peers().empty(); }));
  std::ostringstream os;
  os << *handler;
  EXPECT_EQ(os.str(), "family::Handler");
}

TEST_F(FamilyNode, MemberOfTwoFamiliesIsNamedByTheFirst) {
  // After both insertions the order is Avant, Cousins, Famille. Avant has no members and must be
  // passed over; Cousins and Famille both list Marie's node, so the earlier one supplies the name,
  // "Marie C." and not "Marie".
  change([&](registry::Registry& r) {
    r.families.insert(r.families.begin(), registry::Family{"Avant", "F0", false, {}});
    r.families.insert(r.families.begin() + 1,
                      registry::Family{"Cousins", "F3", false, {member("Marie C.", marie)}});
  });
  // The handler names members from its copy in memory, not from the file. Connecting before the
  // copy has caught up could still give the name "Marie".
  synced();
  auto g = connect();
  run(ex, g->shares());
  ASSERT_TRUE(eventually([&] { return activity->peers().size() == 1; }));
  EXPECT_EQ(activity->peers()[0].invite, "Marie C.");
  EXPECT_EQ(handler->member_name(marie), "Marie C.");
  // A node listed in no family gives no value at all, which callers can tell apart from a member
  // with an empty name.
  EXPECT_EQ(handler->member_name(std::string(64, '0')), std::nullopt);
  // Byte comparison: the upper-case form of a node id is another text.
  std::string upper = marie;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone has no distinct upper-case form. The lookup would then rightly
  // succeed, so the check is skipped.
  if (upper != marie) {
    EXPECT_EQ(handler->member_name(upper), std::nullopt);
  }
}

// The two sides word the refusal differently: the pending shares() call fails with the guest's
// general text, while the close itself carries code 403 and the precise reason.
TEST_F(FamilyNode, StrangerIsTurnedAwayAfterFiveSeconds) {
  auto stranger_ep = new_endpoint();
  auto start = Clock::now();
  auto g = connect(stranger_ep);
  EXPECT_EQ(run_error(ex, g->shares()), "access revoked by the owner");
  auto waited = Clock::now() - start;
  // The lower bound sits 200 ms under the five seconds to tolerate timer differences. The clock
  // starts before the connection is made, so setup time can only lengthen the measured wait.
  EXPECT_GE(waited, 4800ms);
  EXPECT_LT(waited, 15s);
  auto why = g->connection()->close_reason();
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->remote_application(403));
  EXPECT_EQ(why->reason, "not a family member");
  // The unknown node is reported once for the whole wait, not once for each look at the directory.
  EXPECT_EQ(changed.load(), 1);
  EXPECT_TRUE(activity->peers().empty());
  EXPECT_TRUE(
      logs.contains(stranger_ep->node_id().short_id() + " : pas membre du groupe familial"));
  EXPECT_FALSE(logs.contains("(famille) connecté"));
}

TEST_F(FamilyNode, NodeListedTwoSecondsAfterConnectingIsAdmitted) {
  auto late_ep = new_endpoint();
  auto g = connect(late_ep);
  std::promise<std::optional<std::string>> answered;
  // The call is spawned rather than run, because run would block this thread until the answer and
  // the registry could not be edited meanwhile. The promise carries the error text, or no value
  // when the call succeeds.
  asio::co_spawn(ex, g->shares(), [&](std::exception_ptr e, std::vector<proto::ZadudInfo>) {
    answered.set_value(e ? std::optional(core::chain(e)) : std::nullopt);
  });
  // Two seconds fall well inside the five that an unknown node is given, so the request is still
  // waiting when the member is added.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(eventually([&] { return changed.load() == 1; }));
  // While it waits for the directory, the node holds its request within the small credit
  // of a connection not admitted.
  auto waiting = run(ex, host_ep->stats());
  EXPECT_EQ(waiting.unadmitted, 1u);
  EXPECT_LE(waiting.unadmitted_buffered, p2p::limits::unadmitted_connection_window);
  change([&](registry::Registry& r) {
    // families[0] is Famille, group F1. The same connection has to pick the new member up, since
    // the test never reconnects.
    r.families[0].members.push_back(member("Paul", late_ep->node_id().to_string()));
  });
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_FALSE(g->is_closed());
  // Finding the node in the directory does not fire the callback again: the count stays at the one
  // report made when the stranger arrived.
  EXPECT_EQ(changed.load(), 1);
  ASSERT_TRUE(eventually([&] { return activity->peers().size() == 1; }));
  EXPECT_EQ(activity->peers()[0].invite, "Paul");
  EXPECT_EQ(run(ex, host_ep->stats()).unadmitted, 0u) << "a member found is admitted";
}

// Each case takes access away from a member who is connected and has already used a share. Besides
// the close, it checks that a call made afterwards fails with the revocation text and that the
// member leaves the activity list.
TEST_F(FamilyNode, LossOfAccessClosesTheConnectionWith403) {
  struct Case {
    const char* label;
    std::function<void(registry::Registry&)> change;
  };
  // The last three cases touch only shares[0], the share listed below, and leave Marie in her
  // family. The connection must therefore close because of the share alone, even though "Second"
  // is still given to her group.
  const Case cases[] = {
      {"member removed from every family", [&](registry::Registry& r) { r.families.clear(); }},
      {"visited share no longer given to the family",
       [&](registry::Registry& r) { r.shares[0].family = false; }},
      {"visited share given to another group only",
       [&](registry::Registry& r) { r.shares[0].groups = {"F2"}; }},
      {"visited share removed", [&](registry::Registry& r) { r.shares.erase(r.shares.begin()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case damages the registry in its own way, so the full content is kept here and put
    // back at the end of the iteration.
    registry::Registry original = home.load();
    auto g = connect();
    // The List request is what makes this share count as visited. Without it the three share cases
    // would have nothing to revoke, as the test on index-only use shows.
    ASSERT_TRUE(ask(*g, {Request::List{visible}}).get<Response::Entries>());
    ASSERT_TRUE(eventually([&] { return activity->peers().size() == 1; }));

    change(c.change);
    auto saved = Clock::now();
    ASSERT_TRUE(eventually([&] { return g->is_closed(); }, 10s));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - saved);
    RecordProperty(std::string("close_after_save_ms_") + c.label, static_cast<int>(took.count()));
    // Reload (200 ms) plus watch (200 ms); the bound leaves room for a loaded machine.
    EXPECT_LT(took, 2000ms);
    auto why = g->connection()->close_reason();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->remote_application(403));
    EXPECT_EQ(why->reason, "family access revoked");
    EXPECT_EQ(run_error(ex, g->shares()), "access revoked by the owner");
    EXPECT_TRUE(logs.contains("accès familial retiré, connexion fermée"));
    // The next iteration waits for exactly one peer, so the entry of this closed connection must
    // be gone first.
    EXPECT_TRUE(eventually([&] { return activity->peers().empty(); }));

    home.save(original);
    // Saving the original only changes the file. Without this wait the next connect could meet the
    // copy from which the member or the share is still missing.
    synced();
  }
}

// The counterpart of the loss of access: a share reached only through index() is not watched, so
// withdrawing it leaves the connection open. The folder index and the file requests are thus
// treated differently.
TEST_F(FamilyNode, SharesUsedOnlyThroughIndexOrNotAtAllNeverCloseTheConnection) {
  auto g = connect();
  ASSERT_TRUE(ask(*g, {Request::List{visible}}).get<Response::Entries>());
  ASSERT_TRUE(run(ex, g->index(second, std::nullopt)));
  change([&](registry::Registry& r) { r.shares[1].family = false; });
  synced();
  // With a watch period of 200 ms, 600 ms gives the watch about three chances to close the
  // connection wrongly.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(g->is_closed());
  // Later requests for it are refused all the same.
  EXPECT_EQ(run_error(ex, g->index(second, std::nullopt)), "zadud not visible to the family");
  EXPECT_TRUE(ask(*g, {Request::Stat{visible + "/a.txt"}}).get<Response::Entry>());
}

// Membership and visibility are separate: Paul is admitted through Amis (F2), yet both family
// shares are reserved to F1, so his list is empty without being an error.
TEST_F(FamilyNode, SharesOfTheMembersGroups) {
  auto paul_ep = new_endpoint();
  change([&](registry::Registry& r) {
    r.families[1].members.push_back(member("Paul", paul_ep->node_id().to_string()));
  });
  synced();
  auto paul = connect(paul_ep);
  EXPECT_TRUE(run(ex, paul->shares()).empty());
  // Paul sees no share; his index and file requests are refused.
  EXPECT_EQ(run_error(ex, paul->index(visible, std::nullopt)), "zadud not visible to the family");
  EXPECT_EQ(run_error(ex, paul->stat(visible + "/a.txt")), "zadud not visible to the family");
  // An empty group list opens a family share to all families. Only "Photos" is changed, so
  // "Second", still limited to F1, must stay out of Paul's list.
  change([&](registry::Registry& r) { r.shares[0].groups.clear(); });
  synced();
  // The same connection now sees the share: visibility is worked out at each request and not fixed
  // on admission.
  EXPECT_EQ(run(ex, paul->shares()), (std::vector<proto::ZadudInfo>{{visible, "Photos"}}));
}

TEST_F(FamilyNode, ChatChecks) {
  auto g = connect();
  // This is the longest text accepted, counted in bytes. One leading space in a later case makes
  // it 16,385 and tips it over, which shows that blanks count towards the size.
  const std::string limit(16384, 'x');
  struct Case {
    const char* label;
    proto::Chat chat;
    bool take;
    std::string error;  // empty: received
  };
  // Marie is listed in F1 only. F2 exists without her and F9 does not exist, yet both give the
  // same error, so the answer does not tell a sender which groups there are.
  const Case cases[] = {
      {"received and passed on unchanged", {7, "F1", true, "  hello  ", 99}, true, ""},
      {"a group that does not list the sender, though another one does",
       {8, "F2", false, "hi", 1},
       true,
       "not a member of this group"},
      {"a group that does not exist",
       {9, "F9", false, "hi", 1},
       true,
       "not a member of this group"},
      {"only spaces and line breaks", {10, "F1", false, " \n\t \r\n", 1}, true, "invalid message"},
      {"an empty text", {11, "F1", false, "", 1}, true, "invalid message"},
      {"16,384 bytes", {12, "F1", false, limit, 1}, true, ""},
      {"16,385 bytes of which little is visible",
       {13, "F1", false, " " + limit, 1},
       true,
       "invalid message"},
      {"the chat callback refuses", {14, "F1", false, "hi", 1}, false, "messages not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    take_chats = c.take;
    std::size_t before;
    {
      std::lock_guard lock(mu);
      before = chats.size();
    }
    // run_error gives no value when the call succeeds, which is what the cases with an empty error
    // text expect.
    auto e = run_error(ex, g->chat(c.chat));
    // The chat callback runs on the executor and appends under the same mutex, so reading the list
    // here needs the lock too.
    std::lock_guard lock(mu);
    if (c.error.empty()) {
      EXPECT_EQ(e, std::nullopt);
      ASSERT_EQ(chats.size(), before + 1);
      EXPECT_EQ(chats.back().first, marie);
      EXPECT_EQ(chats.back().second, c.chat);
    } else {
      EXPECT_EQ(e, c.error);
      // Checks come before the callback; only its own refusal reached it.
      EXPECT_EQ(chats.size(), before + (c.take ? 0 : 1));
    }
  }
  EXPECT_FALSE(g->is_closed());
}

// These requests are well formed but have no place in this protocol. Each gets an error as its
// answer, and the last two lines check that the connection goes on serving.
TEST_F(FamilyNode, ShareProtocolRequestsAndBlobsAreRefusedAndTheConnectionStays) {
  auto g = connect();
  struct Case {
    const char* label;
    Request request;
    std::string error;
  };
  const Case cases[] = {
      {"Hello", {Request::Hello{}}, "not available on the family protocol"},
      {"Offer", {Request::Offer{"v=0"}}, "not available on the family protocol"},
      {"Blob without a blob list",
       {Request::Blob{std::nullopt, visible + "/a.txt", {5, 1}}},
       "multi-source downloads not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_error(ex, g->call(c.request)), c.error);
  }
  EXPECT_FALSE(g->is_closed());
  EXPECT_EQ(run(ex, g->shares()).size(), 2u);
}

TEST_F(FamilyNode, IndexThenUnchanged) {
  auto g = connect();
  auto idx = run(ex, g->index(visible, std::nullopt));
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->complete);
  std::vector<std::string> names;
  for (const auto& e : idx->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "docs", "docs/b.txt"}));
  // Sending back the hash of the index already held gives no value, meaning "unchanged", so the
  // entries are not sent again.
  EXPECT_EQ(run(ex, g->index(visible, idx->hash)), std::nullopt);
  auto stale = idx->hash;
  // Flipping the bits of one byte is enough to make the hash differ. The full index then comes
  // back with the same hash as before, since the folder has not changed.
  stale[0] ^= 0xff;
  auto again = run(ex, g->index(visible, stale));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, idx->hash);
  // A share that exists but is not given to the family and a text that is no share id at all are
  // refused with the same words.
  EXPECT_EQ(run_error(ex, g->index(personal, std::nullopt)), "zadud not visible to the family");
  EXPECT_EQ(run_error(ex, g->index("../..", std::nullopt)), "zadud not visible to the family");
}

TEST_F(FamilyNode, IndexOfAMissingFolderResetsTheStream) {
  auto g = connect();
  // The folder goes before the first index request, so there is no earlier index the handler could
  // answer from.
  std::filesystem::remove_all(folder.path());
  auto e = run_error(ex, g->index(visible, std::nullopt));
  EXPECT_EQ(e, "stream reset by peer (code 1)");
  EXPECT_TRUE(eventually([&] { return logs.contains("famille : No such file or directory"); }));
  // A failed build must leave nothing stored, or later requests could be given an index of a
  // folder that was never read.
  EXPECT_FALSE(handler->indexes->get(visible));
  EXPECT_FALSE(g->is_closed());
}

TEST_F(FamilyNode, CutRequestIsDroppedAndTheNextStreamIsServed) {
  auto g = connect();
  run(ex, g->shares());
  // The connection is a parameter and not a capture: parameters are kept in the coroutine's frame,
  // while captures live in the lambda object.
  auto task = [](std::shared_ptr<p2p::Connection> conn) -> core::Task<void> {
    auto bi = co_await conn->open_bi();
    // The first four bytes announce a message of 10 bytes, highest byte first, but only three
    // follow. The finish() below then makes the message truncated rather than merely late.
    const std::uint8_t cut[] = {0, 0, 0, 10, 1, 2, 3};
    co_await bi.send->write(cut);
    co_await bi.send->finish();
    std::vector<std::uint8_t> buf(16);
    // n stays 0 whether the stream ends without data or the read throws, so both ways of dropping
    // the request pass the check.
    std::size_t n = 0;
    try {
      n = co_await bi.recv->read_some(buf);
    } catch (const std::exception&) {
    }
    // No answer comes on that stream.
    EXPECT_EQ(n, 0u);
  };
  run(ex, task(g->connection()));
  EXPECT_TRUE(eventually([&] { return logs.contains("famille : truncated message"); }));
  EXPECT_EQ(run(ex, g->shares()).size(), 2u);
  EXPECT_FALSE(g->is_closed());
}

}  // namespace
}  // namespace lumora::family::testing

// Family file requests end to end: listing, stat, search and reads of visible shares, the
// connection's cache of roots, and refusals, on real folders through a real relay.
#include <gtest/gtest.h>

#include "family_nodes.hpp"

namespace lumora::family::testing {
namespace {

struct MemorySink : guest::Sink {
  core::Task<void> write(std::span<const std::uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    co_return;
  }
  core::Task<void> flush() override { co_return; }
  std::string data;
};

std::vector<std::string> names(const std::vector<proto::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(FamilyNode, FileRequestsOnAVisibleShare) {
  auto g = connect();
  struct Case {
    const char* label;
    Request request;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"the share id alone lists the share's root folder",
       {Request::List{visible}},
       {"docs", "a.txt"}},
      {"a slash at the end is the root folder too",
       {Request::List{visible + "/"}},
       {"docs", "a.txt"}},
      {"share id and folder list that folder", {Request::List{visible + "/docs"}}, {"b.txt"}},
      {"search below the share's root", {Request::Search{visible, "b"}}, {"docs/b.txt"}},
      {"search in a folder of the share", {Request::Search{visible + "/docs", ""}}, {"b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = ask(*g, c.request);
    if (auto e = r.get<Response::Entries>()) {
      EXPECT_EQ(names(e->entries), c.names);
    } else if (auto f = r.get<Response::Found>()) {
      EXPECT_EQ(names(f->entries), c.names);
      EXPECT_TRUE(f->complete);
    } else {
      ADD_FAILURE() << proto::to_text(r);
    }
  }
  auto entry = run(ex, g->stat(visible + "/docs/b.txt"));
  EXPECT_EQ(entry.name, "b.txt");
  EXPECT_EQ(entry.version.size, 5u);

  // A member may read every file of a visible share; the read counts for its family peer.
  MemorySink sink;
  EXPECT_EQ(run(ex, g->read(visible + "/docs/b.txt", 0, std::nullopt, entry.version, sink)), 5u);
  EXPECT_EQ(sink.data, "bravo");
  // The host counts the transfer once its last bytes are queued, which may be after the
  // member has read them.
  EXPECT_TRUE(eventually([&] { return activity->files.load() == 1; }));
  EXPECT_EQ(activity->bytes.load(), 5u);
  auto recent = activity->recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].invite, "Marie");
  EXPECT_EQ(recent[0].path, "docs/b.txt");

  // The same answers as a guest gets for what the share root refuses.
  EXPECT_EQ(run_error(ex, g->stat(visible + "/../" + second)), "path outside the share");
  EXPECT_EQ(run_error(ex, g->stat(visible + "/docs/missing")), "No such file or directory");
  auto changed_version = entry.version;
  changed_version.size += 1;
  EXPECT_EQ(run_error(ex, g->read(visible + "/docs/b.txt", 0, std::nullopt, changed_version, sink)),
            "file changed on the owner's computer");
}

TEST_F(FamilyNode, InvisibleSharesAreRefusedAndNotWatched) {
  auto g = connect();
  struct Case {
    const char* label;
    std::string path;
  };
  const Case cases[] = {
      {"an unknown share id", "nope/a.txt"},
      {"an empty share id", "/a.txt"},
      {"a share not given to the family", personal + "/a.txt"},
      {"a share id that is a relative path", "../" + visible},
      {"nothing at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_error(ex, g->stat(c.path)), "zadud not visible to the family");
  }
  // A refused share is not noted as used: the watch would close the connection at its next
  // tick, since the member may not see it.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(g->is_closed());
}

TEST_F(FamilyNode, RootsAreOpenedOncePerConnection) {
  auto g = connect();
  ASSERT_EQ(
      names(run(ex, g->call({Request::List{visible}})).response.get<Response::Entries>()->entries),
      (std::vector<std::string>{"docs", "a.txt"}));
  // The folder moves away: this connection keeps using the folder it opened, a new
  // connection opens the registered path again and finds nothing there.
  auto moved = folder.path().string() + "-moved";
  std::filesystem::rename(folder.path(), moved);
  EXPECT_EQ(names(run(ex, g->call({Request::List{visible + "/docs"}}))
                      .response.get<Response::Entries>()
                      ->entries),
            std::vector<std::string>{"b.txt"});

  auto again_ep = new_endpoint();
  change([&](registry::Registry& r) {
    r.families[0].members.push_back(member("Marie (portable)", again_ep->node_id().to_string()));
  });
  synced();
  auto second_conn = connect(again_ep);
  auto e = run_error(ex, second_conn->stat(visible + "/a.txt"));
  EXPECT_EQ(e, "stream reset by peer (code 1)");
  EXPECT_TRUE(eventually([&] { return logs.contains("famille : No such file or directory"); }));
  std::filesystem::rename(moved, folder.path());
  // Nothing was cached by the failed open: the next request opens the folder.
  EXPECT_EQ(run(ex, second_conn->stat(visible + "/a.txt")).name, "a.txt");
}

TEST_F(FamilyNode, ShareFolderDeletedResetsTheStreamAndKeepsTheConnection) {
  auto g = connect();
  std::filesystem::remove_all(other_folder.path());
  auto e = run_error(ex, g->stat(second + "/o.txt"));
  EXPECT_EQ(e, "stream reset by peer (code 1)");
  EXPECT_TRUE(eventually([&] { return logs.contains("famille : No such file or directory"); }));
  EXPECT_FALSE(g->is_closed());
  // The share was used: hiding it now closes the connection.
  change([&](registry::Registry& r) { r.shares[1].family = false; });
  EXPECT_TRUE(eventually([&] { return g->is_closed(); }));
  EXPECT_EQ(g->connection()->close_reason()->reason, "family access revoked");
}

}  // namespace
}  // namespace lumora::family::testing

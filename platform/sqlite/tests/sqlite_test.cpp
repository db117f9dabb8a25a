// The SQLite layer on real database files: bound values come back as given, a use of a
// statement never holds a read open after it, transactions keep all or nothing, and a
// database file removed under the connection is noticed.
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace lumora;
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "lumora-sqlite-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Sqlite : ::testing::Test {
  Folder dir;
  fs::path file = dir.path / "t.db";
  sqlite::Database db{file};
  Sqlite() {
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, b BLOB)");
  }
};

}  // namespace

TEST_F(Sqlite, ValuesRoundTripAsBound) {
  const std::string hostile = "x'); DROP TABLE t; --";
  const std::vector<std::uint8_t> empty;
  struct Case {
    const char* label;
    std::string key;
    std::optional<std::int64_t> n;
    std::vector<std::uint8_t> blob;
  };
  const Case cases[] = {
      {"a quote in a text must not end the statement", hostile, 1, {1, 2}},
      {"a zero byte in a text must not cut it", std::string("a\0b", 3), -5, {0}},
      {"an empty blob must stay a blob, not become NULL", "empty", std::nullopt, {}},
      {"a u64 above 2^63 keeps its bits", "big", static_cast<std::int64_t>(~0ULL), {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db.query("INSERT INTO t (k, n, b) VALUES (?, ?, ?)").bind(c.key).bind(c.n).bind(c.blob).run();
    auto q = db.query("SELECT n, b, typeof(b) FROM t WHERE k = ?").bind(c.key);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.is_null(0), !c.n);
    if (c.n) {
      EXPECT_EQ(q.integer(0), *c.n);
    }
    auto b = q.blob(1);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), c.blob);
    EXPECT_EQ(q.text(2), "blob");
    EXPECT_FALSE(q.step());
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM t").step(), true);
}

TEST_F(Sqlite, AUseLeftOnARowHoldsNoReadOpen) {
  db.query("INSERT INTO t (k, n) VALUES ('a', 1), ('b', 2)").run();
  {
    auto q = db.query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(q.step());
  }
  // Another connection's write must be seen: a statement left on its row would have kept
  // the old snapshot open.
  sqlite::Database other(file);
  other.query("UPDATE t SET n = 7 WHERE k = 'a'").run();
  auto q = db.query("SELECT n FROM t WHERE k = 'a'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.integer(0), 7);

  // The same statement inside its own loop gets a statement of its own.
  int rows = 0;
  auto outer = db.query("SELECT k FROM t ORDER BY k");
  while (outer.step()) {
    auto inner = db.query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.text(0), "a");
    ++rows;
  }
  EXPECT_EQ(rows, 2) << "the inner use must not reset the outer one";
}

TEST_F(Sqlite, TransactionsKeepAllOrNothing) {
  try {
    sqlite::Database::Transaction tx(db);
    db.query("INSERT INTO t (k) VALUES ('kept?')").run();
    db.query("INSERT INTO t (k) VALUES ('kept?')").run();  // a duplicate key
    tx.commit();
    FAIL() << "the duplicate was accepted";
  } catch (const sqlite::Error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
  }
  auto q = db.query("SELECT count(*) FROM t");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.integer(0), 0) << "the first insert was rolled back with the failing one";
}

TEST_F(Sqlite, ABusyFileFailsAfterItsTimeOut) {
  sqlite::Database other(file, {.busy = std::chrono::milliseconds(50)});
  sqlite::Database::Transaction hold(db);
  db.query("INSERT INTO t (k) VALUES ('held')").run();
  EXPECT_THROW(other.query("INSERT INTO t (k) VALUES ('waits')").run(), sqlite::Error);
}

TEST_F(Sqlite, ARemovedFileIsNoticed) {
  EXPECT_FALSE(db.moved());
  fs::rename(file, dir.path / "elsewhere.db");
  EXPECT_TRUE(db.moved());
  fs::rename(dir.path / "elsewhere.db", file);
  EXPECT_FALSE(db.moved());
  fs::remove(file);
  EXPECT_TRUE(db.moved()) << "writes from now on would be lost at the next start";
}

TEST(SqliteOpen, AMissingFileIsNotMadeWhenCreateIsOff) {
  Folder dir;
  EXPECT_THROW(sqlite::Database(dir.path / "none.db", {.create = false}), sqlite::Error);
  EXPECT_FALSE(fs::exists(dir.path / "none.db"));
}

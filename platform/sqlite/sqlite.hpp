// The stores' SQLite layer on SQLiteCpp: one connection, statements that take every value
// as a bound parameter and are prepared once, transactions that roll back when their scope
// is left by an exception, and a busy time-out for the file's other writers.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace lumora::sqlite {

// A failure of the database itself (a full disk, a damaged file, a lock held past the busy
// time), as opposed to what a caller gave it.
class Error : public core::Error {
 public:
  explicit Error(std::string message) : core::Error(std::move(message)) {}
};

struct Options {
  bool create = true;      // make the file when it is missing
  bool read_only = false;  // refuse every change on this connection
  // How long a statement waits for another connection's lock before it fails.
  std::chrono::milliseconds busy{5000};
};

class Database;

// One use of a prepared statement: values bound in placeholder order, rows stepped, and
// the statement reset when the use ends, so that no read stays open past it.
class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  template <std::integral T>
  Query& bind(T v) & {
    return bind_int(static_cast<std::int64_t>(v));
  }
  Query& bind(std::string_view text) &;
  Query& bind(const char* text) & { return bind(std::string_view(text)); }
  Query& bind(const std::string& text) & { return bind(std::string_view(text)); }
  Query& bind(std::span<const std::uint8_t> blob) &;
  Query& bind(std::nullopt_t) &;
  template <class T>
  Query& bind(const std::optional<T>& v) & {
    return v ? bind(*v) : bind(std::nullopt);
  }
  // The same on a temporary, so that `auto q = db.query(...).bind(...);` keeps it.
  template <class T>
  Query&& bind(T&& v) && {
    bind(std::forward<T>(v));
    return std::move(*this);
  }

  // True while there is a row.
  bool step();
  // Steps to the end; the number of rows it changed.
  int run();

  bool is_null(int col) const;
  std::int64_t integer(int col) const;
  std::uint64_t u64(int col) const { return static_cast<std::uint64_t>(integer(col)); }
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // Valid until the next step.
  std::span<const std::uint8_t> blob(int col) const;

 private:
  friend class Database;
  Query(SQLite::Statement* statement, bool* in_use, std::unique_ptr<SQLite::Statement> own);
  Query& bind_int(std::int64_t v);

  SQLite::Statement* s_;
  bool* in_use_;  // the cache's flag; null for a statement of its own
  std::unique_ptr<SQLite::Statement> own_;
  int next_ = 1;
};

class Database {
 public:
  // Opens the file. Throws sqlite::Error with SQLite's reason.
  explicit Database(const std::filesystem::path& file, Options options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Statements without parameters (schema, pragmas); never outside input.
  void exec(const std::string& sql);
  // A use of the statement `sql`, prepared at its first use and kept for the next ones.
  // A statement already in use (a query inside its own loop) gets a fresh one.
  Query query(std::string_view sql);

  std::int64_t last_insert_rowid();
  // True when the open file was deleted, renamed or replaced: what is written then is lost.
  bool moved();
  const std::filesystem::path& path() const { return path_; }

  // BEGIN (deferred or immediate) ... COMMIT; rolled back when left by an exception.
  class Transaction {
   public:
    enum class Kind { deferred, immediate };
    explicit Transaction(Database& db, Kind kind = Kind::immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Database& db_;
    bool done_ = false;
  };

 private:
  struct Cached {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
  };
  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace lumora::sqlite

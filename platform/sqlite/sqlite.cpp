#include "sqlite/sqlite.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace lumora::sqlite {

namespace {

// Every SQLiteCpp failure leaves as our own error, with SQLite's reason.
template <class F>
auto guarded(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    throw Error(fmt::format("database query: {}", e.what()));
  }
}

// The same for opening and whole-text statements, whose reason needs no prefix.
template <class F>
auto plain(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

Query::Query(SQLite::Statement* statement, bool* in_use, std::unique_ptr<SQLite::Statement> own)
    : s_(statement), in_use_(in_use), own_(std::move(own)) {}

Query::Query(Query&& other) noexcept
    : s_(std::exchange(other.s_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      own_(std::move(other.own_)),
      next_(other.next_) {}

Query::~Query() {
  if (s_ == nullptr) return;
  // A statement left on a row would hold its read open: the next use starts clean.
  s_->tryReset();
  try {
    s_->clearBindings();
  } catch (...) {
    // Only a misuse fails here; the next bind replaces every value anyway.
  }
  if (in_use_ != nullptr) *in_use_ = false;
}

Query& Query::bind_int(std::int64_t v) {
  guarded([&] { s_->bind(next_++, v); });
  return *this;
}

Query& Query::bind(std::string_view text) & {
  // Copied, so that a temporary text may be bound.
  guarded([&] { s_->bind(next_++, std::string(text)); });
  return *this;
}

Query& Query::bind(std::span<const std::uint8_t> blob) & {
  // SQLite reads a null pointer as NULL, not as an empty blob.
  static const std::uint8_t none = 0;
  const void* p = blob.empty() ? &none : blob.data();
  if (blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error("database query: value too large");
  }
  guarded([&] { s_->bind(next_++, p, static_cast<int>(blob.size())); });
  return *this;
}

Query& Query::bind(std::nullopt_t) & {
  guarded([&] { s_->bind(next_++); });
  return *this;
}

bool Query::step() {
  return guarded([&] { return s_->executeStep(); });
}

int Query::run() {
  return guarded([&] {
    while (s_->executeStep()) {
    }
    return s_->getChanges();
  });
}

bool Query::is_null(int col) const {
  return guarded([&] { return s_->isColumnNull(col); });
}

std::int64_t Query::integer(int col) const {
  return guarded([&] { return s_->getColumn(col).getInt64(); });
}

std::string Query::text(int col) const {
  return guarded([&] {
    auto c = s_->getColumn(col);
    const char* p = c.getText(nullptr);
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(c.getBytes()));
  });
}

std::optional<std::string> Query::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::span<const std::uint8_t> Query::blob(int col) const {
  return guarded([&]() -> std::span<const std::uint8_t> {
    auto c = s_->getColumn(col);
    const void* p = c.getBlob();
    if (p == nullptr) return {};
    return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(c.getBytes())};
  });
}

Database::Database(const std::filesystem::path& file, Options options) : path_(file) {
  int flags = SQLite::OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLite::OPEN_CREATE;
  plain([&] {
    db_ = std::make_unique<SQLite::Database>(file.string(), flags,
                                             static_cast<int>(options.busy.count()));
    // Opened for writing all the same: a reader of a WAL database updates its shared index.
    if (options.read_only) db_->exec("PRAGMA query_only = ON");
  });
}

Database::~Database() {
  // Statements first: the connection closes only once they are finalized.
  cache_.clear();
}

void Database::exec(const std::string& sql) {
  plain([&] { db_->exec(sql); });
}

Query Database::query(std::string_view sql) {
  return guarded([&] {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
      it = cache_.emplace(std::string(sql), Cached{}).first;
    }
    auto& c = it->second;
    if (c.in_use) {
      auto own = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
      auto* s = own.get();
      return Query(s, nullptr, std::move(own));
    }
    if (!c.statement) {
      try {
        c.statement = std::make_unique<SQLite::Statement>(*db_, std::string(sql));
      } catch (...) {
        cache_.erase(it);
        throw;
      }
    }
    c.in_use = true;
    return Query(c.statement.get(), &c.in_use, nullptr);
  });
}

std::int64_t Database::last_insert_rowid() {
  return db_->getLastInsertRowid();
}

bool Database::moved() {
  int moved = 0;
  if (sqlite3_file_control(db_->getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    // A VFS that cannot tell: take it as there.
    return false;
  }
  return moved != 0;
}

Database::Transaction::Transaction(Database& db, Kind kind) : db_(db) {
  db_.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Database::Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // SQLite already rolled back when the failing statement ended the transaction.
  }
}

void Database::Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace lumora::sqlite

/*
 * Wraps one SQLite connection and its prepared statements so that handles are released by
 * destructors and SQLite failures in preparing, binding, stepping and exec become core::Error. A
 * statement is prepared, has its parameters bound, and is then stepped, with columns read while a
 * row is current. A transaction guard rolls back unless commit() succeeded. Statements must be
 * destroyed before their connection, because sqlite3_close refuses to close while any remain.
 */
#include "blobstore/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/error.hpp"

namespace lumora::blobstore::db {

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw core::Error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    fail(db, "database query");
  }
}

Stmt::~Stmt() {
  sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) fail(db_, "database query");
  return *this;
}

Stmt& Stmt::bind(int i, std::span<const std::uint8_t> blob) {
  // SQLite reads a null pointer as NULL, not as an empty blob.
  static const std::uint8_t none = 0;
  const void* p = blob.empty() ? &none : blob.data();
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer need not outlive this
  // call.
  if (sqlite3_bind_blob64(stmt_, i, p, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    fail(db_, "database query");
  }
  return *this;
}

Stmt& Stmt::bind_text(int i, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    fail(db_, "database query");
  }
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  if (sqlite3_bind_null(stmt_, i) != SQLITE_OK) fail(db_, "database query");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "database query");
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Stmt::integer(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

// The view points into SQLite's memory and ends with the next step() or the statement's
// destruction; copy it to keep it. NULL and an empty blob both give an empty span, so use
// is_null() to tell them apart.
std::span<const std::uint8_t> Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return {};
  return {static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
}

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at the
// same time.
Db::Db(const std::filesystem::path& file) {
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The text is copied first because closing frees it.
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw core::Error(why);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Db::~Db() {
  sqlite3_close(db_);
}

void Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw core::Error(why);
  }
}

// IMMEDIATE takes the write lock at once, so a competing writer is met here, after the busy
// timeout, rather than halfway through the work.
Db::Transaction::Transaction(Db& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Db::Transaction::~Transaction() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // The connection rolls back by itself when the statement failed first.
  }
}

void Db::Transaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT succeeded; if it throws, the destructor still tries to roll back.
  done_ = true;
}

}  // namespace lumora::blobstore::db

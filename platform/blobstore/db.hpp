// A thin layer over SQLite: one connection, statements with bound parameters only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace lumora::blobstore::db {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1.
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::span<const std::uint8_t> blob);
  Stmt& bind_text(int i, std::string_view text);
  Stmt& bind_null(int i);
  // True while a row is available; false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool is_null(int col) const;
  std::int64_t integer(int col) const;
  std::span<const std::uint8_t> blob(int col) const;
  std::string text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens or creates the database file. Throws core::Error.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);
  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }

  // BEGIN IMMEDIATE ... COMMIT; rolled back when the scope is left by an exception.
  class Transaction {
   public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();

   private:
    Db& db_;
    bool done_ = false;
  };

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace lumora::blobstore::db

// The family directory's protocol without I/O: each request (path, signature header, body,
// the time) becomes one answer (status, body), with every record in an SQLite database.
// The HTTPS server feeds it requests; the tests call it directly too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace lumora::directory {

struct Options {
  // Invitation links are this address, "#", the family code, "/" and the invitation code.
  std::string link_base = "https://lumora-zadud.net/join";
  // How far a request's signed time may lie from ours.
  std::uint64_t max_skew = 300;
  std::uint64_t invite_lifetime = 7 * 24 * 3600;
};

struct Reply {
  unsigned status = 200;
  std::string body;  // JSON for 2xx, the refusal's text otherwise
  bool json() const { return status >= 200 && status < 300; }
};

class Service {
 public:
  // Opens (and creates) the database; throws core::Error when it cannot be used.
  Service(const std::filesystem::path& db, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // `target` is the request's path ("/family/members"), `signature` the value of the
  // signature header (empty when absent), `now` in Unix seconds.
  Reply handle(std::string_view method, std::string_view target, std::string_view signature,
               std::string_view body, std::uint64_t now);

  struct Db;

 private:
  std::unique_ptr<Db> reader();
  void give_back(std::unique_ptr<Db> db);

  std::filesystem::path path_;
  Options options_;
  std::mutex mu_;  // one writer at a time on the one writing connection
  std::unique_ptr<Db> db_;
  // Connections for requests that only read, each used by one request at a time; the
  // database's log lets them read beside the writer.
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Db>> readers_;
};

// What the client signs: the same text on both sides.
std::string signed_text(std::string_view method, std::string_view path, std::uint64_t time,
                        std::string_view body);

}  // namespace lumora::directory

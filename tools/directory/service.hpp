// The family directory's protocol without I/O: each request (path, host, signature header,
// body, caller, the time) becomes one answer (status, JSON body), with every record in an
// SQLite database. The HTTPS server feeds it requests on its blocking pool; the tests call
// it directly too.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "callers.hpp"
#include "core/json.hpp"

namespace lumora::sqlite {
class Database;
}

namespace lumora::directory {

struct Options {
  // Invitation links are this address, "#", the family code, "/" and the invitation code.
  std::string link_base = "https://lumora-zadud.net/join";
  // How far a request's signed time may lie from ours.
  std::uint64_t max_skew = 300;
  std::uint64_t invite_lifetime = 7 * 24 * 3600;
  // Requests one caller (one address, one node id) may make per second, and how many at
  // once after a quiet spell.
  double rate = 20;
  double burst = 40;
};

struct Request {
  std::string_view method;
  std::string_view target;  // "/family/members"
  // The name clients reach this service by ("annuaire.example.net", "127.0.0.1:4433"): a
  // signature made for another service is refused here.
  std::string_view host;
  std::string_view signature;  // the signature header, empty when absent
  std::string_view body;
  std::uint64_t now = 0;  // Unix seconds
};

struct Reply {
  unsigned status = 200;
  std::string body;  // JSON: the answer, or a refusal (refusal_body)
};

// The refusal codes a client may act on. Only `credential` says that the credential no
// longer admits the computer that sent it; every other refusal leaves it standing.
namespace refusal {
inline constexpr std::string_view credential = "credential";
inline constexpr std::string_view not_found = "not-found";
inline constexpr std::string_view invalid = "invalid";
inline constexpr std::string_view signature = "signature";
inline constexpr std::string_view forbidden = "forbidden";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::string_view too_many = "too-many";
inline constexpr std::string_view unavailable = "unavailable";
}  // namespace refusal

// The body of every refusal: {"refusal":CODE,"text":TEXT}, TEXT fit to show to the user.
std::string refusal_body(std::string_view code, std::string_view text);

inline constexpr std::string_view unavailable_text =
    "the directory is unavailable, try again later";

// A request that passed every check that needs no database: its route, its fields, its
// signature, its caller's budget.
struct Checked {
  int op = 0;
  core::json::Value body;
  std::string machine;
  std::uint64_t now = 0;
};

class Service {
 public:
  // Opens (and creates) the database; throws core::Error when it cannot be used.
  Service(const std::filesystem::path& db, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The checks without the database: the refusal, or what the database is to do. Quick,
  // for the network threads, so that a request the service refuses never waits for a disk.
  std::variant<Reply, Checked> check(const Request& request);
  // The database's part. Blocking: the server runs it on the blocking pool.
  Reply answer(const Checked& request);
  // Both, one after the other.
  Reply handle(const Request& request);
  // One more request from the address `caller`: false once its budget is spent. Cheap, for
  // the network thread, before any database work.
  bool admit(std::string_view caller);

  struct Pool;

 private:
  Checked checked(const Request& request);
  Reply served(const Checked& request);

  Options options_;
  std::unique_ptr<Pool> pool_;
  Budgets addresses_;
  Budgets nodes_;
  Seen seen_;
};

// The signature header: "<unix seconds>.<nonce: 32 hex digits>.<signature: 128 hex digits>",
// digits lower-case, the time without leading zeros; nothing else is read as one.
struct Signature {
  std::uint64_t time = 0;
  std::string nonce;  // the 32 hex digits, as sent
  std::array<std::uint8_t, 64> bytes{};
};
std::optional<Signature> parse_signature(std::string_view header);

// What the client signs with its node key: the same text on both sides. `host` is the
// service's name as the client's address gives it, lower-case, without ":443".
std::string signed_text(std::string_view method, std::string_view host, std::string_view path,
                        std::uint64_t time, std::string_view nonce, std::string_view body);

// The host part of an https address in the signed form: "https://Annuaire.Example:443/x"
// gives "annuaire.example".
std::string signed_host(std::string_view url_or_authority);

}  // namespace lumora::directory

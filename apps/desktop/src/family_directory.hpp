// The directory service client: one signed HTTPS exchange per request, the answers
// Directory and Codes, and the helpers that keep the registry's families and the shares'
// groups in line with what the service says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "family_client.hpp"
#include "registry.hpp"

namespace lumora::family {

// The header that carries "<unix seconds>.<nonce: 32 hex digits>.<128 hex digits>": the
// Ed25519 signature by the node key of signed_text(...) below.
inline constexpr std::string_view signature_header = "x-lumora-signature";

// What a request's signature covers. `host` is signed_host of the service's address, so
// that a request made for one service is refused by another; the nonce makes every
// request one of its own, so that the service can refuse a copy. `path` is the request's
// path without the base address ("family/members").
std::string signed_text(std::string_view method, std::string_view host, std::string_view path,
                        std::uint64_t time, std::string_view nonce, std::string_view body);
// The service's name in the signed form: the address's host and port, lower-case, without
// ":443".
std::string signed_host(std::string_view url);

// A refusal as the directory service words it: its code and the text for the user.
struct Refusal {
  std::string code;
  std::string text;
};
// The refusal in an answer body, when the body is the service's own refusal form
// ({"refusal":CODE,"text":TEXT}); nothing for any other text (a proxy's page, say).
std::optional<Refusal> refusal_of(std::string_view body);
// The refusal code that says a credential no longer admits this computer.
inline constexpr std::string_view refused_credential = "credential";

// One group as the service knows it.
struct Directory {
  std::optional<std::string> key;
  std::string name;
  std::string code;
  bool organizer = false;
  std::vector<registry::Member> members;
  std::vector<PendingInvite> invites;

  static Directory from_json(const core::json::Value& v);
};

// The result of an invitation.
struct Codes {
  std::string family;
  std::string invite;
  std::string link;
  std::optional<std::string> mail_error;

  static Codes from_json(const core::json::Value& v);
};

struct Answer {
  std::uint16_t status = 0;
  std::string text;
};

// This computer's node id as text, from the node key of `dir` (made when missing).
std::string machine_id(const std::filesystem::path& dir);

// One POST of `body` (keys in ascending byte order, as a json::Value keeps them) to
// directory_url + "/" + path. Any status is an answer; an answer body that fails after
// the status reads as the empty text. No status: an error whose outer message says the
// service cannot be reached. Blocking.
Answer call(const Family& family, std::string_view path, const core::json::Value& body);

// call() with the status rule: 2xx reads the text as JSON (empty text as null; for
// "family/leave" and "family/remove" only null is accepted), any other status is an error
// whose whole message is the refusal's text (the answer text when it is no refusal of the
// service).
core::json::Value post(const Family& family, std::string_view path, const core::json::Value& body);
template <class T>
T post(const Family& family, std::string_view path, const core::json::Value& body) {
  return T::from_json(post(family, path, body));
}

// Sends "family/remove" for a member or a pending invitation, then Family::directory.
// Nothing on success, else the error chain as one text.
std::optional<std::string> remove(Family& family, std::string_view code, std::string_view member,
                                  std::string_view invite);

std::vector<std::string> codes(const registry::Registry& registry);
// Gives shares visible to every group the explicit list `before`, keeps only codes that
// still exist, and clears `family` on shares left with no group.
void tidy(registry::Registry& registry, const std::vector<std::string>& before);

}  // namespace lumora::family

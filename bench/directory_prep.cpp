// Fills a directory database with one group of several members and prints, on three lines,
// a signed "family/members" request of one member: its body, its signature header value,
// and the answer the service gives to it (for the baseline to serve the same bytes).
#include <fmt/format.h>

#include <iostream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "p2p/key.hpp"
#include "service.hpp"

using namespace lumora;
namespace json = core::json;

namespace {

// Builds the family by calling the directory service in this process, with no HTTP in between. The
// organizer creates the family, then invites members one at a time, and each joins with the invite
// just made, so the calls depend on that order. All requests share one timestamp, and each is
// signed with the key of the member who sends it. The last member to join signs the request that
// is printed.
struct Member {
  p2p::SecretKey key = p2p::SecretKey::generate();
  std::string id() const { return key.public_key().to_string(); }
  std::string sign(std::string_view path, std::string_view body, std::uint64_t now) const {
    auto text = directory::signed_text("POST", path, now, body);
    auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}.{}", now, core::hex(sig));
  }
  directory::Reply ask(directory::Service& s, std::string_view path, json::Value body,
                       std::uint64_t now) const {
    // The machine id goes in before the body is dumped, so the signature covers it. The text is
    // dumped once and used for both signing and sending, since both must see the same bytes.
    body["machine"] = id();
    auto text = body.dump();
    return s.handle("POST", "/" + std::string(path), sign(path, text, now), text, now);
  }
};

json::Value ok(const directory::Reply& r) {
  if (r.status != 200) throw std::runtime_error(r.body);
  return json::parse(r.body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_directory_prep DB MEMBERS\n";
    return 2;
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  directory::Service svc(argv[1]);
  const int count = std::atoi(argv[2]);
  Member org;
  auto g = ok(org.ask(
      svc, "family/create",
      {{"me", "Organizer"}, {"name", "Bench family"}, {"relays", {"https://relay.example"}}}, now));
  const auto code = g["code"].get<std::string>();
  Member last;
  std::string key;
  // The organizer counts as the first member, so MEMBERS 4 makes three invitations and three
  // joins.
  for (int i = 1; i < count; ++i) {
    Member m;
    auto inv = ok(org.ask(
        svc, "family/invite",
        {{"email", nullptr}, {"family", code}, {"name", fmt::format("Member {}", i)}}, now));
    auto d = ok(m.ask(
        svc, "family/join",
        {{"family", code}, {"invite", inv["invite"]}, {"relays", {"https://relay.example"}}}, now));
    // Overwritten on each turn, so that after the loop `last` and `key` belong to the same member.
    last = m;
    key = d["key"].get<std::string>();
  }
  // Built by hand instead of through ask(), because the exact text is needed again for printing;
  // the machine id must therefore be added here.
  json::Value body = {{"key", key},
                      {"machine", last.id()},
                      {"relays", {"https://relay.example"}},
                      {"shares", {"2VsgmT2M", "W7LcTy7"}}};
  const auto text = body.dump();
  auto answer =
      svc.handle("POST", "/family/members", last.sign("family/members", text, now), text, now);
  std::cout << text << "\n"
            << last.sign("family/members", text, now) << "\n"
            << answer.body << "\n";
  return answer.status == 200 ? 0 : 1;
}

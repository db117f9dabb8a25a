// Fills a directory database with one group of several members and prints, on two lines,
// a "family/members" request of one member (its body) and the answer the service gives to
// it (for the baseline to serve the same bytes); then writes SIGNATURES signature header
// values for that body to FILE, one a line, each with a nonce of its own: the service
// accepts every signed request once.
#include <sodium.h>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "p2p/key.hpp"
#include "service.hpp"

using namespace lumora;
namespace json = core::json;

namespace {

constexpr std::string_view host = "bench.directory";

struct Member {
  p2p::SecretKey key = p2p::SecretKey::generate();
  std::string id() const { return key.public_key().to_string(); }
  std::string sign(std::string_view path, std::string_view body, std::uint64_t now) const {
    std::array<std::uint8_t, 16> n{};
    randombytes_buf(n.data(), n.size());
    auto nonce = core::hex(n);
    auto text = directory::signed_text("POST", host, path, now, nonce, body);
    auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return fmt::format("{}.{}.{}", now, nonce, core::hex(sig));
  }
  directory::Reply ask(directory::Service& s, std::string_view path, json::Value body,
                       std::uint64_t now) const {
    body["machine"] = id();
    auto text = body.dump();
    auto target = "/" + std::string(path);
    auto sig = sign(path, text, now);
    return s.handle({"POST", target, host, sig, text, now});
  }
};

json::Value ok(const directory::Reply& r) {
  if (r.status != 200) throw std::runtime_error(r.body);
  return json::parse(r.body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: bench_directory_prep DB MEMBERS SIGNATURES FILE\n";
    return 2;
  }
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  directory::Options o;
  o.rate = 1e9;
  o.burst = 1e9;
  directory::Service svc(argv[1], o);
  const int count = std::atoi(argv[2]);
  const long signatures = std::atol(argv[3]);
  Member org;
  auto g = ok(org.ask(
      svc, "family/create",
      {{"me", "Organizer"}, {"name", "Bench family"}, {"relays", {"https://relay.example"}}}, now));
  const auto code = g["code"].get<std::string>();
  Member last;
  std::string key;
  for (int i = 1; i < count; ++i) {
    Member m;
    auto inv = ok(org.ask(
        svc, "family/invite",
        {{"email", nullptr}, {"family", code}, {"name", fmt::format("Member {}", i)}}, now));
    auto d = ok(m.ask(
        svc, "family/join",
        {{"family", code}, {"invite", inv["invite"]}, {"relays", {"https://relay.example"}}}, now));
    last = m;
    key = d["key"].get<std::string>();
  }
  json::Value body = {{"key", key},
                      {"machine", last.id()},
                      {"relays", {"https://relay.example"}},
                      {"shares", {"2VsgmT2M", "W7LcTy7"}}};
  const auto text = body.dump();
  auto answer = svc.handle(
      {"POST", "/family/members", host, last.sign("family/members", text, now), text, now});
  std::cout << text << "\n" << answer.body << "\n";

  // Signed on every core: a million signatures take a few seconds.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::string>> parts(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (long i = w; i < signatures; i += workers) {
        parts[w].push_back(last.sign("family/members", text, now));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ofstream out(argv[4]);
  for (const auto& p : parts) {
    for (const auto& s : p) out << s << "\n";
  }
  return answer.status == 200 && out ? 0 : 1;
}

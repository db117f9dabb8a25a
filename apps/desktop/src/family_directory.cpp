#include "family_directory.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "i18n.hpp"
#include "p2p/key.hpp"

namespace lumora::family {

namespace fs = std::filesystem;
namespace json = core::json;
using core::Error;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool answers_nothing(std::string_view path) {
  return path == "family/leave" || path == "family/remove";
}

// Null would also land in the default branch, so post() rules it out before asking for a name.
std::string_view type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object:
      return "an object";
    case json::Value::value_t::array:
      return "an array";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

// An empty text never reaches the parser. A 204 with no body therefore becomes null, which is what
// post() demands for "family/leave" and "family/remove".
json::Value answer_json(std::string_view text) {
  if (text.empty()) return json::Value(nullptr);
  return json::parse(text);
}

std::string new_nonce() {
  std::array<std::uint8_t, 16> n{};
  randombytes_buf(n.data(), n.size());
  return core::hex(n);
}

// What an error says for a refusal: the service's own text, else the answer as it came.
std::string refusal_message(std::string_view body) {
  if (auto r = refusal_of(body)) return r->text;
  return std::string(body);
}

}  // namespace

std::string signed_text(std::string_view method, std::string_view host, std::string_view path,
                        std::uint64_t time, std::string_view nonce, std::string_view body) {
  return fmt::format("lumora-directory/2\n{}\n{}\n{}\n{}\n{}\n{}", method, host, path, time, nonce,
                     body);
}

std::string signed_host(std::string_view s) {
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, std::min(s.size(), s.find_first_of("/?#")));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  std::string host(s);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host.size() > 4 && host.ends_with(":443")) host.resize(host.size() - 4);
  return host;
}

std::optional<Refusal> refusal_of(std::string_view body) {
  try {
    auto v = json::parse(body);
    if (!v.is_object() || v.size() != 2) return std::nullopt;
    const auto* code = v.contains("refusal") ? &v["refusal"] : nullptr;
    const auto* text = v.contains("text") ? &v["text"] : nullptr;
    if (!code || !text || !code->is_string() || !text->is_string()) return std::nullopt;
    return Refusal{code->get<std::string>(), text->get<std::string>()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Directory Directory::from_json(const json::Value& v) {
  json::Fields f(v, "struct Directory");
  Directory d;
  d.key = f.opt_text("key");
  d.name = f.text("name");
  d.code = f.text("code");
  d.organizer = f.boolean("organizer");
  for (const auto& m : f.array("members")) d.members.push_back(registry::Member::from_json(m));
  // Without "invites" the list stays empty, and apply() then stores that empty list over the
  // earlier one.
  if (const auto* a = f.opt_array("invites")) {
    for (const auto& i : *a) d.invites.push_back(PendingInvite::from_json(i));
  }
  return d;
}

Codes Codes::from_json(const json::Value& v) {
  json::Fields f(v, "struct Codes");
  Codes c;
  c.family = f.text("family");
  c.invite = f.text("invite");
  c.link = f.text("link");
  c.mail_error = f.opt_text("mail_error");
  return c;
}

// The id is derived from the same secret key that call() signs with, so the "machine" field of a
// body names the key behind the request's signature.
std::string machine_id(const fs::path& dir) {
  auto seed = registry::Home::open(dir).secret_key();
  return p2p::SecretKey(seed).public_key().to_string();
}

Answer call(const Family& family, std::string_view path, const json::Value& body) {
  const p2p::SecretKey key(registry::Home::open(family.dir).secret_key());
  const auto& dict = i18n::t();
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/{}", family.service.url, path);
  req.timeout = family.service.timeout;
  req.extra_pem = family.service.extra_pem;
  req.json(body);
  const auto time = registry::now();
  const auto nonce = new_nonce();
  const auto text =
      signed_text(req.method, signed_host(family.service.url), path, time, nonce, req.body);
  const auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  req.header("accept-language", std::string(dict.lang_code));
  req.header(std::string(signature_header), fmt::format("{}.{}.{}", time, nonce, core::hex(sig)));
  http::Response res;
  try {
    res = http::send(req);
  } catch (const std::exception& e) {
    throw core::context(std::string(dict.directory_unreachable), e);
  }
  // A body cut short after the status says nothing reliable: it reads as empty.
  return {res.status, res.body_error ? std::string() : std::move(res.body)};
}

json::Value post(const Family& family, std::string_view path, const json::Value& body) {
  auto a = call(family, path, body);
  if (a.status < 200 || a.status > 299) throw Error(refusal_message(a.text));
  auto v = answer_json(a.text);
  if (answers_nothing(path) && !v.is_null()) {
    throw Error(fmt::format("invalid type: expected null, found {}", type_name(v)),
                core::ErrorKind::invalid_data);
  }
  return v;
}

bool Family::directory() {
  const auto machine = machine_id(dir);
  std::vector<Stored> list;
  std::uint64_t read_at = 0;
  {
    auto lock = lock_stored();
    list = stored(dir);
    read_at = stored_removals(lock);
  }
  if (list.empty()) return false;
  const auto home = registry::Home::open(dir);
  bool forgot = false;
  for (const auto& cred : list) {
    const auto reg = home.load();
    auto shares = json::Value::array();
    for (const auto& z : reg.shares) {
      if (cred.code.empty() ? z.family : z.visible_to(cred.code)) shares.push_back(z.id);
    }
    json::Value body = json::Value::object();
    body["key"] = cred.key;
    body["machine"] = machine;
    body["relays"] = reg.relays;
    body["shares"] = std::move(shares);
    auto a = call(*this, "family/members", body);
    if (a.status == 403 || a.status == 404) {
      // Only the service's own word ends a membership: a 404 of a mistyped address, a
      // captive portal or a proxy says nothing about the group.
      auto refusal = refusal_of(a.text);
      if (!refusal || refusal->code != refused_credential) {
        throw Error(
            fmt::format("answer {} from a server that is not the directory service", a.status))
            .context(std::string(i18n::t().directory_unreachable));
      }
      std::fprintf(stderr, "groupe familial : %s\n", core::escape_control(refusal->text).c_str());
      wipe(cred.key);
      forgot = true;
      continue;
    }
    if (a.status != 200) throw Error(refusal_message(a.text));
    apply(Directory::from_json(answer_json(a.text)), cred.key, read_at);
  }
  return forgot;
}

void Family::apply(const Directory& answer, std::string_view key,
                   std::optional<std::uint64_t> read_at) {
  const std::string k = answer.key ? *answer.key : std::string(key);
  std::map<std::string, std::set<std::string>> offered;
  {
    auto lock = lock_stored();
    auto list = stored(dir);
    // The group was left, or refused, while its answer was on its way: restoring its
    // credential would bring it back.
    if (read_at && *read_at != stored_removals(lock) &&
        std::none_of(list.begin(), list.end(), [&](const Stored& s) { return s.key == key; })) {
      return;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Stored& s) { return s.key == k; });
    if (it == list.end()) it = list.insert(list.end(), Stored{});
    *it = Stored{k, answer.code, answer.invites};
    save_stored(dir, list);
    std::vector<std::string> held;
    for (const auto& s : list) held.push_back(s.code);

    registry::Home::open(dir).update([&](registry::Registry& r) {
      const auto before = codes(r);
      registry::Family record{answer.name, answer.code, answer.organizer, answer.members};
      auto f = std::find_if(r.families.begin(), r.families.end(),
                            [&](const registry::Family& x) { return x.code == answer.code; });
      if (f != r.families.end()) {
        *f = std::move(record);
      } else {
        r.families.push_back(std::move(record));
      }
      std::erase_if(r.families, [&](const registry::Family& x) { return !contains(held, x.code); });
      tidy(r, before);
      for (const auto& fam : r.families) {
        for (const auto& m : fam.members) offered[m.node].insert(m.shares.begin(), m.shares.end());
      }
    });
  }
  std::vector<CacheKey> gone;
  {
    std::lock_guard lock(caches.mu);
    for (const auto& [ck, cached] : caches.value) {
      auto o = offered.find(ck.first);
      if (o == offered.end() || !o->second.contains(ck.second)) gone.push_back(ck);
    }
  }
  for (const auto& ck : gone) {
    {
      std::lock_guard lock(caches.mu);
      caches.value.erase(ck);
    }
    if (auto p = cache_path(dir, ck.first, ck.second)) {
      std::error_code ec;
      fs::remove(*p, ec);
    }
  }
}

void Family::wipe(std::string_view key) {
  std::set<std::string> keep;
  bool known = false;
  {
    auto lock = lock_stored();
    auto list = stored(dir);
    if (std::erase_if(list, [&](const Stored& s) { return s.key == key; }) > 0) {
      ++stored_removals(lock);
    }
    try {
      save_stored(dir, list);
    } catch (const std::exception&) {
    }
    std::vector<std::string> held;
    for (const auto& s : list) held.push_back(s.code);
    try {
      registry::Home::open(dir).update([&](registry::Registry& r) {
        const auto before = codes(r);
        std::erase_if(r.families,
                      [&](const registry::Family& x) { return !contains(held, x.code); });
        tidy(r, before);
        for (const auto& fam : r.families) {
          for (const auto& m : fam.members) keep.insert(m.node);
        }
        known = true;
      });
    } catch (const std::exception&) {
      // A failed save after the registry was read still tells who stays.
    }
  }
  // Without the registry nobody knows which members are still in a group: their indexes,
  // connections and downloads are kept, and the next directory answer sorts them out.
  if (!known) return;
  const auto stopped = std::string(i18n::t().family_stopped);
  if (keep.empty()) {
    std::error_code ec;
    fs::remove_all(dir / "family-cache", ec);
  }
  {
    std::lock_guard lock(caches.mu);
    for (auto it = caches.value.begin(); it != caches.value.end();) {
      if (keep.contains(it->first.first)) {
        ++it;
        continue;
      }
      if (auto p = cache_path(dir, it->first.first, it->first.second)) {
        std::error_code ec;
        fs::remove(*p, ec);
      }
      it = caches.value.erase(it);
    }
  }
  std::vector<std::shared_ptr<guest::Guest>> dropped;
  {
    std::lock_guard lock(conns.mu);
    for (auto it = conns.value.begin(); it != conns.value.end();) {
      if (keep.contains(it->first)) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = conns.value.erase(it);
      }
    }
  }
  dropped.clear();
  {
    std::lock_guard lock(online.mu);
    std::erase_if(online.value, [&](const auto& kv) { return !keep.contains(kv.first); });
  }
  {
    std::lock_guard lock(queue.mu);
    for (auto& i : queue.value) {
      if ((i.state == Step::waiting || i.state == Step::running) && !keep.contains(i.node)) {
        i.state = Step::failed;
        i.error = stopped;
      }
    }
    save_queue(dir, queue.value);
  }
}

// The refresh is part of the result: an error text also comes back when the service accepted the
// removal but the directory() call after it failed.
std::optional<std::string> remove(Family& family, std::string_view code, std::string_view member,
                                  std::string_view invite) {
  try {
    json::Value body = json::Value::object();
    body["family"] = code;
    body["invite"] = invite;
    body["machine"] = machine_id(family.dir);
    body["member"] = member;
    post(family, "family/remove", body);
    family.directory();
    return std::nullopt;
  } catch (const std::exception& e) {
    return core::chain(e);
  }
}

std::vector<std::string> codes(const registry::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& f : registry.families) out.push_back(f.code);
  return out;
}

void tidy(registry::Registry& registry, const std::vector<std::string>& before) {
  const auto now = codes(registry);
  for (auto& z : registry.shares) {
    // The order matters: expand to `before`, drop vanished codes, then recompute the flag. With
    // `before` A and B and only B left, an open share ends with the list B. If nothing is left,
    // the flag must go too, since an empty list with the flag set means every group.
    if (z.family && z.groups.empty()) z.groups = before;
    std::erase_if(z.groups, [&](const std::string& g) { return !contains(now, g); });
    z.family = !z.groups.empty();
  }
}

}  // namespace lumora::family

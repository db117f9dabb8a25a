/*
 * Carries out the program's group commands, from the IPC call down to the service request or the
 * registry edit. A handler reads its arguments, then on_pool runs a blocking body with the shared
 * Family on the pool. Bodies that talk to the service build a JSON request, post it, and touch
 * local state only once the answer is there; the folder commands edit the registry through its
 * update call and then refresh the family. Failures leave the bodies as exceptions.
 */
#include "group_commands.hpp"

#include <algorithm>

#include "app.hpp"
#include "chat.hpp"
#include "commands.hpp"
#include "core/error.hpp"
#include "family_directory.hpp"
#include "i18n.hpp"
#include "invite.hpp"

namespace lumora::family {

namespace json = core::json;

namespace {

// The length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t white_at(std::string_view s) {
  // Bytes are read as unsigned: where char is signed, a byte such as 0xC2 would be negative and
  // match none of the tests below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  auto c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  // A three-byte UTF-8 character carries 4 + 6 + 6 bits: E2 80 89 gives 0x2009, which lies in
  // 0x2000 to 0x200A, so the answer is 3. The value is used only after the next line has checked
  // the lead and continuation bytes.
  std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  if ((c & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return 0;
  bool white = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return white ? 3 : 0;
}

// Dashes are allowed but not counted: "ab-12-cd" passes with six, "abc-12" fails with five.
bool valid_code(std::string_view s) {
  std::size_t alnum = 0;
  for (char c : s) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter) {
      ++alnum;
    } else if (c != '-') {
      return false;
    }
  }
  return alnum >= 6;
}

std::string trimmed(std::string_view s) {
  return std::string(chat::trim(s));
}

}  // namespace

std::optional<JoinCodes> parse_codes(std::string_view input) {
  auto text = chat::trim(input);
  // Without this cut, the slashes in a link's address would split it into extra pieces and the
  // link would be refused. A link ending in "#abc123/def456" leaves just "abc123/def456".
  if (auto hash = text.rfind('#'); hash != std::string_view::npos) text.remove_prefix(hash + 1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  // Empty pieces are dropped, so a run of separators counts as one. In "abc123, def456" the comma
  // cuts "abc123", the space after it cuts nothing, and the last cut adds "def456".
  auto cut = [&](std::size_t end) {
    if (end > start) pieces.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    // Stepping byte by byte is enough: white_at never matches at a continuation byte, and any
    // other non-ASCII character stays in its piece, where valid_code refuses it.
    std::size_t sep = (text[i] == ',' || text[i] == '/') ? 1 : white_at(text.substr(i));
    if (sep == 0) {
      ++i;
      continue;
    }
    cut(i);
    i += sep;
    start = i;
  }
  cut(text.size());
  if (pieces.size() != 2 || !valid_code(pieces[0]) || !valid_code(pieces[1])) return std::nullopt;
  // The pieces are views into the caller's input, so the result needs its own strings. The order
  // matters: group code first, invitation code second.
  return JoinCodes{std::string(pieces[0]), std::string(pieces[1])};
}

std::vector<std::string> relays(const std::filesystem::path& dir) {
  try {
    // create and join send this list, so a registry that fails to load gives them an empty list
    // instead of stopping the command.
    return registry::Home::open(dir).load().relays;
  } catch (const std::exception&) {
    return {};
  }
}

void set_visible(registry::Registry& registry, std::string_view share, std::string_view code,
                 bool visible) {
  const auto known = codes(registry);
  // Returning before tidy keeps a call with an unknown code from rewriting any share's list.
  if (std::find(known.begin(), known.end(), code) == known.end()) return;
  // The lists must be explicit before one code is taken out. With groups A and B, hiding a share
  // from A has to leave B in the list; with nothing listed, the loop below would turn `family` off
  // and hide it from both.
  tidy(registry, known);
  for (auto& z : registry.shares) {
    if (share != "*" && z.id != share) continue;
    // Erasing first, even when showing, keeps the code in the list once however often the share is
    // shown.
    std::erase(z.groups, code);
    if (visible) {
      z.groups.emplace_back(code);
      z.family = true;
    } else {
      // Hiding from the last listed group turns `family` off too: ["a","b"] without "a" keeps it
      // on, ["a"] without "a" clears it.
      z.family = !z.groups.empty();
    }
  }
}

json::Ordered NewFamilyInvite::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["name"] = name;
  v["family"] = family;
  v["invite"] = invite;
  v["link"] = link;
  v["whatsapp"] = whatsapp;
  v["qr_svg"] = qr_svg;
  // An absent value is written as null, so the key is there in either case.
  v["email"] = email ? json::Ordered(*email) : json::Ordered(nullptr);
  v["mail_error"] = mail_error ? json::Ordered(*mail_error) : json::Ordered(nullptr);
  return v;
}

void create(Family& family, const std::string& name, const std::string& me) {
  json::Value body = json::Value::object();
  body["machine"] = machine_id(family.dir);
  body["me"] = me;
  body["name"] = name;
  body["relays"] = relays(family.dir);
  // If the request throws, neither the apply nor the refresh runs.
  auto answer = post<Directory>(family, "family/create", body);
  family.apply(answer, "");
  family.refresh();
}

std::string join(Family& family, std::string_view input) {
  auto codes = parse_codes(input);
  // Malformed input is refused with the hint before any request is made.
  if (!codes) throw core::Error(std::string(i18n::t().join_hint));
  json::Value body = json::Value::object();
  body["family"] = codes->family;
  body["invite"] = codes->invite;
  body["machine"] = machine_id(family.dir);
  body["relays"] = relays(family.dir);
  auto answer = post<Directory>(family, "family/join", body);
  family.apply(answer, "");
  family.refresh();
  return answer.name;
}

NewFamilyInvite invite(Family& family, const std::string& code, const std::string& name,
                       const std::optional<std::string>& email) {
  const auto machine = machine_id(family.dir);
  std::optional<std::string> address;
  // An address of blanks only counts as none and is sent as null; otherwise the trimmed text is
  // both sent and reported back.
  if (email && !chat::trim(*email).empty()) address = trimmed(*email);
  json::Value body = json::Value::object();
  body["email"] = address ? json::Value(*address) : json::Value(nullptr);
  body["family"] = code;
  body["machine"] = machine;
  body["name"] = name;
  auto codes = post<Codes>(family, "family/invite", body);
  // The refresh comes before the link and QR work, which can throw: by then the service has
  // already answered with the new codes.
  family.refresh();
  auto [whatsapp, qr] = desktop::zadud_link(codes.link);
  return {trimmed(name),       codes.family,  codes.invite, codes.link,
          std::move(whatsapp), std::move(qr), address,      codes.mail_error};
}

void cancel_invite(Family& family, const std::string& code, const std::string& name) {
  // remove hands back its failure as an optional text, which becomes the exception the caller
  // expects; remove_member does the same with a node in place of a name.
  if (auto error = remove(family, code, "", name)) throw core::Error(*error);
}

void remove_member(Family& family, const std::string& code, const std::string& node) {
  if (auto error = remove(family, code, node, "")) throw core::Error(*error);
}

void leave(Family& family, const std::string& code) {
  // `cred` points into this list, so the list has to live until the wipe at the end.
  const auto list = Family::stored(family.dir);
  // The group's own credential first: one stored without a code is only a fallback, so that
  // leaving one group never sends another group's key.
  auto cred =
      std::find_if(list.begin(), list.end(), [&](const Stored& s) { return s.code == code; });
  if (cred == list.end()) {
    cred = std::find_if(list.begin(), list.end(), [](const Stored& s) { return s.code.empty(); });
  }
  if (cred == list.end()) throw core::Error(std::string(i18n::t().family_stopped));
  json::Value body = json::Value::object();
  body["key"] = cred->key;
  body["machine"] = machine_id(family.dir);
  // The request goes out before the wipe: if it throws, the key is not wiped and leaving can be
  // tried again.
  post(family, "family/leave", body);
  family.wipe(cred->key);
}

void add_zadud(Family& family, const std::filesystem::path& path, const std::string& code) {
  // The folder is added and shown to the group within one update, so a single registry change
  // covers both.
  registry::Home::open(family.dir).update([&](registry::Registry& r) {
    auto id = r.add_zadud(path, std::nullopt).id;
    set_visible(r, id, code, true);
  });
  family.refresh();
}

void set_visible(Family& family, const std::string& share, const std::string& code, bool visible) {
  // The registry overload does the work inside the update; the refresh waits until the update has
  // returned.
  registry::Home::open(family.dir).update([&](registry::Registry& r) {
    set_visible(r, share, code, visible);
  });
  family.refresh();
}

}  // namespace lumora::family

namespace lumora::desktop {

namespace {

// Runs a blocking group body on the pool, with the family of the call's program.
template <class F>
core::Task<shell::Answer> on_pool(shell::App app, F body) {
  // The job holds its own shared_ptr, so the Family outlives the blocking call. `app` and `body`
  // are taken by value because the coroutine's frame must own what it uses.
  auto family = app.state<App>()->family;
  // A named job: GCC 12 mishandles a capturing lambda made inside a co_await expression.
  auto job = [family, body = std::move(body)] { return body(*family); };
  co_return co_await core::blocking(std::move(job));
}

}  // namespace

// Each handler reads its arguments before the pool job is made, and the lambda captures them by
// value. Commands with nothing to report answer an empty Json; join answers the group's name and
// invite the whole invitation object. The IPC key `family` carries the group's code.
void register_group_commands(Dispatcher& d) {
  d.async("family_create", [](shell::App app, shell::Json args) {
    Args a(args);
    return on_pool(app, [name = a.text("name"), me = a.text("me")](family::Family& f) {
      family::create(f, name, me);
      return shell::Json();
    });
  });
  d.async("family_join", [](shell::App app, shell::Json args) {
    return on_pool(app, [input = Args(args).text("input")](family::Family& f) {
      return shell::Json(family::join(f, input));
    });
  });
  d.async("family_invite", [](shell::App app, shell::Json args) {
    Args a(args);
    return on_pool(app, [code = a.text("family"), name = a.text("name"),
                         email = a.opt_text("email")](family::Family& f) {
      return answer(family::invite(f, code, name, email).to_json());
    });
  });
  d.async("family_cancel_invite", [](shell::App app, shell::Json args) {
    Args a(args);
    return on_pool(app, [code = a.text("family"), name = a.text("name")](family::Family& f) {
      family::cancel_invite(f, code, name);
      return shell::Json();
    });
  });
  d.async("family_remove", [](shell::App app, shell::Json args) {
    Args a(args);
    return on_pool(app, [code = a.text("family"), node = a.text("node")](family::Family& f) {
      family::remove_member(f, code, node);
      return shell::Json();
    });
  });
  d.async("family_leave", [](shell::App app, shell::Json args) {
    return on_pool(app, [code = Args(args).text("family")](family::Family& f) {
      family::leave(f, code);
      return shell::Json();
    });
  });
  d.async("family_add_zadud", [](shell::App app, shell::Json args) {
    Args a(args);
    return on_pool(app, [path = a.text("path"), code = a.text("family")](family::Family& f) {
      family::add_zadud(f, path, code);
      return shell::Json();
    });
  });
  d.async("family_set_visible", [](shell::App app, shell::Json args) {
    Args a(args);
    // The `zadud` argument goes through as the share id, so "*" here changes every share.
    return on_pool(app, [share = a.text("zadud"), code = a.text("family"),
                         visible = a.boolean("visible")](family::Family& f) {
      family::set_visible(f, share, code, visible);
      return shell::Json();
    });
  });
}

}  // namespace lumora::desktop

// The persistent state of sharing: shares, invitations, instance settings and family
// groups (registry.json), the node key (host.key), and the operations on them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "p2p/key.hpp"
#include "ticket.hpp"

namespace lumora::registry {

// The built-in web-app origin; a registry whose `webapp` still equals it names no instance.
std::string_view default_webapp();
// The built-in ICE servers of the WebRTC bridge.
std::vector<std::string> default_stun();

// Seconds since the Unix epoch, 0 when the clock is set before it.
std::uint64_t now();
using core::unix_seconds;

// The keys of a record that this version does not know, as an object. A file written by a
// newer version keeps them through a load-change-save: they are written back after the
// known keys.
using Unknown = core::json::Ordered;

// A shared folder.
struct Zadud {
  std::string id;
  std::string name;
  std::filesystem::path path;  // canonical absolute
  std::uint64_t created_at = 0;
  bool family = false;
  std::vector<std::string> groups;  // family codes; empty means every group
  Unknown unknown = Unknown::object();

  // Whether the share is visible to the family group `group`.
  bool visible_to(std::string_view group) const;

  static Zadud from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;  // throws for a path that is not UTF-8
  friend bool operator==(const Zadud&, const Zadud&) = default;
};

// An invitation to one share. Only the BLAKE3 hash of its secret is kept.
struct Invite {
  std::string id;
  std::string zadud;
  std::string name;
  std::string secret_hash;
  bool browse = true;
  bool download = false;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t created_at = 0;
  Unknown unknown = Unknown::object();

  static Invite from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  friend bool operator==(const Invite&, const Invite&) = default;
};

// A member of a family group, as the directory service reports it.
struct Member {
  std::string name;
  // The node id's text form, compared byte for byte. A node id read in upper-case digits is
  // kept in the canonical lower-case form, so that the member is still recognised.
  std::string node;
  std::vector<std::string> relays;
  std::vector<std::string> shares;
  std::uint64_t seen = 0;
  bool organizer = false;
  Unknown unknown = Unknown::object();

  static Member from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  friend bool operator==(const Member&, const Member&) = default;
};

// A family group.
struct Family {
  std::string name;
  std::string code;
  bool organizer = false;
  std::vector<Member> members;
  Unknown unknown = Unknown::object();

  static Family from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  friend bool operator==(const Family&, const Family&) = default;
};

// What create_invite hands back: the stored record and the only copy of its secret.
struct NewInvite {
  Invite invite;
  proto::Ticket ticket;
};

// What authorize admits a guest to.
struct Admission {
  Zadud zadud;
  Invite invite;
};

// The whole record. A value-initialised Registry is the default record: no relay, the
// built-in web-app origin and STUN servers, no share, invitation or family.
struct Registry {
  std::vector<std::string> relays;
  std::string webapp{default_webapp()};
  std::vector<std::string> stun = default_stun();
  std::vector<Zadud> shares;
  std::vector<Invite> invites;
  std::vector<Family> families;
  Unknown unknown = Unknown::object();

  static Registry from_json(const core::json::Value& v);
  core::json::Ordered to_json() const;
  // The file form: two-space indentation, keys in declaration order, no final newline.
  std::string to_text() const;
  // Parses the file form; errors are "invalid registry.json" over the reader's reason.
  static Registry parse(std::string_view text);

  Zadud add_zadud(const std::filesystem::path& folder, std::optional<std::string> name);
  const Zadud& zadud(std::string_view key) const;
  Zadud remove_zadud(std::string_view key);

  // `node` is this computer's node id, which the ticket carries to the guest.
  NewInvite create_invite(const p2p::NodeId& node, std::string_view key,
                          std::optional<std::string> name, bool download,
                          std::optional<std::uint64_t> expires_at);
  Invite revoke(std::string_view key);
  bool is_valid(std::string_view id, std::uint64_t now) const;
  // Throws "access denied: unknown, revoked or expired invitation" for every refusal.
  Admission authorize(std::span<const std::uint8_t, 8> invite,
                      std::span<const std::uint8_t, 32> secret, std::uint64_t now) const;

  std::optional<Member> member(std::string_view node) const;
  bool sees(std::string_view node, const Zadud& share) const;
  std::optional<Zadud> family_zadud(std::string_view node, std::string_view id) const;
  std::vector<Zadud> family_shares(std::string_view node) const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// Diagnostic text forms.
std::ostream& operator<<(std::ostream& os, const Zadud& z);
std::ostream& operator<<(std::ostream& os, const Invite& i);
std::ostream& operator<<(std::ostream& os, const Member& m);
std::ostream& operator<<(std::ostream& os, const Family& f);
std::ostream& operator<<(std::ostream& os, const Registry& r);

// The largest registry.json that is read; a bigger file is refused rather than parsed.
inline constexpr std::uint64_t max_registry_size = std::uint64_t{16} << 20;

// What identifies one version of registry.json: a save renames a new file over it, and an
// edit in place changes its size or modification time. A missing file has `exists` false.
struct Stamp {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// A registry as read, with the stamp of the file it came from.
struct Loaded {
  Registry registry;
  Stamp stamp;
};

// The data folder. It keeps no cache: every call works on the files themselves.
class Home {
 public:
  // Creates the folder (and its parents) and gives it mode 0700.
  static Home open(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // A missing registry.json is the default record; any other failure is an error, and so
  // is a file larger than max_registry_size.
  Registry load() const;
  // The same, with the stamp of what was read (taken before reading, so that a change made
  // during the read shows as a new stamp next time).
  Loaded load_stamped() const;
  // Reads registry.json only when its stamp differs from `last`; nullopt when unchanged.
  std::optional<Loaded> load_if_changed(const Stamp& last) const;
  // Replaces registry.json atomically (temporary file fsynced, mode 0600, renamed).
  void save(const Registry& registry) const;

  // Load, change, save under the process-wide writer lock, so two changes made at the same
  // time never drop one another. `change` returns what the call returns; when it throws,
  // nothing is saved. The lock is a plain mutex held only for this synchronous sequence:
  // tasks call it through core::blocking, which keeps executor threads free.
  template <class F>
  auto update(F&& change) const -> std::invoke_result_t<F&, Registry&> {
    WriterLock lock;
    Registry registry = load();
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Registry&>>) {
      change(registry);
      write(registry);
    } else {
      auto result = change(registry);
      write(registry);
      return result;
    }
  }

  // The node's secret key (host.key holds its 32-byte seed). A new key is made only when
  // the file does not exist; any other failure to read it is an error, so the node never
  // changes identity because of a passing fault.
  p2p::SecretKey secret_key() const;

 private:
  explicit Home(std::filesystem::path dir) : dir_(std::move(dir)) {}

  struct WriterLock {
    WriterLock();
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
  };
  void write(const Registry& registry) const;

  std::filesystem::path dir_;
};

}  // namespace lumora::registry

/*
 * Keeps the live table of peers, the totals and the list of recent transfers. add() and read()
 * hand out guards whose destruction calls back into leave() and end_read(), so the table follows
 * the lifetime of the guards. Peers and recent transfers have a mutex each, and the two are never
 * held together; the totals are atomics outside both. Readers get copies, so nothing they do with
 * them holds up the writers.
 */
#include "activity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

namespace lumora::activity {

namespace json = core::json;

namespace {

// A clock set before 1970 gives 0 rather than a huge unsigned number.
std::uint64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// reading and left carry live values only in the copies that peers() builds.
json::Ordered Peer::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["id"] = id;
  j["invite"] = invite;
  j["zadud"] = zadud;
  j["since"] = since;
  j["sent"] = sent;
  j["reading"] = reading;
  j["left"] = left;
  j["family"] = family;
  return j;
}

json::Ordered Sent::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["invite"] = invite;
  j["zadud"] = zadud;
  j["path"] = path;
  j["size"] = size;
  j["at"] = at;
  j["family"] = family;
  return j;
}

Sent Sent::from_json(const json::Value& v) {
  json::Fields f(v, "struct Sent");
  Sent s;
  s.invite = f.text("invite");
  s.zadud = f.text("zadud");
  s.path = f.text("path");
  s.size = f.u64("size");
  s.at = f.u64("at");
  s.family = f.boolean("family");
  return s;
}

std::ostream& operator<<(std::ostream& os, const Peer& p) {
  return os << fmt::format(
             "Peer {{ id: {}, invite: {:?}, zadud: {:?}, since: {}, sent: {}, reading: {}, "
             "left: {}, family: {} }}",
             p.id, p.invite, p.zadud, p.since, p.sent, p.reading, p.left, p.family);
}

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << fmt::format(
             "Sent {{ invite: {:?}, zadud: {:?}, path: {:?}, size: {}, at: {}, family: {} }}",
             s.invite, s.zadud, s.path, s.size, s.at, s.family);
}

// Goes through the copies of peers() and recent(), so no lock is held while writing. The parts are
// taken one after another and may belong to slightly different moments.
std::ostream& operator<<(std::ostream& os, const Activity& a) {
  os << "Activity { next: " << a.next.load() << ", peers: [";
  bool first = true;
  for (const auto& p : a.peers()) {
    os << (first ? "" : ", ") << p;
    first = false;
  }
  os << "], files: " << a.files.load() << ", bytes: " << a.bytes.load() << ", recent: [";
  first = true;
  for (const auto& s : a.recent()) {
    os << (first ? "" : ", ") << s;
    first = false;
  }
  return os << "] }";
}

// The peer held so far leaves before the new one is taken over. Moving the pointer empties the
// source, so its destructor does nothing.
PeerGuard& PeerGuard::operator=(PeerGuard&& o) noexcept {
  if (this != &o) {
    release();
    activity_ = std::move(o.activity_);
    id_ = o.id_;
  }
  return *this;
}

PeerGuard::~PeerGuard() {
  release();
}

void PeerGuard::release() {
  // Moving the pointer out first makes a second release() do nothing, and the local copy keeps the
  // Activity alive until leave() has returned.
  if (auto a = std::move(activity_)) a->leave(id_);
}

ReadGuard& ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    activity_ = std::move(o.activity_);
    peer_ = o.peer_;
  }
  return *this;
}

ReadGuard::~ReadGuard() {
  release();
}

void ReadGuard::release() {
  if (auto a = std::move(activity_)) a->end_read(peer_, path_);
}

std::shared_ptr<Activity> Activity::create(std::uint64_t files, std::uint64_t bytes) {
  return std::make_shared<Activity>(files, bytes);
}

// Overwrites the caller's id and since. Ids count up from 0 and are not handed out again when a
// peer leaves, so a late guard cannot touch a newer peer.
PeerGuard Activity::add(Peer peer) {
  peer.id = next.fetch_add(1);
  peer.since = unix_now();
  std::uint64_t id = peer.id;
  {
    std::lock_guard lock(peers_mu_);
    peers_.insert_or_assign(id, Slot{std::move(peer), {}});
  }
  return PeerGuard(shared_from_this(), id);
}

PeerGuard Activity::connect(std::string invite, std::string zadud) {
  Peer p;
  p.invite = std::move(invite);
  p.zadud = std::move(zadud);
  return add(std::move(p));
}

// Reads of one path share an entry: two reads with 100 and then 40 bytes left show the path once,
// with 40 left. For an unknown peer nothing is recorded, and the guard returned has no effect when
// it ends.
ReadGuard Activity::read(std::uint64_t peer, std::string path, std::uint64_t left) {
  {
    std::lock_guard lock(peers_mu_);
    if (auto it = peers_.find(peer); it != peers_.end()) {
      auto& entry = it->second.reading[path];
      entry.first += 1;
      entry.second = left;
    }
  }
  return ReadGuard(std::move(path), shared_from_this(), peer);
}

// The path stays listed until its last open read ends. A peer that has already left took its reads
// with it, so a missing entry is normal here.
void Activity::end_read(std::uint64_t peer, const std::string& path) {
  std::lock_guard lock(peers_mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  auto& reading = it->second.reading;
  auto r = reading.find(path);
  if (r == reading.end()) return;
  if (--r->second.first == 0) reading.erase(r);
}

// The total counts the bytes even when the peer has already left.
void Activity::sent(std::uint64_t peer, std::uint64_t n) {
  bytes.fetch_add(n);
  std::lock_guard lock(peers_mu_);
  if (auto it = peers_.find(peer); it != peers_.end()) it->second.peer.sent += n;
}

// The peer's names are copied under its lock, which is released before the recent list is locked.
// If the peer has left, the transfer still counts in files but gets no entry in the list.
void Activity::finished(std::uint64_t peer, std::string path, std::uint64_t size) {
  files.fetch_add(1);
  Sent s;
  {
    std::lock_guard lock(peers_mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    s.invite = it->second.peer.invite;
    s.zadud = it->second.peer.zadud;
    s.family = it->second.peer.family;
  }
  s.path = std::move(path);
  s.size = size;
  s.at = unix_now();
  std::lock_guard lock(recent_mu_);
  // Newest at the front, so the oldest fall off the back. A saved list of 30 entries becomes 31
  // here and is then cut to 20.
  recent_.push_front(std::move(s));
  while (recent_.size() > recent_limit) recent_.pop_back();
}

void Activity::leave(std::uint64_t id) {
  std::lock_guard lock(peers_mu_);
  peers_.erase(id);
}

// Builds reading and left afresh from each slot's open reads: two paths with 100 and 40 bytes left
// give a left of 140. The ordered map yields the paths already sorted.
std::vector<Peer> Activity::peers() const {
  std::vector<Peer> out;
  {
    std::lock_guard lock(peers_mu_);
    out.reserve(peers_.size());
    for (const auto& [id, slot] : peers_) {
      Peer p = slot.peer;
      p.reading.clear();
      p.left = 0;
      for (const auto& [path, r] : slot.reading) {
        p.reading.push_back(path);
        p.left += r.second;
      }
      out.push_back(std::move(p));
    }
  }
  // The hash map has no useful order. The id separates peers that arrived within the same second.
  std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
    return std::pair(a.since, a.id) < std::pair(b.since, b.id);
  });
  return out;
}

std::vector<Sent> Activity::recent() const {
  std::lock_guard lock(recent_mu_);
  return {recent_.begin(), recent_.end()};
}

// Expects the newest entry first, the order in which recent() returns them.
void Activity::set_recent(std::vector<Sent> list) {
  std::lock_guard lock(recent_mu_);
  recent_.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

}  // namespace lumora::activity

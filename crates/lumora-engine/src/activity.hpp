// The live statistics of this computer as a host: connected peers, what each is reading,
// the bytes sent, the most recent finished transfers and the totals. Memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace lumora::activity {

// A connected peer as readers see it.
struct Peer {
  std::uint64_t id = 0;
  std::string invite;  // invitation name, or the name a family caller gives
  std::string zadud;   // share name; empty for family connections and blob transfers
  std::uint64_t since = 0;
  std::uint64_t sent = 0;
  std::vector<std::string> reading;  // in ascending byte order
  std::uint64_t left = 0;
  bool family = false;

  // {"id":..,"invite":..,"zadud":..,"since":..,"sent":..,"reading":[..],"left":..,"family":..}
  core::json::Ordered to_json() const;
  friend bool operator==(const Peer&, const Peer&) = default;
};

// One finished transfer.
struct Sent {
  std::string invite;
  std::string zadud;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  bool family = false;

  core::json::Ordered to_json() const;
  // All six keys are required; other keys are skipped.
  static Sent from_json(const core::json::Value& v);
  friend bool operator==(const Sent&, const Sent&) = default;
};

std::ostream& operator<<(std::ostream& os, const Peer& p);
std::ostream& operator<<(std::ostream& os, const Sent& s);

class Activity;

// A peer's presence; dropping it removes the peer.
class PeerGuard {
 public:
  PeerGuard() = default;
  PeerGuard(std::shared_ptr<Activity> activity, std::uint64_t id)
      : activity_(std::move(activity)), id_(id) {}
  PeerGuard(PeerGuard&&) noexcept = default;
  PeerGuard& operator=(PeerGuard&& o) noexcept;
  PeerGuard(const PeerGuard&) = delete;
  PeerGuard& operator=(const PeerGuard&) = delete;
  ~PeerGuard();

  std::uint64_t id() const { return id_; }

 private:
  void release();
  std::shared_ptr<Activity> activity_;
  std::uint64_t id_ = 0;
};

// One read of a path by a peer; dropping it ends the read.
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(std::string path, std::shared_ptr<Activity> activity, std::uint64_t peer)
      : path_(std::move(path)), activity_(std::move(activity)), peer_(peer) {}
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&& o) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard();

 private:
  void release();
  std::string path_;
  std::shared_ptr<Activity> activity_;
  std::uint64_t peer_ = 0;
};

// Shared by the protocol handlers (writers) and the desktop program (readers). Always held
// by a shared_ptr: the guards keep it alive. No operation fails or blocks on I/O.
class Activity : public std::enable_shared_from_this<Activity> {
 public:
  // The totals start from what the desktop program saved.
  static std::shared_ptr<Activity> create(std::uint64_t files = 0, std::uint64_t bytes = 0);

  PeerGuard add(Peer peer);
  // A guest: the invitation's name and the share's name.
  PeerGuard connect(std::string invite, std::string zadud);
  ReadGuard read(std::uint64_t peer, std::string path, std::uint64_t left);
  void sent(std::uint64_t peer, std::uint64_t bytes);
  void finished(std::uint64_t peer, std::string path, std::uint64_t size);

  // Ascending by (since, id).
  std::vector<Peer> peers() const;
  // Newest first.
  std::vector<Sent> recent() const;
  // The creator's saved list, kept whole until the next finished transfer.
  void set_recent(std::vector<Sent> list);

  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};

  static constexpr std::size_t recent_limit = 20;

  // Use create(), or make_shared: add() and read() hand out references on this object.
  explicit Activity(std::uint64_t files_sent = 0, std::uint64_t bytes_sent = 0)
      : files(files_sent), bytes(bytes_sent) {}

  friend std::ostream& operator<<(std::ostream& os, const Activity& a);

 private:
  friend class PeerGuard;
  friend class ReadGuard;

  struct Slot {
    Peer peer;
    // Path -> (open reads, bytes left of the latest read). Ordered, so listing is sorted.
    std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> reading;
  };

  void leave(std::uint64_t id);
  void end_read(std::uint64_t peer, const std::string& path);

  mutable std::mutex peers_mu_;
  std::unordered_map<std::uint64_t, Slot> peers_;
  mutable std::mutex recent_mu_;
  std::deque<Sent> recent_;
};

}  // namespace lumora::activity

// The host side of the share protocol: the request handler shared by every way a peer
// reaches us, the guest protocol handler with its revocation watch, and the registry copy
// that the node keeps in memory and reloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "activity.hpp"
#include "core/io.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/sync.hpp"
#include "fs.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"
#include "proto.hpp"
#include "protocols.hpp"
#include "registry.hpp"

namespace lumora::host {

inline constexpr std::string_view alpn = proto::zadud_alpn;

// File bytes go out in chunks of this size, one in memory per read.
inline constexpr std::size_t chunk_size = 65536;
inline constexpr std::size_t search_limit = 500;
inline constexpr std::chrono::seconds search_time{10};
inline constexpr std::chrono::seconds hello_time{10};
// The largest first request read from a guest not let in yet: a Hello is a few dozen bytes.
inline constexpr std::size_t hello_limit = 4096;
// Listings and searches: a node builds at most this many at once on the blocking pool, and
// one peer connection has at most this many answers out until the peer acknowledged them,
// so that what a peer asks for at once cannot make the node hold more.
inline constexpr std::size_t listings_per_node = 4;
inline constexpr std::size_t listings_per_connection = 2;
inline constexpr std::chrono::milliseconds refusal_delay{500};
inline constexpr std::chrono::seconds refusal_linger{5};
inline constexpr std::chrono::milliseconds watch_interval{200};
inline constexpr std::chrono::milliseconds reload_interval{200};

inline constexpr std::uint64_t revoked_code = proto::refused_code;
inline constexpr std::string_view revoked_reason = proto::invitation_revoked;
inline constexpr std::uint64_t failed_code = proto::abandoned_code;

inline constexpr std::string_view signalling_text =
    "WebRTC signalling is expected on the peer-to-peer connection";
inline constexpr std::string_view changed_text = "file changed on the owner's computer";

// What an admitted peer may do with a share.
struct Rights {
  bool browse = false;    // list, stat and search
  bool download = false;  // read files
};

// Why `request` is not served to a peer with `rights`, or nullopt when it is. Every way a
// peer reaches a share root (guest streams, data channels, family file requests) decides
// here, by the request's type.
std::optional<std::string_view> refusal(Rights rights, const proto::Request& request);

// The context of one admitted peer. Copies share the root and the activity.
struct Ctx {
  std::vector<std::string> stun;
  std::shared_ptr<const fs::Root> root;
  std::shared_ptr<activity::Activity> activity;
  std::uint64_t peer = 0;
  bool browse = false;
  bool download = false;

  Rights rights() const { return Rights{browse, download}; }
};

// Answers one request of an admitted peer on `out`: one framed response, and after
// Response::Data exactly its `len` raw bytes. It never finishes or resets `out`; on failure
// the caller must abort it, since it may hold part of an answer.
core::Task<void> respond(const Ctx& ctx, proto::Request request, core::Writer& out);

// Makes the allocator give every large buffer its own mapping, returned to the system when
// freed (once per process; the guest handler does it when made). Without it, glibc raises
// its threshold to the largest block freed so far, after which large answers live in its
// arenas and a burst of them leaves their pages with the process.
void give_large_buffers_back();

// A listing or a search: the requests whose answers may be large.
bool is_listing(const proto::Request& request);
// How many listings and searches the node is building now, and the most it built at once.
struct ListingWork {
  std::size_t building = 0;
  std::size_t peak = 0;
};
ListingWork listing_work();

// The text of an error as it may travel to a peer: the system's own texts and the
// operating system's reasons, never a local path.
std::string peer_text(const std::exception& e);
std::string peer_text(const std::exception_ptr& e);

// Runs a job that builds a Response on the blocking pool. Its failure (an I/O error, or the
// job not completing) becomes Response::Error; it never throws.
template <class F>
core::Task<proto::Response> blocking(F job) {
  std::string failure;
  try {
    co_return co_await core::blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = peer_text(e);
  }
  co_return proto::Response{proto::Response::Error{std::move(failure)}};
}

// The node's registry in memory, read by the protocol handlers and replaced by the reload
// loop. The lock is held only for a copy or a check, never across a wait. Each replacement
// counts as a new generation and wakes the tasks waiting for one, so that a watch acts on a
// revocation as soon as the copy shows it.
class RegistryCopy {
 public:
  explicit RegistryCopy(registry::Registry r) : registry_(std::move(r)) {}

  template <class F>
  auto read(F&& f) const -> std::invoke_result_t<F&, const registry::Registry&> {
    std::shared_lock lock(mu_);
    return f(registry_);
  }
  void replace(registry::Registry r);

  std::uint64_t generation() const;
  // Completes once the generation is past `seen`, at once when it already is. Honours
  // cancellation: a waiter given up leaves the list at once, since watches wait once per
  // tick and an unchanged file replaces nothing for as long as it stays unchanged.
  core::Task<void> replaced(std::uint64_t seen);

 private:
  mutable std::shared_mutex mu_;
  registry::Registry registry_;
  std::uint64_t generation_ = 0;
  core::WaiterList waiters_;
};

using State = std::shared_ptr<RegistryCopy>;

inline State make_state(registry::Registry r) {
  return std::make_shared<RegistryCopy>(std::move(r));
}

// Every 200 ms while `running()` holds, loads registry.json and replaces the copy; an
// unreadable file keeps the copy in memory (and is logged).
core::Task<void> reload_loop(registry::Home home, State state, std::function<bool()> running);
// True while the endpoint exists and is open; the loop holds no reference on it.
std::function<bool()> while_open(std::weak_ptr<p2p::Endpoint> endpoint);

// The WebRTC connections made through one guest connection (the bridge implements it).
class Signalling {
 public:
  virtual ~Signalling() = default;
  // The SDP answer to the guest's offer.
  virtual core::Task<std::string> answer(const Ctx& ctx, std::string sdp) = 0;
  // Closes every WebRTC connection made so far; failures are the bridge's own.
  virtual core::Task<void> close_all() = 0;
};
// Makes the Signalling of a new guest connection; without one, offers are answered as
// unsupported.
using SignallingFactory = std::function<std::shared_ptr<Signalling>()>;

inline constexpr std::string_view no_webrtc_text = "not supported by this host";

// The guest protocol handler, registered under "lumora/zadud/0".
class Handler : public p2p::ProtocolHandler {
 public:
  Handler(State state, std::shared_ptr<activity::Activity> activity, SignallingFactory rtc = {});

  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

  State state;
  std::shared_ptr<activity::Activity> activity;
  SignallingFactory rtc;
};

std::ostream& operator<<(std::ostream& os, const Handler& h);

}  // namespace lumora::host

// The family protocol as this computer serves it to the members of its family groups:
// admission and membership watch, the shares a member sees, share indexes, chat reception,
// blob preparation and file requests on visible shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "activity.hpp"
#include "blobs.hpp"
#include "core/io.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "family_index.hpp"
#include "fs.hpp"
#include "host.hpp"
#include "p2p/connection.hpp"
#include "p2p/router.hpp"
#include "proto.hpp"
#include "protocols.hpp"

namespace lumora::family {

inline constexpr std::string_view alpn = proto::family_alpn;

inline constexpr std::uint64_t refused_code = proto::refused_code;
inline constexpr std::string_view not_member_reason = proto::not_a_family_member;
inline constexpr std::string_view revoked_reason = proto::family_access_revoked;

// A node the registry does not list yet gets this many re-checks, this far apart.
inline constexpr int admission_checks = 25;
inline constexpr std::chrono::milliseconds admission_interval{200};
inline constexpr std::chrono::milliseconds watch_interval{200};

inline constexpr std::string_view not_on_family_text = "not available on the family protocol";
inline constexpr std::string_view not_in_group_text = "not a member of this group";
inline constexpr std::string_view invalid_chat_text = "invalid message";
inline constexpr std::string_view no_chat_text = "messages not supported";
inline constexpr std::string_view no_blobs_text = "multi-source downloads not available";

// Called when a node that no family lists connects; safe to call from any thread.
using OnChanged = std::function<void()>;
// Called with the sender's node id and a chat message that passed the checks; completes
// true once the message is kept, which the answer then promises the sender. Safe to call
// from any thread.
using OnChat = std::function<core::Task<bool>(const std::string& node, const proto::Chat& chat)>;

// The share roots a member connection has opened, by share id.
struct Roots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const fs::Root>> map;
};

// The share ids a member connection has used in file requests; the watch re-checks them.
struct Visited {
  std::mutex mu;
  std::set<std::string> ids;
};

// One admitted member connection. Copies share the two collections.
struct Session {
  std::string node;  // 64 lower-case hexadecimal digits
  std::shared_ptr<Roots> roots = std::make_shared<Roots>();
  std::shared_ptr<Visited> visited = std::make_shared<Visited>();
  // The connection's listings and searches with answers out (host::listings_per_connection).
  std::shared_ptr<core::Semaphore> listings;
};

// The text before the first '/' and the text after it; without '/', all of it and "".
std::pair<std::string, std::string> cut(std::string path);
// A file request whose path begins with a share id: the share id and the same request with
// the path inside the share. Nothing for any other kind of request.
std::optional<std::pair<std::string, proto::Request>> split(proto::Request request);

// Whether `text` is a share id in its own form (the base58 text of 6 bytes), so that it may
// name a file or folder: nothing else, such as "..", "a/b" or an absolute path, passes.
bool is_zadud_id(std::string_view text);

// The family protocol handler, registered under "lumora/family/0". Always held by a
// shared_ptr: its tasks keep it alive.
class Handler : public p2p::ProtocolHandler, public std::enable_shared_from_this<Handler> {
 public:
  // Without a blob list, Request::Blob is answered "multi-source downloads not available".
  static std::shared_ptr<Handler> create(host::State state,
                                         std::shared_ptr<activity::Activity> activity,
                                         OnChanged on_changed, OnChat on_chat,
                                         std::shared_ptr<blobs::Blobs> blobs = nullptr);

  Handler(host::State state, std::shared_ptr<activity::Activity> activity, OnChanged on_changed,
          OnChat on_chat, std::shared_ptr<blobs::Blobs> blobs = nullptr);

  // Serves one member connection until it ends; turns away a node that stays unlisted.
  core::Task<void> accept(std::shared_ptr<p2p::Connection> conn) override;

  // The name of the first member with this node id, families and members in registry order.
  std::optional<std::string> member_name(std::string_view node) const;

  // Serves one stream: one framed request, one answer, then the send side finished. A
  // request that cannot be read gets no answer; a failed answer resets the send side with
  // code 1. Both rethrow.
  core::Task<void> request(Session session, std::vector<std::string> stun, std::uint64_t peer,
                           std::shared_ptr<p2p::SendStream> send,
                           std::shared_ptr<p2p::RecvStream> recv);

  // Answers a file request on share `id` with `host::respond`, with full rights, once the
  // member may see the share; opens the share's root on first use and notes it in
  // `visited`. A root that cannot be opened throws, nothing written.
  core::Task<void> file_request(const Session& session, std::string id, proto::Request request,
                                core::Writer& out, const std::vector<std::string>& stun,
                                std::uint64_t peer);

  // Prepares the blob of a file for the member `node`: a copy fetched from `owner` when the
  // request names one, else a file of a share the member sees, imported once per version.
  // Throws core::Error with the text to answer.
  core::Task<blobs::BlobInfo> blob(std::string node, proto::Request::Blob request);

  host::State state;
  std::shared_ptr<activity::Activity> activity;
  OnChanged on_changed;
  OnChat on_chat;
  std::shared_ptr<blobs::Blobs> blobs;
  std::shared_ptr<Indexes> indexes = std::make_shared<Indexes>();

 private:
  core::Task<void> answer(const Session& session, proto::Request request, core::Writer& out,
                          const std::vector<std::string>& stun, std::uint64_t peer);
  core::Task<proto::Response> chat(const Session& session, proto::Chat chat) const;
  core::Task<proto::Response> blob_answer(std::string node, proto::Request::Blob request);
};

std::ostream& operator<<(std::ostream& os, const Handler& h);

}  // namespace lumora::family

/*
 * Serves the requests of family members over a peer connection. accept checks the node against the
 * registry, starts a watch that closes the connection when access is withdrawn, and serves each
 * stream through stream_task and request. request reads one message, and answer sorts it by kind
 * to the share list, the index, the chat, a blob or a file. The streams of a connection share one
 * Session, whose visited shares the watch checks and whose opened roots later requests reuse.
 * Visibility is looked up in the registry again for each file request, not remembered from the
 * start.
 */
#include "family.hpp"

#include <algorithm>
#include <variant>

#include "chat.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/text.hpp"
#include "frame.hpp"

namespace lumora::family {

using core::Task;
using proto::Request;
using proto::Response;

namespace {

// Names both the logger and the tasks spawned for a connection.
constexpr std::string_view target = "lumora_engine::family";
constexpr std::size_t zadud_id_bytes = 6;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = core::log::get(target);
  return log;
}

// Joins several lambdas into one visitor. As none of those used here is generic, an alternative
// without its own lambda stops the build instead of being handled by accident.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Response error(std::string_view text) {
  return Response{Response::Error{std::string(text)}};
}

// How a request is served. Every kind of request is named here, so that a new one cannot
// slip through to a handling meant for another.
enum class Kind { shares, index, chat, blob, file, refused };

// The kinds mapped to file must be the ones split takes apart, because answer uses the result of
// split without testing it.
Kind kind_of(const Request& r) {
  return std::visit(Overloaded{
                        [](const Request::FamilyShares&) { return Kind::shares; },
                        [](const Request::Index&) { return Kind::index; },
                        [](const Request::Chat&) { return Kind::chat; },
                        [](const Request::Blob&) { return Kind::blob; },
                        [](const Request::List&) { return Kind::file; },
                        [](const Request::Stat&) { return Kind::file; },
                        [](const Request::Read&) { return Kind::file; },
                        [](const Request::Search&) { return Kind::file; },
                        [](const Request::Hello&) { return Kind::refused; },
                        [](const Request::Offer&) { return Kind::refused; },
                    },
                    r.v);
}

bool visible(const registry::Registry& r, const std::string& node, const std::string& id) {
  return std::any_of(r.shares.begin(), r.shares.end(),
                     [&](const registry::Zadud& z) { return z.id == id && r.sees(node, z); });
}

// Gone when no family lists the member any more, or a share it used is no longer visible.
bool access_gone(const host::State& state, const std::string& node, Visited& visited) {
  // visited.mu is taken inside the registry read here, while file_request takes it after its own
  // read has ended. Keep it that way, so that the two are not nested in opposite orders.
  return state->read([&](const registry::Registry& r) {
    if (!r.member(node)) return true;
    std::lock_guard lock(visited.mu);
    return std::any_of(visited.ids.begin(), visited.ids.end(),
                       [&](const std::string& id) { return !visible(r, node, id); });
  });
}

// One withdrawn share ends the whole connection, which also cuts answers still being sent from it.
// The coroutine owns its arguments, so it may outlive the caller that spawned it.
Task<void> watch(std::shared_ptr<p2p::Connection> conn, host::State state, std::string node,
                 std::shared_ptr<Visited> visited) {
  // A reload of the registry wakes the watch at once; the tick covers anything else.
  auto seen = state->generation();
  for (;;) {
    auto tick = core::first_of(core::sleep(watch_interval), state->replaced(seen));
    // Wakes on the first of three events: the connection closed, the registry replaced, or the
    // interval over.
    co_await core::first_of(conn->closed(), std::move(tick));
    if (conn->close_reason()) co_return;
    // Read before the check: a registry replaced while access_gone runs then differs from `seen`
    // and wakes the next round at once.
    seen = state->generation();
    if (access_gone(state, node, *visited)) {
      logger()->info("accès familial retiré, connexion fermée");
      conn->close(refused_code, revoked_reason);
      co_return;
    }
  }
}

// A peer that has read the whole answer may stop reading before our end of stream is
// acknowledged: it lost nothing.
Task<void> finish_answer(p2p::SendStream& send) {
  try {
    co_await send.finish();
  } catch (const p2p::StreamError& e) {
    // Only a stop by the peer is forgiven; another stream error still fails the request.
    if (e.kind() != p2p::StreamError::Kind::stopped) throw;
  }
}

// Each stream ends here, with its failure logged rather than passed on, so one bad request does
// not end the others. Everything is taken by value because the task outlives the call that made
// it.
Task<void> stream_task(std::shared_ptr<Handler> self, Session session,
                       std::vector<std::string> stun, std::uint64_t peer, p2p::BiStream bi) {
  std::exception_ptr failed;
  try {
    co_await self->request(std::move(session), std::move(stun), peer, bi.send, bi.recv);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) logger()->warn("famille : {}", core::chain(failed));
}

}  // namespace

// Splits at the first slash: "abc/x/y" gives "abc" and "x/y", and "abc" gives "abc" and an empty
// rest. The rest is copied before the path is shortened, which would destroy it.
std::pair<std::string, std::string> cut(std::string path) {
  auto slash = path.find('/');
  if (slash == std::string::npos) return {std::move(path), std::string()};
  std::string rest = path.substr(slash + 1);
  path.resize(slash);
  return {std::move(path), std::move(rest)};
}

// Takes the share's id off the path and returns it with the request, whose path is then relative
// to the share. Reading "abc/x/y" becomes "abc" and a read of "x/y". Requests that carry no such
// path give nothing.
std::optional<std::pair<std::string, Request>> split(Request request) {
  using Out = std::optional<std::pair<std::string, Request>>;
  auto inside = [](std::string& path) {
    auto [id, rest] = cut(std::move(path));
    path = std::move(rest);
    return id;
  };
  return std::visit(Overloaded{
                        [&](Request::List& r) -> Out {
                          // Braces evaluate from left to right, so the path is cut before the
                          // request is moved. Parentheses would leave that order open.
                          return std::pair{inside(r.path), Request{std::move(r)}};
                        },
                        [&](Request::Stat& r) -> Out {
                          return std::pair{inside(r.path), Request{std::move(r)}};
                        },
                        [&](Request::Read& r) -> Out {
                          return std::pair{inside(r.path), Request{std::move(r)}};
                        },
                        [&](Request::Search& r) -> Out {
                          return std::pair{inside(r.folder), Request{std::move(r)}};
                        },
                        [](Request::Hello&) -> Out { return std::nullopt; },
                        [](Request::Offer&) -> Out { return std::nullopt; },
                        [](Request::FamilyShares&) -> Out { return std::nullopt; },
                        [](Request::Index&) -> Out { return std::nullopt; },
                        [](Request::Chat&) -> Out { return std::nullopt; },
                        [](Request::Blob&) -> Out { return std::nullopt; },
                    },
                    request.v);
}

bool is_zadud_id(std::string_view text) {
  auto bytes = core::unbase58(text);
  // Encoding the bytes again must give the same text, so one id has one accepted spelling.
  return bytes && bytes->size() == zadud_id_bytes && core::base58(*bytes) == text;
}

std::shared_ptr<Handler> Handler::create(host::State state,
                                         std::shared_ptr<activity::Activity> activity,
                                         OnChanged on_changed, OnChat on_chat,
                                         std::shared_ptr<blobs::Blobs> blobs) {
  return std::make_shared<Handler>(std::move(state), std::move(activity), std::move(on_changed),
                                   std::move(on_chat), std::move(blobs));
}

Handler::Handler(host::State state, std::shared_ptr<activity::Activity> activity,
                 OnChanged on_changed, OnChat on_chat, std::shared_ptr<blobs::Blobs> blobs)
    : state(std::move(state)),
      activity(std::move(activity)),
      on_changed(std::move(on_changed)),
      on_chat(std::move(on_chat)),
      blobs(std::move(blobs)) {}

// The name is copied, since the registry may be replaced once the read has ended.
std::optional<std::string> Handler::member_name(std::string_view node) const {
  return state->read([&](const registry::Registry& r) -> std::optional<std::string> {
    if (auto m = r.member(node)) return m->name;
    return std::nullopt;
  });
}

Task<void> Handler::accept(std::shared_ptr<p2p::Connection> conn) {
  auto self = shared_from_this();
  const std::string node = conn->remote_node_id().to_string();
  auto name = member_name(node);
  if (!name) {
    // An unknown node is not refused at once: after this call the registry is looked up again, up
    // to admission_checks times, admission_interval apart, so a member that appears there
    // meanwhile still gets in.
    if (on_changed) on_changed();
    for (int i = 0; i < admission_checks && !name; ++i) {
      co_await core::sleep(admission_interval);
      // A node that went away meanwhile needs no answer.
      if (conn->close_reason()) co_return;
      name = member_name(node);
    }
    if (!name) {
      logger()->warn("{} : pas membre du groupe familial", conn->remote_node_id().short_id());
      conn->close(refused_code, not_member_reason);
      co_return;
    }
  }
  // Reached only with a name found in the registry; nothing is served before it.
  conn->admit();
  logger()->info("{} (famille) connecté", core::escape_control(*name));

  Session session;
  session.node = node;
  auto ex = co_await asio::this_coro::executor;
  // One semaphore for the connection: the copies of the session made for each stream share it, so
  // the limit on listings covers them all together.
  session.listings = std::make_shared<core::Semaphore>(ex, host::listings_per_connection);
  // Given the same visited set as the streams, so the watch sees each share as soon as a request
  // records it.
  core::spawn(ex, watch(conn, state, node, session.visited), std::string(target),
              "surveillance familiale");
  activity::Peer who;
  who.invite = *name;
  who.family = true;
  // Must stay a local of this coroutine: the streams report under its id, and it lives until
  // serve_streams has ended.
  auto presence = activity->add(std::move(who));
  // Read once, so a later change of the list applies to new connections only.
  auto stun = state->read([](const registry::Registry& r) { return r.stun; });

  // Until the connection ends: closed by the member, by the watch, by us, or lost.
  auto serve_one = [self, session, stun, peer = presence.id()](p2p::BiStream bi) {
    return stream_task(self, session, stun, peer, std::move(bi));
  };
  co_await p2p::serve_streams(conn, serve_one, std::string(target), "requête familiale");
}

Task<void> Handler::request(Session session, std::vector<std::string> stun, std::uint64_t peer,
                            std::shared_ptr<p2p::SendStream> send,
                            std::shared_ptr<p2p::RecvStream> recv) {
  auto self = shared_from_this();
  auto req = co_await proto::read_msg<Request>(*recv);
  // Held until the member has the answer: what it asks for at once waits here.
  core::Semaphore::Permit listing;
  // Taken after the request is read, as only then is it known to be a listing; other requests do
  // not wait here.
  if (host::is_listing(req) && session.listings) listing = co_await core::take(*session.listings);
  std::exception_ptr failed;
  try {
    co_await answer(session, std::move(req), *send, stun, peer);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // Part of the answer may already be sent. The reset keeps the peer from taking a truncated
    // answer for a complete one.
    send->reset(proto::abandoned_code);
    std::rethrow_exception(failed);
  }
  co_await finish_answer(*send);
  // Finishing the stream does not mean that the member has read it. Without this wait the permit
  // would be freed while answers still pile up unread.
  if (listing) co_await send->acknowledged();
}

// The session and the list of servers are references into the frame of request, which awaits this
// call; do not spawn it as a task of its own.
Task<void> Handler::answer(const Session& session, Request request, core::Writer& out,
                           const std::vector<std::string>& stun, std::uint64_t peer) {
  switch (kind_of(request)) {
    case Kind::shares: {
      auto shares = state->read([&](const registry::Registry& r) {
        std::vector<proto::ZadudInfo> out;
        // Only the id and the name leave this computer, not the folder's path.
        for (const auto& z : r.family_shares(session.node)) out.push_back({z.id, z.name});
        return out;
      });
      Response answer{Response::Shares{std::move(shares)}};
      co_await proto::write_msg(out, answer);
      co_return;
    }
    case Kind::index: {
      auto req = std::get<Request::Index>(std::move(request.v));
      co_await answer_index(state, indexes, session.node, std::move(req.zadud), req.known, out);
      co_return;
    }
    case Kind::chat: {
      // Named first: GCC mishandles a temporary that lives across a co_await.
      auto msg = std::get<Request::Chat>(std::move(request.v)).chat;
      Response answer = co_await chat(session, std::move(msg));
      co_await proto::write_msg(out, answer);
      co_return;
    }
    case Kind::blob: {
      Response answer =
          co_await blob_answer(session.node, std::get<Request::Blob>(std::move(request.v)));
      co_await proto::write_msg(out, answer);
      co_return;
    }
    case Kind::file: {
      // Always holds a value here, since kind_of returns file only for the four kinds that split
      // accepts.
      auto parts = split(std::move(request));
      co_await file_request(session, std::move(parts->first), std::move(parts->second), out, stun,
                            peer);
      co_return;
    }
    case Kind::refused: {
      Response refusal = error(not_on_family_text);
      co_await proto::write_msg(out, refusal);
      co_return;
    }
  }
}

// Turns a failure of blob into an error response, so the stream ends normally and the peer gets a
// text instead of a reset.
Task<Response> Handler::blob_answer(std::string node, Request::Blob req) {
  std::exception_ptr failed;
  try {
    auto info = co_await blob(std::move(node), std::move(req));
    co_return Response{Response::Blob{info.hash, info.size, std::move(info.groups)}};
  } catch (...) {
    failed = std::current_exception();
  }
  co_return error(host::peer_text(failed));
}

// With an owner named, looks for a copy of that member's file. Otherwise the path starts with the
// id of a share of this computer: the share must be visible to the node, then a blob already held
// is returned, or the file is opened and prepared. Each refusal is thrown and becomes a response
// in blob_answer.
Task<blobs::BlobInfo> Handler::blob(std::string node, Request::Blob req) {
  auto self = shared_from_this();
  if (!blobs) throw core::Error(std::string(no_blobs_text));
  if (req.owner) {
    // It reads registry.json and checks files: the blocking pool's work.
    auto look_up = [list = blobs, owner = *req.owner, path = req.path, version = req.version,
                    node] { return list->find(owner, path, version, node); };
    auto found = co_await core::blocking(std::move(look_up));
    if (!found) throw core::Error(std::string(blobs::no_copy_text));
    co_return std::move(*found);
  }
  auto slash = req.path.find('/');
  // An id alone is refused here, whereas cut accepts it: a blob needs a file inside the share.
  if (slash == std::string::npos) throw core::Error("invalid path");
  auto id = req.path.substr(0, slash);
  auto inside = req.path.substr(slash + 1);
  struct Share {
    std::filesystem::path folder;
    std::vector<std::string> groups;
  };
  // Copies what is needed out of the registry, so the disk work below runs after the read has
  // ended.
  auto share = state->read([&](const registry::Registry& r) -> std::optional<Share> {
    auto z = r.family_zadud(node, id);
    if (!z) return std::nullopt;
    Share s{z->path, {}};
    // A share that is visible but not marked family goes on with an empty list of groups.
    if (!z->family) return s;
    for (const auto& f : r.families) {
      bool listed = std::any_of(f.members.begin(), f.members.end(),
                                [&](const registry::Member& m) { return m.node == node; });
      // Keeps the families that both list the node and see the share. If the node is in A and B
      // and the share is visible to B and C, the list is B alone.
      if (listed && z->visible_to(f.code)) s.groups.push_back(f.code);
    }
    return s;
  });
  if (!share) throw core::Error(std::string(blobs::not_visible_text));
  // Asked only after the visibility check, so a blob already held is not given to a member who may
  // not see the share.
  auto held = [list = blobs, path = req.path, version = req.version] {
    return list->mine(path, version);
  };
  if (auto found = co_await core::blocking(std::move(held))) co_return std::move(*found);

  struct Opened {
    fs::ForImport file;
    std::filesystem::path local;
    proto::Version version;
  };
  // Opening and checking files may block, so it runs on the blocking pool. The folder and the
  // inner path are captured by value for that thread.
  auto job = [folder = share->folder, inside]() -> Opened {
    auto root = fs::Root::open(folder);
    auto entry = root.stat(inside);
    if (entry.is_dir) throw core::Error(std::string(blobs::not_file_text));
    auto local = root.local_path(folder, inside);
    auto file = root.open_for_import(inside);
    auto version = entry.version;
    return Opened{std::move(file), std::move(local), version};
  };
  auto opened = co_await core::blocking(std::move(job));
  // The first version comes from looking up the path, the second from the file actually opened.
  // Testing both also catches a file replaced between the two steps, so the hash is not made for a
  // version the member did not ask for.
  if (opened.version != req.version || opened.file.identity.version() != req.version) {
    throw core::Error(std::string(blobs::changed_text));
  }
  bool photos = share->folder.native().starts_with("photos:");
  co_return co_await blobs->prepare(std::move(req.path), req.version, std::move(opened.file),
                                    std::move(opened.local), std::move(share->groups), photos);
}

// Checks in order that the sender belongs to the group it names, that the text is valid, and that
// on_chat took the message. Received is answered only after on_chat has returned true, so a
// message that was not taken is not acknowledged.
Task<Response> Handler::chat(const Session& session, proto::Chat msg) const {
  bool in_group = state->read([&](const registry::Registry& r) {
    // Both conditions must hold for the same family: being listed in one does not let a node write
    // to another.
    return std::any_of(r.families.begin(), r.families.end(), [&](const registry::Family& f) {
      return f.code == msg.group &&
             std::any_of(f.members.begin(), f.members.end(),
                         [&](const registry::Member& m) { return m.node == session.node; });
    });
  });
  if (!in_group) co_return error(not_in_group_text);
  if (!chat::valid_text(msg.text)) co_return error(invalid_chat_text);
  if (!on_chat || !co_await on_chat(session.node, msg)) co_return error(no_chat_text);
  co_return Response{Response::Received{}};
}

Task<void> Handler::file_request(const Session& session, std::string id, Request request,
                                 core::Writer& out, const std::vector<std::string>& stun,
                                 std::uint64_t peer) {
  auto self = shared_from_this();
  // Looked up for each request, before the cached root is considered, so a root opened earlier
  // gives no access by itself.
  auto path = state->read([&](const registry::Registry& r) -> std::optional<std::filesystem::path> {
    if (auto z = r.family_zadud(session.node, id)) return z->path;
    return std::nullopt;
  });
  if (!path) {
    Response refusal = error(not_visible_text);
    co_await proto::write_msg(out, refusal);
    co_return;
  }
  {
    // Recorded before anything is sent, so the watch already covers this share while the answer
    // runs.
    std::lock_guard lock(session.visited->mu);
    session.visited->ids.insert(id);
  }
  std::shared_ptr<const fs::Root> root;
  {
    // The lock covers only the lookup and is released before the folder is opened, as it must not
    // be held across a co_await.
    std::lock_guard lock(session.roots->mu);
    if (auto it = session.roots->map.find(id); it != session.roots->map.end()) root = it->second;
  }
  if (!root) {
    auto job = [folder = *path] {
      return std::make_shared<const fs::Root>(fs::Root::open(folder));
    };
    root = co_await core::blocking(std::move(job));
    std::lock_guard lock(session.roots->mu);
    // Two first requests for one share may both open it. The later one replaces the entry, and the
    // other keeps its own root through the shared pointer.
    session.roots->map.insert_or_assign(id, root);
  }
  host::Ctx ctx;
  ctx.stun = stun;
  ctx.root = std::move(root);
  ctx.activity = activity;
  ctx.peer = peer;
  // Members may both browse and download; which shares they reach was settled by the visibility
  // check above.
  ctx.browse = true;
  ctx.download = true;
  co_await host::respond(ctx, std::move(request), out);
}

// Prints a fixed name and nothing of the handler's state.
std::ostream& operator<<(std::ostream& os, const Handler&) {
  return os << "family::Handler";
}

}  // namespace lumora::family

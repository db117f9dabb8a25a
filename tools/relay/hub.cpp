/*
 * Passes messages between relay connections, with one mutex over all the state. A message given to
 * receive is decoded and turned into frames on the queues of its sender or of other connections,
 * and the socket layer takes them out with next. A connection must first prove its node id, which
 * enters it in the table that forward looks destinations up in. The private methods expect the
 * lock to be held. Wakers are gathered meanwhile and run after it is released, because one that
 * called back into the hub would otherwise block on the same mutex.
 */
#include "hub.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace lumora::relay {
namespace frame = p2p::relay;

namespace {

auto logger() {
  static auto l = core::log::get("lumora_relay");
  return l;
}

}  // namespace

Hub::Hub(Limits limits) : limits_(limits) {}

// Copies the waker, so it can still be called after the lock is released, even if another thread
// has closed the connection by then.
void Hub::Wakes::add(const Client& c) {
  for (const auto& [id, w] : list_) {
    if (id == c.id) return;
  }
  list_.emplace_back(c.id, c.wake);
}

void Hub::Wakes::run() {
  for (auto& [id, w] : list_) {
    if (w) w();
  }
}

Hub::ClientId Hub::open(const frame::Challenge& challenge, Waker wake) {
  Waker first;
  ClientId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto& c = clients_.try_emplace(id, id, limits_).first->second;
    c.challenge = challenge;
    c.wake = std::move(wake);
    push(c, frame::encode(challenge));
    first = c.wake;
    ++stats_.connections;
  }
  // Called through a copy and outside the lock; the challenge is already queued, so a writer woken
  // now finds it.
  if (first) first();
  return id;
}

bool Hub::receive(ClientId id, std::span<const std::uint8_t> message) {
  Wakes wakes;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.closing) return false;
    keep = handle(id, it->second, message, wakes);
  }
  wakes.run();
  return keep;
}

bool Hub::handle(ClientId id, Client& c, std::span<const std::uint8_t> message, Wakes& wakes) {
  frame::Frame f;
  try {
    f = frame::decode(message);
  } catch (const core::Error& e) {
    ++stats_.malformed;
    logger()->warn("trame invalide de la connexion {}, fermée : {}", id, e.chain());
    end(c, "malformed frame");
    wakes.add(c);
    return false;
  }
  // Until a node id is proven, a proof is the one frame accepted. Unlike a malformed message,
  // another frame gets a refusal with its reason before the close.
  if (!c.node) {
    if (auto* proof = std::get_if<frame::Proof>(&f)) return authenticate(id, c, *proof, wakes);
    ++stats_.refused;
    logger()->warn("connexion {} non authentifiée, trame {} refusée", id,
                   frame::name(frame::type_of(f)));
    refuse(c, "not authenticated");
    wakes.add(c);
    return false;
  }
  if (auto* batch = std::get_if<frame::SendBatch>(&f)) {
    // One route for the whole batch, so that consecutive entries for the same peer share a lookup.
    Route route;
    for (const auto& entry : batch->entries) forward(c, entry.node, entry.datagram, route, wakes);
    return true;
  }
  if (auto* send = std::get_if<frame::SendDatagram>(&f)) {
    Route route;
    forward(c, send->to, send->datagram, route, wakes);
    return true;
  }
  if (auto* ping = std::get_if<frame::Ping>(&f)) {
    if (push(c, frame::encode(frame::Pong{ping->nonce}))) wakes.add(c);
    return true;
  }
  if (std::holds_alternative<frame::Pong>(f)) return true;
  // A second proof on an authenticated connection also ends up here.
  ++stats_.malformed;
  logger()->warn("trame {} inattendue de {}, connexion fermée", frame::name(frame::type_of(f)),
                 c.node->short_id());
  end(c, "unexpected frame");
  wakes.add(c);
  return false;
}

bool Hub::authenticate(ClientId id, Client& c, const frame::Proof& proof, Wakes& wakes) {
  if (!frame::check_proof(proof, c.challenge)) {
    ++stats_.refused;
    logger()->warn("preuve refusée pour le nœud {} (connexion {})", proof.node.short_id(), id);
    refuse(c, "invalid proof");
    wakes.add(c);
    return false;
  }
  // The newer connection wins: a node that reconnects after a silent network change must
  // not wait for the old connection's time-out.
  if (auto old = owners_.find(proof.node); old != owners_.end()) {
    auto& previous = clients_.at(old->second);
    logger()->info("nœud {} : connexion {} remplacée par {}", proof.node.short_id(), old->second,
                   id);
    // Clearing the node now keeps the later close of the old connection from lowering the
    // authenticated count a second time or touching the new owner's entry.
    previous.node.reset();
    --stats_.authenticated;
    end(previous, "replaced by a newer connection");
    wakes.add(previous);
  }
  c.node = proof.node;
  owners_[proof.node] = id;
  ++stats_.authenticated;
  push(c, frame::encode(frame::Accepted{}));
  wakes.add(c);
  logger()->info("nœud {} authentifié (connexion {})", proof.node.short_id(), id);
  return true;
}

void Hub::forward(Client& from, const p2p::NodeId& to, std::span<const std::uint8_t> datagram,
                  Route& route, Wakes& wakes) {
  // Nothing to deliver; receivers ignore empty datagrams anyway.
  if (datagram.empty()) return;
  // Starts out empty, so the first datagram looks its destination up; an absent peer is remembered
  // too. For a batch to A, A, B with A absent, that makes two lookups, two counts in no_peer and
  // one PeerGone.
  if (route.to != to) {
    route.to = to;
    auto owner = owners_.find(to);
    route.client = owner == owners_.end() ? nullptr : &clients_.at(owner->second);
  }
  if (route.client == nullptr) {
    ++stats_.no_peer;
    // Once per destination and message, not once per datagram of a batch.
    auto& gone = route.reported_gone;
    if (std::find(gone.begin(), gone.end(), to) != gone.end()) return;
    gone.push_back(to);
    if (push(from, frame::encode(frame::PeerGone{to}))) wakes.add(from);
    return;
  }
  // The source is always the proven id of the sender, never something the sender wrote.
  if (push_datagram(*route.client, *from.node, datagram)) {
    ++stats_.forwarded;
    wakes.add(*route.client);
  }
}

// The total grows by the difference in the queue's own byte count, so it agrees with what clear
// and next subtract later.
bool Hub::push(Client& c, std::vector<std::uint8_t> frame) {
  const auto before = c.queue.bytes();
  if (c.closing || !c.queue.push_frame(std::move(frame))) {
    ++stats_.dropped;
    return false;
  }
  stats_.queued_bytes += c.queue.bytes() - before;
  return true;
}

bool Hub::push_datagram(Client& c, const p2p::NodeId& from,
                        std::span<const std::uint8_t> datagram) {
  const auto before = c.queue.bytes();
  if (c.closing || !c.queue.push_datagram(from, datagram)) {
    ++stats_.dropped;
    return false;
  }
  stats_.queued_bytes += c.queue.bytes() - before;
  return true;
}

void Hub::clear(Client& c) {
  // Must precede the clearing, after which the queue would report nothing left to subtract.
  stats_.queued_bytes -= c.queue.bytes();
  c.queue.clear();
}

// The order matters: clearing makes room for the refusal, and closing is set last because push
// drops frames once it is set.
void Hub::refuse(Client& c, std::string reason) {
  clear(c);
  push(c, frame::encode(frame::Refused{reason}));
  c.closing = std::move(reason);
}

void Hub::end(Client& c, std::string reason) {
  clear(c);
  c.closing = std::move(reason);
}

// The queue is emptied before the Close is handed out, so a refusal still reaches the peer. An
// unknown id also gets a Close, which stops a writer that comes late.
Hub::Outgoing Hub::next(ClientId id, std::vector<std::uint8_t> sent) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return Close{"closed"};
  auto& c = it->second;
  const auto before = c.queue.bytes();
  if (auto m = c.queue.pop(std::move(sent))) {
    stats_.queued_bytes -= before - c.queue.bytes();
    return std::move(m->bytes);
  }
  if (c.closing) return Close{*c.closing};
  return std::monostate{};
}

void Hub::close(ClientId id) {
  Waker wake;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    auto& c = it->second;
    if (c.node) {
      // The entry is erased only if it still points to this connection.
      if (auto o = owners_.find(*c.node); o != owners_.end() && o->second == id) owners_.erase(o);
      --stats_.authenticated;
      logger()->info("nœud {} déconnecté (connexion {})", c.node->short_id(), id);
    }
    wake = std::move(c.wake);
    clear(c);
    clients_.erase(it);
    --stats_.connections;
  }
  // Wakes a writer that may be waiting; its next call finds no connection and returns a Close.
  if (wake) wake();
}

std::optional<p2p::NodeId> Hub::node_of(ClientId id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  // Empty for a connection that has not proven itself, just as for an unknown one.
  return it->second.node;
}

std::size_t Hub::queued_bytes(ClientId id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? 0 : it->second.queue.bytes();
}

void Hub::oversized(ClientId) {
  std::lock_guard lock(mu_);
  ++stats_.oversized;
}

Stats Hub::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace lumora::relay

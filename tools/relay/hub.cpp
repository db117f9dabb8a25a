#include "hub.hpp"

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

Hub::ClientId Hub::open(const frame::Challenge& challenge, Waker wake) {
  Waker first;
  ClientId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    auto& c = clients_[id];
    c.challenge = challenge;
    c.wake = std::move(wake);
    push(c, frame::encode(challenge));
    first = c.wake;
    ++stats_.connections;
  }
  if (first) first();
  return id;
}

bool Hub::receive(ClientId id, std::span<const std::uint8_t> message) {
  std::vector<Waker> wakes;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.closing) return false;
    keep = handle(id, it->second, message, wakes);
  }
  for (auto& w : wakes) {
    if (w) w();
  }
  return keep;
}

bool Hub::handle(ClientId id, Client& c, std::span<const std::uint8_t> message,
                 std::vector<Waker>& wakes) {
  frame::Frame f;
  try {
    f = frame::decode(message);
  } catch (const core::Error& e) {
    ++stats_.malformed;
    logger()->warn("trame invalide de la connexion {}, fermée : {}", id, e.what());
    end(c, "malformed frame");
    wakes.push_back(c.wake);
    return false;
  }
  if (!c.node) {
    if (auto* proof = std::get_if<frame::Proof>(&f)) return authenticate(id, c, *proof, wakes);
    ++stats_.refused;
    logger()->warn("connexion {} non authentifiée, trame {} refusée", id,
                   frame::name(frame::type_of(f)));
    refuse(c, "not authenticated");
    wakes.push_back(c.wake);
    return false;
  }
  if (auto* send = std::get_if<frame::SendDatagram>(&f)) {
    forward(c, *send, wakes);
    return true;
  }
  if (auto* ping = std::get_if<frame::Ping>(&f)) {
    if (push(c, frame::encode(frame::Pong{ping->nonce}))) wakes.push_back(c.wake);
    return true;
  }
  if (std::holds_alternative<frame::Pong>(f)) return true;
  ++stats_.malformed;
  logger()->warn("trame {} inattendue de {}, connexion fermée", frame::name(frame::type_of(f)),
                 c.node->short_id());
  end(c, "unexpected frame");
  wakes.push_back(c.wake);
  return false;
}

bool Hub::authenticate(ClientId id, Client& c, const frame::Proof& proof,
                       std::vector<Waker>& wakes) {
  if (!frame::check_proof(proof, c.challenge)) {
    ++stats_.refused;
    logger()->warn("preuve refusée pour le nœud {} (connexion {})", proof.node.short_id(), id);
    refuse(c, "invalid proof");
    wakes.push_back(c.wake);
    return false;
  }
  // The newer connection wins: a node that reconnects after a silent network change must
  // not wait for the old connection's time-out.
  if (auto old = owners_.find(proof.node); old != owners_.end()) {
    auto& previous = clients_.at(old->second);
    logger()->info("nœud {} : connexion {} remplacée par {}", proof.node.short_id(), old->second,
                   id);
    previous.node.reset();
    --stats_.authenticated;
    end(previous, "replaced by a newer connection");
    wakes.push_back(previous.wake);
  }
  c.node = proof.node;
  owners_[proof.node] = id;
  ++stats_.authenticated;
  push(c, frame::encode(frame::Accepted{}));
  wakes.push_back(c.wake);
  logger()->info("nœud {} authentifié (connexion {})", proof.node.short_id(), id);
  return true;
}

void Hub::forward(Client& from, const frame::SendDatagram& send, std::vector<Waker>& wakes) {
  auto owner = owners_.find(send.to);
  if (owner == owners_.end()) {
    ++stats_.no_peer;
    if (push(from, frame::encode(frame::PeerGone{send.to}))) wakes.push_back(from.wake);
    return;
  }
  auto& to = clients_.at(owner->second);
  // The source is always the proven id of the sender, never something the sender wrote.
  if (push(to, frame::encode(frame::RecvDatagram{*from.node, send.datagram}))) {
    ++stats_.forwarded;
    wakes.push_back(to.wake);
  }
}

bool Hub::push(Client& c, std::vector<std::uint8_t> bytes) {
  if (c.closing || c.queue.size() >= limits_.queue_frames ||
      c.queued_bytes + bytes.size() > limits_.queue_bytes) {
    ++stats_.dropped;
    return false;
  }
  c.queued_bytes += bytes.size();
  stats_.queued_bytes += bytes.size();
  c.queue.push_back(std::move(bytes));
  return true;
}

void Hub::clear(Client& c) {
  stats_.queued_bytes -= c.queued_bytes;
  c.queue.clear();
  c.queued_bytes = 0;
}

void Hub::refuse(Client& c, std::string reason) {
  clear(c);
  push(c, frame::encode(frame::Refused{reason}));
  c.closing = std::move(reason);
}

void Hub::end(Client& c, std::string reason) {
  clear(c);
  c.closing = std::move(reason);
}

Hub::Outgoing Hub::next(ClientId id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return Close{"closed"};
  auto& c = it->second;
  if (!c.queue.empty()) {
    auto bytes = std::move(c.queue.front());
    c.queue.pop_front();
    c.queued_bytes -= bytes.size();
    stats_.queued_bytes -= bytes.size();
    return bytes;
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
      if (auto o = owners_.find(*c.node); o != owners_.end() && o->second == id) owners_.erase(o);
      --stats_.authenticated;
      logger()->info("nœud {} déconnecté (connexion {})", c.node->short_id(), id);
    }
    wake = std::move(c.wake);
    clear(c);
    clients_.erase(it);
    --stats_.connections;
  }
  if (wake) wake();
}

std::optional<p2p::NodeId> Hub::node_of(ClientId id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second.node;
}

std::size_t Hub::queued_bytes(ClientId id) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? 0 : it->second.queued_bytes;
}

Stats Hub::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace lumora::relay

/*
 * Turns relay frames into bytes and back, and builds and checks the signature that answers a
 * challenge. A message is one type byte followed by its fields, integers big-endian; encode()
 * writes it through Out, and decode() reads it through In, whose readers do no bounds checks and
 * so depend on a size check made first. Batches take their own path: BatchBuilder grows a message
 * in place, and BatchDecoder validates a whole received batch before BatchEntries iterators walk
 * it. Both enforce the same limits, which is why those iterators follow the lengths without
 * checking them. Malformed or oversized input is thrown as invalid_data.
 */
#include "p2p/relay_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/error.hpp"
#include "core/text.hpp"

namespace lumora::p2p::relay {
namespace {

// Both ends must sign and verify exactly these bytes, newline included; changing one makes
// check_proof() reject peers that still use the old text.
constexpr std::string_view proof_context = "lumora relay proof v1\n";

core::Error invalid(std::string message) {
  return core::Error(std::move(message), core::ErrorKind::invalid_data);
}

// Writes one frame: the type byte goes in at construction, then fields are appended in call order.
// `extra` is the expected size after the type byte and only reserves storage, so a wrong value
// costs a reallocation, not a wrong frame. take() moves the bytes out and therefore comes last.
class Out {
 public:
  explicit Out(FrameType type, std::size_t extra) {
    bytes_.reserve(1 + extra);
    bytes_.push_back(static_cast<std::uint8_t>(type));
  }
  Out& put(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Out& put_u16(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Most significant byte first: 0x0102 gives six zero bytes, then 01 and 02.
  Out& put_u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads the fields of one frame; every shortfall names the frame and the sizes.
class In {
 public:
  In(FrameType type, std::span<const std::uint8_t> body) : type_(type), body_(body) {}

  // Fixed-size frames must be exactly as long as their fields.
  void expect_size(std::size_t size) const {
    // Sizes here leave out the type byte, which the messages add back: a ping with 7 bytes after
    // its type reports 8 bytes, 9 needed.
    if (body_.size() < size) truncated(size);
    if (body_.size() > size) {
      throw invalid(fmt::format("relay frame {} too long: {} bytes, {} expected", name(type_),
                                body_.size() + 1, size + 1));
    }
  }
  void expect_at_least(std::size_t size) const {
    if (body_.size() < size) truncated(size);
  }
  // Unchecked: at least N bytes must be left, which callers ensure through expect_size() or
  // expect_at_least().
  template <std::size_t N>
  std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> a;
    std::copy_n(body_.begin() + pos_, N, a.begin());
    pos_ += N;
    return a;
  }
  NodeId node() { return NodeId(array<NodeId::size>()); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (auto b : array<8>()) v = (v << 8) | b;
    return v;
  }
  // Reads at most 8 bytes, as more would push the first ones out of v. The bytes 01 02 give 1,
  // then (1 << 8) | 2 = 258. Unchecked like array().
  std::uint64_t uint(std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | body_[pos_ + i];
    pos_ += bytes;
    return v;
  }
  std::size_t left() const { return body_.size() - pos_; }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Does not advance pos_, so left() still counts these bytes and the batch decoder can step
  // through them afterwards.
  std::span<const std::uint8_t> rest() { return body_.subspan(pos_); }
  [[noreturn]] void fail(std::string_view what) const {
    throw invalid(fmt::format("relay frame {} {}", name(type_), what));
  }

 private:
  [[noreturn]] void truncated(std::size_t size) const {
    throw invalid(fmt::format("truncated relay frame {}: {} bytes, {} needed", name(type_),
                              body_.size() + 1, size + 1));
  }
  FrameType type_;
  std::span<const std::uint8_t> body_;
  // Offset into body_, so the type byte is not counted. It must never pass body_.size(), or the
  // unsigned subtraction in left() would wrap to a huge value.
  std::size_t pos_ = 0;
};

void check_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > max_datagram_size) {
    throw invalid(fmt::format("relay datagram too large: {} bytes, at most {}", datagram.size(),
                              max_datagram_size));
  }
}

// Used by both encode() and decode(). The limit counts bytes, not characters, so text outside
// ASCII reaches it sooner.
void check_reason(std::string_view reason) {
  if (reason.size() > max_reason_size) {
    throw invalid(fmt::format("relay refusal reason too long: {} bytes, at most {}", reason.size(),
                              max_reason_size));
  }
  if (!core::valid_utf8(reason)) throw invalid("relay refusal reason is not valid UTF-8");
}

// Each byte is widened to 32 bits before the shift, as p[0] << 24 on a promoted int could reach
// the sign bit. The bytes 00 01 00 00 give 65536.
std::uint32_t load_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool is_batch(FrameType type) {
  return type == FrameType::send_batch || type == FrameType::recv_batch;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Merges several lambdas into one visitor by inheriting each call operator. None of the lambdas
// used here is generic, so a Frame alternative without its own lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Stays outside the unnamed namespace because BatchEntries befriends relay::BatchDecoder by name;
// that friendship opens the private constructor used at the end.
struct BatchDecoder {
  // Checks every entry before anything may read them.
  static BatchEntries decode(In& in) {
    in.expect_at_least(2);
    auto count = static_cast<std::size_t>(in.uint(2));
    if (count == 0) in.fail("without datagrams");
    if (count > max_batch_datagrams) {
      in.fail(fmt::format("of {} datagrams, at most {}", count, max_batch_datagrams));
    }
    // Taken after the count and before the walk, so it covers the entries alone. The check for
    // leftover bytes below makes it end exactly at the last datagram.
    auto body = in.rest();
    for (std::size_t i = 0; i < count; ++i) {
      // Comes before the node id and length are read, since take() and uint() do no checks
      // themselves. Together with the test of size against left(), it keeps each entry inside the
      // message.
      if (in.left() < batch_entry_overhead) {
        in.fail(fmt::format("truncated in datagram {} of {}", i + 1, count));
      }
      in.take(NodeId::size);
      auto size = static_cast<std::size_t>(in.uint(4));
      if (size == 0) in.fail(fmt::format("with empty datagram {} of {}", i + 1, count));
      if (size > max_datagram_size) {
        throw invalid(
            fmt::format("relay datagram too large: {} bytes, at most {}", size, max_datagram_size));
      }
      if (in.left() < size) in.fail(fmt::format("truncated in datagram {} of {}", i + 1, count));
      in.take(size);
    }
    if (in.left() != 0) {
      in.fail(fmt::format("too long: {} bytes after its {} datagrams", in.left(), count));
    }
    return BatchEntries(body, count);
  }
};

// Copies the node id out but leaves the datagram a view into the message. Must not be called on
// end(), whose at_ is null.
BatchEntry BatchEntries::iterator::operator*() const {
  std::array<std::uint8_t, NodeId::size> node;
  std::copy_n(at_, node.size(), node.begin());
  return {NodeId(node), {at_ + batch_entry_overhead, load_u32(at_ + NodeId::size)}};
}

// Steps over one entry: a 100-byte datagram moves at_ by batch_entry_overhead + 100. Comparison
// looks at left_ alone, so reaching 0 is what equals end().
BatchEntries::iterator& BatchEntries::iterator::operator++() {
  at_ += batch_entry_overhead + load_u32(at_ + NodeId::size);
  if (--left_ == 0) at_ = nullptr;
  return *this;
}

BatchBuilder::BatchBuilder(FrameType type) : type_(type) {
  if (!is_batch(type)) throw invalid(fmt::format("relay frame {} is no batch", name(type)));
}

bool BatchBuilder::add(const NodeId& node, std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) throw invalid("empty datagram in a relay batch");
  check_datagram(datagram);
  // While the batch is empty, size() is 0 and cost() includes the header, so a first datagram of
  // 65536 bytes comes to exactly max_message_size and fits. An empty builder thus accepts any
  // valid datagram, which Outbox relies on after sealing.
  if (count_ == max_batch_datagrams || size() + cost(datagram.size()) > max_message_size) {
    return false;
  }
  // The header is written with the first entry, because take() leaves bytes_ without a type byte.
  // resize() adds the two count bytes as zeros.
  if (count_ == 0) {
    bytes_.clear();
    bytes_.push_back(static_cast<std::uint8_t>(type_));
    bytes_.resize(batch_header_size);
  }
  const auto n = static_cast<std::uint32_t>(datagram.size());
  const std::array<std::uint8_t, 4> length = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  bytes_.insert(bytes_.end(), node.bytes().begin(), node.bytes().end());
  bytes_.insert(bytes_.end(), length.begin(), length.end());
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  ++count_;
  // The count is patched after every add, so the message is complete at any time; 1024 entries are
  // stored as 04 00.
  bytes_[1] = static_cast<std::uint8_t>(count_ >> 8);
  bytes_[2] = static_cast<std::uint8_t>(count_);
  return true;
}

// `reuse` is emptied but keeps its capacity. With nothing added, the result is empty and `reuse`
// is dropped.
std::vector<std::uint8_t> BatchBuilder::take(std::vector<std::uint8_t> reuse) {
  if (count_ == 0) return {};
  auto out = std::move(bytes_);
  bytes_ = std::move(reuse);
  bytes_.clear();
  count_ = 0;
  return out;
}

// The result is a view into bytes_, so the next add() or take() may invalidate it.
BatchEntries BatchBuilder::entries() const {
  if (count_ == 0) return {};
  return BatchEntries(std::span(bytes_).subspan(batch_header_size), count_);
}

FrameType type_of(const Frame& frame) {
  return std::visit(Overload{
                        [](const Challenge&) { return FrameType::challenge; },
                        [](const Proof&) { return FrameType::proof; },
                        [](const Accepted&) { return FrameType::accepted; },
                        [](const Refused&) { return FrameType::refused; },
                        [](const SendDatagram&) { return FrameType::send; },
                        [](const RecvDatagram&) { return FrameType::recv; },
                        [](const Ping&) { return FrameType::ping; },
                        [](const Pong&) { return FrameType::pong; },
                        [](const PeerGone&) { return FrameType::peer_gone; },
                        [](const SendBatch&) { return FrameType::send_batch; },
                        [](const RecvBatch&) { return FrameType::recv_batch; },
                    },
                    frame);
}

std::string_view name(FrameType type) {
  switch (type) {
    case FrameType::challenge:
      return "challenge";
    case FrameType::proof:
      return "proof";
    case FrameType::accepted:
      return "accepted";
    case FrameType::refused:
      return "refused";
    case FrameType::send:
      return "send";
    case FrameType::recv:
      return "recv";
    case FrameType::ping:
      return "ping";
    case FrameType::pong:
      return "pong";
    case FrameType::peer_gone:
      return "peer-gone";
    case FrameType::send_batch:
      return "send-batch";
    case FrameType::recv_batch:
      return "recv-batch";
  }
  return "unknown";
}

namespace {

// Entries only come from decode() or a BatchBuilder, both of which checked them.
std::vector<std::uint8_t> encode_batch(FrameType type, const BatchEntries& entries) {
  if (entries.size() == 0)
    throw invalid(fmt::format("relay frame {} without datagrams", name(type)));
  return Out(type, 2 + entries.bytes().size())
      .put_u16(static_cast<std::uint16_t>(entries.size()))
      .put(entries.bytes())
      .take();
}

}  // namespace

// Refused, send and recv frames pass through the same check functions as in decode(), so both
// directions apply one set of limits.
std::vector<std::uint8_t> encode(const Frame& frame) {
  auto type = type_of(frame);
  return std::visit(
      Overload{
          [&](const Challenge& f) { return Out(type, challenge_size).put(f.nonce).take(); },
          [&](const Proof& f) {
            return Out(type, NodeId::size + f.signature.size())
                .put(f.node.bytes())
                .put(f.signature)
                .take();
          },
          [&](const Accepted&) { return Out(type, 0).take(); },
          [&](const Refused& f) {
            check_reason(f.reason);
            return Out(type, f.reason.size()).put(as_bytes(f.reason)).take();
          },
          [&](const SendDatagram& f) {
            check_datagram(f.datagram);
            return Out(type, NodeId::size + f.datagram.size())
                .put(f.to.bytes())
                .put(f.datagram)
                .take();
          },
          [&](const RecvDatagram& f) {
            check_datagram(f.datagram);
            return Out(type, NodeId::size + f.datagram.size())
                .put(f.from.bytes())
                .put(f.datagram)
                .take();
          },
          [&](const Ping& f) { return Out(type, 8).put_u64(f.nonce).take(); },
          [&](const Pong& f) { return Out(type, 8).put_u64(f.nonce).take(); },
          [&](const PeerGone& f) { return Out(type, NodeId::size).put(f.node.bytes()).take(); },
          [&](const SendBatch& f) { return encode_batch(type, f.entries); },
          [&](const RecvBatch& f) { return encode_batch(type, f.entries); },
      },
      frame);
}

Frame decode(std::span<const std::uint8_t> message) {
  if (message.empty()) throw invalid("empty relay frame");
  if (message.size() > max_message_size) {
    throw invalid(fmt::format("relay frame too large: {} bytes, at most {}", message.size(),
                              max_message_size));
  }
  // Any byte may be cast, since the enum has a fixed underlying type; unlisted values match no
  // case and reach the throw at the end.
  auto type = static_cast<FrameType>(message[0]);
  In in(type, message.subspan(1));
  switch (type) {
    case FrameType::challenge:
      in.expect_size(challenge_size);
      return Challenge{in.array<challenge_size>()};
    case FrameType::proof: {
      in.expect_size(NodeId::size + std::tuple_size_v<Signature>);
      auto node = in.node();
      return Proof{node, in.array<std::tuple_size_v<Signature>>()};
    }
    case FrameType::accepted:
      in.expect_size(0);
      return Accepted{};
    case FrameType::refused: {
      // There is no length field: the reason is whatever follows the type byte, which is why only
      // an upper limit applies.
      auto rest = in.rest();
      std::string_view reason(reinterpret_cast<const char*>(rest.data()), rest.size());
      check_reason(reason);
      return Refused{reason};
    }
    // Both types share one layout and differ only in what the node id means. The datagram runs to
    // the end of the message and may be empty, unlike in a batch.
    case FrameType::send:
    case FrameType::recv: {
      in.expect_at_least(NodeId::size);
      auto node = in.node();
      auto datagram = in.rest();
      check_datagram(datagram);
      if (type == FrameType::send) return SendDatagram{node, datagram};
      return RecvDatagram{node, datagram};
    }
    case FrameType::ping:
      in.expect_size(8);
      return Ping{in.u64()};
    case FrameType::pong:
      in.expect_size(8);
      return Pong{in.u64()};
    case FrameType::peer_gone:
      in.expect_size(NodeId::size);
      return PeerGone{in.node()};
    case FrameType::send_batch:
      return SendBatch{BatchDecoder::decode(in)};
    case FrameType::recv_batch:
      return RecvBatch{BatchDecoder::decode(in)};
  }
  throw invalid(fmt::format("unknown relay frame type 0x{:02x}", message[0]));
}

// Context first, then nonce: 22 + 32 = 54 bytes. Signer and verifier both build the text here, so
// the two cannot drift apart.
std::vector<std::uint8_t> proof_message(const Challenge& challenge) {
  // Sized up front: GCC 12 warns falsely about a vector grown by insert here.
  std::vector<std::uint8_t> m(proof_context.size() + challenge.nonce.size());
  std::copy(proof_context.begin(), proof_context.end(), m.begin());
  std::copy(challenge.nonce.begin(), challenge.nonce.end(), m.begin() + proof_context.size());
  return m;
}

// The proof carries the key's own public key as its node id, so a verifier needs only the
// challenge besides it.
Proof make_proof(const SecretKey& key, const Challenge& challenge) {
  return Proof{key.public_key(), key.sign(proof_message(challenge))};
}

// `challenge` must be the one this side sent, as a signature over another nonce proves nothing
// about the current connection. True means the signer holds the key of proof.node; whether that
// node is welcome is left to the caller.
bool check_proof(const Proof& proof, const Challenge& challenge) {
  return verify(proof.node, proof_message(challenge), proof.signature);
}

}  // namespace lumora::p2p::relay

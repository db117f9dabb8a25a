// The building blocks of the compact encoding: sinks that size and write values, and the
// bounds-checked decoder over a complete byte buffer.
//
// Encoding runs twice over a value, once into a SizeSink and once into a ByteSink, so a
// message lands in one exactly sized buffer with no capacity checks per byte.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/io.hpp"

namespace lumora::proto::wire {

using core::max_varint;

constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

class SizeSink {
 public:
  void varint(std::uint64_t v) { n_ += varint_size(v); }
  void byte(std::uint8_t) { ++n_; }
  void raw(std::span<const std::uint8_t> b) { n_ += b.size(); }
  void text(std::string_view s) { n_ += varint_size(s.size()) + s.size(); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

// Writes into memory that a SizeSink has measured; it never checks for room.
class ByteSink {
 public:
  explicit ByteSink(std::uint8_t* p) : p_(p) {}
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p_++ = static_cast<std::uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p_++ = static_cast<std::uint8_t>(v);
  }
  void byte(std::uint8_t b) { *p_++ = b; }
  void raw(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void text(std::string_view s) {
    varint(s.size());
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  std::uint8_t* position() const { return p_; }

 private:
  std::uint8_t* p_;
};

// Encodes with `put(sink)` into a buffer that starts with `prefix` zero bytes (room for a
// frame header).
template <class Put>
core::Bytes encode(Put&& put, std::size_t prefix = 0) {
  SizeSink size;
  put(size);
  core::Bytes out(prefix + size.size());
  ByteSink sink(out.data() + prefix);
  put(sink);
  return out;
}

// The decoder of the compact encoding: its failures are "invalid message" with the cause.
// A type of this namespace, so the decoding overloads here find each other by
// argument-dependent lookup.
class Decoder : public core::Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : core::Decoder(bytes, "invalid message") {}
};

}  // namespace lumora::proto::wire

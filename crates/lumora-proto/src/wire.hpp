// The building blocks of the compact encoding: sinks that size and write values, and a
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

#include "core/error.hpp"
#include "core/io.hpp"

namespace lumora::proto::wire {

// The longest encoding of a u64 as a variable-length integer.
inline constexpr std::size_t max_varint = 10;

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

// Reads values from a complete buffer. Every failure throws core::Error "invalid message"
// (kind invalid_data) whose cause says what was wrong and at which offset.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes)
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }

  std::uint64_t u64() {
    if (cur_ != end_ && *cur_ < 0x80) return *cur_++;
    if (remaining() >= 16) return u64_wide();
    return u64_slow();
  }

  // A variant index: a variable-length u32 that must be below `count`.
  std::uint32_t variant(std::uint32_t count);

  bool boolean() {
    if (cur_ != end_ && *cur_ <= 1) return *cur_++ != 0;
    fail_flag("bool byte");
  }
  // The tag byte of an optional value.
  bool present() {
    if (cur_ != end_ && *cur_ <= 1) return *cur_++ != 0;
    fail_flag("option tag");
  }

  template <std::size_t N>
  void raw(std::array<std::uint8_t, N>& out) {
    need(N);
    std::memcpy(out.data(), cur_, N);
    cur_ += N;
  }

  void text(std::string& out) {
    const std::uint8_t* start = cur_;
    std::uint64_t n = u64();
    if (n > remaining()) fail_text_length(start, n);
    std::size_t plain = ascii_prefix(cur_, n);
    if (plain < n && !valid_utf8(cur_ + plain, n - plain)) fail_utf8(start);
    // Constructing is cheaper than assign, which takes the general replace path.
    out = std::string(reinterpret_cast<const char*>(cur_), n);
    cur_ += n;
  }

  // The element count of a sequence whose elements take at least `min_size` bytes each.
  // A count that cannot fit in what is left fails here, so no caller ever reserves from
  // an impossible count.
  std::size_t count(std::size_t min_size);

  // How many elements of `elem_bytes` bytes each a sequence of `n` may reserve up front.
  static std::size_t reservation(std::size_t n, std::size_t elem_bytes) {
    constexpr std::size_t budget = std::size_t{1} << 20;
    std::size_t cap = budget / (elem_bytes ? elem_bytes : 1);
    return n < cap ? n : cap;
  }

  [[noreturn]] void fail(const std::string& cause) const;

 private:
  void need(std::size_t n) {
    if (remaining() < n) fail_end();
  }
  // Decodes a varint of two or more bytes from an eight-byte load (nanosecond times take
  // nine); needs 16 bytes of input.
  std::uint64_t u64_wide() {
    std::uint64_t w;
    std::memcpy(&w, cur_, 8);
    std::uint64_t stops = ~w & 0x8080808080808080ULL;
    if (stops == 0) {
      std::uint64_t v = squeeze(w & 0x7f7f7f7f7f7f7f7fULL);
      std::uint64_t b8 = cur_[8];
      v |= (b8 & 0x7f) << 56;
      if (b8 < 0x80) {
        cur_ += 9;
        return v;
      }
      if (cur_[9] > 1) return u64_slow();  // which reports it
      v |= std::uint64_t{cur_[9]} << 63;
      cur_ += 10;
      return v;
    }
    // Bytes up to and including the first without a continuation bit.
    unsigned bits = static_cast<unsigned>(__builtin_ctzll(stops)) + 1;
    std::uint64_t keep = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    cur_ += bits / 8;
    return squeeze(w & keep & 0x7f7f7f7f7f7f7f7fULL);
  }
  // Packs the 7-bit groups of eight bytes together: pairs, then quads, then all eight.
  static std::uint64_t squeeze(std::uint64_t x) {
    x = ((x & 0x7f007f007f007f00ULL) >> 1) | (x & 0x007f007f007f007fULL);
    x = ((x & 0x3fff00003fff0000ULL) >> 2) | (x & 0x00003fff00003fffULL);
    x = ((x & 0x0fffffff00000000ULL) >> 4) | (x & 0x000000000fffffffULL);
    return x;
  }
  // How many leading bytes are certainly ASCII (a character boundary follows them).
  static std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) return i;
    }
    for (; i < n; ++i) {
      if (p[i] & 0x80) return i;
    }
    return n;
  }
  static bool valid_utf8(const std::uint8_t* p, std::size_t n);
  std::uint64_t u64_slow();
  [[noreturn]] void fail_text_length(const std::uint8_t* start, std::uint64_t n);
  [[noreturn]] void fail_utf8(const std::uint8_t* start);
  [[noreturn]] void fail_end() const;
  [[noreturn]] void fail_flag(const char* what) const;

  const std::uint8_t* begin_;
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
};

}  // namespace lumora::proto::wire

// Byte buffers: big-endian integers written and read, and a bounds-checked decoder over a
// complete buffer for formats that come from outside (peers, files).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace lumora::core {

using Bytes = std::vector<std::uint8_t>;

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool valid_utf8(std::string_view text);

namespace detail {
[[noreturn]] void fail_be_room(std::size_t need, std::size_t have, bool reading);

template <class T>
void store_be(std::uint8_t* p, T v) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    p[i] = static_cast<std::uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}
template <class T>
T load_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}
template <class T>
void put_be(Bytes& out, T v) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, v);
}
template <class T>
void put_be(std::span<std::uint8_t> out, T v) {
  if (out.size() < sizeof(T)) fail_be_room(sizeof(T), out.size(), false);
  store_be(out.data(), v);
}
template <class T>
T get_be(std::span<const std::uint8_t> in) {
  if (in.size() < sizeof(T)) fail_be_room(sizeof(T), in.size(), true);
  return load_be<T>(in.data());
}
}  // namespace detail

// Appends `v` to `out`, most significant byte first.
inline void put_be16(Bytes& out, std::uint16_t v) {
  detail::put_be(out, v);
}
inline void put_be32(Bytes& out, std::uint32_t v) {
  detail::put_be(out, v);
}
inline void put_be64(Bytes& out, std::uint64_t v) {
  detail::put_be(out, v);
}
// Writes `v` into the first bytes of `out`; a span too short throws core::Error.
inline void put_be16(std::span<std::uint8_t> out, std::uint16_t v) {
  detail::put_be(out, v);
}
inline void put_be32(std::span<std::uint8_t> out, std::uint32_t v) {
  detail::put_be(out, v);
}
inline void put_be64(std::span<std::uint8_t> out, std::uint64_t v) {
  detail::put_be(out, v);
}
// Reads the first bytes of `in`; a span too short throws core::Error (kind invalid_data).
inline std::uint16_t get_be16(std::span<const std::uint8_t> in) {
  return detail::get_be<std::uint16_t>(in);
}
inline std::uint32_t get_be32(std::span<const std::uint8_t> in) {
  return detail::get_be<std::uint32_t>(in);
}
inline std::uint64_t get_be64(std::span<const std::uint8_t> in) {
  return detail::get_be<std::uint64_t>(in);
}

// The longest encoding of a u64 as a variable-length integer (7 bits a byte, least
// significant group first, high bit set on every byte but the last).
inline constexpr std::size_t max_varint = 10;

// Reads values from a complete buffer. Nothing is ever read past its end, no count is
// trusted beyond what the bytes left can hold, and every failure throws core::Error
// `what` (kind invalid_data) whose cause says what was wrong and at which offset, for
// example "invalid message: input ends inside a value at offset 3".
class Decoder {
 public:
  // `what` must outlive the decoder (a literal in practice).
  explicit Decoder(std::span<const std::uint8_t> bytes, const char* what = "invalid data")
      : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()), what_(what) {}

  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - cur_); }
  bool at_end() const { return cur_ == end_; }
  // Fails when bytes are left after the last value.
  void expect_end() const {
    if (cur_ != end_) fail_trailing();
  }

  // A variable-length integer.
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

  std::uint8_t u8() {
    need(1);
    return *cur_++;
  }
  // Fixed-width big-endian integers.
  std::uint16_t be16() { return fixed<std::uint16_t>(); }
  std::uint32_t be32() { return fixed<std::uint32_t>(); }
  std::uint64_t be64() { return fixed<std::uint64_t>(); }

  template <std::size_t N>
  void raw(std::array<std::uint8_t, N>& out) {
    need(N);
    std::memcpy(out.data(), cur_, N);
    cur_ += N;
  }
  // The next `n` bytes, inside the decoder's buffer.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    need(n);
    std::span<const std::uint8_t> out(cur_, n);
    cur_ += n;
    return out;
  }

  // A text: its byte length as a variable-length integer, then that much valid UTF-8.
  void text(std::string& out) {
    const std::uint8_t* start = cur_;
    std::uint64_t n = u64();
    if (n > remaining()) fail_text_length(start, n);
    take_text(out, start, static_cast<std::size_t>(n));
  }
  // The same with a hard limit on its length in bytes.
  void text(std::string& out, std::size_t max_bytes) {
    const std::uint8_t* start = cur_;
    std::uint64_t n = u64();
    if (n > max_bytes) fail_text_limit(start, n, max_bytes);
    if (n > remaining()) fail_text_length(start, n);
    take_text(out, start, static_cast<std::size_t>(n));
  }

  // The element count of a sequence whose elements take at least `min_size` bytes each.
  // A count that cannot fit in what is left fails here, so no caller ever reserves from
  // an impossible count.
  std::size_t count(std::size_t min_size);
  // The same with a hard limit on the number of elements.
  std::size_t count(std::size_t min_size, std::size_t max_count);

  // How many elements of `elem_bytes` bytes each a sequence of `n` may reserve up front.
  static std::size_t reservation(std::size_t n, std::size_t elem_bytes) {
    constexpr std::size_t budget = std::size_t{1} << 20;
    std::size_t cap = budget / (elem_bytes ? elem_bytes : 1);
    return n < cap ? n : cap;
  }

  // Throws `what` with `cause`.
  [[noreturn]] void fail(const std::string& cause) const;

 private:
  void need(std::size_t n) {
    if (remaining() < n) fail_end();
  }
  template <class T>
  T fixed() {
    need(sizeof(T));
    T v = detail::load_be<T>(cur_);
    cur_ += sizeof(T);
    return v;
  }
  void take_text(std::string& out, const std::uint8_t* start, std::size_t n) {
    std::size_t plain = ascii_prefix(cur_, n);
    if (plain < n &&
        !valid_utf8(std::string_view(reinterpret_cast<const char*>(cur_ + plain), n - plain)))
      fail_utf8(start);
    // Constructing is cheaper than assign, which takes the general replace path.
    out = std::string(reinterpret_cast<const char*>(cur_), n);
    cur_ += n;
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
  std::uint64_t u64_slow();
  [[noreturn]] void fail_text_length(const std::uint8_t* start, std::uint64_t n);
  [[noreturn]] void fail_text_limit(const std::uint8_t* start, std::uint64_t n, std::size_t max);
  [[noreturn]] void fail_utf8(const std::uint8_t* start);
  [[noreturn]] void fail_end() const;
  [[noreturn]] void fail_trailing() const;
  [[noreturn]] void fail_flag(const char* what) const;

  const std::uint8_t* begin_;
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
  const char* what_;
};

}  // namespace lumora::core

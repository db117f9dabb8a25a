/*
 * Holds the decoder paths that need a loop, a limit check or an error text. The readers move cur_
 * forward over the value they take. When a value is present but unacceptable they first set cur_
 * back to its start, because the reported offset follows cur_; input that just stops is reported
 * at the place where it ends.
 */
#include "wire.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace lumora::proto::wire {

namespace {

// Skips the leading ASCII bytes eight at a time; file names and paths are mostly ASCII,
// and the full check then only runs from the first non-ASCII byte on.
bool valid_text(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Each mask byte has only its top bit set, so a nonzero result means a non-ASCII byte among
    // these eight; i stays put and the next loop finds it.
    if (w & 0x8080808080808080ULL) break;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) {
      return core::valid_utf8(
          std::string_view(reinterpret_cast<const char*>(p + i), n - i));
    }
  }
  return true;
}

}  // namespace

void Decoder::fail(const std::string& cause) const {
  throw core::Error(cause, core::ErrorKind::invalid_data).context("invalid message");
}

void Decoder::fail_end() const {
  fail(fmt::format("input ends inside a value at offset {}", offset()));
}

void Decoder::fail_flag(const char* what) const {
  if (cur_ == end_) fail_end();
  fail(fmt::format("invalid {} {} at offset {}", what, *cur_, offset()));
}

std::uint64_t Decoder::u64_slow() {
  const std::uint8_t* start = cur_;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_varint; ++i) {
    if (cur_ == end_) fail_end();
    std::uint8_t b = *cur_++;
    // Nine bytes have filled 63 bits, so the tenth may add only bit 63; a byte above 1 would
    // overflow or continue.
    if (i == max_varint - 1 && b > 1) {
      cur_ = start;
      fail(fmt::format("integer too large at offset {}", offset()));
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;  // unreachable: the tenth byte has no continuation bit
}

std::uint32_t Decoder::variant(std::uint32_t count) {
  const std::uint8_t* start = cur_;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 5; ++i) {
    if (cur_ == end_) fail_end();
    std::uint8_t b = *cur_++;
    // Four bytes gave 28 bits, which leaves 4 of the 32; a continuation bit here is refused too.
    if (i == 4 && b > 0x0f) {
      cur_ = start;
      fail(fmt::format("variant index too large at offset {}", offset()));
    }
    v |= std::uint32_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) break;
  }
  if (v >= count) {
    cur_ = start;
    fail(fmt::format("unknown variant index {} at offset {}", v, offset()));
  }
  return v;
}

void Decoder::text(std::string& out) {
  const std::uint8_t* start = cur_;
  std::uint64_t n = u64();
  std::size_t left = remaining();
  if (n > left) {
    cur_ = start;
    fail(fmt::format("text of {} bytes exceeds the {} bytes left at offset {}", n, left,
                     offset()));
  }
  if (!valid_text(cur_, n)) {
    cur_ = start;
    fail(fmt::format("invalid UTF-8 in text at offset {}", offset()));
  }
  out.assign(reinterpret_cast<const char*>(cur_), n);
  cur_ += n;
}

std::size_t Decoder::count(std::size_t min_size) {
  const std::uint8_t* start = cur_;
  std::uint64_t n = u64();
  std::size_t left = remaining();
  // Dividing avoids an overflow in n * min_size: with 7 bytes left and 4 per element, 7 / 4 is 1,
  // so 2 are refused.
  if (min_size > 0 && n > left / min_size) {
    cur_ = start;
    fail(fmt::format("sequence of {} elements cannot fit in the {} bytes left at offset {}", n,
                     left, offset()));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace lumora::proto::wire

/*
 * Checks UTF-8 and holds the slower and failing paths of the decoder whose fast paths are inline
 * in the header. The decoder's failures all end in fail, which throws the cause under the
 * decoder's own description. For a value that was read but rejected, the cursor first goes back to
 * its start, so the offset in the message names that value; input that runs out reports where it
 * ended.
 */
#include "core/bytes.hpp"

#include <fmt/format.h>

namespace lumora::core {

// Names are mostly ASCII with a few accented letters, so runs of ASCII are skipped eight
// bytes at a time between the multi-byte sequences.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A set high bit means a non-ASCII byte somewhere in these eight; the code below then steps
      // singly up to it.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      // Stray continuation bytes, the always overlong c0 and c1, and leads above f4 end up here.
      return false;
    }
    // The length test comes first so that the second byte, and the later ones, are known to exist.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

namespace detail {
void fail_be_room(std::size_t need, std::size_t have, bool reading) {
  if (reading) {
    throw Error(fmt::format("{}-byte integer needed, {} bytes given", need, have),
                ErrorKind::invalid_data);
  }
  throw Error(fmt::format("no room for a {}-byte integer in {} bytes", need, have));
}
}  // namespace detail

void Decoder::fail(const std::string& cause) const {
  throw Error(cause, ErrorKind::invalid_data).context(what_);
}

void Decoder::fail_end() const {
  fail(fmt::format("input ends inside a value at offset {}", offset()));
}

void Decoder::fail_trailing() const {
  fail(fmt::format("{} bytes left after the end at offset {}", remaining(), offset()));
}

void Decoder::fail_flag(const char* what) const {
  // Callers come here both for a bad byte and for no byte at all, so the end must be ruled out
  // before reading it.
  if (cur_ == end_) fail_end();
  fail(fmt::format("invalid {} {} at offset {}", what, *cur_, offset()));
}

std::uint64_t Decoder::u64_slow() {
  const std::uint8_t* start = cur_;
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_varint; ++i) {
    if (cur_ == end_) fail_end();
    std::uint8_t b = *cur_++;
    // Nine bytes carry 63 bits, leaving one for the tenth; anything above 1 would overflow or
    // continue.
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
    // Four bytes carry 28 bits, so the fifth may add only 4; this bound also rules out a
    // continuation bit.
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

void Decoder::fail_text_length(const std::uint8_t* start, std::uint64_t n) {
  // Taken before the cursor moves back, or the length prefix would be counted as well.
  std::size_t left = remaining();
  cur_ = start;
  fail(fmt::format("text of {} bytes exceeds the {} bytes left at offset {}", n, left, offset()));
}

void Decoder::fail_text_limit(const std::uint8_t* start, std::uint64_t n, std::size_t max) {
  cur_ = start;
  fail(
      fmt::format("text of {} bytes exceeds the limit of {} bytes at offset {}", n, max, offset()));
}

void Decoder::fail_utf8(const std::uint8_t* start) {
  cur_ = start;
  fail(fmt::format("invalid UTF-8 in text at offset {}", offset()));
}

std::size_t Decoder::count(std::size_t min_size) {
  const std::uint8_t* start = cur_;
  std::uint64_t n = u64();
  std::size_t left = remaining();
  // Dividing avoids the overflow that n * min_size could cause. With 20 bytes left and elements of
  // 8, 2 pass and 3 fail. A min_size of 0 skips the check.
  if (min_size > 0 && n > left / min_size) {
    cur_ = start;
    fail(fmt::format("sequence of {} elements cannot fit in the {} bytes left at offset {}", n,
                     left, offset()));
  }
  return static_cast<std::size_t>(n);
}

std::size_t Decoder::count(std::size_t min_size, std::size_t max_count) {
  const std::uint8_t* start = cur_;
  // Runs the fit check first, so a count that breaks both rules is reported as not fitting.
  std::size_t n = count(min_size);
  if (n > max_count) {
    cur_ = start;
    fail(fmt::format("sequence of {} elements exceeds the limit of {} at offset {}", n, max_count,
                     offset()));
  }
  return n;
}

}  // namespace lumora::core

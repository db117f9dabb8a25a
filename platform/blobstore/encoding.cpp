/*
 * Converts blob requests and answers to and from bytes, checking each received piece against the
 * blob's hash. RangeSet holds sorted, half-open ranges that neither overlap nor touch, and does
 * the arithmetic between chunks, groups and bytes. Encoder and Decoder each drive a Traversal over
 * the same size and groups, so both visit the hash tree in the same order and the stream needs no
 * positions. The decoder's caller repeatedly asks wanted() for a byte count and hands exactly that
 * many bytes to next().
 */
#include "blobstore/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/error.hpp"

namespace lumora::blobstore {

namespace {

constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

// Writes the low `bytes` bytes of v, highest first: 0x0102 in 4 bytes becomes 00 00 01 02.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_be(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + static_cast<std::size_t>(i)];
  return v;
}

core::Error invalid(std::string what) {
  return core::Error(std::move(what), core::ErrorKind::invalid_data);
}

void put_ranges(std::vector<std::uint8_t>& out, const RangeSet& set) {
  put_be(out, set.ranges().size(), 4);
  for (const auto& r : set.ranges()) {
    put_be(out, r.start, 8);
    put_be(out, r.end, 8);
  }
}

// `count` ranges of 16 bytes each at the start of `in`, checked to be canonical and below
// `limit`.
RangeSet get_ranges(std::span<const std::uint8_t> in, std::size_t count, std::uint64_t limit,
                    std::string_view what) {
  std::vector<Range> ranges;
  ranges.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Range r{get_be(in, 16 * i, 8), get_be(in, 16 * i + 8, 8)};
    if (r.start >= r.end) throw invalid(fmt::format("{}: range {} is empty", what, i));
    // Touching ranges are refused as well as overlapping ones: [0,4) then [4,8) must be sent as
    // [0,8). Each set therefore has a single encoding, and the RangeSet built below keeps its
    // invariant without sorting or merging.
    if (!ranges.empty() && r.start <= ranges.back().end) {
      throw invalid(fmt::format("{}: range {} overlaps or touches the one before", what, i));
    }
    if (r.end > limit) throw invalid(fmt::format("{}: range {} ends past {}", what, i, limit));
    ranges.push_back(r);
  }
  return RangeSet(std::move(ranges));
}

bool same(const Cv& a, const Cv& b) {
  return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Takes the ranges as they are, so the caller must pass them sorted, non-empty and with a gap
// between neighbours. add() does the merging for other input.
RangeSet::RangeSet(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

RangeSet RangeSet::single(std::uint64_t start, std::uint64_t end) {
  RangeSet s;
  s.add(start, end);
  return s;
}

RangeSet RangeSet::all() {
  return single(0, no_end);
}

void RangeSet::add(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // The common case while receiving: extending the last range.
  if (ranges_.empty() || start > ranges_.back().end) {
    ranges_.push_back({start, end});
    return;
  }
  // Finds the first range that overlaps or touches the new one, then absorbs all that follow up to
  // `end`. Adding [2,5) to {[0,2),[5,7),[10,12)} swallows the first two and leaves
  // {[0,7),[10,12)}.
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                                [](const Range& r, std::uint64_t s) { return r.end < s; });
  auto last = first;
  while (last != ranges_.end() && last->start <= end) {
    start = std::min(start, last->start);
    end = std::max(end, last->end);
    ++last;
  }
  first = ranges_.erase(first, last);
  ranges_.insert(first, {start, end});
}

void RangeSet::add(const RangeSet& other) {
  for (const auto& r : other.ranges_) add(r.start, r.end);
}

bool RangeSet::contains(std::uint64_t x) const {
  return intersects(x, x + 1);
}

// Ends increase along the list, so a binary search finds the first range ending after `start`; it
// is the only one that needs checking, since later ranges start further on. An empty query
// intersects nothing.
bool RangeSet::intersects(std::uint64_t start, std::uint64_t end) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uint64_t s, const Range& r) { return s < r.end; });
  return it != ranges_.end() && it->start < end && start < end;
}

bool RangeSet::covers(const RangeSet& other) const {
  return other.minus(*this).empty();
}

RangeSet RangeSet::intersect(const RangeSet& other) const {
  RangeSet out;
  std::size_t i = 0, j = 0;
  while (i < ranges_.size() && j < other.ranges_.size()) {
    std::uint64_t s = std::max(ranges_[i].start, other.ranges_[j].start);
    std::uint64_t e = std::min(ranges_[i].end, other.ranges_[j].end);
    if (s < e) out.ranges_.push_back({s, e});
    // Drop whichever range ends first, as it cannot meet anything further on in the other set; the
    // longer one may still overlap the next.
    if (ranges_[i].end < other.ranges_[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// Walks both sorted lists once and emits the gaps that `other` leaves: {[0,10)} minus
// {[2,4),[6,12)} gives {[0,2),[4,6)}. `j` skips ranges ending before the current one for good,
// while `k` looks ahead separately because one range of `other` may also cut into our next.
RangeSet RangeSet::minus(const RangeSet& other) const {
  RangeSet out;
  std::size_t j = 0;
  for (const auto& r : ranges_) {
    std::uint64_t s = r.start;
    while (j < other.ranges_.size() && other.ranges_[j].end <= s) ++j;
    std::size_t k = j;
    while (k < other.ranges_.size() && other.ranges_[k].start < r.end) {
      if (other.ranges_[k].start > s) out.ranges_.push_back({s, other.ranges_[k].start});
      s = std::max(s, other.ranges_[k].end);
      ++k;
    }
    if (s < r.end) out.ranges_.push_back({s, r.end});
  }
  return out;
}

std::uint64_t RangeSet::count() const {
  std::uint64_t n = 0;
  for (const auto& r : ranges_) {
    std::uint64_t len = r.end - r.start;
    // Saturates at the maximum instead of wrapping, comparing against the room left before adding.
    n = len > no_end - n ? no_end : n + len;
  }
  return n;
}

// Rounds outward, so a partly wanted group is taken whole: with g chunks per group, chunks [g+1,
// 2g+1) become groups [1,3). The remainder test avoids adding to r.end, which may be the largest
// 64-bit value. Ranges past the blob's end are clamped to nothing and dropped by add().
RangeSet groups_of_chunks(const RangeSet& chunks, std::uint64_t size) {
  std::uint64_t groups = group_count(size);
  RangeSet out;
  for (const auto& r : chunks.ranges()) {
    std::uint64_t s = r.start / group_chunks;
    std::uint64_t e = r.end / group_chunks + (r.end % group_chunks != 0 ? 1 : 0);
    out.add(std::min(s, groups), std::min(e, groups));
  }
  return out;
}

RangeSet chunks_of_groups(const RangeSet& groups) {
  RangeSet out;
  for (const auto& r : groups.ranges()) {
    // Clamping before the multiplication keeps an open-ended range from overflowing.
    std::uint64_t limit = no_end / group_chunks;
    out.add(std::min(r.start, limit) * group_chunks, std::min(r.end, limit) * group_chunks);
  }
  return out;
}

RangeSet bytes_of_groups(const RangeSet& groups, std::uint64_t size) {
  RangeSet out;
  std::uint64_t limit = group_count(size);
  for (const auto& r : groups.ranges()) {
    std::uint64_t s = std::min(r.start, limit) * group_size;
    std::uint64_t e = std::min(r.end, limit) * group_size;
    // The last group may be shorter than group_size, so its end is cut to the blob's size.
    out.add(std::min(s, size), std::min(e, size));
  }
  return out;
}

// Layout: a zero kind byte, the 32-byte hash, a 4-byte range count, then 16 bytes per range. That
// is 37 bytes plus the ranges, or 53 for a request with one range.
std::vector<std::uint8_t> encode_request(const Request& r) {
  std::vector<std::uint8_t> out(1 + r.hash.bytes.size(), 0);
  std::memcpy(out.data() + 1, r.hash.bytes.data(), r.hash.bytes.size());
  put_ranges(out, r.chunks);
  return out;
}

Request decode_request(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view what = "invalid blob request";
  if (bytes.size() < 37) throw invalid(fmt::format("{}: truncated ({} bytes)", what, bytes.size()));
  if (bytes[0] != 0) throw invalid(fmt::format("{}: unknown kind {}", what, bytes[0]));
  Request r;
  std::copy(bytes.begin() + 1, bytes.begin() + 33, r.hash.bytes.begin());
  std::uint64_t count = get_be(bytes, 33, 4);
  if (count > max_ranges) throw invalid(fmt::format("{}: too many ranges ({})", what, count));
  std::size_t body = bytes.size() - 37;
  // The length must match exactly, so trailing bytes are refused too, and get_ranges() can index
  // without bounds checks of its own.
  if (body != 16 * count) {
    throw invalid(
        fmt::format("{}: {} ranges announced, {} bytes of ranges given", what, count, body));
  }
  r.chunks = get_ranges(bytes.subspan(37), count, no_end, what);
  return r;
}

Traversal::Traversal(std::uint64_t size, const RangeSet& groups, const Cv& root)
    : groups_(group_count(size)), want_(groups) {
  push(Node{0, groups_}, root);
}

void Traversal::push(const Node& n, const Cv& expected) {
  // Subtrees without a wanted group never enter the stack, so the top is always a node the stream
  // must carry.
  if (!want_.intersects(n.start, n.start + n.count)) return;
  // Only the root spans all groups. The flag matters because BLAKE3 hashes the root node
  // differently from the others.
  stack_.push_back({n, expected, n.count == groups_});
}

// Replaces an inner node by its children; for a leaf the arguments are ignored. The right child is
// pushed first so that the left one is on top, which yields parents before children and groups in
// ascending order.
void Traversal::pop(const Cv& left, const Cv& right) {
  Entry e = stack_.back();
  stack_.pop_back();
  if (e.node.is_leaf()) return;
  push(e.node.right(), right);
  push(e.node.left(), left);
}

Encoder::Encoder(Source& source, RangeSet groups)
    : source_(source), groups_(std::move(groups)), walk_(source.size(), groups_, Cv{}) {}

// Appends whole items until `out` holds at least `max` bytes, counting what was already in it. The
// limit is soft: the header or the last item may go past it. Returns true while more remains, so
// the caller can drain the buffer and call again.
bool Encoder::fill(std::vector<std::uint8_t>& out, std::size_t max) {
  if (!header_) {
    out.push_back(static_cast<std::uint8_t>(Status::ok));
    put_be(out, source_.size(), 8);
    put_ranges(out, groups_);
    header_ = true;
  }
  while (!walk_.done() && out.size() < max) {
    const auto& e = walk_.top();
    if (e.node.is_leaf()) {
      auto data = source_.group(e.node.start);
      out.insert(out.end(), data.begin(), data.end());
      data_bytes_ += data.size();
      walk_.pop();
    } else {
      Cv l = source_.node(e.node.left().index());
      Cv r = source_.node(e.node.right().index());
      out.insert(out.end(), l.begin(), l.end());
      out.insert(out.end(), r.begin(), r.end());
      walk_.pop(l, r);
    }
  }
  return !walk_.done();
}

std::vector<std::uint8_t> encode_all(Source& source, const RangeSet& groups) {
  Encoder enc(source, groups);
  std::vector<std::uint8_t> out;
  while (enc.fill(out, std::numeric_limits<std::size_t>::max())) {
  }
  return out;
}

Decoder::Decoder(Hash hash, RangeSet chunks, std::optional<std::uint64_t> known_size)
    : hash_(hash), chunks_(std::move(chunks)), known_size_(known_size) {}

// The size of the next piece, fixed by the state: an inner node is two 32-byte child hashes, a
// leaf is one group's data, and 0 means the answer is complete.
std::size_t Decoder::wanted() const {
  switch (state_) {
    case State::status:
      return 1;
    case State::size:
      return 8;
    case State::count:
      return 4;
    case State::ranges:
      return 16 * static_cast<std::size_t>(count_);
    case State::body: {
      const auto& e = walk_->top();
      if (!e.node.is_leaf()) return 64;
      return static_cast<std::size_t>(group_length(size_, e.node.start));
    }
    case State::done:
      return 0;
  }
  return 0;
}

// Advances by one piece. The status, size and count steps return nothing; the ranges step returns
// the Header, and each body step a verified Group or Parent. A wrong byte count or a call after
// the end is a caller's mistake and throws logic_error, while bad data from the provider throws
// core::Error.
std::optional<Decoder::Item> Decoder::next(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view what = "invalid blob answer";
  if (bytes.size() != wanted()) throw std::logic_error("Decoder::next: wrong byte count");
  switch (state_) {
    case State::status:
      switch (static_cast<Status>(bytes[0])) {
        case Status::ok:
          state_ = State::size;
          return std::nullopt;
        case Status::not_found:
          throw core::Error("blob not held by the provider", core::ErrorKind::not_found);
        case Status::refused:
          throw core::Error("request refused by the provider", core::ErrorKind::permission_denied);
      }
      throw invalid(fmt::format("{}: unknown status {}", what, bytes[0]));
    case State::size:
      size_ = get_be(bytes, 0, 8);
      if (known_size_ && *known_size_ != size_) {
        throw invalid(
            fmt::format("{}: size {} differs from the proven size {}", what, size_, *known_size_));
      }
      state_ = State::count;
      return std::nullopt;
    case State::count:
      count_ = static_cast<std::uint32_t>(get_be(bytes, 0, 4));
      // Bounding the count here also bounds what wanted() asks for in the next step. Zero is
      // refused because the last group must be in each answer.
      if (count_ == 0 || count_ > max_ranges) {
        throw invalid(fmt::format("{}: {} ranges of groups", what, count_));
      }
      state_ = State::ranges;
      return std::nullopt;
    case State::ranges:
      return start_body(bytes);
    case State::body:
      return body(bytes);
    case State::done:
      break;
  }
  throw std::logic_error("Decoder::next after the end");
}

Decoder::Item Decoder::start_body(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view what = "invalid blob answer";
  std::uint64_t groups = group_count(size_);
  groups_ = get_ranges(bytes, count_, groups, what);
  if (!groups_.contains(groups - 1)) {
    throw invalid(fmt::format("{}: the last group, which proves the size, is missing", what));
  }
  // The provider may send fewer groups than asked but no others, except the last one. If only
  // group 0 of a ten-group blob was requested, groups 0 and 9 are allowed.
  RangeSet allowed = groups_of_chunks(chunks_, size_);
  allowed.add(groups - 1, groups);
  if (!allowed.covers(groups_)) throw invalid(fmt::format("{}: groups not asked for", what));
  Cv root;
  std::copy(hash_.bytes.begin(), hash_.bytes.end(), root.begin());
  // The walk starts with the requested hash as the root's expected value, from which the expected
  // values of all lower nodes follow.
  walk_.emplace(size_, groups_, root);
  state_ = State::body;
  return Header{size_, groups_};
}

Decoder::Item Decoder::body(std::span<const std::uint8_t> bytes) {
  // A copy, because pop() removes the entry while its node is still needed for the item.
  Traversal::Entry e = walk_->top();
  Item item;
  if (e.node.is_leaf()) {
    Cv cv = group_cv(bytes, e.node.start, e.root);
    if (!same(cv, e.expected)) {
      throw invalid(fmt::format("group {} does not match the hash", e.node.start));
    }
    walk_->pop();
    item = Group{e.node.start, bytes, cv, e.node.start + 1 == group_count(size_)};
  } else {
    Cv l, r;
    std::copy(bytes.begin(), bytes.begin() + 32, l.begin());
    std::copy(bytes.begin() + 32, bytes.end(), r.begin());
    // The children must be checked against their parent before they are pushed, since they become
    // the expected values for the pieces below. A group is thus tied to the root hash as soon as
    // it arrives.
    if (!same(parent_cv(l, r, e.root), e.expected)) {
      throw invalid(fmt::format("node {} does not match the hash", e.node.index()));
    }
    walk_->pop(l, r);
    item = Parent{e.node.left().index(), e.node.right().index(), l, r};
  }
  if (walk_->done()) state_ = State::done;
  return item;
}

}  // namespace lumora::blobstore

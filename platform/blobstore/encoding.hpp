// The transfer protocol's messages without I/O: sets of ranges, the request, and the
// verified range encoding of a blob (proof nodes and group data in pre-order) with its
// encoder and its verifying decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "blobstore/tree.hpp"

namespace lumora::blobstore {

// A half-open range [start, end).
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

// Disjoint, sorted, non-adjacent ranges of chunks, groups or bytes.
class RangeSet {
 public:
  RangeSet() = default;
  // Ranges already in canonical order.
  explicit RangeSet(std::vector<Range> ranges);
  static RangeSet single(std::uint64_t start, std::uint64_t end);
  // Everything from 0 on.
  static RangeSet all();

  void add(std::uint64_t start, std::uint64_t end);
  void add(const RangeSet& other);
  bool contains(std::uint64_t x) const;
  bool intersects(std::uint64_t start, std::uint64_t end) const;
  bool covers(const RangeSet& other) const;
  RangeSet intersect(const RangeSet& other) const;
  RangeSet minus(const RangeSet& other) const;
  // The ranges cut at `limit`.
  RangeSet clip(std::uint64_t limit) const { return intersect(single(0, limit)); }
  // Sum of lengths (saturating).
  std::uint64_t count() const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }
  bool operator==(const RangeSet&) const = default;

 private:
  std::vector<Range> ranges_;
};

// The groups that hold any of `chunks`, in a blob of `size` bytes.
RangeSet groups_of_chunks(const RangeSet& chunks, std::uint64_t size);
// The chunks of `groups`.
RangeSet chunks_of_groups(const RangeSet& groups);
// The bytes of `groups` in a blob of `size` bytes.
RangeSet bytes_of_groups(const RangeSet& groups, std::uint64_t size);

// A request names a blob and the chunks wanted. The answer holds at most the requested
// groups that the provider has, plus the last group, which proves the size.
struct Request {
  Hash hash;
  RangeSet chunks;
  bool operator==(const Request&) const = default;
};

// The most ranges one message may carry; a fetch with more holes asks again.
inline constexpr std::size_t max_ranges = 8192;
inline constexpr std::size_t max_request_size = 1 + 32 + 4 + 16 * max_ranges;

std::vector<std::uint8_t> encode_request(const Request& r);
// Throws core::Error (invalid_data) saying what is wrong and where.
Request decode_request(std::span<const std::uint8_t> bytes);

// The status byte that opens every answer.
enum class Status : std::uint8_t { ok = 0, not_found = 1, refused = 2 };

// What the encoder reads: the blob's size, node chaining values and group bytes. Each may
// throw, which ends the encoding with that error.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  virtual Cv node(std::uint64_t index) = 0;
  // Exactly group_length(size(), g) bytes, valid until the next call.
  virtual std::span<const std::uint8_t> group(std::uint64_t g) = 0;
};

// Walks the tree in pre-order over the nodes that hold a wanted group.
class Traversal {
 public:
  struct Entry {
    Node node;
    Cv expected{};
    bool root = false;
  };
  Traversal(std::uint64_t size, const RangeSet& groups, const Cv& root);
  bool done() const { return stack_.empty(); }
  const Entry& top() const { return stack_.back(); }
  // Leaves the top node; a parent's children come next with the chaining values given.
  void pop(const Cv& left = {}, const Cv& right = {});

 private:
  void push(const Node& n, const Cv& expected);
  std::uint64_t groups_;
  RangeSet want_;
  std::vector<Entry> stack_;
};

// Produces the answer to a request: the status, the size, the groups sent, then the
// encoding. `groups` must hold the last group.
class Encoder {
 public:
  Encoder(Source& source, RangeSet groups);
  // Appends to `out` until it holds at least `max` bytes or the answer is complete;
  // false once nothing is left.
  bool fill(std::vector<std::uint8_t>& out, std::size_t max);
  // Bytes of group data appended so far.
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  Source& source_;
  RangeSet groups_;
  Traversal walk_;
  bool header_ = false;
  std::uint64_t data_bytes_ = 0;
};

// The whole answer in memory; for tests and the fuzz seed.
std::vector<std::uint8_t> encode_all(Source& source, const RangeSet& groups);

// Verifies an answer as it arrives. Items come in the order they were sent; a group is
// given only once its bytes are proven to belong to the hash.
class Decoder {
 public:
  struct Header {
    std::uint64_t size;
    RangeSet groups;  // the groups that follow
  };
  // A proven parent: the chaining values of its children, by node index.
  struct Parent {
    std::uint64_t left_index;
    std::uint64_t right_index;
    Cv left;
    Cv right;
  };
  struct Group {
    std::uint64_t index;
    std::span<const std::uint8_t> data;
    Cv cv;      // its chaining value (the hash itself for a blob of one group)
    bool last;  // the blob's last group: the size is now proven
  };
  using Item = std::variant<Header, Parent, Group>;

  // `chunks` is what was asked; `known_size` the size already proven, if any.
  Decoder(Hash hash, RangeSet chunks, std::optional<std::uint64_t> known_size = std::nullopt);

  // Bytes that the next step takes (an empty group takes none).
  std::size_t wanted() const;
  // Takes exactly wanted() bytes; nothing comes out of the first fields of the header.
  // Throws core::Error: invalid_data for a malformed answer or a node that does not verify,
  // not_found when the provider lacks the blob, permission_denied when it refused.
  std::optional<Item> next(std::span<const std::uint8_t> bytes);
  bool done() const { return state_ == State::done; }

 private:
  enum class State { status, size, count, ranges, body, done };
  Item start_body(std::span<const std::uint8_t> bytes);
  Item body(std::span<const std::uint8_t> bytes);
  Hash hash_;
  RangeSet chunks_;
  std::optional<std::uint64_t> known_size_;
  State state_ = State::status;
  std::uint64_t size_ = 0;
  std::uint32_t count_ = 0;
  RangeSet groups_;
  std::optional<Traversal> walk_;
};

}  // namespace lumora::blobstore

// The BLAKE3 tree of a blob cut into chunk groups of 16 KiB: chaining values of groups and
// parents, the outboard that keeps them, and a parallel hash of a whole blob.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::blobstore {

inline constexpr std::uint64_t chunk_size = 1024;
inline constexpr std::uint64_t group_chunks = 16;
inline constexpr std::uint64_t group_size = chunk_size * group_chunks;

// The standard BLAKE3 hash of a blob's bytes: its name in the store.
struct Hash {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const Hash&) const = default;
  std::string hex() const;
  // 64 hex digits, else nullopt.
  static std::optional<Hash> from_hex(std::string_view text);
};

// A chaining value: the non-root output of a tree node.
using Cv = std::array<std::uint8_t, 32>;

// Groups in a blob of `size` bytes; an empty blob has one empty group.
std::uint64_t group_count(std::uint64_t size);
// Bytes of group `g` in a blob of `size` bytes.
std::uint64_t group_length(std::uint64_t size, std::uint64_t g);

// The chaining value of group `g` from its bytes; with `root`, the blob's hash when the
// blob is that one group.
Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t g, bool root);
// The chaining value of a parent from its children's; with `root`, the blob's hash.
Cv parent_cv(const Cv& left, const Cv& right, bool root);

// The standard BLAKE3 hash of `data`, computed through the group tree.
Hash hash_bytes(std::span<const std::uint8_t> data);

// Nodes of the tree over G groups are numbered in order: group g is 2g, and the parent of
// groups [s, s+n) that splits them at s+L is 2(s+L)-1. The outboard keeps the chaining
// value of node i at byte 32i, for the 2G-1 nodes; a blob of one group needs none.
std::uint64_t outboard_size(std::uint64_t size);

// A tree node: groups [start, start+count). The left child takes the largest power of two
// below count, as BLAKE3 splits.
struct Node {
  std::uint64_t start = 0;
  std::uint64_t count = 1;
  bool is_leaf() const { return count == 1; }
  std::uint64_t split() const;  // groups in the left child
  Node left() const { return {start, split()}; }
  Node right() const { return {start + split(), count - split()}; }
  std::uint64_t index() const { return is_leaf() ? 2 * start : 2 * (start + split()) - 1; }
};

// The hash of a blob and the chaining values of all its nodes (outboard layout, 32 bytes
// per node; empty for a blob of one group).
struct Tree {
  Hash root;
  std::vector<std::uint8_t> outboard;
};

// Hashes a blob of `size` bytes whose group g is given by `group(g)`, on `threads` threads
// (0: the hardware threads). `group` is called concurrently and must return exactly
// group_length(size, g) bytes that stay valid until the call for the next group on the same
// thread; it may throw, which ends the hash with that error.
Tree hash_tree(std::uint64_t size,
               const std::function<std::span<const std::uint8_t>(std::uint64_t g)>& group,
               unsigned threads = 0);

// Fills in the parents of an outboard that holds every group's value, and returns the
// root they give (which the caller compares with the hash it expects).
Hash fill_parents(std::uint64_t size, std::vector<std::uint8_t>& outboard);

// hash_tree over bytes in memory (a mapped file, for example).
Tree hash_tree(std::span<const std::uint8_t> data, unsigned threads = 0);

}  // namespace lumora::blobstore

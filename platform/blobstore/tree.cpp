/*
 * Hashes a blob as a BLAKE3 tree with 16 KiB groups as leaves, storing the chaining values in one
 * flat byte vector. hash_tree either runs build over the whole tree on the calling thread, or has
 * workers run build on separate segments, joins them, and lets top combine the segment values into
 * the root. fill_parents redoes the upper levels from stored leaf values alone. The root flag goes
 * to a single node, whose value is returned and never written to its slot.
 */
#include "blobstore/tree.hpp"

extern "C" {
#include <blake3_impl.h>
}

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.hpp"
#include "core/thread.hpp"

namespace lumora::blobstore {

namespace {

// Writes each word least significant byte first, whatever the byte order of the host.
void store_words(Cv& out, const std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
}

// A chunk of at most 1024 bytes, block by block; the only way to finish a root chunk.
Cv chunk_cv(const std::uint8_t* data, std::size_t len, std::uint64_t counter, bool root) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  // Empty input still takes one block, of length 0. With 65 bytes there are two: the second holds
  // 1 byte, zero padding and a length of 1.
  std::size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    std::size_t at = b * BLAKE3_BLOCK_LEN;
    std::size_t n = std::min<std::size_t>(BLAKE3_BLOCK_LEN, len - at);
    if (n > 0) std::memcpy(block, data + at, n);
    std::uint8_t flags = 0;
    if (b == 0) flags |= CHUNK_START;
    // A chunk of one block carries both the start and end flags. ROOT belongs on the last block
    // only.
    if (b + 1 == blocks) flags |= CHUNK_END | (root ? ROOT : 0);
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  Cv out;
  store_words(out, cv);
  return out;
}

Cv merge(const Cv* cvs, std::size_t count, bool root) {
  if (count == 1) return cvs[0];
  // The same split as Node::split, so chunks and groups form one BLAKE3 tree: 5 values split 4 and
  // 1, 16 split 8 and 8.
  std::size_t left = std::bit_floor(count - 1);
  return parent_cv(merge(cvs, left, false), merge(cvs + left, count - left, false), root);
}

// The reference points into the vector, so the outboard must have its full size before any call
// and must not be resized during the walk.
Cv& slot(std::vector<std::uint8_t>& outboard, std::uint64_t index) {
  return *reinterpret_cast<Cv*>(outboard.data() + 32 * index);
}

// Computes every node below `node` (itself included, unless it is the root) into the
// outboard.
Cv build(const Node& node, bool root, std::vector<std::uint8_t>& outboard,
         const std::function<std::span<const std::uint8_t>(std::uint64_t)>& group) {
  Cv cv;
  if (node.is_leaf()) {
    cv = group_cv(group(node.start), node.start, root);
  } else {
    // Left before right asks for groups in ascending order, and each is hashed before the next is
    // requested, so the source may reuse one buffer per thread.
    Cv l = build(node.left(), false, outboard, group);
    Cv r = build(node.right(), false, outboard, group);
    cv = parent_cv(l, r, root);
  }
  if (!root) std::memcpy(slot(outboard, node.index()).data(), cv.data(), 32);
  return cv;
}

// Above the segments, which the workers have filled in.
Cv top(const Node& node, bool root, std::uint64_t segment, std::vector<std::uint8_t>& outboard) {
  // Segments are a power of two long, so the splits land on their borders: 11 groups with segment
  // 4 reach [0,4), [4,8) and [8,11), the very nodes that the workers stored.
  if (node.count <= segment) return slot(outboard, node.index());
  Cv cv = parent_cv(top(node.left(), false, segment, outboard),
                    top(node.right(), false, segment, outboard), root);
  if (!root) slot(outboard, node.index()) = cv;
  return cv;
}

}  // namespace

std::string Hash::hex() const {
  return core::hex(bytes);
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto raw = core::unhex(text);
  if (!raw) return std::nullopt;
  Hash h;
  std::copy(raw->begin(), raw->end(), h.bytes.begin());
  return h;
}

std::uint64_t group_count(std::uint64_t size) {
  // Subtracting first avoids the overflow that rounding up by addition could cause: 16384 bytes
  // give 1 group, 16385 give 2.
  return size == 0 ? 1 : (size - 1) / group_size + 1;
}

std::uint64_t group_length(std::uint64_t size, std::uint64_t g) {
  std::uint64_t start = g * group_size;
  if (start >= size) return 0;
  return std::min(group_size, size - start);
}

std::uint64_t Node::split() const {
  // Needs a count of at least 2; for 5 groups it gives 4, for 8 it gives 4.
  return std::bit_floor(count - 1);
}

Cv group_cv(std::span<const std::uint8_t> data, std::uint64_t g, bool root) {
  std::size_t n = data.size();
  // Chunk counters run over the whole blob, so group 3 starts at chunk 48. The data may not exceed
  // one group, or the arrays below overflow.
  std::uint64_t first = g * group_chunks;
  std::size_t full = n / chunk_size;
  std::size_t rest = n % chunk_size;
  std::size_t chunks = full + ((rest != 0 || n == 0) ? 1 : 0);
  if (chunks == 1) return chunk_cv(data.data(), n, first, root);
  Cv cvs[group_chunks];
  const std::uint8_t* inputs[group_chunks];
  for (std::size_t i = 0; i < full; ++i) inputs[i] = data.data() + i * chunk_size;
  // Takes whole chunks only, raising the counter by one for each; a shorter last chunk is hashed
  // separately. No root flag is needed, since at least two chunks remain to be merged.
  blake3_hash_many(inputs, full, chunk_size / BLAKE3_BLOCK_LEN, IV, first, true, 0, CHUNK_START,
                   CHUNK_END, cvs[0].data());
  if (rest != 0) cvs[full] = chunk_cv(data.data() + full * chunk_size, rest, first + full, false);
  return merge(cvs, chunks, root);
}

Cv parent_cv(const Cv& left, const Cv& right, bool root) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, PARENT | (root ? ROOT : 0));
  Cv out;
  store_words(out, cv);
  return out;
}

Hash hash_bytes(std::span<const std::uint8_t> data) {
  return hash_tree(data, 1).root;
}

std::uint64_t outboard_size(std::uint64_t size) {
  std::uint64_t g = group_count(size);
  return g == 1 ? 0 : (2 * g - 1) * 32;
}

Tree hash_tree(std::uint64_t size,
               const std::function<std::span<const std::uint8_t>(std::uint64_t g)>& group,
               unsigned threads) {
  Tree tree;
  std::uint64_t groups = group_count(size);
  if (groups == 1) {
    Cv root = group_cv(group(0), 0, true);
    std::copy(root.begin(), root.end(), tree.root.bytes.begin());
    return tree;
  }
  tree.outboard.assign((2 * groups - 1) * 32, 0);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Several segments per thread even out the threads that the system slows down.
  std::uint64_t per = groups / (4ull * threads);
  // For 1000 groups and 8 threads, per is 31 and segment 16, which makes 63 segments, the last of
  // 8 groups.
  std::uint64_t segment = per == 0 ? 1 : std::bit_floor(per);
  std::uint64_t segments = (groups + segment - 1) / segment;
  if (threads == 1 || segments < 2) {
    Cv root = build(Node{0, groups}, true, tree.outboard, group);
    std::copy(root.begin(), root.end(), tree.root.bytes.begin());
    return tree;
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto work = [&] {
    for (;;) {
      std::uint64_t k = next.fetch_add(1);
      if (k >= segments || failed.load()) return;
      std::uint64_t start = k * segment;
      try {
        build(Node{start, std::min(segment, groups - start)}, false, tree.outboard, group);
      } catch (...) {
        // An exception leaving a thread function would end the program, so the first is kept for
        // the caller and the flag stops workers from starting further segments.
        std::lock_guard lock(error_mu);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too, hence one fewer.
  unsigned extra = static_cast<unsigned>(std::min<std::uint64_t>(threads, segments)) - 1;
  pool.reserve(extra);
  for (unsigned i = 0; i < extra; ++i) {
    pool.emplace_back([&work] {
      core::name_this_thread("blake3-hash");
      work();
    });
  }
  work();
  // Joining must come first: error is then read without the lock, and top needs every segment's
  // value.
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  Cv root = top(Node{0, groups}, true, segment, tree.outboard);
  std::copy(root.begin(), root.end(), tree.root.bytes.begin());
  return tree;
}

Hash fill_parents(std::uint64_t size, std::vector<std::uint8_t>& outboard) {
  std::uint64_t groups = group_count(size);
  if (groups < 2 || outboard.size() != outboard_size(size)) {
    throw std::invalid_argument("fill_parents: no outboard for this size");
  }
  std::function<Cv(const Node&, bool)> walk = [&](const Node& n, bool root) -> Cv {
    if (n.is_leaf()) return slot(outboard, n.index());
    Cv cv = parent_cv(walk(n.left(), false), walk(n.right(), false), root);
    // Children are computed before their parent, so stale parent values are never read, only
    // overwritten. The root's slot keeps what it held.
    if (!root) slot(outboard, n.index()) = cv;
    return cv;
  };
  Cv root = walk(Node{0, groups}, true);
  Hash h;
  std::copy(root.begin(), root.end(), h.bytes.begin());
  return h;
}

Tree hash_tree(std::span<const std::uint8_t> data, unsigned threads) {
  return hash_tree(
      data.size(),
      [data](std::uint64_t g) {
        return data.subspan(g * group_size, group_length(data.size(), g));
      },
      threads);
}

}  // namespace lumora::blobstore

// The group tree must name every blob exactly as the reference tool does, whatever the
// number of threads, and its outboard must hold each node's true chaining value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "blobstore/tree.hpp"

namespace lumora::blobstore {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

std::string b3sum(const std::vector<std::uint8_t>& data) {
  auto file = std::filesystem::temp_directory_path() / ("tree-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  std::filesystem::remove(file);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Tree, RootEqualsReferenceToolAtEveryBoundary) {
  // Chunk (1 KiB) and group (16 KiB) edges, a power-of-two count of groups and one past it,
  // and sizes large enough for several threads to share the work.
  for (std::size_t size : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 16383UL, 16384UL, 16385UL, 32768UL,
                           32769UL, 65536UL + 1000, (3UL << 20) + 17, 8UL << 20}) {
    SCOPED_TRACE(size);
    auto data = pattern(size, static_cast<unsigned>(size));
    std::string expected = b3sum(data);
    EXPECT_EQ(hash_tree(data, 1).root.hex(), expected) << "one thread";
    EXPECT_EQ(hash_tree(data, 7).root.hex(), expected) << "several threads";
    EXPECT_EQ(hash_bytes(data).hex(), expected);
  }
}

// Every parent in the outboard must be the parent of its children's stored values, and each
// group's value its bytes' value: the encoder trusts these as proofs.
TEST(Tree, OutboardHoldsEveryNodeForAnyThreadCount) {
  auto data = pattern((37UL << 14) + 555, 9);
  auto one = hash_tree(data, 1);
  for (unsigned threads : {2u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(hash_tree(data, threads).outboard, one.outboard);
  }
  std::uint64_t groups = group_count(data.size());
  ASSERT_EQ(one.outboard.size(), outboard_size(data.size()));
  auto at = [&](std::uint64_t i) {
    Cv cv;
    std::memcpy(cv.data(), one.outboard.data() + 32 * i, 32);
    return cv;
  };
  for (std::uint64_t g = 0; g < groups; ++g) {
    auto bytes = std::span(data).subspan(g * group_size, group_length(data.size(), g));
    EXPECT_EQ(at(Node{g, 1}.index()), group_cv(bytes, g, false)) << "group " << g;
  }
  // Walk every parent below the root.
  std::vector<Node> todo{Node{0, groups}.left(), Node{0, groups}.right()};
  while (!todo.empty()) {
    Node n = todo.back();
    todo.pop_back();
    if (n.is_leaf()) continue;
    EXPECT_EQ(at(n.index()), parent_cv(at(n.left().index()), at(n.right().index()), false));
    todo.push_back(n.left());
    todo.push_back(n.right());
  }
}

TEST(Tree, GroupHashFailureEndsTheHash) {
  std::uint64_t size = 64 * group_size;
  std::vector<std::uint8_t> group(group_size);
  EXPECT_THROW(hash_tree(
                   size,
                   [&](std::uint64_t g) -> std::span<const std::uint8_t> {
                     if (g == 40) throw std::runtime_error("read failed");
                     return group;
                   },
                   4),
               std::runtime_error);
}

TEST(Tree, HashTextRoundTrips) {
  auto h = hash_bytes(pattern(100, 1));
  EXPECT_EQ(Hash::from_hex(h.hex()), h);
  EXPECT_FALSE(Hash::from_hex("abc"));
  EXPECT_FALSE(Hash::from_hex(std::string(64, 'g')));
}

}  // namespace
}  // namespace lumora::blobstore

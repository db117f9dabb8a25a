// The library must hash exactly like the reference tool, at every chunk and tree boundary.
#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace {

// Runs the b3sum command through the shell and returns its output without the trailing newline.
// The quotes keep spaces in the path together. When the tool cannot be run the result is empty,
// which the caller's length check catches.
std::string b3sum_of(const std::filesystem::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Hashes the data in updates of at most `piece` bytes: 2500 bytes with a piece of 1000 go in as
// 1000, 1000 and 500. `piece` must not be zero, or the loop would never advance.
std::string ours(const std::vector<std::uint8_t>& data, std::size_t piece) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    blake3_hasher_update(&h, data.data() + at, std::min(piece, data.size() - at));
  }
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return lumora::core::hex(out);
}

TEST(Blake3, EqualsReferenceToolAtBoundaries) {
  auto dir = std::filesystem::temp_directory_path() / ("b3-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // 1024 is one chunk; 16384 one 16-chunk subtree; the MiB sizes use the wide SIMD paths.
  for (std::size_t size :
       {0UL, 1UL, 1023UL, 1024UL, 1025UL, 16383UL, 16384UL, 16385UL, (3UL << 20) + 17, 5UL << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    // i * 31 alone repeats every 256 bytes, which would make all 1024-byte chunks identical; the i
    // / 251 term makes them differ, so byte 0 is 0 and byte 1024 is 4.
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
    auto file = dir / "input";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    auto expected = b3sum_of(file);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(ours(data, data.empty() ? 1 : data.size()), expected);
    EXPECT_EQ(ours(data, 1000), expected) << "split updates must not change the hash";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

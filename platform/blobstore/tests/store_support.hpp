// Helpers for the store's tests: a temporary folder, files with known bytes, and running
// the store's operations from a test body.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blobstore/store.hpp"
#include "core/runtime.hpp"
#include "core/testing/testing.hpp"

namespace lumora::blobstore::testing {

namespace fs = std::filesystem;

using core::testing::TempDir;

inline std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

inline void write_file(const fs::path& p, const std::vector<std::uint8_t>& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
T run(Store& store, core::Task<T> task) {
  return core::block_on(store.executor(), std::move(task), std::chrono::seconds(120));
}

// Imports `file` as the engine does: an open descriptor with its identity.
inline Hash import(Store& store, const fs::path& file, ImportMode mode, const std::string& tag) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  auto id = FileIdentity::of_fd(fd);
  try {
    auto h = run(store, store.import_file(fd, id, mode, tag, fs::absolute(file)));
    ::close(fd);
    return h;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Keeps the groups `groups` of `data` in the store as a partial blob, as a fetch would.
inline void keep_groups(Store& store, const std::vector<std::uint8_t>& data,
                        const RangeSet& groups) {
  auto tree = hash_tree(data, 1);
  auto entry = store.lease(tree.root);
  Store::Writer w(store, entry);
  std::uint64_t count = group_count(data.size());
  for (const auto& r : groups.ranges()) {
    for (std::uint64_t g = r.start; g < r.end; ++g) {
      auto bytes = std::span(data).subspan(g * group_size, group_length(data.size(), g));
      bool last = g + 1 == count;
      w.group(g, bytes, group_cv(bytes, g, count == 1),
              last ? std::optional<std::uint64_t>(data.size()) : std::nullopt);
    }
  }
  w.commit();
}

}  // namespace lumora::blobstore::testing

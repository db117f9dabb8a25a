// Share index build on a real folder tree, for bench/index-build.sh.
//   bench_index_build make DIR       creates DIR/tree: 200,000 files in 2,000 folders
//   bench_index_build run DIR RUNS   prints the best build time and the entry count
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "family_index.hpp"
#include "proto.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Files of a few sizes, so that the sizes in the index take more than one byte.
void touch(const std::filesystem::path& p, int i) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || (i % 7 == 0 && ::ftruncate(fd, i) != 0)) {
    std::perror(p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void make(const std::filesystem::path& dir) {
  int n = 0;
  for (int top = 0; top < 20; ++top) {
    for (int mid = 0; mid < 100; ++mid) {
      auto folder = dir / "tree" / ("top" + std::to_string(top)) / ("dir" + std::to_string(mid));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        touch(folder / ("file-" + std::to_string(n) + ".dat"), n);
        ++n;
      }
    }
  }
}

int run(const std::filesystem::path& dir, int runs) {
  // The whole tree (202,020 entries) in one index: the walk, the sort, the encoding and the
  // hash all at full size. The node's own limit would stop just short of it.
  lumora::family::Limits whole{1'000'000, std::chrono::hours(1)};
  double best = 1e30;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto built = lumora::family::build(dir / "tree", whole);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!built.complete) {
      std::fprintf(stderr, "index incomplete\n");
      return 1;
    }
    bytes = built.encoded->size();
    entries = lumora::proto::from_bytes<std::vector<lumora::proto::Entry>>(*built.encoded).size();
  }
  std::printf("build %.6f %zu %zu\n", best, entries, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make") {
    make(argv[2]);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "run") {
    try {
      return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", lumora::core::chain(e).c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "usage: bench_index_build make DIR | run DIR [RUNS]\n");
  return 2;
}

// Share-root listing and search on a real folder tree, for bench/search.sh.
//   bench_search make DIR       creates DIR/tree (200,000 files) and DIR/list (10,000 entries)
//   bench_search run DIR RUNS   prints the best times of listing and searching
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "fs.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// About one name in a hundred holds the word, in mixed case; a few names are not ASCII, so
// that the case folding of non-ASCII names is part of the figure.
std::string file_name(int i) {
  std::string base = (i % 50 == 7) ? "photo-été-" : "file-";
  if (i % 100 == 42) base += "Word-";
  return base + std::to_string(i) + ".dat";
}

void touch(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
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
      for (int f = 0; f < 100; ++f) touch(folder / file_name(n++));
    }
  }
  std::filesystem::create_directories(dir / "list");
  for (int i = 0; i < 10'000; ++i) {
    if (i % 10 == 0) {
      std::filesystem::create_directory(dir / "list" / ("folder-" + std::to_string(i)));
    } else {
      touch(dir / "list" / file_name(i));
    }
  }
}

template <class F>
double best_of(int runs, F&& fn) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

int run(const std::filesystem::path& dir, int runs) {
  auto root = lumora::fs::Root::open(dir);
  std::size_t listed = 0;
  double list_s = best_of(runs * 4, [&] { listed = root.list("list").size(); });
  std::size_t matches = 0;
  bool complete = false;
  auto search = [&] {
    auto found = root.search("tree", "word", 1'000'000, Clock::now() + std::chrono::hours(1));
    matches = found.entries.size();
    complete = found.complete;
  };
  double search_s = best_of(runs, search);
  lumora::fs::force_fallback_resolver(true);
  double fallback_s = best_of(runs, search);
  lumora::fs::force_fallback_resolver(false);
  if (!complete) {
    std::fprintf(stderr, "search incomplete\n");
    return 1;
  }
  std::printf("list %.6f %zu\n", list_s, listed);
  std::printf("search %.6f %zu\n", search_s, matches);
  std::printf("fallback %.6f %zu\n", fallback_s, matches);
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
  std::fprintf(stderr, "usage: bench_search make DIR | run DIR [RUNS]\n");
  return 2;
}

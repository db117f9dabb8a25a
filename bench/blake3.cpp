// Hashes a file with our BLAKE3 build on one thread and prints the best of several runs.
#include <blake3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/text.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_blake3 FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror("open");
    return 1;
  }
  // The whole file in memory first, so that the figure is the hash alone, as "a 1 GiB buffer".
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  for (std::size_t at = 0; at < data.size();) {
    auto n = ::read(fd, data.data() + at, data.size() - at);
    if (n <= 0) return 1;
    at += static_cast<std::size_t>(n);
  }
  double best = 1e30;
  std::uint8_t out[BLAKE3_OUT_LEN];
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, sizeof out);
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%s %.6f\n", lumora::core::hex(out).c_str(), best);
  return 0;
}

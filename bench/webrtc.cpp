// One data channel host -> Chromium for a 256 MiB read against the same transfer Chromium ->
// Chromium (two pages, same message size and flow control), and 8 peer connections reading
// at once. Everything runs on loopback in a network namespace of its own. Prints one
// "key=value" line per run; bench/webrtc.sh takes the medians.
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/error.hpp"
#include "harness.hpp"

using namespace lumora;

namespace {

// Fills the file in blocks of 65,536 words, 512 KiB each, so 256 MiB takes 512 passes. The fixed
// seed gives the same bytes on every run, and std::min cuts the last block when size is not a
// multiple of the block.
void write_random(const std::filesystem::path& p, std::size_t size) {
  std::mt19937_64 gen(42);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
  }
}

// Decimal megabytes: 256 MiB comes out as 268.44.
double mb(double bytes) {
  return bytes / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (auto why = browser::enter_loopback_namespace(); !why.empty()) {
    std::fprintf(stderr, "webrtc bench: %s\n", why.c_str());
    return 1;
  }
  auto folder =
      std::filesystem::temp_directory_path() / ("lumora-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  constexpr std::size_t total = std::size_t{256} << 20;
  write_random(folder / "big.bin", total);
  int status = 0;
  try {
    browser::Harness h(folder);
    // The request names a version, so the file has to be written in full before its version is
    // read.
    auto version = fs::Root::open(folder).stat("big.bin").version;
    browser::Case c;
    c.name = "read_256";
    c.request =
        proto::to_bytes(proto::Request{proto::Request::Read{"big.bin", 0, std::nullopt, version}});
    c.compare = false;
    // The same object is changed and added again below, so compare stays false for the second case
    // too.
    h.add_case(c);
    c.name = "read_32";
    c.request =
        proto::to_bytes(proto::Request{proto::Request::Read{"big.bin", 0, 32 << 20, version}});
    h.add_case(c);
    for (int i = 0; i < rounds; ++i) {
      h.new_guest();
      auto host = h.browse("bench-host");
      // The marks are read after each host run and before the next page, so each CPU figure is the
      // difference between that run's own start and end.
      auto marks = h.marks();
      double cpu = marks["end"].cpu - marks["start"].cpu;
      auto base = h.browse("bench-c2c");
      h.new_guest();
      auto eight = h.browse("bench-8");
      auto m8 = h.marks();
      double cpu8 = m8["end"].cpu - m8["start"].cpu;
      // A result without "received" spoils only this round: the others still run, but the exit
      // status becomes 1.
      if (!host.contains("received") || !base.contains("received") || !eight.contains("received")) {
        std::fprintf(stderr, "run failed: %s %s %s\n", host.dump().c_str(), base.dump().c_str(),
                     eight.dump().c_str());
        status = 1;
        continue;
      }
      double host_bytes = host["received"].get<double>();
      // The times are in milliseconds: 268,435,456 bytes in 2,000 ms give 134.22 MB/s. The host
      // run is timed by flowMs, the two others by ms.
      double host_rate = mb(host_bytes) / (host["flowMs"].get<double>() / 1000);
      double base_rate = mb(base["received"].get<double>()) / (base["ms"].get<double>() / 1000);
      double eight_rate = mb(eight["received"].get<double>()) / (eight["ms"].get<double>() / 1000);
      std::printf(
          "host_mbps=%.2f chromium_mbps=%.2f host_cpu_s_per_mb=%.4f eight_mbps=%.2f "
          "eight_cpu_s_per_mb=%.4f host_ok=%d host_max_message=%d eight_ok=%d\n",
          host_rate, base_rate, cpu / mb(host_bytes), eight_rate,
          cpu8 / mb(eight["received"].get<double>()), host["ok"].get<bool>() ? 1 : 0,
          host["maxMessage"].get<int>(), eight["ok"].get<int>());
      // Hands over each round's line at once, even when stdout is a pipe and a later round fails.
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webrtc bench: %s\n", lumora::core::chain(e).c_str());
    status = 1;
  }
  // The harness was destroyed at the end of the try block, so it no longer uses the folder.
  std::filesystem::remove_all(folder);
  return status;
}

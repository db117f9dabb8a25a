// Encoding and decoding speed of the compact encoding: a 500-entry search answer and a
// 200,000-entry share index, against a plain memcpy of the same bytes. Also counts the
// allocations of one decoding, which should be about one per entry (its name) and never
// one per byte.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "proto.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

using namespace lumora;
using namespace lumora::proto;

namespace {

using Clock = std::chrono::steady_clock;

// Paths shaped like a photo and document tree: a few folder levels, then a file name.
std::vector<Entry> tree(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* folders[] = {"Photos",       "Documents", "Musique",         "2023",
                                  "Vacances été", "scans",     "projects/lumora", "Archive"};
  static const char* ext[] = {".jpg", ".pdf", ".flac", ".txt", ".mp4", ".odt"};
  std::vector<Entry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name;
    for (std::size_t d = rng() % 3 + 1; d > 0; --d) {
      name += folders[rng() % std::size(folders)];
      name += '/';
    }
    name += fmt::format("IMG_{:06}{}", rng() % 1'000'000, ext[rng() % std::size(ext)]);
    bool dir = rng() % 10 == 0;
    out.push_back({std::move(name),
                   dir,
                   {dir ? 0 : rng() % (64u << 20),
                    1'600'000'000'000'000'000 + rng() % 100'000'000'000'000'000}});
  }
  return out;
}

volatile std::size_t sink;

struct Timing {
  double seconds;  // the best run: the machine's noise only ever adds time
  std::size_t allocs;
};

// Times `f`; what it returns is destroyed after the clock stops, since freeing a decoded
// index is not part of decoding it.
template <class F>
Timing measure(F&& f, int runs) {
  std::vector<double> t;
  std::size_t allocs = 0;
  for (int r = 0; r < runs; ++r) {
    std::size_t a0 = allocations.load();
    auto t0 = Clock::now();
    auto result = f();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs = allocations.load() - a0;
    sink = sizeof(result);
  }
  return {*std::min_element(t.begin(), t.end()), allocs};
}

struct Result {
  double encode_mbs, decode_mbs, memcpy_mbs;
};

template <class Encode, class Decode>
Result run(const char* label, std::size_t entries, Encode encode, Decode decode, int runs) {
  core::Bytes bytes = encode();
  double mb = static_cast<double>(bytes.size()) / 1e6;
  Timing enc = measure(encode, runs);
  Timing dec = measure([&] { return decode(bytes); }, runs);
  core::Bytes copy(bytes.size(), 1);
  Timing cpy = measure(
      [&] {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        return copy[copy.size() / 2];
      },
      runs);
  Result r{mb / enc.seconds, mb / dec.seconds, mb / cpy.seconds};
  fmt::print("{}: {} entries, {} bytes\n", label, entries, bytes.size());
  fmt::print("  encode {:8.0f} MB/s  ({} allocations)\n", r.encode_mbs, enc.allocs);
  fmt::print("  decode {:8.0f} MB/s  ({} allocations, {:.2f} per entry)\n", r.decode_mbs,
             dec.allocs, static_cast<double>(dec.allocs) / static_cast<double>(entries));
  fmt::print("  memcpy {:8.0f} MB/s  (decode at {:.3f} of memcpy)\n", r.memcpy_mbs,
             r.decode_mbs / r.memcpy_mbs);
  return r;
}

}  // namespace

int main() {
  Response found{Response::Found{tree(500, 1), false}};
  run(
      "Found", 500, [&] { return to_bytes(found); },
      [](const core::Bytes& b) { return from_bytes<Response>(b); }, 5001);

  std::vector<Entry> index = tree(200'000, 2);
  Result ix = run(
      "index", index.size(), [&] { return to_bytes(index); },
      [](const core::Bytes& b) { return from_bytes<std::vector<Entry>>(b); }, 101);

  fmt::print("codec: {:.0f} MB/s, ratio {:.3f} against memcpy (target -)\n", ix.decode_mbs,
             ix.decode_mbs / ix.memcpy_mbs);
  return 0;
}

// Writes the seed corpora of the proto fuzz targets into DIR/<target>/ (one file per
// message), from the codec itself: proto_corpus fuzz/corpus
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "core/text.hpp"
#include "ticket.hpp"

using namespace lumora;
using namespace lumora::proto;

namespace {

// Creates the target's directory on demand and writes the bytes exactly as given; binary mode
// keeps line ends from being translated. An existing file of the same name is replaced, so a
// second run refreshes the corpus.
void save(const std::filesystem::path& dir, const std::string& name,
          std::span<const std::uint8_t> b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: proto_corpus DIR\n");
    return 2;
  }
  std::filesystem::path root = argv[1];
  Bytes32 hash{};
  hash.fill(0x5a);
  // The accented name takes more bytes than characters, which gives the fuzzer a seed with
  // multi-byte UTF-8 in a path.
  Entry file{"docs/été.txt", false, {12345, 1'700'000'000'123'456'789}};
  Entry dir{"docs", true, {0, 0}};

  // The first member of each pair becomes the file name under request/, so names must differ
  // within this table: a repeated one would overwrite the earlier seed. The same holds for the
  // responses below.
  const std::pair<const char*, Request> requests[] = {
      {"hello", {Request::Hello{{1, 2, 3, 4, 5, 6, 7, 8}, hash}}},
      {"list", {Request::List{"docs"}}},
      {"stat", {Request::Stat{"a/b"}}},
      {"read", {Request::Read{"docs/a.txt", 65536, 4 << 20, {100000, 1'700'000'000'000'000'000}}}},
      {"read_to_end", {Request::Read{"a", 0, std::nullopt, {1, 2}}}},
      {"offer", {Request::Offer{"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"}}},
      {"search", {Request::Search{"", "holiday photos"}}},
      {"family_shares", {Request::FamilyShares{}}},
      {"index", {Request::Index{"abc123", hash}}},
      {"chat", {Request::Chat{{1'700'000'000'000'000, "fam", true, "bonjour 👋", 1'700'000'000}}}},
      {"blob", {Request::Blob{"00ff", "abc123/docs/a.txt", {10, 20}}}},
  };
  for (const auto& [name, r] : requests) save(root / "request", name, to_bytes(r));

  const std::pair<const char*, Response> responses[] = {
      {"welcome", {Response::Welcome{"Photos", true, false}}},
      {"entries", {Response::Entries{{dir, file}}}},
      {"entry", {Response::Entry{file}}},
      {"data", {Response::Data{300}}},
      {"error", {Response::Error{"not found"}}},
      {"answer", {Response::Answer{"v=0\r\n"}}},
      {"found", {Response::Found{{file}, false}}},
      {"shares", {Response::Shares{{{"abc123", "Music"}}}}},
      {"unchanged", {Response::Unchanged{}}},
      {"index_data", {Response::IndexData{hash, 4096, true}}},
      {"received", {Response::Received{}}},
      {"blob", {Response::Blob{hash, 1 << 20, {"fam", "other"}}}},
  };
  for (const auto& [name, r] : responses) save(root / "response", name, to_bytes(r));

  // A bare entry list is its own format here, apart from Response::Entries, so it gets its own
  // directory, with the empty list as the smallest case.
  save(root / "index", "empty", to_bytes(std::vector<Entry>{}));
  save(root / "index", "two", to_bytes(std::vector<Entry>{dir, file}));

  Ticket t;
  t.node = hash;
  t.invite = {1, 2, 3, 4, 5, 6, 7, 8};
  t.secret.fill(0x11);
  // The ticket target reads base58 text, not raw message bytes, so the characters of the encoded
  // string are what is saved.
  std::string bare = core::base58(to_bytes(t));
  save(root / "ticket", "no_relay",
       std::span(reinterpret_cast<const std::uint8_t*>(bare.data()), bare.size()));
  t.relays = {"https://relay.example.org./", "https://other.example:8443/"};
  // The first seed's node starts with 0x5a; this one starts with a zero byte, and it also carries
  // two relays, one with a trailing dot in the host and one with a port.
  t.node[0] = 0;
  std::string relays = core::base58(to_bytes(t));
  save(root / "ticket", "relays",
       std::span(reinterpret_cast<const std::uint8_t*>(relays.data()), relays.size()));
  return 0;
}

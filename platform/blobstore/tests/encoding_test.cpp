// The verified range encoding: what one side encodes the other accepts, and any change to
// the bytes, the size or the length of the answer is caught before data is accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "blobstore/encoding.hpp"
#include "core/error.hpp"

namespace lumora::blobstore {
namespace {

// Runs both ends of the encoding in memory: a source with a whole blob and its hash tree is
// encoded for a set of groups, and the answer is fed piece by piece to a decoder that starts from
// the root hash and the requested chunks. The tests compare what comes out with the source, or
// change the answer and expect an exception. The request format and the range arithmetic that both
// ends build on are tested separately. Data and ranges come from fixed seeds, so a failure
// repeats.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

class MemSource : public Source {
 public:
  // data_ has to stay declared before tree_: members are initialised in that order, and the tree
  // is hashed from data_ after the argument was moved into it.
  explicit MemSource(std::vector<std::uint8_t> data)
      : data_(std::move(data)), tree_(hash_tree(data_, 2)) {}
  std::uint64_t size() const override { return data_.size(); }
  // The outboard is read as a flat array of 32-byte chaining values, so node 3 begins at byte 96.
  Cv node(std::uint64_t i) override {
    Cv cv;
    std::memcpy(cv.data(), tree_.outboard.data() + 32 * i, 32);
    return cv;
  }
  // The span points into data_ and is valid only while the source lives. The last group may be
  // short: of 16385 bytes, group 1 starts at 16384 and has length 1.
  std::span<const std::uint8_t> group(std::uint64_t g) override {
    return std::span(data_).subspan(g * group_size, group_length(data_.size(), g));
  }
  const Hash& hash() const { return tree_.root; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
  Tree tree_;
};

// The groups an answer to `chunks` carries when the provider holds everything.
RangeSet answered(const RangeSet& chunks, std::uint64_t size) {
  RangeSet g = groups_of_chunks(chunks, size);
  // The last group goes along even when it was not requested, since it proves the size. When it is
  // already in the set, adding it changes nothing, and an empty blob counts as one group, so group
  // 0 is added.
  g.add(group_count(size) - 1, group_count(size));
  return g;
}

struct Received {
  std::uint64_t size = 0;
  std::vector<std::uint8_t> data;  // the blob's bytes where received, zero elsewhere
  RangeSet groups;
  std::size_t parents = 0;
};

// Feeds `answer` to a decoder as the fetch does; throws what the decoder throws, and
// "truncated" when the bytes end first.
Received decode(const Hash& hash, const RangeSet& chunks, std::span<const std::uint8_t> answer,
                std::optional<std::uint64_t> known = std::nullopt) {
  Decoder d(hash, chunks, known);
  Received r;
  std::size_t at = 0;
  while (!d.done()) {
    // The decoder sets the pace: it names how many bytes it needs next and gets exactly that many,
    // so the answer is cut at the format's own boundaries.
    std::size_t n = d.wanted();
    if (answer.size() - at < n) throw core::Error("truncated");
    auto item = d.next(answer.subspan(at, n));
    at += n;
    // Some steps consume bytes without yielding an item.
    if (!item) continue;
    if (auto* h = std::get_if<Decoder::Header>(&*item)) {
      r.size = h->size;
      // The header comes out before any group, so the buffer has its full size when groups are
      // copied to their final offsets.
      r.data.assign(h->size, 0);
    } else if (auto* g = std::get_if<Decoder::Group>(&*item)) {
      std::memcpy(r.data.data() + g->index * group_size, g->data.data(), g->data.size());
      r.groups.add(g->index, g->index + 1);
    } else {
      ++r.parents;
    }
  }
  // The decoder stops once it has what it expects and cannot see what follows, so leftover bytes
  // have to be caught here.
  if (at != answer.size()) throw core::Error("trailing bytes");
  return r;
}

TEST(Encoding, RandomRangesRoundTrip) {
  std::mt19937 rng(42);
  // The sizes sit around the boundaries: nothing, one byte, one chunk, exactly one group, one byte
  // more, and trees whose last group is nearly empty. The largest has 128 full groups and one of a
  // single byte.
  for (std::size_t size :
       {0UL, 1UL, 1024UL, 16384UL, 16385UL, 5 * 16384UL + 3, 300000UL, (2UL << 20) + 1}) {
    MemSource src(pattern(size, static_cast<unsigned>(size) + 1));
    // For a size that is a whole number of chunks this is one chunk too many, so some requests
    // reach past the end and have to be clipped. It also leaves the empty blob one chunk to ask
    // for.
    std::uint64_t chunks = size / chunk_size + 1;
    for (int round = 0; round < 8; ++round) {
      RangeSet want;
      for (int k = 0; k < 3; ++k) {
        std::uint64_t a = rng() % chunks, b = rng() % chunks;
        // Ranges are half open, so the added 1 keeps a range from being empty when both draws are
        // equal.
        want.add(std::min(a, b), std::max(a, b) + 1);
      }
      SCOPED_TRACE(testing::Message() << "size " << size << " round " << round);
      RangeSet groups = answered(want, size);
      auto answer = encode_all(src, groups);
      auto got = decode(src.hash(), want, answer);
      EXPECT_EQ(got.size, size);
      EXPECT_EQ(got.groups, groups);
      RangeSet held = bytes_of_groups(groups, size);
      // Only received groups are compared; elsewhere the buffer is still zero and says nothing
      // about the blob.
      for (const auto& r : held.ranges()) {
        EXPECT_TRUE(std::equal(src.data().begin() + static_cast<std::ptrdiff_t>(r.start),
                               src.data().begin() + static_cast<std::ptrdiff_t>(r.end),
                               got.data.begin() + static_cast<std::ptrdiff_t>(r.start)));
      }
    }
  }
}

TEST(Encoding, WholeBlobCarriesEveryParentOnce) {
  MemSource src(pattern(10 * group_size + 1, 3));
  auto answer = encode_all(src, RangeSet::single(0, 11));
  auto got = decode(src.hash(), RangeSet::all(), answer);
  EXPECT_EQ(got.data, src.data());
  EXPECT_EQ(got.parents, 10u);
  // The answer has one status byte, 8 for the size, 4 for the range count and 16 for the single
  // range. Then come 64 bytes for each parent, which holds two chaining values, and the data.
  // Eleven groups make a binary tree with ten parents.
  EXPECT_EQ(answer.size(), 1 + 8 + 4 + 16 + 10 * 64 + src.data().size());
}

TEST(Encoding, EmptyBlobEndToEnd) {
  MemSource src({});
  EXPECT_EQ(src.hash().hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto answer = encode_all(src, RangeSet::single(0, 1));
  auto got = decode(src.hash(), RangeSet::all(), answer);
  EXPECT_EQ(got.size, 0u);
  // A blob without bytes still has one group, of length zero, which has to be sent and checked
  // like any other.
  EXPECT_EQ(got.groups, RangeSet::single(0, 1));
}

// Every way a provider may lie must be caught, and before the lying item is accepted.
TEST(Encoding, TamperedAnswersAreDetected) {
  MemSource src(pattern(7 * group_size + 100, 5));
  RangeSet want = RangeSet::single(16, 48);  // groups 1 and 2
  RangeSet groups = answered(want, src.size());
  auto good = encode_all(src, groups);
  // The blob has 8 groups, and groups 1, 2 and 7 are sent as two ranges, 1 to 3 and 7 to 8. The
  // header is therefore 13 + 2 * 16 = 45 bytes long, and the proof starts right after it.
  std::size_t header = 1 + 8 + 4 + 16 * groups.ranges().size();
  struct Case {
    const char* fault;
    std::function<void(std::vector<std::uint8_t>&)> change;
  };
  // The size is big-endian and follows the status byte. One byte less still means 8 groups, so the
  // announced ranges keep looking right; one group more makes group 8 the last, which the answer
  // does not carry.
  auto set_size = [](std::vector<std::uint8_t>& a, std::uint64_t size) {
    for (int i = 0; i < 8; ++i) a[1 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  };
  std::vector<Case> cases = {
      {"a flipped byte in the first proof node", [&](auto& a) { a[header + 3] ^= 1; }},
      {"a flipped byte in a group's data", [&](auto& a) { a[a.size() - 200] ^= 0x80; }},
      {"a flipped last byte", [&](auto& a) { a.back() ^= 1; }},
      {"a size one byte shorter", [&](auto& a) { set_size(a, src.size() - 1); }},
      {"a size one group longer", [&](auto& a) { set_size(a, src.size() + group_size); }},
      {"a size of one group", [&](auto& a) { set_size(a, 100); }},
      {"a truncated stream", [&](auto& a) { a.resize(a.size() - 1); }},
      {"a stream cut after the header", [&](auto& a) { a.resize(header); }},
      {"an unknown status", [&](auto& a) { a[0] = 9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each case starts from a fresh copy, so faults do not add up.
    auto bad = good;
    c.change(bad);
    EXPECT_ANY_THROW(decode(src.hash(), want, bad));
  }
  // The unchanged answer must pass, or the cases above could be failing for another reason than
  // their change.
  EXPECT_NO_THROW(decode(src.hash(), want, good));
  // A size the fetcher has already proven must not change.
  EXPECT_THROW(decode(src.hash(), want, good, src.size() + 1), core::Error);
}

TEST(Encoding, AnswerMustKeepToTheRequestAndProveTheSize) {
  MemSource src(pattern(7 * group_size + 100, 6));
  RangeSet want = RangeSet::single(0, 16);  // group 0
  struct Case {
    const char* fault;
    RangeSet groups;
  };
  // Both answers are encoded from the real blob, so their hashes are right and just the choice of
  // groups is wrong. The blob has 8 groups; the one acceptable answer here would carry groups 0
  // and 7.
  std::vector<Case> cases = {
      {"groups that were not asked for", RangeSet::single(0, 8)},
      {"no last group, so an unproven size", RangeSet::single(0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto answer = encode_all(src, c.groups);
    EXPECT_THROW(decode(src.hash(), want, answer), core::Error);
  }
}

TEST(Encoding, RefusalAndAbsenceAreClearErrors) {
  Hash h;
  struct Case {
    std::uint8_t status;
    core::ErrorKind kind;
    const char* text;
  };
  for (const auto& c :
       {Case{1, core::ErrorKind::not_found, "blob not held by the provider"},
        Case{2, core::ErrorKind::permission_denied, "request refused by the provider"}}) {
    // The answer is a single byte, so the decoder has to ask for the status alone and act on it.
    // Asking for more would end in "truncated" instead of the expected text.
    std::vector<std::uint8_t> answer{c.status};
    try {
      decode(h, RangeSet::all(), answer);
      ADD_FAILURE() << "accepted status " << int(c.status);
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(Request, RoundTrips) {
  // The last range is open-ended, reaching to the largest 64-bit value, and the second request
  // below asks for nothing at all; both have to survive the trip.
  Request r{hash_bytes(pattern(10, 1)), RangeSet({{0, 16}, {32, 1000}, {2000, UINT64_MAX}})};
  EXPECT_EQ(decode_request(encode_request(r)), r);
  Request empty{Hash{}, RangeSet{}};
  EXPECT_EQ(decode_request(encode_request(empty)), empty);
}

TEST(Request, MalformedRequestsAreRefusedWithTheirFault) {
  Request base{Hash{}, RangeSet({{0, 16}, {32, 48}})};
  auto good = encode_request(base);
  auto put64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  };
  struct Case {
    const char* fault;
    std::function<void(std::vector<std::uint8_t>&)> change;
    const char* message;
  };
  // A request is a kind byte, 32 bytes of hash, a 4-byte count at offset 33 and 16 bytes for each
  // range from offset 37, start before end. Offset 37 + 8 is thus the end of range 0, and 37 + 16
  // the start of range 1. Touching ranges are refused too: 0 to 16 and 16 to 48 have to be sent as
  // one range.
  std::vector<Case> cases = {
      {"too short for a hash", [](auto& b) { b.resize(20); }, "truncated"},
      {"an unknown kind", [](auto& b) { b[0] = 7; }, "unknown kind"},
      {"a count beyond the limit", [](auto& b) { b[33] = 0x7f; }, "too many ranges"},
      {"a range cut short", [](auto& b) { b.pop_back(); }, "ranges announced"},
      {"bytes after the last range", [](auto& b) { b.push_back(0); }, "ranges announced"},
      {"an empty range", [&](auto& b) { put64(b, 37 + 8, 0); }, "range 0 is empty"},
      {"ranges out of order", [&](auto& b) { put64(b, 37 + 16, 4); }, "range 1 overlaps"},
      {"touching ranges", [&](auto& b) { put64(b, 37 + 16, 16); }, "range 1 overlaps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto bad = good;
    c.change(bad);
    try {
      decode_request(bad);
      ADD_FAILURE() << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_data);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RangeSet, SetOperations) {
  RangeSet a({{0, 10}, {20, 30}});
  RangeSet b({{5, 25}});
  EXPECT_EQ(a.intersect(b), RangeSet({{5, 10}, {20, 25}}));
  EXPECT_EQ(a.minus(b), RangeSet({{0, 5}, {25, 30}}));
  RangeSet u = a;
  u.add(b);
  // The range 5 to 25 overlaps both parts of the set and fills the gap between them, so one range
  // remains.
  EXPECT_EQ(u, RangeSet::single(0, 30));
  RangeSet c;
  c.add(10, 20);
  c.add(0, 5);
  c.add(5, 10);  // touching ranges merge
  EXPECT_EQ(c, RangeSet::single(0, 20));
  // The query 9 to 21 shares values 9 and 20 with the set, while 10 to 20 is exactly the gap,
  // because ends are exclusive.
  EXPECT_TRUE(a.intersects(9, 21));
  EXPECT_FALSE(a.intersects(10, 20));
  EXPECT_EQ(a.count(), 20u);
  EXPECT_EQ(RangeSet::all().count(), UINT64_MAX);
  // Chunks map to the groups holding them; the end is rounded up and clipped.
  EXPECT_EQ(groups_of_chunks(RangeSet({{15, 17}}), 10 * group_size), RangeSet::single(0, 2));
  // The end of this set is the largest 64-bit value, so rounding it up to a group must not wrap
  // around before it is clipped.
  EXPECT_EQ(groups_of_chunks(RangeSet::all(), 3 * group_size), RangeSet::single(0, 3));
  EXPECT_EQ(bytes_of_groups(RangeSet::single(1, 5), 3 * group_size - 7),
            RangeSet::single(group_size, 3 * group_size - 7));
}

}  // namespace
}  // namespace lumora::blobstore

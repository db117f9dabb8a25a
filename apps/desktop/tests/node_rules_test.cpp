// The rules around the node that need no network: the instance address cleaning, which
// registry names an instance, and when a stranger on the family protocol wakes the loop.
#include <gtest/gtest.h>

#include "desktop_testing.hpp"
#include "instance.hpp"
#include "node_start.hpp"

namespace lumora::desktop {
namespace {

// Runs address cleaning, the instance lookup and the family-wake rule on fixed inputs and compares
// the results. The first two are plain calls with no state kept between them. The wake rule is a
// function built over a shared Family object and a clock the test sets by hand, so each call is
// measured against the time the call before it stored. The order of those calls is therefore part
// of the test.
TEST(CleanAddress, Table) {
  struct Case {
    const char* label;
    std::string address;
    std::optional<std::string> relay;  // nothing: refused
    std::string stun = {};
  };
  const Case cases[] = {
      {"blanks, https:// and a trailing / around a host", "  https://zadud.example.org/  ",
       "https://zadud.example.org", "stun:zadud.example.org:3478"},
      {"http://, a port and two /: the port stays out of STUN", "http://relay.test:8443//",
       "https://relay.test:8443", "stun:relay.test:3478"},
      {"https:// twice", "https://https://h.test", "https://h.test", "stun:h.test:3478"},
      {"http:// then https:// leaves a / and is refused", "http://https://h.test", std::nullopt},
      {"a path is refused, not cut", "h.test/app", std::nullopt},
      {"https:// alone is empty", "https://", std::nullopt},
      {"spaces only are empty", "    ", std::nullopt},
      {"a space inside is refused", "h .test", std::nullopt},
      {"a tab inside is not refused here", "h\t.test", "https://h\t.test", "stun:h\t.test:3478"},
      {"the letter case is kept", "Zadud.Example.ORG", "https://Zadud.Example.ORG",
       "stun:Zadud.Example.ORG:3478"},
      {"an IPv4 address and port", "127.0.0.1:4443", "https://127.0.0.1:4443",
       "stun:127.0.0.1:3478"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = clean_address(c.address);
    // Stops the test on a mismatch, so that neither optional is read below unless both hold a
    // value.
    ASSERT_EQ(s.has_value(), c.relay.has_value());
    if (!s) continue;
    EXPECT_EQ(s->relay, *c.relay);
    EXPECT_EQ(s->stun, c.stun);
  }
}

TEST(Instance, NamedOnlyWithARelayAndAnOriginOfItsOwn) {
  registry::Registry r;
  EXPECT_EQ(instance(r), std::nullopt) << "a new registry";
  r.relays = {"https://a.test", "https://b.test"};
  EXPECT_EQ(instance(r), std::nullopt) << "relays but the built-in web-app origin";
  r.webapp = "https://a.test";
  EXPECT_EQ(instance(r), "https://a.test") << "the first relay";
  r.relays.clear();
  EXPECT_EQ(instance(r), std::nullopt) << "an origin of its own but no relay";
}

TEST(FamilyChanged, WakesOnlyThirtySecondsAfterThePreviousCall) {
  core::Runtime rt(2);
  testing::TempDir dir;
  auto family = family::Family::create(rt.executor(), dir.path());
  std::uint64_t clock = 0;
  // The lambda captures the clock by reference, so the time set just before each call is the one
  // the rule sees.
  auto changed = family_changed(family, [&] { return clock; });
  const std::uint64_t t0 = 1'700'000'000;
  struct Call {
    std::uint64_t at;
    bool wakes;
  };
  // 10 s after the first, then 25 s after that: nothing; 30 s after the previous: again.
  const Call calls[] = {{t0, true},      {t0 + 10, false}, {t0 + 35, false},
                        {t0 + 65, true}, {t0 + 94, false}, {t0 + 50, false}};
  int wakes = 0;
  // At t0+35 the first wake is 35 s old but the previous call only 25 s, so nothing wakes. At
  // t0+65 the gap is exactly 30 s, which is enough, and at t0+94 it is 29 s. The last call goes
  // back in time to t0+50 and stays silent.
  for (const auto& c : calls) {
    SCOPED_TRACE(c.at - t0);
    // Cleared by hand, or a wake from an earlier call would look like one from this call.
    family->forced = false;
    clock = c.at;
    changed();
    EXPECT_EQ(family->forced.load(), c.wakes);
    EXPECT_EQ(family->last_changed.load(), c.at) << "every call's time is kept";
    wakes += family->forced ? 1 : 0;
  }
  EXPECT_EQ(wakes, 2);
  // Each wake left a permit for the family loop.
  core::block_on(rt.executor(), family->wake.notified(), std::chrono::seconds(30));
}

}  // namespace
}  // namespace lumora::desktop

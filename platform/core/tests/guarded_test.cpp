/*
 * Runs callables through guarded and checks what the caller gets when they throw: the given
 * failure value, the result of a failure function, or nothing for a void body. Without a failure
 * function the exception becomes a log line that carries the callback's name; with one, the
 * function does the reporting and the log stays empty.
 */
#include "core/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error.hpp"
#include "core/log.hpp"

using namespace lumora::core;

TEST(Guarded, WhateverEscapesBecomesTheFailureValueAndOneLogLine) {
  struct Case {
    const char* label;
    // Lambdas that only throw spell out their int result below: their deduced type would be void,
    // which this cannot hold.
    std::function<int()> body;
    int expected;
    const char* logged;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"A body that succeeds returns its own value", [] { return 7; }, 7, nullptr},
      {"An Error is logged with its whole chain",
       []() -> int { throw context("outer", Error("inner")); }, -1,
       "rappel test_cb : outer: inner"},
      {"A standard exception is caught too", []() -> int { throw std::runtime_error("bad"); }, -1,
       "rappel test_cb : bad"},
      {"Something that is not a std::exception must not unwind into C", []() -> int { throw 42; },
       -1, "rappel test_cb : unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each case, so the count of records is not raised by earlier cases.
    log::Capture logs;
    EXPECT_EQ(guarded("test_cb", c.body, -1), c.expected);
    auto records = logs.records();
    if (!c.logged) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "lumora_core");
    EXPECT_EQ(records[0].text, c.logged);
  }
}

TEST(Guarded, AFailureFunctionRecordsTheErrorItsOwnWay) {
  log::Capture logs;
  std::string seen;
  int r = guarded(
      "stream_open", []() -> int { throw Error("boom"); },
      [&](std::string_view what, std::exception_ptr e) {
        // The name given to guarded arrives as what; chain turns the exception pointer back into
        // text.
        seen = std::string(what) + ": " + chain(e);
        return -201;
      });
  EXPECT_EQ(r, -201);
  EXPECT_EQ(seen, "stream_open: boom");
  EXPECT_TRUE(logs.records().empty());
}

TEST(Guarded, AVoidCallbackSwallowsAndLogs) {
  log::Capture logs;
  bool ran = false;
  // No failure value is passed, since a void body has nothing to return. A thrown char pointer has
  // no what(), so its text does not reach the log.
  guarded("void_cb", [&] {
    ran = true;
    throw "a C string";
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs.contains("rappel void_cb : unknown error"));
}

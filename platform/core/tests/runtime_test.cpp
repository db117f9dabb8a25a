#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace lumora;
using namespace lumora::core;
using namespace std::chrono_literals;

namespace {

// Runs `make()` on a multi-threaded runtime and waits for its result.
template <class T>
T on_runtime(Runtime& rt, std::function<Task<T>()> make) {
  std::promise<T> p;
  asio::co_spawn(rt.executor(), make(), [&](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value(std::move(v)...);
    }
  });
  return p.get_future().get();
}

}  // namespace

TEST(Blocking, ReturnsValueAndRethrowsOnCallersExecutor) {
  Runtime rt(2);
  auto v = on_runtime<int>(rt, []() -> Task<int> {
    auto pool_thread = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, std::this_thread::get_id());
    co_return co_await blocking([] { return 42; });
  });
  EXPECT_EQ(v, 42);
  EXPECT_THROW(
      on_runtime<int>(rt,
                      []() -> Task<int> {
                        co_return co_await blocking([]() -> int { throw Error("disk gone"); });
                      }),
      Error);
}

TEST(Blocking, TimeoutReturnsAtOnceWhileJobFinishes) {
  Runtime rt(2);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto kind = on_runtime<int>(rt, [finished]() -> Task<int> {
    // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside
    // a co_await expression.
    auto job = [finished] {
      std::this_thread::sleep_for(400ms);
      finished->store(true);
    };
    try {
      co_await with_timeout(50ms, blocking(job));
    } catch (const Error& e) {
      co_return static_cast<int>(e.kind());
    }
    co_return -1;
  });
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::timed_out));
  // The caller gave up long before the job's 400 ms: it must not have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(finished->load());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(finished->load()) << "a started job runs to its end";
}

TEST(Blocking, RunsOnTheGivenPoolAndResumesOnTheCaller) {
  Runtime rt(2);
  asio::thread_pool own(1);
  std::thread::id pool_thread;
  asio::post(own, [&] { pool_thread = std::this_thread::get_id(); });
  std::this_thread::sleep_for(20ms);
  auto same = on_runtime<int>(rt, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto where = [] { return std::this_thread::get_id(); };
    auto ran_on = co_await blocking(own, where);
    int checks = ran_on == pool_thread;
    checks += (co_await asio::this_coro::executor) == ex;
    auto fails = []() -> int { throw Error("store gone", ErrorKind::not_found); };
    try {
      co_await blocking(own, fails);
    } catch (const Error& e) {
      checks += e.kind() == ErrorKind::not_found;
    }
    co_return checks;
  });
  EXPECT_EQ(same, 3);
}

TEST(Blocking, RuntimeTornDownRightAfterTheResult) {
  // The job must hold nothing of the caller's context once the caller has its result:
  // the runtime may be destroyed at once.
  for (int i = 0; i < 200; ++i) {
    Runtime rt(2);
    auto job = [] { return 1; };
    EXPECT_EQ(on_runtime<int>(rt, [&]() -> Task<int> { co_return co_await blocking(job); }), 1);
  }
}

TEST(WithTimeout, PassesResultThrough) {
  Runtime rt(2);
  EXPECT_EQ(on_runtime<int>(rt,
                            []() -> Task<int> {
                              co_return co_await with_timeout(1s,
                                                              []() -> Task<int> { co_return 7; }());
                            }),
            7);
}

Task<int> fails_after(std::chrono::milliseconds d, std::string why) {
  co_await sleep(d);
  throw Error(std::move(why), ErrorKind::permission_denied);
}

TEST(WithTimeout, FailingOpEndsAtOnceWithItsOwnError) {
  Runtime rt(2);
  auto start = std::chrono::steady_clock::now();
  auto text = on_runtime<std::string>(rt, []() -> Task<std::string> {
    try {
      co_await with_timeout(10s, fails_after(1ms, "peer reset the stream"));
    } catch (const Error& e) {
      co_return fmt::format("{} {}", e.what(), static_cast<int>(e.kind()));
    }
    co_return "no error";
  });
  EXPECT_EQ(text, fmt::format("peer reset the stream {}",
                              static_cast<int>(ErrorKind::permission_denied)));
  // Waiting for the 10 s limit would turn the op's own failure into a late time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WithTimeout, SlowOpTimesOutWithMessageAndIsCancelled) {
  Runtime rt(2);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto text = on_runtime<std::string>(rt, [cancelled]() -> Task<std::string> {
    auto slow = [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
      try {
        co_await sleep(10s);
      } catch (...) {
        flag->store(true);
        throw;
      }
    };
    try {
      co_await with_timeout(20ms, slow(cancelled), "no answer from the peer");
    } catch (const Error& e) {
      co_return fmt::format("{} {}", e.what(), static_cast<int>(e.kind()));
    }
    co_return "no error";
  });
  EXPECT_EQ(text,
            fmt::format("no answer from the peer {}", static_cast<int>(ErrorKind::timed_out)));
  EXPECT_TRUE(cancelled->load()) << "the op is cancelled and awaited before the time-out ends";
}

TEST(FirstOf, EndsOnFirstCompletionSuccessOrFailure) {
  Runtime rt(2);
  struct Case {
    const char* label;
    std::chrono::milliseconds a_after;
    bool a_fails;
    std::chrono::milliseconds b_after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first side succeeds first", 1ms, false, 5s, "a=1"},
      {"second side succeeds first", 5s, false, 1ms, "b"},
      {"a failure first is rethrown, not waited past", 1ms, true, 5s, "error: a failed"},
      {"a late failure loses to an early success", 5s, true, 1ms, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto start = std::chrono::steady_clock::now();
    auto got = on_runtime<std::string>(rt, [&c]() -> Task<std::string> {
      auto a = [](std::chrono::milliseconds d, bool fails) -> Task<int> {
        co_await sleep(d);
        if (fails) throw Error("a failed");
        co_return 1;
      };
      try {
        auto r = co_await first_of(a(c.a_after, c.a_fails), sleep(c.b_after));
        if (auto* v = std::get_if<0>(&r)) co_return fmt::format("a={}", *v);
        co_return "b";
      } catch (const Error& e) {
        co_return fmt::format("error: {}", e.what());
      }
    });
    EXPECT_EQ(got, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "the loser was cancelled";
  }
}

TEST(FirstOf, CancellingTheCallerCancelsBothSides) {
  Runtime rt(2);
  auto got = on_runtime<std::string>(rt, []() -> Task<std::string> {
    try {
      // The outer time-out cancels the race, which must pass it on to both sleepers.
      co_await with_timeout(20ms,
                            [&]() -> Task<void> { co_await first_of(sleep(10s), sleep(10s)); }());
    } catch (const Error& e) {
      co_return e.what();
    }
    co_return "no error";
  });
  EXPECT_EQ(got, "timed out");
}

TEST(AsyncMutex, ExcludesAcrossAwaitsOnManyThreads) {
  Runtime rt(4);
  AsyncMutex mu(rt.executor());
  int inside = 0, max_inside = 0, total = 0;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          auto g = co_await mu.lock();
          max_inside = std::max(max_inside, ++inside);
          co_await sleep(1ms);
          ++total;
          --inside;
        },
        [&](std::exception_ptr) {
          if (++done == 50) all.set_value();
        });
  }
  all.get_future().get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 50);
  EXPECT_TRUE(mu.try_lock().has_value()) << "every guard released the mutex";
}

TEST(Notify, StoresOnePermit) {
  Runtime rt(2);
  Notify n(rt.executor());
  n.notify_one();
  n.notify_one();  // a second permit is not stored
  auto got = on_runtime<int>(rt, [&]() -> Task<int> {
    co_await n.notified();
    try {
      co_await with_timeout(50ms, n.notified());
    } catch (const Error&) {
      co_return 1;
    }
    co_return 2;
  });
  EXPECT_EQ(got, 1);
}

TEST(OnceCell, SetOnceAndWake) {
  Runtime rt(2);
  OnceCell<int> cell;
  std::promise<int> seen;
  auto read = [](OnceCell<int>& cell, std::promise<int>& seen) -> Task<void> {
    seen.set_value(*co_await cell.wait());
  };
  spawn(rt.executor(), read(cell, seen), "core_runtime_test", "cell reader");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cell.set(5));
  EXPECT_FALSE(cell.set(6));
  EXPECT_EQ(seen.get_future().get(), 5);
  EXPECT_EQ(*cell.get(), 5);
}

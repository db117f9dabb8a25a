/*
 * Exercises coroutine tools on a multi-threaded runtime: moving a job to a pool or another
 * executor, time-outs, races between two tasks, and the objects that tasks wait on. Many tests
 * hand a coroutine to on_runtime and block on its result; others start several tasks and wait on a
 * promise that the last one sets. Inside a coroutine, an expected failure is usually turned into a
 * return value, such as an error kind, a text or a count of checks that held, and compared on the
 * test thread.
 */
#include "core/runtime.hpp"
#include "core/race.hpp"
#include "core/sync.hpp"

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
  // The pack lets one handler fit both kinds of task: a Task<int> completes with (e, value), a
  // Task<void> with (e) alone.
  asio::co_spawn(rt.executor(), make(), [&](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else {
      p.set_value(std::move(v)...);
    }
  });
  // Blocks the calling thread until the task has ended, so call it from the test thread and not
  // from a runtime thread. It rethrows what the task threw, which the EXPECT_THROW below relies
  // on.
  return p.get_future().get();
}

}  // namespace

TEST(Blocking, ReturnsValueAndRethrowsOnCallersExecutor) {
  Runtime rt(2);
  auto v = on_runtime<int>(rt, []() -> Task<int> {
    // The id is read inside the job, then compared with the thread the coroutine has resumed on: a
    // blocking job must not occupy a runtime thread.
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
  // Shared, because the job goes on after its caller has given up, and the flag must live as long
  // as the job does.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto kind = on_runtime<int>(rt, [finished]() -> Task<int> {
    // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary inside
    // a co_await expression.
    auto job = [finished] {
      // The times are far apart so that each check has a margin: the limit strikes at 50 ms, the
      // caller must be back before 300 ms with the flag still false, and the 500 ms sleep at the
      // end outlasts the rest of the job.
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
  // One thread only, so the id noted by the first job is the id that later jobs on this pool must
  // report.
  asio::thread_pool own(1);
  std::thread::id pool_thread;
  asio::post(own, [&] { pool_thread = std::this_thread::get_id(); });
  std::this_thread::sleep_for(20ms);
  auto same = on_runtime<int>(rt, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto where = [] { return std::this_thread::get_id(); };
    auto ran_on = co_await blocking(own, where);
    // Counts the checks that hold: the job ran on the pool's thread, the coroutine kept its
    // executor, and the error kind came through. All three give 3.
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
    // Built and destroyed in every round, so a late release of something tied to the runtime has
    // 200 chances to show.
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

// Both parameters are taken by value, so the coroutine frame owns them across the sleep, whatever
// becomes of the caller's arguments.
Task<int> fails_after(std::chrono::milliseconds d, std::string why) {
  co_await sleep(d);
  throw Error(std::move(why), ErrorKind::permission_denied);
}

TEST(WithTimeout, FailingOpEndsAtOnceWithItsOwnError) {
  Runtime rt(2);
  auto start = std::chrono::steady_clock::now();
  auto text = on_runtime<std::string>(rt, []() -> Task<std::string> {
    try {
      // The op fails with a kind other than timed_out, so the returned text shows that both
      // message and kind are the op's own.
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
        // Rethrown so that the op still ends as cancelled; swallowing the exception would make it
        // look like a normal return.
        throw;
      }
    };
    try {
      // The third argument replaces the default message, "timed out"; the kind remains timed_out.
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
  // Each side sleeps for its own delay and only the first can fail. The expected text is the first
  // side's value, "b" for the second side, or the error's message.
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
        // Index 0 holds the first side's int. Otherwise the plain sleep won, which has no value to
        // show.
        if (auto* v = std::get_if<0>(&r)) co_return fmt::format("a={}", *v);
        co_return "b";
      } catch (const Error& e) {
        co_return fmt::format("error: {}", e.what());
      }
    });
    EXPECT_EQ(got, c.want);
    // The slower side would sleep for 5 s, so a race that let its loser run to the end would miss
    // this bound even with the right result.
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

TEST(FirstOf, SidesEndingOnTwoThreadsAtOnceAreSafe) {
  // Both sides, and a nested race, end on whichever runtime thread runs them first; the
  // caller runs on the runtime's executor itself, with no strand around it.
  Runtime rt(4);
  constexpr int tasks = 16;
  constexpr int rounds = 300;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          auto ex = co_await asio::this_coro::executor;
          auto hop = [ex]() -> Task<int> {
            // Goes back through the runtime's queue, so the rest may run on any of its four
            // threads and two hops can end at nearly the same moment.
            co_await asio::post(ex, asio::use_awaitable);
            co_return 1;
          };
          for (int i = 0; i < rounds; ++i) {
            auto inner = [&]() -> Task<int> {
              auto r = co_await first_of(hop(), hop());
              co_return static_cast<int>(r.index());
            };
            // Two races in each round: the inner one ends with the first of its two hops, while it
            // is itself raced against a third hop and may be cancelled halfway.
            co_await first_of(inner(), hop());
          }
        },
        [&](std::exception_ptr) {
          // The increment returns the new value, so just one of the 16 completions sees 16. A
          // second set_value on the same promise would throw.
          if (++done == tasks) all.set_value();
        });
  }
  EXPECT_EQ(all.get_future().wait_for(120s), std::future_status::ready);
}

TEST(AsyncMutex, ExcludesAcrossAwaitsOnManyThreads) {
  Runtime rt(4);
  AsyncMutex mu(rt.executor());
  // Plain ints although four threads run the tasks: the mutex alone keeps the updates apart.
  int inside = 0, max_inside = 0, total = 0;
  std::atomic<int> done{0};
  std::promise<void> all;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> Task<void> {
          // The guard lives to the end of the body, so the mutex is released after the decrement
          // of inside. If it were released earlier, the next holder could count two.
          auto g = co_await mu.lock();
          max_inside = std::max(max_inside, ++inside);
          // Suspends while holding the guard, which frees the thread for other tasks that then try
          // to enter. Without an await here, holders would seldom meet.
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
    // Uses up the stored permit and returns without a further notify. The second wait then runs
    // into its 50 ms limit, which gives 1; had both permits been kept, the result would be 2.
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
    // The star applies to the awaited result: like get() further down, wait() gives something that
    // points to the value.
    seen.set_value(*co_await cell.wait());
  };
  spawn(rt.executor(), read(cell, seen), "core_runtime_test", "cell reader");
  // Gives the reader time to park, so that set has someone to wake. If the reader is late, it
  // finds the value already there and the test holds as well.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(cell.set(5));
  EXPECT_FALSE(cell.set(6));
  EXPECT_EQ(seen.get_future().get(), 5);
  EXPECT_EQ(*cell.get(), 5);
}

TEST(RunOn, RunsOnTheTargetAndCarriesTheResultOrExceptionBack) {
  Runtime rt(2);
  asio::io_context other;
  // With no work queued yet, run() would return at once and the jobs sent later would never run.
  auto guard = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  const auto other_id = other_thread.get_id();
  // A foreign loop, reached only through a function that runs jobs on its thread.
  asio::thread_pool foreign(1);
  std::promise<std::thread::id> foreign_thread;
  asio::post(foreign, [&] { foreign_thread.set_value(std::this_thread::get_id()); });
  const auto foreign_id = foreign_thread.get_future().get();
  auto post_foreign = [&foreign](std::function<void()> job) { asio::post(foreign, job); };

  auto checks = on_runtime<int>(rt, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    // Counts five checks: the thread of the other loop, the executor after the return, the strand,
    // the error with its kind and text, and the foreign thread.
    int ok = 0;
    ok += co_await run_on(other.get_executor(), [] { return std::this_thread::get_id(); }) ==
          other_id;
    ok += (co_await asio::this_coro::executor) == ex;
    auto strand = asio::make_strand(other);
    // The job may change ok by reference from the other thread, because this coroutine stays
    // suspended until the job has run.
    co_await run_on(strand, [&] { ok += strand.running_in_this_thread(); });
    try {
      co_await run_on(other.get_executor(),
                      []() -> int { throw Error("peer gone", ErrorKind::not_found); });
    } catch (const Error& e) {
      ok += e.kind() == ErrorKind::not_found && std::string(e.what()) == "peer gone";
    }
    auto where = [] { return std::this_thread::get_id(); };
    ok += co_await run_on(post_foreign, where) == foreign_id;
    co_return ok;
  });
  EXPECT_EQ(checks, 5);
  // Lets run() return when its work is done; while the guard is held, the join below would block
  // for ever.
  guard.reset();
  other_thread.join();
}

TEST(RunOn, ACancelledCallerEndsAtOnceAndTheJobStillRuns) {
  Runtime rt(2);
  asio::thread_pool target(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto kind = on_runtime<int>(rt, [&]() -> Task<int> {
    auto job = [finished] {
      std::this_thread::sleep_for(300ms);
      finished->store(true);
    };
    try {
      co_await with_timeout(20ms, run_on(target.get_executor(), job));
    } catch (const Error& e) {
      co_return static_cast<int>(e.kind());
    }
    co_return -1;
  });
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::timed_out));
  EXPECT_FALSE(finished->load());
  // Waits for the job that is still sleeping, so the flag can be checked next without a guess at
  // the time left.
  target.join();
  EXPECT_TRUE(finished->load()) << "a started job runs to its end";
}

TEST(WaiterList, WakesInOrderAllOrWithAnError) {
  Runtime rt(4);
  struct Case {
    const char* label;
    // What wakes the three waiters at once, returning how many it woke; none: one by one.
    std::function<std::size_t(WaiterList&)> wake;
    std::vector<std::string> outcomes;
  };
  const std::vector<Case> cases = {
      // notify() must serve the longest waiter first, and one at a time.
      {"notify one by one", nullptr, {"woken", "woken", "woken"}},
      {"notify all", [](WaiterList& l) { return l.notify_all(); }, {"woken", "woken", "woken"}},
      // A failure must reach every waiter as it is, not as a time-out or a plain wake.
      {"fail",
       [](WaiterList& l) {
         return l.fail(std::make_exception_ptr(Error("connection lost", ErrorKind::other)));
       },
       {"connection lost", "connection lost", "connection lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WaiterList list;
    std::mutex mu;
    std::vector<std::string> seen;
    std::vector<int> order;
    std::promise<void> all_done;
    std::atomic<int> left{3};
    for (int i = 0; i < 3; ++i) {
      // Captures nothing and takes everything as parameters: the closure is gone at the end of
      // each loop pass while its coroutine is still parked, and captures live in the closure, not
      // in the coroutine frame. The index is copied for the same reason, as the loop variable
      // moves on.
      auto wait = [](WaiterList& list, std::mutex& mu, std::vector<std::string>& seen,
                     std::vector<int>& order, int i) -> Task<std::string> {
        std::string outcome = "woken";
        try {
          co_await list.wait();
        } catch (const Error& e) {
          outcome = e.what();
        }
        // Waiters can resume on different runtime threads, so both vectors are changed under the
        // lock.
        std::lock_guard lock(mu);
        seen.push_back(outcome);
        order.push_back(i);
        co_return outcome;
      };
      asio::co_spawn(rt.executor(), wait(list, mu, seen, order, i),
                     [&](std::exception_ptr, std::string) {
                       if (--left == 0) all_done.set_value();
                     });
      // Parked before the next one starts, so the order of waiting is known.
      for (int spins = 0; list.size() != static_cast<std::size_t>(i + 1); ++spins) {
        ASSERT_LT(spins, 100000) << "waiter " << i << " never parked";
        std::this_thread::yield();
      }
    }
    if (!c.wake) {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(list.notify());
        for (int spins = 0;; ++spins) {
          {
            std::lock_guard lock(mu);
            // The woken waiter must have recorded itself before the next notify. With two awake at
            // once, the order of the entries would no longer show who was woken first.
            if (order.size() == static_cast<std::size_t>(i + 1)) break;
          }
          ASSERT_LT(spins, 10000000) << "notify did not wake waiter " << i;
          std::this_thread::yield();
        }
      }
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
      EXPECT_FALSE(list.notify()) << "nobody left to wake";
    } else {
      EXPECT_EQ(c.wake(list), 3u);
    }
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    // Waiters woken together may record themselves in any order. The comparison still works
    // because each case expects the same outcome three times.
    EXPECT_EQ(seen, c.outcomes);
    EXPECT_EQ(list.size(), 0u);
  }
}

TEST(WaiterList, ACancelledWaiterLeavesAndIsNotCountedAsWoken) {
  Runtime rt(2);
  WaiterList list;
  auto got = on_runtime<int>(rt, [&]() -> Task<int> {
    // Four checks make up the result: the time-out's kind, an empty list, a notify that finds
    // nobody, and a notify_all that wakes none.
    int ok = 0;
    try {
      co_await with_timeout(20ms, list.wait());
    } catch (const Error& e) {
      ok += e.kind() == ErrorKind::timed_out;
    }
    // The cancelled waiter is gone: the next wake has nobody to reach.
    ok += list.size() == 0;
    ok += !list.notify();
    ok += list.notify_all() == 0;
    co_return ok;
  });
  EXPECT_EQ(got, 4);
}

// Erasing from the middle moves the later entries: their type-erased handlers must survive
// a move assignment.
TEST(WaiterQueue, CancellingAMiddleEntryKeepsTheOthersInOrder) {
  asio::io_context io;
  WaiterQueue<int> q;
  std::vector<std::string> got;
  std::vector<std::shared_ptr<CancelKey>> keys;
  for (int i = 0; i < 4; ++i) {
    auto key = std::make_shared<CancelKey>();
    keys.push_back(key);
    WaiterQueue<int>::Handler h([&got, i](std::exception_ptr e, int v) {
      // Each entry reads index:value or index:cancelled, so the final list shows who ended, how,
      // and in which order.
      got.push_back(fmt::format("{}:{}", i, e ? "cancelled" : std::to_string(v)));
    });
    q.push({std::move(h), key, io.get_executor()}, [&q](CancelKey* k) { q.cancel(k); });
  }
  EXPECT_TRUE(q.cancel(keys[1].get()));
  // The pointer is still valid, since keys holds its own share of each key after the entry has
  // left the queue.
  EXPECT_FALSE(q.cancel(keys[1].get())) << "no longer parked";
  // Entry 1 has gone and 0 is still in front, so 0 gets the 10. Once 2 is cancelled as well, 3 has
  // moved to the front and gets the 30.
  q.complete_front(nullptr, 10);
  EXPECT_TRUE(q.cancel(keys[2].get()));
  q.complete_front(nullptr, 30);
  EXPECT_TRUE(q.empty());
  // Runs the executor given with every entry. The results must come in the order of the calls
  // above: cancel 1, complete 0, cancel 2, complete 3.
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"1:cancelled", "0:10", "2:cancelled", "3:30"}));
}

// A waiter raced against a timer by first_of is cancelled from the timer's thread while its
// own task may already go on, on another thread, and free what the cancellation ran from:
// many such races at once, on several threads, must leave no waiter and touch nothing freed.
TEST(WaiterList, CancelledByARaceOnSeveralThreads) {
  Runtime rt(4);
  WaiterList list;
  constexpr int tasks = 8;
  constexpr int rounds = 400;
  std::atomic<int> left{tasks};
  std::promise<void> done;
  auto racer = [](WaiterList& list, std::atomic<int>& left,
                  std::promise<void>& done) -> Task<void> {
    // The delays cycle through 0, 1 and 2 microseconds. Nobody notifies this list, so the waiter
    // can leave it only by being cancelled.
    for (int i = 0; i < rounds; ++i)
      co_await first_of(sleep(std::chrono::microseconds(i % 3)), list.wait());
    if (--left == 0) done.set_value();
  };
  for (int t = 0; t < tasks; ++t) {
    spawn(rt.executor(), racer(list, left, done), "core_runtime_test", "racer");
  }
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(list.size(), 0u);
}

// A state change made just before the notify must never be lost between the waiter's
// check and its parking: many rounds of change-then-notify against check-then-park.
TEST(WaiterList, WaitUntilNeverMissesAChangeMadeBeforeTheNotify) {
  Runtime rt(4);
  WaiterList list;
  std::atomic<int> state{0};
  for (int round = 1; round <= 300; ++round) {
    std::promise<void> woke;
    auto wait = [](WaiterList& list, std::atomic<int>& state, int round,
                   std::promise<void>& woke) -> Task<void> {
      // If the first check comes after the store, there is no need to park. If it comes before,
      // the notify has to reach the waiter even when it is still on its way to parking.
      co_await list.wait_until([&] { return state.load() >= round; });
      woke.set_value();
    };
    // No pause follows, so the store may fall before, during or after the waiter's first check,
    // differently from round to round.
    spawn(rt.executor(), wait(list, state, round, woke), "core_runtime_test", "waiter");
    // The store has to precede the notify: a waiter woken first could check the old value and park
    // again, and this round sends no second notify.
    state.store(round);
    list.notify_all();
    ASSERT_EQ(woke.get_future().wait_for(10s), std::future_status::ready) << "round " << round;
  }
  // A failing check ends the wait with its error.
  auto what = on_runtime<std::string>(rt, [&]() -> Task<std::string> {
    try {
      co_await list.wait_until([]() -> bool { throw Error("state unreadable"); });
    } catch (const Error& e) {
      co_return e.what();
    }
    co_return "no error";
  });
  EXPECT_EQ(what, "state unreadable");
}

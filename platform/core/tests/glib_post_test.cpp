/*
 * Posts jobs to a GLib loop on its own thread, and one to an asio executor, and checks order,
 * thread and error logging. Results leave the loop thread through promises whose futures are
 * waited on for at most 10 s, so a lost job fails the test instead of hanging it. What a job
 * throws is looked up in the captured log.
 */
#include "core/glib_post.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/log.hpp"

using namespace lumora::core;
using namespace std::chrono_literals;

namespace {

std::string thread_name() {
  // pthread_getname_np needs room for 15 characters and the null.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST(GlibPost, JobsRunOnTheNamedThreadOfTheirContextInOrder) {
  GMainContext* ctx = glib::start_thread("lumora-test-glib-long-name");
  std::promise<std::vector<std::string>> done;
  auto seen = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < 3; ++i) {
    glib::invoke(ctx, "test", [seen, i] { seen->push_back(std::to_string(i) + thread_name()); });
  }
  // Posted last, so it copies a list that the three earlier jobs have filled. Only the loop thread
  // touches the vector, hence no lock.
  glib::invoke(ctx, "test", [seen, &done] { done.set_value(*seen); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // Linux keeps 15 characters of a name: a longer one is cut, not refused.
  EXPECT_EQ(f.get(),
            (std::vector<std::string>{"0lumora-test-gli", "1lumora-test-gli", "2lumora-test-gli"}));
}

TEST(GlibPost, AThrowingJobIsLoggedAndTheLoopGoesOn) {
  GMainContext* ctx = glib::start_thread("lumora-test");
  log::Capture logs;
  std::promise<void> after;
  // An int is not a std::exception: there is no message to quote, so the log must say "unknown
  // error".
  glib::invoke(ctx, "job that fails", [] { throw 5; });
  glib::invoke(ctx, "next", [&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(logs.contains("rappel job that fails : unknown error"));
}

TEST(GlibPost, IdleWaitsForTheNextTurnWhereInvokeRunsAtOnce) {
  GMainContext* ctx = glib::start_thread("lumora-test");
  std::promise<std::string> order;
  glib::invoke(ctx, "outer", [&, ctx] {
    auto text = std::make_shared<std::string>();
    // Queued first yet expected last: the inner invoke is already on the loop's thread and appends
    // "invoke," before it returns, while the idle job has to wait until the outer job has ended.
    glib::idle(ctx, "idle", [text, &order] {
      *text += "idle";
      order.set_value(*text);
    });
    glib::invoke(ctx, "inner", [text] { *text += "invoke,"; });
  });
  auto f = order.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "invoke,idle");
}

TEST(GlibPost, ToRuntimeCatchesWhatTheJobThrows) {
  boost::asio::io_context io;
  log::Capture logs;
  bool ran = false;
  glib::to_runtime(io.get_executor(), "runtime job", [&] {
    ran = true;
    throw std::runtime_error("nope");
  });
  // Drives the context on the test thread; an exception that escaped the job would come out of
  // this call.
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(logs.contains("rappel runtime job : nope"));
}

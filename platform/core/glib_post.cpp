/*
 * Hands C++ callables to a GLib context as heap-allocated jobs. GLib owns a job once it is passed
 * over: run_job executes it under guarded, and free_job deletes it when its source is destroyed. A
 * context from start_thread can receive jobs before its loop is running; they wait in its queue.
 */
#include "core/glib_post.hpp"

#include <glib.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace lumora::core::glib {

namespace {

struct Job {
  std::string_view what;
  std::function<void()> fn;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  guarded(job->what, job->fn);
  // Each job runs once; G_SOURCE_CONTINUE would repeat it.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
  delete static_cast<Job*>(data);
}

}  // namespace

void invoke(GMainContext* ctx, std::string_view what, std::function<void()> fn) {
  g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, run_job, new Job{what, std::move(fn)},
                             free_job);
}

void idle(GMainContext* ctx, std::string_view what, std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority; this puts them level with jobs queued by invoke.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new Job{what, std::move(fn)}, free_job);
  g_source_attach(source, ctx);
  // The context holds its own reference after the attach.
  g_source_unref(source);
}

GMainContext* start_thread(const char* name) {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread([ctx, loop, name = std::string(name)] {
    // Linux keeps 15 characters of a thread's name; a longer one is refused whole.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
  }).detach();
  return ctx;
}

}  // namespace lumora::core::glib

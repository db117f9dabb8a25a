// Crossing between a GLib main context and the task runtime: `invoke` and `idle` towards
// GLib, `to_runtime` towards the runtime, and the named thread that runs a context of its
// own. Every job runs inside a catch-all, so nothing unwinds through GLib's frames.
#pragma once

#include <boost/asio/post.hpp>

#include <functional>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"

using GMainContext = struct _GMainContext;

namespace lumora::core::glib {

// Runs `fn` on `ctx` (nullptr: the default context): at once when the caller already owns
// that context, else queued for its thread. `what` names it in the log when it throws; it
// must outlive the job (a literal).
void invoke(GMainContext* ctx, std::string_view what, std::function<void()> fn);
// Queues `fn` for the next turn of `ctx`'s loop, even when called from its own thread.
void idle(GMainContext* ctx, std::string_view what, std::function<void()> fn);

// Posts `fn` to the runtime executor or strand `ex`; what it throws is logged there.
template <class Executor, class F>
void to_runtime(const Executor& ex, std::string_view what, F&& fn) {
  boost::asio::post(ex, [what, fn = std::forward<F>(fn)]() mutable { guarded(what, fn); });
}

// A new main context run for the rest of the process by a detached thread named `name`
// (at most 15 characters, as `top -H` shows it). Neither is ever torn down.
GMainContext* start_thread(const char* name);

}  // namespace lumora::core::glib

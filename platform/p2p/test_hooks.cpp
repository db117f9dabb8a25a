/*
 * Lets a test arm a one-shot fault by callback name and read two process-wide counts. The name is
 * guarded by the mutex and the rest is atomic, so the threads of a pool can use them together.
 */
#include "p2p/test_hooks.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "p2p/hooks.hpp"

namespace lumora::p2p {
namespace {

std::atomic<bool> armed{false};
std::mutex mu;
std::string failing;
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> tls_sessions{0};

}  // namespace

namespace test_hooks {

void fail_next_callback(std::string_view callback) {
  std::lock_guard lock(mu);
  failing = callback;
  armed = true;
}

std::size_t live_connections() {
  return live.load();
}

std::size_t live_tls_sessions() {
  return tls_sessions.load();
}

}  // namespace test_hooks

namespace detail {

void maybe_fail_callback(const char* callback) {
  if (!armed.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu);
  // Looked at again under the lock: another thread may have taken the fault since the first check,
  // and one arming must throw once.
  if (!armed || failing != callback) return;
  armed = false;
  throw core::Error(std::string("injected fault in ") + callback);
}

void count_connection(int delta) {
  // A delta of -1 turns into the largest size_t, and unsigned wrap-around makes adding it a
  // subtraction: 3 becomes 2.
  live.fetch_add(static_cast<std::size_t>(delta));
}

void count_tls_session(int delta) {
  tls_sessions.fetch_add(static_cast<std::size_t>(delta));
}

}  // namespace detail
}  // namespace lumora::p2p

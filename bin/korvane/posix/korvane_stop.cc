// Stop requests on POSIX: SIGINT and SIGTERM.
#include "korvane_stop.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<void (*)(void)> stop_request{nullptr};
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<void (*)(void)>::is_always_lock_free, "a signal handler reads it");
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler writes it");

// Calls the request in signal context, so it may do only async-signal-safe work; the exchange lets
// just the first signal after an install through.
void stop_on_signal(int) {
  void (*fn)(void) = stop_request.load(std::memory_order_relaxed);
  if (fn != nullptr && !stop_requested.exchange(true)) fn();
}

}  // namespace

void korvane_stop_install(void (*request)(void)) {
  stop_request.store(request);
  stop_requested.store(false);
  // Handlers go in last, so the first signal they catch finds the request stored.
  std::signal(SIGINT, stop_on_signal);
  std::signal(SIGTERM, stop_on_signal);
}

void korvane_stop_done(void) {}

/*
 * Passes the start and outcome of operations to one process-wide reporter, and keeps the
 * reporter's own exceptions away from the operation being measured.
 */
#include "core/crash/monitored_operation.h"

#include <mutex>

namespace pv::monitored_operation {
namespace {

std::mutex g_lock;  // guards g_reporter
std::shared_ptr<Reporter> g_reporter;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The type behind the pointer is tested by rethrowing and catching it; a null pointer counts as
// not cancelled.
bool is_cancelled(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledMarker&) {
    return true;
  } catch (...) {
    return false;
  }
}

void set_reporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard guard(g_lock);
  g_reporter = std::move(reporter);
}

namespace detail {

std::unique_ptr<CallScope> begin(std::string_view name, std::string_view op, const Json& context) noexcept {
  std::shared_ptr<Reporter> reporter;
  {
    std::lock_guard guard(g_lock);
    // The copy keeps the reporter alive if set_reporter() replaces it meanwhile, and lets its
    // begin() run without g_lock held.
    reporter = g_reporter;
  }
  if (!reporter) return nullptr;
  try {
    return reporter->begin(name, op, context);
  } catch (...) {
    return nullptr;
  }
}

void completed(CallScope& scope, std::chrono::steady_clock::time_point start) noexcept {
  // An exception leaving a noexcept function would end the process, so it is swallowed here.
  try {
    scope.completed(elapsed_ms(start));
  } catch (...) {
  }
}

void failed(CallScope& scope, const std::exception_ptr& error, std::chrono::steady_clock::time_point start) noexcept {
  try {
    scope.failed(error, elapsed_ms(start));
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace pv::monitored_operation

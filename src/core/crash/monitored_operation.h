#pragma once
// The wrapper around long or failure-prone operations: each call is timed and
// its outcome handed to the crash-service layer once that layer has
// installed its reporter. Without a reporter nothing happens besides the
// call. The operation's result and errors always pass through unchanged.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/common/json.h"
#include "core/diagnostics/desktop_incidents.h"

namespace pv::monitored_operation {

// Errors that end a run as "cancelled" rather than as a failure derive from
// this marker (besides pv::Error).
class CancelledMarker {
 public:
  virtual ~CancelledMarker() = default;
};
bool is_cancelled(const std::exception_ptr& error);

// One reported call, opened before the operation and closed after it.
class CallScope {
 public:
  virtual ~CallScope() = default;
  virtual void completed(std::int64_t elapsed_ms) = 0;
  virtual void failed(const std::exception_ptr& error, std::int64_t elapsed_ms) = 0;
};

// Installed by the crash-service layer once it is started.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // name: "desktop.history_list"; op: the component ("history"); context: the
  // call's arguments by parameter name (the reporter filters them).
  virtual std::unique_ptr<CallScope> begin(std::string_view name, std::string_view op, const Json& context) = 0;
};

// nullptr removes the reporter. Any thread.
void set_reporter(std::shared_ptr<Reporter> reporter);

namespace detail {
// Each swallows every error of the reporter.
std::unique_ptr<CallScope> begin(std::string_view name, std::string_view op, const Json& context) noexcept;
void completed(CallScope& scope, std::chrono::steady_clock::time_point start) noexcept;
void failed(CallScope& scope, const std::exception_ptr& error, std::chrono::steady_clock::time_point start) noexcept;

template <class F>
std::invoke_result_t<F> timed(std::string_view name, std::string_view op, const Json& context, F& fn) {
  std::unique_ptr<CallScope> scope = begin(name, op, context);
  if (!scope) return fn();
  const auto start = std::chrono::steady_clock::now();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      completed(*scope, start);
    } else {
      std::invoke_result_t<F> result = fn();
      completed(*scope, start);
      return result;
    }
  } catch (...) {
    failed(*scope, std::current_exception(), start);
    throw;
  }
}
}  // namespace detail

// Runs fn() as the monitored operation `name` of component `op`, inside the
// correlated action `op` so that its diagnostics share one action identity.
template <class F>
std::invoke_result_t<F> run(std::string_view name, std::string_view op, const Json& context, F&& fn) {
  return desktop_incidents::correlated_action(
      op, "", context, [&]() -> std::invoke_result_t<F> { return detail::timed(name, op, context, fn); });
}

}  // namespace pv::monitored_operation

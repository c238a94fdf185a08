#pragma once
// The error of a failed call to one of the program's own network endpoints:
// a reason code programs test, the failed operation, the failing layer, the
// HTTP status when there was one, a detail text and whether a retry may help.
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace pv {

// Every field is normalised once by the constructor (trimmed; a blank
// operation, reason or source takes its default) and never changes. The
// fields are mirrored into attributes() ("operation", "reason", "source",
// "status_code", "detail", "retryable") for classifiers and crash reports;
// code() is the reason. The message is the trimmed message when given, else
// "<operation>: <reason>".
class BackendError : public Error {
 public:
  BackendError(std::string_view operation, std::string_view reason, std::string_view message = {},
               std::string_view source = "backend", std::optional<int> status_code = std::nullopt,
               std::string_view detail = {}, bool retryable = false, std::exception_ptr cause = nullptr,
               std::source_location where = std::source_location::current());

  std::string class_name() const override { return "BackendError"; }

  const std::string& operation() const noexcept { return _operation; }
  const std::string& reason() const noexcept { return _reason; }
  const std::string& source() const noexcept { return _source; }
  std::optional<int> status_code() const noexcept { return _status_code; }
  const std::string& detail() const noexcept { return _detail; }
  bool retryable() const noexcept { return _retryable; }

 private:
  BackendError(std::string operation, std::string reason, std::string source, std::optional<int> status_code,
               std::string detail, bool retryable, std::string message, std::exception_ptr cause,
               std::source_location where);

  std::string _operation;
  std::string _reason;
  std::string _source;
  std::optional<int> _status_code;
  std::string _detail;
  bool _retryable;
};

namespace backend_errors {

// Builds (does not throw) the error; the caller throws what it gets back.
BackendError backend_error(std::string_view operation, std::string_view reason, std::string_view source = "backend",
                           std::optional<int> status_code = std::nullopt, std::string_view detail = {},
                           bool retryable = false, std::string_view message = {}, std::exception_ptr cause = nullptr,
                           std::source_location where = std::source_location::current());

}  // namespace backend_errors
}  // namespace pv

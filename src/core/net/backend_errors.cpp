#include "core/net/backend_errors.h"

#include "core/common/text_utils.h"

namespace pv {
namespace {

std::string or_default(std::string_view value, const char* fallback) {
  std::string t = text_utils::trimmed(value);
  return t.empty() ? std::string(fallback) : t;
}

Json attributes_of(const std::string& operation, const std::string& reason, const std::string& source,
                   std::optional<int> status_code, const std::string& detail, bool retryable) {
  Json a = Json::object();
  a["operation"] = operation;
  a["reason"] = reason;
  a["source"] = source;
  a["status_code"] = status_code ? Json(*status_code) : Json(nullptr);
  a["detail"] = detail;
  a["retryable"] = retryable;
  return a;
}

}  // namespace

BackendError::BackendError(std::string_view operation, std::string_view reason, std::string_view message,
                           std::string_view source, std::optional<int> status_code, std::string_view detail,
                           bool retryable, std::exception_ptr cause, std::source_location where)
    : BackendError(or_default(operation, "unknown_operation"), or_default(reason, "backend_error"),
                   or_default(source, "backend"), status_code, text_utils::trimmed(detail), retryable,
                   text_utils::trimmed(message), std::move(cause), where) {}

BackendError::BackendError(std::string operation, std::string reason, std::string source,
                           std::optional<int> status_code, std::string detail, bool retryable, std::string message,
                           std::exception_ptr cause, std::source_location where)
    : Error(reason, message.empty() ? operation + ": " + reason : message,
            attributes_of(operation, reason, source, status_code, detail, retryable), std::move(cause), where),
      _operation(std::move(operation)),
      _reason(std::move(reason)),
      _source(std::move(source)),
      _status_code(status_code),
      _detail(std::move(detail)),
      _retryable(retryable) {}

namespace backend_errors {

BackendError backend_error(std::string_view operation, std::string_view reason, std::string_view source,
                           std::optional<int> status_code, std::string_view detail, bool retryable,
                           std::string_view message, std::exception_ptr cause, std::source_location where) {
  return BackendError(operation, reason, message, source, status_code, detail, retryable, std::move(cause), where);
}

}  // namespace backend_errors
}  // namespace pv

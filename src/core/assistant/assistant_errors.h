#pragma once
// The two coded failures of the local assistant: AssistantRuntimeError (the
// llama runtime) and AssistantModelError (the model manager). Both carry a
// short lower-case code, which is also their message, and a detail of at
// most 240 characters.
#include <QString>
#include <exception>
#include <source_location>
#include <string>

#include "core/common/error.h"

namespace pv {

class AssistantCodedError : public Error {
 public:
  const QString& detail() const noexcept { return _detail; }

 protected:
  // code: trimmed and lower-cased, fallback_code when that leaves nothing.
  AssistantCodedError(const QString& code, const char* fallback_code, const QString& detail, std::exception_ptr cause,
                      std::source_location where);

 private:
  QString _detail;
};

class AssistantRuntimeError : public AssistantCodedError {
 public:
  explicit AssistantRuntimeError(const QString& code = {}, const QString& detail = {},
                                 std::exception_ptr cause = nullptr,
                                 std::source_location where = std::source_location::current())
      : AssistantCodedError(code, "assistant_runtime_failed", detail, cause, where) {}
  std::string class_name() const override { return "AssistantRuntimeError"; }
};

class AssistantModelError : public AssistantCodedError {
 public:
  explicit AssistantModelError(const QString& code = {}, const QString& detail = {}, std::exception_ptr cause = nullptr,
                               std::source_location where = std::source_location::current())
      : AssistantCodedError(code, "assistant_model_failed", detail, cause, where) {}
  std::string class_name() const override { return "AssistantModelError"; }
};

}  // namespace pv

namespace pv::assistant_fallback {

// The text key of the reason a local rewrite or translation kept the spoken
// text, for the failure's code (its text may hold "{model}"); "" for a code
// that is not the local assistant's own.
QString reason_key(const QString& code);

}  // namespace pv::assistant_fallback

/*
 * Normalizes failure codes and turns them into text keys. The error constructor runs the code
 * through a trim-and-lower step, then hands the same result to the base class as code and as
 * message, with the detail cut to a bound. The lookup repeats that trim-and-lower step on its
 * argument, so a raw code and one taken from an error reach the same table entry.
 */
#include "core/assistant/assistant_errors.h"

#include <map>

#include "core/common/text_utils.h"

namespace pv {
namespace {

constexpr qsizetype DETAIL_LIMIT = 240;

// " LLAMA_Start_Failed " becomes "llama_start_failed"; a code of blanks only becomes
// fallback_code. The fallback is copied as it stands, so it must be non-null and already in lower
// case.
std::string normalized_code(const QString& code, const char* fallback_code) {
  const QString cleaned = text_utils::lower(text_utils::trimmed(code));
  return cleaned.isEmpty() ? std::string(fallback_code) : cleaned.toStdString();
}

}  // namespace

// The derived classes evaluate the default of where in their own constructor's parameter list, so
// it names the place that built the error, not this constructor.
AssistantCodedError::AssistantCodedError(const QString& code, const char* fallback_code, const QString& detail,
                                         std::exception_ptr cause, std::source_location where)
    : Error(normalized_code(code, fallback_code), normalized_code(code, fallback_code), Json::object(), cause, where),
      _detail(text_utils::left_code_points(detail, DETAIL_LIMIT)) {}

}  // namespace pv

namespace pv::assistant_fallback {

QString reason_key(const QString& code) {
  // Built once, on the first call. New keys must be trimmed and lower-case, or the normalized
  // lookup below can't reach them.
  static const std::map<QString, QString> keys = {
      // The server exits at start: in practice the model it cannot load.
      {QStringLiteral("llama_start_failed"), QStringLiteral("assistant_reason_model_not_loaded")},
      {QStringLiteral("assistant_model_file_missing"), QStringLiteral("assistant_reason_model_not_loaded")},
      {QStringLiteral("assistant_model_not_installed"), QStringLiteral("assistant_reason_model_not_loaded")},
      {QStringLiteral("llama_start_timeout"), QStringLiteral("assistant_reason_start_timeout")},
      {QStringLiteral("llama_server_integrity_failed"), QStringLiteral("assistant_reason_server_changed")},
      {QStringLiteral("llama_not_installed"), QStringLiteral("assistant_reason_not_installed")},
      {QStringLiteral("assistant_local_unavailable"), QStringLiteral("assistant_reason_server_stopped")},
      {QStringLiteral("llama_endpoint_untrusted"), QStringLiteral("assistant_reason_server_stopped")},
      {QStringLiteral("assistant_local_response_empty"), QStringLiteral("assistant_reason_no_answer")},
      {QStringLiteral("assistant_local_response_invalid"), QStringLiteral("assistant_reason_no_answer")},
      {QStringLiteral("translation_result_empty"), QStringLiteral("assistant_reason_no_answer")},
      {QStringLiteral("assistant_local_response_incomplete"), QStringLiteral("assistant_reason_too_long")},
      {QStringLiteral("assistant_local_response_too_long"), QStringLiteral("assistant_reason_too_long")},
      {QStringLiteral("dictation_mode_response_invalid"), QStringLiteral("assistant_reason_too_long")},
      {QStringLiteral("assistant_local_failed"), QStringLiteral("assistant_reason_failed")},
      {QStringLiteral("assistant_runtime_failed"), QStringLiteral("assistant_reason_failed")},
      {QStringLiteral("assistant_model_failed"), QStringLiteral("assistant_reason_failed")},
      {QStringLiteral("translation_model_unavailable"), QStringLiteral("assistant_reason_failed")},
  };
  const auto it = keys.find(text_utils::lower(text_utils::trimmed(code)));
  return it == keys.end() ? QString() : it->second;
}

}  // namespace pv::assistant_fallback

#include "core/assistant/assistant_errors.h"

#include "core/common/text_utils.h"

namespace pv {
namespace {

constexpr qsizetype DETAIL_LIMIT = 240;

std::string normalized_code(const QString& code, const char* fallback_code) {
  const QString cleaned = text_utils::lower(text_utils::trimmed(code));
  return cleaned.isEmpty() ? std::string(fallback_code) : cleaned.toStdString();
}

}  // namespace

AssistantCodedError::AssistantCodedError(const QString& code, const char* fallback_code, const QString& detail,
                                         std::exception_ptr cause, std::source_location where)
    : Error(normalized_code(code, fallback_code), normalized_code(code, fallback_code), Json::object(), cause, where),
      _detail(text_utils::left_code_points(detail, DETAIL_LIMIT)) {}

}  // namespace pv

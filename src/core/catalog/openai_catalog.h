#pragma once
// The OpenAI models offered with the user's own key: one list for
// transcription, one for the assistant, with the default of each role.
#include <QString>
#include <set>
#include <vector>

#include "core/common/json.h"

namespace pv {

struct OpenAIModelSpec {
  QString id;
  QString title;
  int speed_rating = 0;
  int accuracy_rating = 0;
  bool operator==(const OpenAIModelSpec&) const = default;
};

}  // namespace pv

namespace pv::openai_catalog {

inline constexpr const char* DEFAULT_OPENAI_TRANSCRIPTION_MODEL = "gpt-4o-mini-transcribe";
inline constexpr const char* DEFAULT_OPENAI_ASSISTANT_MODEL = "gpt-5.6-luna";

// Display order.
const std::vector<OpenAIModelSpec>& OPENAI_TRANSCRIPTION_MODELS();
const std::vector<OpenAIModelSpec>& OPENAI_ASSISTANT_MODELS();
const std::set<QString>& OPENAI_TRANSCRIPTION_IDS();
const std::set<QString>& OPENAI_ASSISTANT_IDS();

// The value's text, trimmed and lower-cased, when it is a known id of the
// role; otherwise the role's default.
QString normalize_openai_transcription_model(const Json& value);
QString normalize_openai_assistant_model(const Json& value);

}  // namespace pv::openai_catalog

#include "core/catalog/openai_catalog.h"

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv::openai_catalog {
namespace {

std::set<QString> ids_of(const std::vector<OpenAIModelSpec>& rows) {
  std::set<QString> ids;
  for (const OpenAIModelSpec& row : rows) ids.insert(row.id);
  return ids;
}

QString normalize_in(const Json& value, const std::set<QString>& ids, const char* fallback) {
  const QString id = text_utils::lower(text_utils::trimmed(loose_value::text_form(value)));
  return ids.contains(id) ? id : QString::fromLatin1(fallback);
}

}  // namespace

const std::vector<OpenAIModelSpec>& OPENAI_TRANSCRIPTION_MODELS() {
  static const std::vector<OpenAIModelSpec> rows = {
      {"gpt-4o-mini-transcribe", "GPT-4o mini transcribe", 90, 75},
      {"gpt-transcribe", "GPT Transcribe", 75, 92},
      {"gpt-4o-transcribe", "GPT-4o transcribe", 70, 88},
      {"whisper-1", "Whisper-1 (Legacy)", 80, 65},
      {"gpt-4o-transcribe-diarize", "GPT-4o transcribe diarize", 60, 90},
  };
  return rows;
}

const std::vector<OpenAIModelSpec>& OPENAI_ASSISTANT_MODELS() {
  static const std::vector<OpenAIModelSpec> rows = {
      {"gpt-5-nano", "GPT-5 nano", 95, 55},     {"gpt-4o-mini", "GPT-4o mini", 90, 65},
      {"gpt-4.1-mini", "GPT-4.1 mini", 80, 75}, {"gpt-5-mini", "GPT-5 mini", 75, 85},
      {"gpt-5.6-luna", "GPT-5.6 Luna", 85, 90},
  };
  return rows;
}

const std::set<QString>& OPENAI_TRANSCRIPTION_IDS() {
  static const std::set<QString> ids = ids_of(OPENAI_TRANSCRIPTION_MODELS());
  return ids;
}

const std::set<QString>& OPENAI_ASSISTANT_IDS() {
  static const std::set<QString> ids = ids_of(OPENAI_ASSISTANT_MODELS());
  return ids;
}

QString normalize_openai_transcription_model(const Json& value) {
  return normalize_in(value, OPENAI_TRANSCRIPTION_IDS(), DEFAULT_OPENAI_TRANSCRIPTION_MODEL);
}

QString normalize_openai_assistant_model(const Json& value) {
  return normalize_in(value, OPENAI_ASSISTANT_IDS(), DEFAULT_OPENAI_ASSISTANT_MODEL);
}

}  // namespace pv::openai_catalog

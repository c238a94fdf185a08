// Transcript text helpers of the recognition paths: the meaningful-text test,
// the text of a recognition payload, and the overlap-aware join of segment
// texts.
#include <algorithm>

#include "core/common/text_utils.h"
#include "core/engine/audio_engine_inference.h"
#include "core/transcript/transcription_cleanup.h"

namespace pv::audio_engine_inference {
namespace {

// Longest run of words compared at a seam between two segment texts.
constexpr qsizetype JOIN_LOOKBACK_WORDS = 24;

}  // namespace

// Trims first, then looks for at least one letter or digit, so "..." and blank text give false
// while "a." gives true. The test runs on UCS-4 because a character outside the basic plane fills
// two QString units and could not be classified from either half.
bool _is_meaningful_transcript(const QString& text) {
  const QString clean = text_utils::trimmed(text);
  if (clean.isEmpty()) return false;
  const auto code_points = clean.toUcs4();
  return std::any_of(code_points.begin(), code_points.end(),
                     [](char32_t cp) { return !text_utils::is_trim_space(cp) && text_utils::is_alnum(cp); });
}

// Walks down through nested "result" objects and returns the first text that is not empty after
// cleaning. At each level "text" is tried before "transcription"; {"text": "", "result": {"text":
// "hi"}} therefore gives "hi".
QString _extract_transcription_text(const Json& payload) {
  const Json* current = &payload;
  while (current->is_object()) {
    for (const char* key : {"text", "transcription"}) {
      const auto found = current->find(key);
      if (found == current->end()) continue;
      QString text = transcription_cleanup::clean_transcription_text(*found);
      if (!text.isEmpty()) return text;
    }
    const auto nested = current->find("result");
    if (nested == current->end()) break;
    current = &*nested;
  }
  return {};
}

QString _join_live_text_parts(const QStringList& parts) {
  QStringList merged;
  // Kept index for index with merged; every append must go to both lists.
  QStringList merged_folded;
  for (const QString& part : parts) {
    const QStringList words = text_utils::split_whitespace(text_utils::trimmed(part));
    if (words.isEmpty()) continue;
    QStringList folded;
    folded.reserve(words.size());
    for (const QString& word : words) folded.append(text_utils::casefold(word));

    // Bounded by both lists, so the iterator arithmetic below stays in range; for the first part
    // it is 0 and nothing is compared.
    const qsizetype lookback = std::min({JOIN_LOOKBACK_WORDS, merged.size(), words.size()});
    qsizetype overlap = 0;
    // Longest match first: "a b c" followed by "B C d" fails at 3, matches at 2 and adds only "d",
    // so the earlier spelling stays.
    for (qsizetype size = lookback; size > 0; --size) {
      if (std::equal(folded.begin(), folded.begin() + size, merged_folded.end() - size)) {
        overlap = size;
        break;
      }
    }
    for (qsizetype i = overlap; i < words.size(); ++i) {
      merged.append(words.at(i));
      merged_folded.append(folded.at(i));
    }
  }
  return merged.join(QLatin1Char(' '));
}

}  // namespace pv::audio_engine_inference

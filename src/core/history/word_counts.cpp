/*
 * Turns cleaned text into two kinds of word count and an estimate of the typing time it spared.
 * standardized_word_count goes by the number of characters. transcribed_word_count counts tokens,
 * but uses the character measure for Chinese or Japanese text without spaces, where tokens would
 * run together. estimate_time_saved builds on the first.
 */
#include "core/history/word_counts.h"

#include <QList>
#include <cmath>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/history/history_text.h"
#include "core/translation/text_translation.h"

namespace pv::history {
namespace {

QString language_code(const QString& language) { return text_translation::normalize_translation_language(language); }

bool is_chinese_ideograph(uint cp) { return cp >= 0x3400 && cp <= 0x9FFF; }

double standard_words_of(const QString& text, const QString& code) {
  const QList<uint> chars = text.toUcs4();
  std::int64_t cjk = 0;
  std::int64_t spaces = 0;
  std::int64_t non_space = 0;
  for (uint cp : chars) {
    if (text_utils::is_trim_space(cp)) {
      ++spaces;
      continue;
    }
    ++non_space;
    if (code == QLatin1String("zh") && is_chinese_ideograph(cp)) ++cjk;
  }
  const std::int64_t other = std::max<std::int64_t>(0, non_space - cjk);
  // With code "zh", 6 ideographs and 10 other characters give 6 / 1.5 + 10 / 5 = 6 words; under
  // any other code all 16 count alike and give 3.2.
  return round_half_even(static_cast<double>(cjk) / 1.5 + static_cast<double>(other + spaces) / 5.0, 3);
}

// Tokens of "[^\W_]+(?:['’\-][^\W_]+)*", scanned left to right.
std::int64_t count_tokens(const QString& text) {
  const QList<uint> chars = text.toUcs4();
  const auto word = [&](qsizetype i) { return i < chars.size() && text_utils::is_alnum(chars[i]); };
  const auto joiner = [&](qsizetype i) {
    return i < chars.size() && (chars[i] == '\'' || chars[i] == 0x2019 || chars[i] == '-');
  };
  std::int64_t tokens = 0;
  qsizetype i = 0;
  while (i < chars.size()) {
    if (!word(i)) {
      ++i;
      continue;
    }
    ++tokens;
    while (word(i)) ++i;
    // A joiner needs a word character on both sides: "don't" is one token, while "a--b" and "end-
    // of" are two each.
    while (joiner(i) && word(i + 1)) {
      ++i;
      while (word(i)) ++i;
    }
  }
  return tokens;
}

}  // namespace

double standardized_word_count(const Json& value, const QString& language) {
  const QString text = _clean_text(value);
  if (text.isEmpty()) return 0.0;
  return standard_words_of(text, language_code(language));
}

std::int64_t transcribed_word_count(const Json& value, const QString& language) {
  const QString text = _clean_text(value);
  if (text.isEmpty()) return 0;
  const QString code = language_code(language);
  if (code == QLatin1String("zh") || code == QLatin1String("ja")) {
    bool spaced = false;
    for (uint cp : text.toUcs4()) spaced = spaced || text_utils::is_trim_space(cp);
    if (!spaced) {
      // Two Japanese characters give 0.4, which rounds to 0; the floor of 1 keeps a text that is
      // not empty from counting as no words.
      const double rounded = std::nearbyint(standard_words_of(text, code));  // halves to even
      return std::max<std::int64_t>(1, static_cast<std::int64_t>(rounded));
    }
  }
  return count_tokens(text);
}

Json estimate_time_saved(const Json& text, const Json& duration_seconds, const QString& language,
                         const Json& typing_wpm) {
  const double words = standardized_word_count(text, language);
  const double duration = _safe_seconds(duration_seconds);
  const std::optional<double> given = typing_wpm.is_null() ? std::nullopt : loose_value::float_reading(typing_wpm);
  const double wpm = given.value_or(REFERENCE_TYPING_WPM);
  double saved = 0.0;
  // Anything missing or out of range leaves saved at 0, and the division never meets a zero speed.
  if (words > 0 && duration > 0 && std::isfinite(wpm) && wpm > 0) {
    // 26 words at 52 a minute take 30 seconds to type: a recording of 12 seconds saves 18, one of
    // 40 saves 0.
    const double typing_seconds = words / wpm * 60.0;
    saved = round_half_even(std::max(0.0, typing_seconds - duration), 3);
  }
  Json estimate = Json::object();
  estimate["standardized_words"] = words;
  estimate["duration_seconds"] = duration;
  estimate["saved_seconds"] = saved;
  return estimate;
}

}  // namespace pv::history

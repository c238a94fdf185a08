#pragma once
// Word counts of a delivered text and the typing time that speaking it saved,
// behind the usage statistics. Pure functions.
#include <QString>
#include <cstdint>

#include "core/common/json.h"

namespace pv::history {

// Reference typing speed in standard words (five characters) per minute.
inline constexpr double REFERENCE_TYPING_WPM = 52.0;

// Typing-standard words: characters (whitespace included) over 5; for
// Chinese, ideographs count 1.5 characters a word. 3 decimals.
double standardized_word_count(const Json& value, const QString& language = {});
// Words a reader sees; unspaced Chinese and Japanese count by standard words.
std::int64_t transcribed_word_count(const Json& value, const QString& language = {});
// {"standardized_words", "duration_seconds", "saved_seconds"}: typing time
// at typing_wpm minus the recording's duration, never below 0. An unusable
// typing speed falls back to REFERENCE_TYPING_WPM.
Json estimate_time_saved(const Json& text, const Json& duration_seconds, const QString& language = {},
                         const Json& typing_wpm = REFERENCE_TYPING_WPM);

}  // namespace pv::history

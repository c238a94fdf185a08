#pragma once
// Building blocks of word timing shared by its source files (and tests):
// display units on code points, before they become JSON maps.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/json.h"

namespace pv::word_timing::detail {

struct Unit {
  std::u32string text;
  double start = 0.0;
  double end = 0.0;
};
using Units = std::vector<Unit>;

bool is_cjk(char32_t c);
bool contains_cjk(std::u32string_view text);
// One of the 21 punctuation characters that join the preceding unit.
bool is_attach_char(char32_t c);
// Non-empty after trimming and made only of attach characters.
bool attaches_to_previous(std::u32string_view text);
// Empty after trimming, or a control token "[_..._]" / "<|...|>".
bool is_special_token(std::u32string_view text);

double seconds(const Json& value, double fallback);
double seconds(double value, double fallback);
std::u32string clean_text(std::u32string_view text);
std::u32string clean_text(const Json& value);
// Onset in seconds from "t_dtw" (hundredths of a second), when it is a
// finite non-negative number.
std::optional<double> dtw_onset(const Json& item);

void append_unit(Units& units, std::u32string_view text, double start, double end, bool append);
// Whether joining puts a space between these two neighbouring characters.
bool needs_space(char32_t previous, char32_t first);
// Appends one cleaned, non-empty part to a joined display text.
void append_joined(std::u32string& result, std::u32string_view part);
std::u32string join_text_parts(const std::vector<std::u32string>& parts);

// Bounds as the callers give them; read with seconds() inside.
Units extract_units(const Json& raw_words, double segment_start, double segment_end);
// The same, fed with timed words already extracted.
Units reextract_units(const Units& words, double segment_start, double segment_end);

std::vector<std::u32string> display_units(std::u32string_view text);
std::u32string comparison_text(std::u32string_view text);
Units pseudo_timed_words(std::u32string_view text, double start, double end);
Units reconcile(std::u32string_view text, double start, double end, const Json& raw_words);
// The words reconcile() would give when raw_words already are its result for
// this text: one map of exactly "text", "start", "end" (in that order) per
// display unit, in order; no unit a control token or, after the first,
// attaching punctuation; float times non-negative, rounded to 3 decimals,
// end not before start, inside the segment. Such words come back unchanged
// (their maps too), and checking that costs far less than rebuilding them.
// False when any of that does not hold; words, when given, receives them.
bool reconciled_as_is(std::u32string_view text, double start, double end, const Json& raw_words,
                      Units* words = nullptr);
int syllable_weight(std::u32string_view text);
bool ends_sentence(std::u32string_view text);

Json to_json(const Units& units);

}  // namespace pv::word_timing::detail

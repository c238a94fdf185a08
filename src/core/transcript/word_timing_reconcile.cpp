// Reconciling recogniser word timings with a segment's final text, and the
// syllable estimate used to share time among words.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"
#include "core/transcript/word_timing_detail.h"

namespace pv::word_timing {
namespace detail {
namespace {

using text_utils::is_trim_space;
using transcript_values::round3;

// Chooses the cheap path that needs no trip through QString. Empty text counts as ASCII.
bool is_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// Full case folding; plain ASCII only needs lower-casing.
std::u32string casefold(std::u32string_view text) {
  if (is_ascii(text)) {
    std::u32string out(text);
    for (char32_t& c : out) {
      if (c >= U'A' && c <= U'Z') c += 32;
    }
    return out;
  }
  return transcript_values::from_qstring(text_utils::casefold(transcript_values::to_qstring(text)));
}

// Covers the Unicode punctuation categories only. Symbols such as "$" or "+" are not among them
// and still count when texts are compared.
bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

// Expects case-folded text, as upper-case vowels are not listed. The accented ranges step round
// consonants such as ç and ñ.
bool is_vowel(char32_t c) {
  switch (c) {
    case U'a':
    case U'e':
    case U'i':
    case U'o':
    case U'u':
    case U'y':
    case 0x00FF:
    case 0x0153:
      return true;
    default:
      return (c >= 0x00E0 && c <= 0x00E6) || (c >= 0x00E8 && c <= 0x00EF) || (c >= 0x00F2 && c <= 0x00F6) ||
             (c >= 0x00F9 && c <= 0x00FD);
  }
}

// Takes decimal digits and digit forms such as superscripts. Fractions and CJK numerals have
// another numeric type and do not count.
bool is_digit_char(char32_t c) {
  const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

}  // namespace

// These units are what a finished word list must match one to one, in both reconcile and
// reconciled_as_is.
std::vector<std::u32string> display_units(std::u32string_view text) {
  const std::u32string cleaned = clean_text(text);
  std::vector<std::u32string> units;
  if (cleaned.empty()) return units;
  // Without any space, text holding CJK is cut into single code points, Latin letters and
  // punctuation included: "AI技術" gives four units. A single space anywhere switches to splitting
  // at spaces.
  if (cleaned.find(U' ') == std::u32string::npos && contains_cjk(cleaned)) {
    for (char32_t c : cleaned) {
      if (!is_trim_space(c)) units.emplace_back(1, c);
    }
    return units;
  }
  for (size_t i = 0; i < cleaned.size();) {
    size_t j = cleaned.find(U' ', i);
    if (j == std::u32string::npos) j = cleaned.size();
    if (j > i) units.emplace_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return units;
}

// Two texts count as the same when these forms are equal: "Hello, World!" and "hello world" both
// give "helloworld". NFKC also folds width variants, so a full-width letter matches its plain
// form.
std::u32string comparison_text(std::u32string_view text) {
  std::u32string folded;
  if (is_ascii(text)) {
    folded = casefold(text);  // NFKC leaves ASCII unchanged
  } else {
    folded =
        transcript_values::from_qstring(text_utils::casefold(text_utils::nfkc(transcript_values::to_qstring(text))));
  }
  std::u32string out;
  out.reserve(folded.size());
  for (char32_t c : folded) {
    if (!is_trim_space(c) && !is_punctuation(c)) out.push_back(c);
  }
  return out;
}

// Each unit weighs its number of code points: "Hi there" over 0-7 has weights 2 and 5, giving 0-2
// and 2-7. Text without units gives an empty list, and a reversed span puts all units at the
// start.
Units pseudo_timed_words(std::u32string_view text, double start, double end) {
  const std::vector<std::u32string> units = display_units(text);
  Units out;
  if (units.empty()) return out;
  const double safe_start = seconds(start, 0.0);
  const double safe_end = std::max(safe_start, seconds(end, safe_start));
  const double span = safe_end - safe_start;
  long long total = 0;
  for (const auto& u : units) total += std::max<long long>(1, static_cast<long long>(u.size()));
  total = std::max<long long>(1, total);
  long long elapsed = 0;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    // Times come from the running integer total rather than from adding up durations, so each unit
    // starts exactly where the one before ended and no error builds up.
    const double unit_start = safe_start + span * static_cast<double>(elapsed) / static_cast<double>(total);
    elapsed += std::max<long long>(1, static_cast<long long>(units[i].size()));
    // The last unit takes the span's end itself, so floating-point division cannot leave it
    // slightly off.
    const double unit_end = i + 1 == units.size()
                                ? safe_end
                                : safe_start + span * static_cast<double>(elapsed) / static_cast<double>(total);
    out.push_back(Unit{units[i], round3(unit_start), round3(std::max(unit_start, unit_end))});
  }
  return out;
}

// Recogniser timings are kept only if the whole joined text matches; one differing word sends the
// entire segment to the proportional spread.
Units reconcile(std::u32string_view text, double start, double end, const Json& raw_words) {
  const std::u32string cleaned = clean_text(text);
  Units extracted = extract_units(raw_words, start, end);
  if (!extracted.empty()) {
    std::u32string joined;
    for (const Unit& u : extracted) append_joined(joined, u.text);
    if (comparison_text(joined) == comparison_text(cleaned)) {
      const std::vector<std::u32string> display = display_units(cleaned);
      // Spelling is taken over for all units or for none. With "Hello, world" and the words
      // "hello", "world", the units line up and take the text's spelling with the recogniser's
      // times. With "goodbye" and "good", "bye", the counts differ, so the two words go back as
      // they were.
      bool aligned = display.size() == extracted.size();
      for (size_t i = 0; aligned && i < display.size(); ++i) {
        aligned = display[i] == extracted[i].text || comparison_text(display[i]) == comparison_text(extracted[i].text);
      }
      if (aligned) {
        for (size_t i = 0; i < display.size(); ++i) extracted[i].text = display[i];
      }
      return extracted;
    }
  }
  return pseudo_timed_words(cleaned, start, end);
}

namespace {

// A stored time that reading gives back unchanged.
std::optional<double> settled_time(const Json& value) {
  // Whole-number JSON values are refused because rebuilding would write them as floating point, so
  // the result would not be identical.
  if (!value.is_number_float()) return std::nullopt;
  const double v = value.get<double>();
  // Negative zero is refused too: seconds() would turn it into plain zero.
  if (!std::isfinite(v) || std::signbit(v) || round3(v) != v) return std::nullopt;
  return v;
}

// raw is the UTF-8 form of unit, which decodes back to unit.
bool spells(const std::string& raw, std::u32string_view unit) {
  // Surrogate code points have no valid UTF-8 form, so a match on bytes would not prove that
  // decoding gives the same unit.
  if (std::any_of(unit.begin(), unit.end(), [](char32_t c) { return c >= 0xD800 && c <= 0xDFFF; })) return false;
  return transcript_values::encode_utf8(unit) == raw;
}

}  // namespace

// Follows the steps of extract_units and reconcile and refuses whatever they would change, so a
// new rule there needs its counterpart here. A false answer costs time but not correctness, as
// callers then rebuild the words.
bool reconciled_as_is(std::u32string_view text, double start, double end, const Json& raw_words, Units* words) {
  if (!raw_words.is_array() || raw_words.empty()) return false;
  const std::u32string cleaned = clean_text(text);
  std::vector<std::u32string> display = display_units(cleaned);
  if (display.size() != raw_words.size()) return false;
  const double lower = seconds(start, 0.0);
  const double upper = std::max(lower, seconds(end, lower));
  Units out;
  if (words) out.reserve(display.size());
  for (size_t i = 0; i < display.size(); ++i) {
    const Json& item = raw_words[i];
    // Exactly three members are required before the fields are walked by position; with fewer, the
    // iterator would run past the end.
    if (!item.is_object() || item.size() != 3) return false;
    auto field = item.begin();
    if (field.key() != "text" || !field->is_string()) return false;
    const std::string& raw = field->get_ref<const std::string&>();
    if (!spells(raw, display[i]) || is_special_token(display[i])) return false;
    if (i > 0 && attaches_to_previous(display[i])) return false;  // would join the word before
    if ((++field).key() != "start") return false;
    const std::optional<double> word_start = settled_time(*field);
    if ((++field).key() != "end") return false;
    const std::optional<double> word_end = settled_time(*field);
    // Starts before the segment would shift or clamp, ends past it clamp.
    if (!word_start || !word_end || *word_start < lower || *word_end < *word_start) return false;
    // Same rule as the clamp in time_entries: a segment without length sets no upper limit.
    if (upper > lower && *word_end > upper) return false;
    // The string is moved out of display here, so when words are wanted the join below has to read
    // the text from out.
    if (words) out.push_back(Unit{std::move(display[i]), *word_start, *word_end});
  }
  // Joining drops spaces only where comparison text drops them anyway, but
  // outside ASCII normalisation across the dropped space may differ.
  if (!is_ascii(cleaned)) {
    std::u32string joined;
    for (size_t i = 0; i < raw_words.size(); ++i)
      append_joined(joined, words ? std::u32string_view(out[i].text) : std::u32string_view(display[i]));
    if (comparison_text(joined) != comparison_text(cleaned)) return false;
  }
  // Assigned only after all checks have passed, so the caller's list is untouched when the answer
  // is false.
  if (words) *words = std::move(out);
  return true;
}

// Counts runs of vowels, so "beautiful" gives 3 (eau, i, u). Folding first lets is_vowel handle
// capitals.
int syllable_weight(std::u32string_view text) {
  const std::u32string folded = casefold(text);
  int count = 0;
  int cjk = 0;
  int digits = 0;
  bool in_vowels = false;
  for (char32_t c : folded) {
    const bool vowel = is_vowel(c);
    if (vowel && !in_vowels) ++count;
    in_vowels = vowel;
    if (is_cjk(c)) ++cjk;
    if (is_digit_char(c)) ++digits;
  }
  // Each CJK character adds one and digits add one per pair, rounded up: "2024" adds 2 and "365"
  // also adds 2.
  count += cjk + (digits + 1) / 2;
  // Text with no vowels, digits or CJK is judged by its letters, one syllable per three: "brrrrr"
  // gives 6 / 3 = 2. Anything shorter, or pure punctuation, ends at the minimum of 1, so no word
  // gets a zero share of time.
  if (count == 0) {
    const auto letters = std::count_if(folded.begin(), folded.end(), is_letter);
    count = static_cast<int>(letters / 3);
  }
  return std::max(1, count);
}

}  // namespace detail

Json reconcile_timed_words(const QString& text, double start, double end, const Json& raw_words) {
  const std::u32string code_points = transcript_values::from_qstring(text);
  if (detail::reconciled_as_is(code_points, start, end, raw_words)) return raw_words;
  return detail::to_json(detail::reconcile(code_points, start, end, raw_words));
}

Json reconcile_timed_words(const QString& text, double start, double end, Json&& raw_words) {
  const std::u32string code_points = transcript_values::from_qstring(text);
  // The check only reads raw_words, so they are still whole for reconcile when it fails; the move
  // happens on success alone.
  if (detail::reconciled_as_is(code_points, start, end, raw_words)) return std::move(raw_words);
  return detail::to_json(detail::reconcile(code_points, start, end, raw_words));
}

std::vector<TimedWord> reconciled_words(const QString& text, double start, double end, const Json& raw_words) {
  const std::u32string code_points = transcript_values::from_qstring(text);
  detail::Units units;
  // On success the check has already filled units, which saves reading the JSON a second time.
  if (!detail::reconciled_as_is(code_points, start, end, raw_words, &units))
    units = detail::reconcile(code_points, start, end, raw_words);
  std::vector<TimedWord> words;
  words.reserve(units.size());
  for (const detail::Unit& unit : units)
    words.push_back(TimedWord{transcript_values::to_qstring(unit.text), unit.start, unit.end});
  return words;
}

int syllable_weight(const QString& text) { return detail::syllable_weight(transcript_values::from_qstring(text)); }

}  // namespace pv::word_timing

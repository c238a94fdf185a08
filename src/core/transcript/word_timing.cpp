/*
 * Builds timed display words from recogniser entries and holds the text rules for cleaning and
 * joining them. Raw JSON goes through read_entries, and words already extracted through
 * reextract_units; both end in time_entries, which settles the times, decides where words begin
 * and emits units through append_unit. The times must be final before units are built, because
 * append_unit rounds them and merges punctuation into the unit before. The public functions at the
 * end convert between these code point units and JSON or QString. The functions share constants
 * but no mutable state.
 */
#include "core/transcript/word_timing.h"

#include <algorithm>
#include <cmath>

#include "core/common/text_utils.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing_detail.h"

namespace pv::word_timing {
namespace detail {
namespace {

using text_utils::is_trim_space;
using transcript_values::round3;
using transcript_values::trim;

constexpr double DTW_ONSET_SCALE = 0.01;

// Characters that take no space after them when parts are joined. The apostrophes are in the
// attach set too, so they get no space on either side.
bool is_opening_char(char32_t c) {
  return c == U'(' || c == U'[' || c == U'{' || c == 0x00AB || c == 0x00BF || c == 0x00A1 || c == U'\'' || c == 0x2019;
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == 0x2019; }

bool starts_with(std::u32string_view s, std::u32string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool ends_with(std::u32string_view s, std::u32string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One word entry after reading: raw text (line breaks made spaces, leading
// spaces kept), times and optional onset.
struct Entry {
  std::u32string raw;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> onset;
};

// Upper is never below lower. Equal values mean a segment without length, for which time_entries
// applies no upper clamp.
struct Bounds {
  double lower = 0.0;
  double upper = 0.0;
};

Bounds read_bounds(double segment_start, double segment_end) {
  Bounds b;
  b.lower = seconds(segment_start, 0.0);
  b.upper = std::max(b.lower, seconds(segment_end, b.lower));
  return b;
}

// "text" hides "word" even when it is blank. Leading spaces must survive here, because
// time_entries reads word boundaries from them.
std::u32string raw_text_of(const Json& item) {
  auto it = item.find("text");
  if (it == item.end()) it = item.find("word");
  if (it == item.end() || transcript_values::is_blank(*it)) return {};
  std::u32string raw = transcript_values::decode_utf8(transcript_values::to_text(*it));
  std::replace(raw.begin(), raw.end(), U'\r', U' ');
  std::replace(raw.begin(), raw.end(), U'\n', U' ');
  return raw;
}

std::vector<Entry> read_entries(const Json& raw_words, double lower) {
  std::vector<Entry> entries;
  if (!raw_words.is_array()) return entries;
  entries.reserve(raw_words.size());
  for (const Json& item : raw_words) {
    if (!item.is_object()) continue;
    Entry e;
    e.raw = raw_text_of(item);
    // Control tokens and blank entries go before any timing is worked out, so their times cannot
    // affect the shift and a missing onset on them does not turn onset timing off.
    if (is_special_token(e.raw)) continue;
    const auto s = item.find("start");
    e.start = s == item.end() ? lower : seconds(*s, lower);
    const auto en = item.find("end");
    e.end = std::max(e.start, en == item.end() ? e.start : seconds(*en, e.start));
    e.onset = dtw_onset(item);
    entries.push_back(std::move(e));
  }
  return entries;
}

// Works on the entries in place: onsets replace starts, the shift is added, the result is clamped,
// and then the text is cut into units. The order matters, since the clamp has to see shifted
// times.
Units time_entries(std::vector<Entry>& entries, const Bounds& b) {
  Units units;
  if (entries.empty()) return units;

  // Entries need not be sorted, so the earliest start is searched for rather than taken from the
  // front.
  double min_start = entries.front().start;
  for (const Entry& e : entries) min_start = std::min(min_start, e.start);
  const double shift = b.lower - min_start;
  const bool use_onsets =
      std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.onset.has_value(); });
  // For a segment starting at 10, words from 9.2 lead by 0.8 and all move forward by 0.8. Words
  // from 9.8 lead by 0.2 and stay, to be clamped at 10, unless every entry has an onset, in which
  // case any lead is shifted.
  const bool apply_shift = shift >= VAD_TIMELINE_SHIFT_SECONDS || (use_onsets && shift > 0.0);

  if (use_onsets) {
    // All starts are replaced before the next loop, which reads the following entry's start as the
    // end of this one.
    for (Entry& e : entries) e.start = *e.onset;
    // The shift is added further down, so the segment end is first moved back onto the unshifted
    // timeline.
    const double upper = apply_shift ? b.upper - shift : b.upper;
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      const double following = i + 1 < entries.size() ? entries[i + 1].start : std::max(e.end, upper);
      // A word lasts until the next onset but no longer than the cap: onsets 1.0, 1.3 and 4.0 end
      // the first word at 1.3 and the second at 2.3. An onset earlier than its predecessor leaves
      // that predecessor with no length.
      e.end = std::max(e.start, std::min(following, e.start + DTW_MAX_WORD_SECONDS));
    }
  }
  if (apply_shift) {
    for (Entry& e : entries) {
      e.start += shift;
      e.end += shift;
    }
  }
  // Pieces: clamped into the segment (upward only when it has no length).
  for (Entry& e : entries) {
    double start = std::max(b.lower, e.start);
    double end = std::max(start, e.end);
    // A word wholly past the end collapses onto it: in a segment 2-4, 4.5-5.0 becomes 4.0-4.0.
    if (b.upper > b.lower) {
      start = std::min(start, b.upper);
      end = std::min(std::max(start, end), b.upper);
    }
    e.start = start;
    e.end = end;
  }

  // One leading space after the first entry shows that the list holds word pieces, where a missing
  // space means "continues the word". The first entry is left out, as a space there separates
  // nothing.
  bool whitespace_bounded = false;
  for (size_t i = 1; i < entries.size() && !whitespace_bounded; ++i) {
    whitespace_bounded = !entries[i].raw.empty() && is_trim_space(entries[i].raw.front());
  }

  units.reserve(entries.size());
  // With no such spaces each entry counts as a word of its own, and only pure punctuation joins
  // the one before.
  if (!whitespace_bounded) {
    for (const Entry& e : entries) {
      const std::u32string text = clean_text(std::u32string_view(e.raw));
      append_unit(units, text, e.start, e.end, attaches_to_previous(text));
    }
    return units;
  }

  // Views into the raw text of the current entry. The pieces " hel", "lo", " world" come out as
  // "hello" and "world".
  std::vector<std::u32string_view> fragments;
  for (const Entry& e : entries) {
    const bool leading_space = !e.raw.empty() && is_trim_space(e.raw.front());
    fragments.clear();
    const std::u32string_view body = trim(e.raw);
    for (size_t i = 0; i < body.size();) {
      size_t j = i;
      while (j < body.size() && !is_trim_space(body[j])) ++j;
      if (j > i) fragments.push_back(body.substr(i, j - i));
      while (j < body.size() && is_trim_space(body[j])) ++j;
      i = j;
    }
    if (fragments.empty()) continue;
    const double duration = std::max(0.0, e.end - e.start);
    const double n = static_cast<double>(fragments.size());
    for (size_t k = 0; k < fragments.size(); ++k) {
      const std::u32string_view frag = fragments[k];
      // Fragments of one entry share its time equally: "a b" at 1.0-2.0 gives 1.0-1.5 and 1.5-2.0.
      const double fs = e.start + (duration * static_cast<double>(k)) / n;
      const double fe = e.start + (duration * static_cast<double>(k + 1)) / n;
      // The test for empty units also guards the units.back() call below.
      bool new_word = leading_space || k > 0 || units.empty();
      // CJK text has no spaces between words, so neighbouring CJK pieces stay separate units
      // instead of growing into one long word.
      if (!new_word && contains_cjk(frag) && contains_cjk(units.back().text)) new_word = true;
      append_unit(units, frag, fs, fe, !new_word || attaches_to_previous(frag));
    }
  }
  return units;
}

}  // namespace

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xAC00 && c <= 0xD7AF);
}

bool contains_cjk(std::u32string_view text) { return std::any_of(text.begin(), text.end(), is_cjk); }

bool is_attach_char(char32_t c) {
  switch (c) {
    case U'.':
    case U',':
    case U';':
    case U':':
    case U'!':
    case U'?':
    case U'%':
    case U')':
    case U']':
    case U'}':
    case U'\'':
    case 0x2019:
    case 0x2026:
    case 0x00BB:
    case 0x3001:
    case 0x3002:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF01:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// Every character must attach: "?!" joins the unit before, "'s" does not.
bool attaches_to_previous(std::u32string_view text) {
  text = trim(text);
  return !text.empty() && std::all_of(text.begin(), text.end(), is_attach_char);
}

// Both ends must match, so "[_x_]" and "<|x|>" are tokens while "[x]" stays as text.
bool is_special_token(std::u32string_view text) {
  text = trim(text);
  if (text.empty()) return true;
  return (starts_with(text, U"[_") && ends_with(text, U"_]")) || (starts_with(text, U"<|") && ends_with(text, U"|>"));
}

// A value that is not finite takes the fallback, and a fallback that is not finite gives 0.
// Negative results are raised to 0 as well.
double seconds(double value, double fallback) {
  if (!std::isfinite(value)) value = std::isfinite(fallback) ? fallback : 0.0;
  return std::max(0.0, value);
}

double seconds(const Json& value, double fallback) {
  const auto number = transcript_values::to_number(value);
  return seconds(number ? *number : fallback, fallback);
}

namespace {
// Already clean: single inner spaces only, no other white space.
bool is_clean(std::u32string_view text) {
  if (!text.empty() && (text.front() == U' ' || text.back() == U' ')) return false;
  char32_t previous = 0;
  for (char32_t c : text) {
    // A plain space fails only after another space; other white space fails wherever it stands.
    if (c == U' ' ? previous == U' ' : is_trim_space(c)) return false;
    previous = c;
  }
  return true;
}
}  // namespace

std::u32string clean_text(std::u32string_view text) {
  if (is_clean(text)) return std::u32string(text);
  std::u32string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (char32_t c : text) {
    if (is_trim_space(c)) {
      // Leading white space sets no pending space, and a trailing one is never written out: " a \n
      // b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(U' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

std::u32string clean_text(const Json& value) {
  if (transcript_values::is_blank(value)) return {};
  // The view points into a temporary string, which lives until the end of this full expression;
  // the result is a copy.
  return clean_text(std::u32string_view(transcript_values::decode_utf8(transcript_values::to_text(value))));
}

// Numeric text does not count here, unlike in seconds(). A "t_dtw" of 250 gives 2.5. One entry
// without an onset makes time_entries use the plain times for the whole list.
std::optional<double> dtw_onset(const Json& item) {
  const auto it = item.find("t_dtw");
  if (it == item.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v * DTW_ONSET_SCALE;
}

// Appending adds the text without a space, keeps the unit's start and never moves its end back:
// "Hello" 1.0-1.4 plus "," 1.4-1.5 gives "Hello," 1.0-1.5. With no unit to append to, a new one is
// started.
void append_unit(Units& units, std::u32string_view text, double start, double end, bool append) {
  std::u32string cleaned = clean_text(text);
  if (cleaned.empty() || is_special_token(cleaned)) return;
  const double safe_start = seconds(start, 0.0);
  const double safe_end = std::max(safe_start, seconds(end, safe_start));
  if (append && !units.empty()) {
    Unit& last = units.back();
    last.text += cleaned;
    last.end = round3(std::max(last.end, safe_end));
    return;
  }
  units.push_back(Unit{std::move(cleaned), round3(safe_start), round3(safe_end)});
}

// Looks at the two touching characters only: "(" then "a" gives "(a", "don" then "'t" gives
// "don't", while a CJK character next to a Latin letter gets a space.
bool needs_space(char32_t previous, char32_t first) {
  return !(is_attach_char(first) || is_opening_char(previous) || is_apostrophe(first) ||
           (is_cjk(previous) && is_cjk(first)));
}

void append_joined(std::u32string& result, std::u32string_view part) {
  if (part.empty()) return;
  if (result.empty()) {
    result.assign(part);
    return;
  }
  if (needs_space(result.back(), part.front())) result.push_back(U' ');
  result.append(part);
}

std::u32string join_text_parts(const std::vector<std::u32string>& parts) {
  std::u32string result;
  for (const std::u32string& part : parts) append_joined(result, clean_text(std::u32string_view(part)));
  return result;
}

Units extract_units(const Json& raw_words, double segment_start, double segment_end) {
  const Bounds b = read_bounds(segment_start, segment_end);
  std::vector<Entry> entries = read_entries(raw_words, b.lower);
  return time_entries(entries, b);
}

// Onsets are gone by now, so only a lead of VAD_TIMELINE_SHIFT_SECONDS or more shifts the words.
// Cleaned units have no leading space, so time_entries does not split them again.
Units reextract_units(const Units& words, double segment_start, double segment_end) {
  const Bounds b = read_bounds(segment_start, segment_end);
  std::vector<Entry> entries;
  entries.reserve(words.size());
  for (const Unit& w : words) {
    if (is_special_token(w.text)) continue;
    const double start = seconds(w.start, b.lower);
    entries.push_back(Entry{w.text, start, std::max(start, seconds(w.end, start)), std::nullopt});
  }
  return time_entries(entries, b);
}

// Writes the keys in the order that reconciled_as_is tests for; changing it here would make that
// check refuse these words.
Json to_json(const Units& units) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(units.size());
  for (const Unit& u : units) {
    Json w = Json::object();
    w["text"] = transcript_values::encode_utf8(u.text);
    w["start"] = u.start;
    w["end"] = u.end;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace detail

Json extract_timed_words(const Json& raw_words, double segment_start, double segment_end) {
  return detail::to_json(detail::extract_units(raw_words, segment_start, segment_end));
}

double seconds(const Json& value, double fallback) { return detail::seconds(value, fallback); }

QString clean_text(const Json& value) { return transcript_values::to_qstring(detail::clean_text(value)); }

QString join_text_parts(const QStringList& parts) {
  std::u32string result;
  for (const QString& part : parts) {
    detail::append_joined(result, detail::clean_text(std::u32string_view(transcript_values::from_qstring(part))));
  }
  return transcript_values::to_qstring(result);
}

}  // namespace pv::word_timing

/*
 * Turns loosely typed JSON and text into the fixed forms that history keeps, and finds search
 * matches in them. Input that does not fit mostly falls back to a default or is left out; a
 * non-empty number or boolean given as segments throws instead. Searching compares folded forms:
 * _search_text and history_search_spans share one normalizer, so a stored column and a query fold
 * alike. Because folding changes lengths, history_search_spans refolds the text character by
 * character to lead each match back to code points of the original.
 */
#include "core/history/history_text.h"

#include <QList>
#include <QUuid>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>

#include "core/common/error.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/transcript/word_timing.h"

namespace pv::history {
namespace {

bool is_ascii(const QString& s) {
  for (QChar c : s)
    if (c.unicode() >= 0x80) return false;
  return true;
}

// Next code point of s at index i (advances i).
char32_t next_code_point(const QString& s, qsizetype& i) {
  const QChar c = s.at(i++);
  // An unpaired surrogate is returned as its own value, so callers can recognise it with
  // is_surrogate(). i must be below s.size() on entry.
  if (c.isHighSurrogate() && i < s.size() && s.at(i).isLowSurrogate()) return QChar::surrogateToUcs4(c, s.at(i++));
  return c.unicode();
}

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Half of a surrogate pair on its own cannot be stored as UTF-8 (it would
// reach the database as "?"), so search forms leave it out.
QString normalize_code_points(const QString& value) {
  if (is_ascii(value)) return value.toLower();
  // Decomposing splits accents off as separate marks, which the loop then drops: "É" becomes E
  // plus U+0301 and ends as "e".
  const QString folded = text_utils::casefold(text_utils::nfd(value));
  QString out;
  out.reserve(folded.size());
  for (qsizetype i = 0; i < folded.size();) {
    const qsizetype begin = i;
    const char32_t cp = next_code_point(folded, i);
    if (!is_surrogate(cp) && text_utils::combining_class(cp) == 0) out.append(folded.mid(begin, i - begin));
  }
  return out;
}

// Number of code points that the search form of one character has.
int search_form_length(char32_t cp) {
  if (cp < 0x80) return 1;
  // Has to agree with normalize_code_points, which drops lone surrogates; otherwise the offsets in
  // history_search_spans would shift.
  if (is_surrogate(cp)) return 0;
  const QString s = QString::fromUcs4(&cp, 1);
  const QString form = normalize_code_points(s);
  return static_cast<int>(form.toUcs4().size());
}

}  // namespace

QString _utc_iso(std::chrono::system_clock::time_point when) {
  // floor, not truncation, so that a moment half a second before 1970 gives 23:59:59 and not
  // 00:00:00.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return QString::fromLatin1(buffer);
}

QString _utc_now_iso() { return _utc_iso(std::chrono::system_clock::now()); }

double round_half_even(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // The largest double has 309 digits before the point, so a few decimals fit. Where the text does
  // not fit, the value comes back unrounded.
  char buffer[400];
  // Printing rounds the exact binary value, which scaling by a power of ten would not: 0.125 to
  // two digits gives 0.12, and 2.675, stored slightly below that, gives 2.67.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (ec != std::errc()) return value;
  double out = 0.0;
  std::from_chars(buffer, end, out);
  return out == 0.0 ? 0.0 : out;  // no negative zero
}

QString new_uuid_hex() { return QUuid::createUuid().toString(QUuid::Id128); }

QString slice_text(const QString& text, qsizetype start, qsizetype count) {
  qsizetype begin = 0;
  // Both loops stop at the end of the text, so a start or count that is too large shortens the
  // result. Pairs are stepped over whole and never split.
  for (qsizetype n = 0; n < start && begin < text.size(); ++n) next_code_point(text, begin);
  qsizetype end = begin;
  for (qsizetype n = 0; n < count && end < text.size(); ++n) next_code_point(text, end);
  return text.mid(begin, end - begin);
}

QString column_json(const Json& value) {
  json_writer::Options options = json_writer::python_default();
  options.ensure_ascii = false;
  return QString::fromStdString(json_writer::dump(value, options));
}

const Json& field(const Json& map, const char* key) { return json::member(map, key); }

QString history_source_type(const Json& value) {
  const QString type = text_utils::trimmed(loose_value::text_form(value)).toLower();
  for (const char* known : {"ptt", "record", "system_audio", "file"})
    if (type == QLatin1String(known)) return type;
  return QStringLiteral("file");
}

// Compares exactly, so it expects the lower-case names that history_source_type returns.
bool is_live_usage_source(const QString& source_type) {
  return source_type == QLatin1String("ptt") || source_type == QLatin1String("record") ||
         source_type == QLatin1String("system_audio");
}

QString id_or_new(const Json& value) {
  return loose_value::tests_empty(value) ? new_uuid_hex() : loose_value::text_form(value);
}

QString _clean_text(const QString& value) {
  QString text = value;
  // CR LF has to go first: replacing single CRs first would turn one line break into two.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QChar('\r'), QChar('\n'));
  return text_utils::trimmed(text);
}

QString _clean_text(const Json& value) { return _clean_text(loose_value::text_form(value)); }

QString normalize_history_search(const QString& value) { return normalize_code_points(value); }

QString normalize_history_search(const Json& value) { return normalize_code_points(loose_value::text_form(value)); }

QString _search_text(const QString& text, const QString& original_text) {
  // The LF keeps a query without a line break from matching across the end of one text and the
  // start of the other.
  return normalize_history_search(text) + QChar('\n') + normalize_history_search(original_text);
}

std::vector<Span> history_search_spans(const QString& text, const QString& query, std::size_t max_spans) {
  const QList<uint> search = normalize_history_search(query).toUcs4();
  // A query of combining marks alone also folds to nothing. Its length of 0 would make the index
  // of the last matched character below wrong.
  if (search.isEmpty() || max_spans == 0) return {};
  const QList<uint> folded = normalize_history_search(text).toUcs4();
  const auto find_from = [&](qsizetype from) -> qsizetype {
    if (from > folded.size()) return -1;
    const auto it = std::search(folded.begin() + from, folded.end(), search.begin(), search.end());
    return it == folded.end() ? -1 : it - folded.begin();
  };
  qsizetype start = find_from(0);
  if (start < 0) return {};

  // Code points as they are: toUcs4() would turn a lone surrogate into
  // U+FFFD, whose search form is not empty.
  std::vector<char32_t> chars;
  chars.reserve(static_cast<size_t>(text.size()));
  for (qsizetype i = 0; i < text.size();) chars.push_back(next_code_point(text, i));
  // offsets[k]: index in text of the character that produced folded[k];
  // built only as far as the matches need.
  std::vector<int> offsets;
  offsets.reserve(static_cast<size_t>(folded.size()));
  size_t next_char = 0;
  // Extends offsets until it covers k. For "aßb", folded to "assb", the full table is 0, 1, 1, 2.
  // False means that the characters ran out first.
  const auto map_through = [&](size_t k) {
    while (offsets.size() <= k && next_char < chars.size()) {
      const int n = search_form_length(chars[next_char]);
      for (int m = 0; m < n; ++m) offsets.push_back(static_cast<int>(next_char));
      ++next_char;
    }
    return offsets.size() > k;
  };

  std::vector<Span> spans;
  const auto length = search.size();
  while (start >= 0 && spans.size() < max_spans) {
    const auto last = static_cast<size_t>(start + length - 1);
    if (!map_through(last)) break;  // only if whole-text and per-character forms disagree
    // The end is exclusive, and a match inside an expansion covers the whole character: "ss" in
    // "aßb" gives (1, 2).
    int end = offsets[last] + 1;
    // Marks have no place in the folded text, so they are added here: "e" found in e plus U+0301
    // gives (0, 2) and keeps the accent with its letter.
    while (static_cast<size_t>(end) < chars.size() && text_utils::combining_class(chars[static_cast<size_t>(end)]) != 0)
      ++end;
    spans.emplace_back(offsets[static_cast<size_t>(start)], end);
    // Matches do not overlap in the folded text: "aa" in "aaaa" gives (0, 2) and (2, 4).
    start = find_from(start + length);
  }
  return spans;
}

double _safe_seconds(const Json& value) { return round_half_even(loose_value::seconds_reading(value), 3); }

namespace {

// Segments is const Json (the words are copied) or Json (they are moved).
template <class Segments>
Json safe_segments(Segments& value) {
  Json segments = Json::array();
  if (loose_value::tests_empty(value)) return segments;
  // Comes after the test for empty, so that an empty value gives an empty list and does not throw.
  if (value.is_number() || value.is_boolean())
    throw Error("type_error", "segments value is not iterable", Json{{"type", value.type_name()}});
  if (!value.is_array()) return segments;  // text and maps hold no segment maps
  segments.get_ref<Json::array_t&>().reserve(value.size());
  for (auto& element : value) {
    if (!element.is_object()) continue;
    const QString text = _clean_text(json::member(element, "text"));
    if (text.isEmpty()) continue;
    const double start = _safe_seconds(json::member(element, "start"));
    // An end before the start is raised to it: 5.0 to 3.2 becomes 5.0 to 5.0. contains() is asked
    // first because operator[] on a const object needs the key to exist.
    const double end = element.contains("end") ? std::max(start, _safe_seconds(element["end"])) : start;
    Json segment = Json::object();
    segment["start"] = start;
    segment["end"] = end;
    segment["text"] = text;
    const QString speaker = _clean_text(json::member(element, "speaker"));
    if (!speaker.isEmpty()) segment["speaker"] = speaker;
    const auto raw_words = element.find("words");
    if (raw_words != element.end() && !loose_value::tests_empty(*raw_words)) {
      // Needs the cleaned text and the final times, so it runs after they are settled.
      Json words = word_timing::reconcile_timed_words(text, start, end, std::move(*raw_words));
      if (words.is_array() && !words.empty()) segment["words"] = std::move(words);
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

}  // namespace

Json _safe_segments(const Json& value) { return safe_segments(value); }

// The named parameter is an lvalue of type Json, which selects the moving form; the words in the
// caller's value may be gone afterwards.
Json _safe_segments(Json&& value) { return safe_segments(value); }

Json _safe_json_list(const Json& value) {
  if (loose_value::tests_empty(value)) return Json::array();
  if (value.is_array()) return value;
  if (!value.is_string()) return Json::array();
  const auto parsed = json::try_parse(value.get_ref<const std::string&>());
  if (!parsed || !parsed->is_array()) return Json::array();
  return *parsed;
}

Json _safe_waveform(const Json& value) {
  Json bars = Json::array();
  for (const Json& item : _safe_json_list(value)) {
    const std::optional<double> real = loose_value::float_reading(item);
    // NaN has to go before the clamp, which would let it through. Infinities are dropped too, not
    // clamped to 1, so the result can be shorter than the input.
    if (!real || !std::isfinite(*real)) continue;
    bars.push_back(round_half_even(std::clamp(*real, 0.0, 1.0), 4));
  }
  return bars;
}

int _normalize_retention_days(const Json& value) {
  if (loose_value::tests_empty(value)) return 0;
  const std::optional<std::int64_t> days = loose_value::integer_reading(value);
  if (!days) return 0;
  // Compared in 64 bits before narrowing, since 4294967297 cut to 32 bits would pass as 1.
  return (*days == 1 || *days == 7 || *days == 30 || *days == 90) ? static_cast<int>(*days) : 0;
}

}  // namespace pv::history

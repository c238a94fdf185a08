// Segment result normalisation, repeat removal, merging and checkpoints of
// audio_file_segments.h.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/media/audio_file_segments.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/transcription_payload.h"

namespace pv::audio_file_segments {
namespace {

// Characters that do not make two segment texts different at their ends.
constexpr char16_t LOOP_EDGE_CHARACTERS[] = u" .,!?\u2026\"'\u00ab\u00bb";

constexpr double TIME_MATCH_ABS = 0.001;
constexpr double TIME_MATCH_REL = 1e-9;

// Two times match within 1 ms (or 1e-9 of the larger for huge values).
bool times_match(double a, double b) {
  return std::fabs(a - b) <= std::max(TIME_MATCH_REL * std::max(std::fabs(a), std::fabs(b)), TIME_MATCH_ABS);
}

Json member(const Json& record, const char* key) {
  if (!record.is_object()) return Json();
  const auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

QString trimmed_text(const Json& value) { return text_utils::trimmed(loose_value::text_form(value)); }

// An integer field: blank gives 0; a number drops its fraction; text must be
// a decimal integer. Anything else is a conversion error.
std::int64_t integer_field(const Json& value, const char* what) {
  if (loose_value::tests_empty(value)) return 0;
  if (const auto n = loose_value::integer_reading(value)) return *n;
  throw Error("invalid_integer", std::string("invalid literal for an integer ") + what + ": " +
                                     loose_value::display_text(value).toStdString());
}

// A record argument: blank gives {}, a record is copied, anything else fails.
Json record_copy(const Json& value, const char* what) {
  if (value.is_object()) return value;
  if (loose_value::tests_empty(value)) return Json::object();
  throw Error("invalid_record", std::string(what) + " is not a record");
}

QString join_trimmed_texts(const Json& segments) {
  QStringList parts;
  for (const Json& s : segments) parts << trimmed_text(member(s, "text"));
  return text_utils::trimmed(parts.join(' '));
}

// Records compare by keys and values whatever their order, like maps.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::size_t list_length(const Json& value) { return (value.is_array() || value.is_object()) ? value.size() : 0; }

}  // namespace

Json _absolute_word(const Json& word, double start_offset) {
  Json copy = word.is_object() ? word : Json::object();
  for (const char* key : {"start", "end"}) {
    if (copy.contains(key))
      copy[key] = transcript_values::round3(start_offset + loose_value::seconds_reading(copy[key]));
  }
  return copy;
}

Json normalize_audio_segment_result(const Json& payload, const Json& segment) {
  const Json data = payload.is_object() ? payload : Json::object();
  const double offset = loose_value::seconds_reading(member(segment, "start_seconds"));
  const double segment_end = loose_value::seconds_reading(member(segment, "end_seconds"));
  const double owned_start = loose_value::seconds_reading(member(segment, "owned_start_seconds"));
  const double owned_end = std::max(owned_start, loose_value::seconds_reading(member(segment, "owned_end_seconds")));
  // No audio after the owned span: a midpoint on the owned end is still ours.
  const bool is_final_owner = times_match(owned_end, segment_end);

  Json kept = Json::array();
  for (const Json& entry : transcription_payload::extract_transcription_segments(data)) {
    if (!entry.is_object()) continue;
    const QString text = trimmed_text(member(entry, "text"));
    if (text.isEmpty()) continue;
    const double absolute_start = offset + loose_value::seconds_reading(member(entry, "start"));
    const double absolute_end = std::max(absolute_start, offset + loose_value::seconds_reading(member(entry, "end")));
    const double midpoint = (absolute_start + absolute_end) / 2.0;
    if (midpoint < owned_start || (midpoint >= owned_end && !is_final_owner)) continue;
    Json copy = entry;
    copy["start"] = transcript_values::round3(absolute_start);
    copy["end"] = transcript_values::round3(absolute_end);
    copy["text"] = text;
    Json words = Json::array();
    const Json source_words = member(entry, "words");
    if (source_words.is_array())
      for (const Json& word : source_words)
        if (word.is_object()) words.push_back(_absolute_word(word, offset));
    if (!words.empty()) copy["words"] = std::move(words);
    kept.push_back(std::move(copy));
  }

  const bool owns_full_segment = times_match(owned_start, offset) && times_match(owned_end, segment_end);
  QString text = owns_full_segment ? trimmed_text(member(data, "text")) : join_trimmed_texts(kept);
  if (text.isEmpty() && loose_value::tests_empty(member(data, "segments"))) text = trimmed_text(member(data, "text"));

  Json result{{"index", std::max<std::int64_t>(0, integer_field(member(segment, "index"), "index"))},
              {"text", text},
              {"language", trimmed_text(member(data, "language")).toLower()},
              {"segments", std::move(kept)},
              {"owned_start_seconds", owned_start},
              {"owned_end_seconds", owned_end}};
  if (!loose_value::tests_empty(member(data, "original_text"))) {
    const Json original_payload{
        {"text", member(data, "original_text")},
        {"segments", data.contains("original_segments") ? data["original_segments"] : Json::array()},
        {"words", data.contains("original_words") ? data["original_words"] : Json::array()}};
    Json original = normalize_audio_segment_result(original_payload, segment);
    result["original_text"] = std::move(original["text"]);
    result["original_segments"] = std::move(original["segments"]);
  }
  return result;
}

QString _loop_key(const Json& segment) {
  const QString collapsed = text_utils::split_whitespace(loose_value::text_form(member(segment, "text"))).join(' ');
  const QString folded = text_utils::casefold(collapsed);
  const std::u16string_view edge(LOOP_EDGE_CHARACTERS);
  qsizetype begin = 0;
  qsizetype end = folded.size();
  while (begin < end && edge.find(folded[begin].unicode()) != std::u16string_view::npos) ++begin;
  while (end > begin && edge.find(folded[end - 1].unicode()) != std::u16string_view::npos) --end;
  return folded.mid(begin, end - begin);
}

Json drop_repeated_segments(const Json& segments) {
  Json kept = Json::array();
  if (!segments.is_array()) return kept;
  std::vector<QString> keys;
  keys.reserve(segments.size());
  for (const Json& s : segments) keys.push_back(_loop_key(s));
  std::size_t i = 0;
  while (i < segments.size()) {
    std::size_t run_end = i + 1;
    if (!keys[i].isEmpty())
      while (run_end < segments.size() && keys[run_end] == keys[i]) ++run_end;
    if (run_end - i >= static_cast<std::size_t>(LOOP_MIN_REPEATS)) {
      kept.push_back(segments[i]);
    } else {
      for (std::size_t j = i; j < run_end; ++j) kept.push_back(segments[j]);
    }
    i = run_end;
  }
  return kept;
}

Json merge_audio_segment_results(const Json& results, const Json& duration_seconds) {
  struct Ordered {
    std::int64_t index;
    Json record;
  };
  std::vector<Ordered> ordered;
  if (results.is_array()) {
    for (const Json& r : results) {
      Json copy = record_copy(r, "a segment result");
      const std::int64_t index = integer_field(member(copy, "index"), "index");
      ordered.push_back({index, std::move(copy)});
    }
  } else if (!loose_value::tests_empty(results)) {
    throw Error("invalid_record", "segment results are not a list");
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Ordered& a, const Ordered& b) { return a.index < b.index; });

  std::vector<Json> merged;
  QStringList pieces;
  QStringList languages;
  for (const Ordered& item : ordered) {
    const Json& r = item.record;
    Json collected = Json::array();
    const Json segments = member(r, "segments");
    if (segments.is_array())
      for (const Json& s : segments)
        if (s.is_object() && !trimmed_text(member(s, "text")).isEmpty()) collected.push_back(s);
    const QString own_text = trimmed_text(member(r, "text"));
    if (!collected.empty()) {
      for (const Json& s : collected) merged.push_back(s);
      pieces << (own_text.isEmpty() ? join_trimmed_texts(collected) : own_text);
    } else if (!own_text.isEmpty()) {
      pieces << own_text;
    }
    const QString language = trimmed_text(member(r, "language")).toLower();
    if (!language.isEmpty()) languages << language;
  }

  std::stable_sort(merged.begin(), merged.end(), [](const Json& a, const Json& b) {
    const double as = loose_value::seconds_reading(member(a, "start")),
                 bs = loose_value::seconds_reading(member(b, "start"));
    if (as != bs) return as < bs;
    return loose_value::seconds_reading(member(a, "end")) < loose_value::seconds_reading(member(b, "end"));
  });
  QStringList non_empty;
  for (const QString& piece : pieces)
    if (!piece.isEmpty()) non_empty << piece;
  QString text = text_utils::trimmed(non_empty.join(' '));

  Json segments_out(merged);
  if (segments_out.is_null()) segments_out = Json::array();
  Json kept = drop_repeated_segments(segments_out);
  if (kept.size() < segments_out.size()) {
    segments_out = std::move(kept);
    text = join_trimmed_texts(segments_out);
  }

  // The most frequent language; a tie goes to the one met first.
  QString language;
  qsizetype best = 0;
  for (const QString& candidate : languages) {
    const qsizetype count = languages.count(candidate);
    if (count > best) {
      best = count;
      language = candidate;
    }
  }

  Json out{{"text", text},
           {"language", language},
           {"segments", std::move(segments_out)},
           {"duration", loose_value::seconds_reading(duration_seconds)}};

  const bool translated = std::any_of(ordered.begin(), ordered.end(), [](const Ordered& item) {
    return !loose_value::tests_empty(member(item.record, "original_text"));
  });
  if (translated) {
    Json originals = Json::array();
    for (const Ordered& item : ordered) {
      const Json& r = item.record;
      const Json original_text = member(r, "original_text");
      const Json original_segments = member(r, "original_segments");
      originals.push_back(
          Json{{"index", r.contains("index") ? r["index"] : Json(0)},
               {"text",
                !loose_value::tests_empty(original_text) ? original_text : (r.contains("text") ? r["text"] : Json(""))},
               {"segments", !loose_value::tests_empty(original_segments)
                                ? original_segments
                                : (r.contains("segments") ? r["segments"] : Json::array())}});
    }
    Json original = merge_audio_segment_results(originals, duration_seconds);
    out["original_text"] = std::move(original["text"]);
    out["original_segments"] = std::move(original["segments"]);
  }
  return out;
}

Json build_audio_segment_checkpoint(const Json& plan, const Json& completed) {
  Json done = Json::array();
  if (completed.is_array()) {
    for (const Json& item : completed) done.push_back(record_copy(item, "a completed result"));
  } else if (!loose_value::tests_empty(completed)) {
    throw Error("invalid_record", "completed results are not a list");
  }
  return Json{{"transcription_context", member(plan, "transcription_context")},
              {"schema_version", AUDIO_FILE_SEGMENT_SCHEMA_VERSION},
              {"duration_seconds", loose_value::seconds_reading(member(plan, "duration_seconds"))},
              {"source_signature", loose_value::text_form(member(plan, "source_signature"))},
              {"segment_count", list_length(member(plan, "segments"))},
              {"segment_seconds", loose_value::seconds_reading(member(plan, "segment_seconds"))},
              {"overlap_seconds", loose_value::seconds_reading(member(plan, "overlap_seconds"))},
              {"completed", std::move(done)}};
}

bool checkpoint_matches_plan(const Json& checkpoint, const Json& plan) {
  const Json stored = record_copy(checkpoint, "the checkpoint");
  if (!same_value(member(stored, "transcription_context"), member(plan, "transcription_context"))) return false;
  if (integer_field(member(stored, "schema_version"), "schema_version") != AUDIO_FILE_SEGMENT_SCHEMA_VERSION)
    return false;
  const std::size_t plan_segments = list_length(member(plan, "segments"));
  if (integer_field(member(stored, "segment_count"), "segment_count") != static_cast<std::int64_t>(plan_segments))
    return false;
  auto seconds_match = [&](const char* key, double tolerance) {
    return std::fabs(loose_value::seconds_reading(member(stored, key)) -
                     loose_value::seconds_reading(member(plan, key))) <= tolerance;
  };
  if (!seconds_match("segment_seconds", 0.001) || !seconds_match("overlap_seconds", 0.001)) return false;
  if (loose_value::text_form(member(stored, "source_signature")) !=
      loose_value::text_form(member(plan, "source_signature")))
    return false;
  if (!seconds_match("duration_seconds", 0.1)) return false;
  const Json done = member(stored, "completed");
  if (loose_value::tests_empty(done)) return true;
  return done.is_array() && done.size() <= plan_segments;
}

}  // namespace pv::audio_file_segments

// The structured JSON transcript.
#include "core/export/transcript_export.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/common/json_writer.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"

namespace pv::transcript_export {
namespace {

constexpr char GENERATOR_NAME[] = "Parlovance";
constexpr char DEFAULT_SOURCE_TYPE[] = "file";

// Text form with CR LF and CR turned into LF, trimmed. Nothing else goes:
// control characters are escaped when the document is written.
QString _clean_text(const Json& value) {
  QString text = export_common::value_text(value);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return export_common::trim(text);
}

// The same as UTF-8, the form the document holds; plain text that needs no
// change (the usual case) is taken over without a round trip through QString.
std::string clean_utf8(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const auto plain_end = [](unsigned char c) { return c >= 0x21 && c < 0x7F; };
    if (!s.empty() && plain_end(s.front()) && plain_end(s.back()) && s.find('\r') == std::string::npos) return s;
  }
  return _clean_text(value).toStdString();
}

// Seconds rounded to the millisecond, never negative; fallback when the
// value is not a finite number.
double _seconds(const Json& value, double fallback = 0.0) {
  return transcript_values::round3(std::max(0.0, transcript_values::to_number(value).value_or(fallback)));
}

// The members of a segment or word object, in their order. They are known
// to be distinct, so the ordered map's duplicate search is skipped.
Json timed_object(int id, double start, double end, std::string text, size_t extra = 0) {
  Json out(Json::value_t::object);
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(4 + extra);
  fields.emplace_back("id", id);
  fields.emplace_back("start", start);
  fields.emplace_back("end", end);
  fields.emplace_back("text", std::move(text));
  return out;
}

struct StructuredSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  Json words;  // word objects; null when the segment has no word timings
};

Json structured_words(const Json& reconciled, double seg_start, double seg_end) {
  Json words(Json::value_t::array);
  words.get_ref<Json::array_t&>().reserve(reconciled.size());
  int word_id = 0;
  for (const Json& word : reconciled) {
    ++word_id;  // ids keep the position among the reconciled words
    if (!word.is_object()) continue;
    std::string text = clean_utf8(json::member(word, "text"));
    if (text.empty()) continue;
    const auto start_it = word.find("start");
    const double start = start_it == word.end() ? seg_start : _seconds(*start_it, seg_start);
    const auto end_it = word.find("end");
    const double end = std::max(start, end_it == word.end() ? seg_end : _seconds(*end_it, seg_end));
    words.get_ref<Json::array_t&>().push_back(timed_object(word_id, start, end, std::move(text)));
  }
  return words;
}

Json _structured_segments(const Json& segments) {
  std::vector<StructuredSegment> kept;
  if (segments.is_array()) kept.reserve(segments.size());
  for (const Json& entry : segments.is_array() ? segments : Json::array()) {
    if (!entry.is_object()) continue;
    std::string text = clean_utf8(json::member(entry, "text"));
    if (text.empty()) continue;
    const double start = _seconds(json::member(entry, "start"));
    const double end = std::max(start, _seconds(json::member(entry, "end"), start));
    const Json& raw_words = json::member(entry, "words");
    Json words;
    if (raw_words.is_array() && !raw_words.empty()) {
      const Json reconciled = word_timing::reconcile_timed_words(QString::fromStdString(text), start, end, raw_words);
      if (!reconciled.empty()) words = structured_words(reconciled, start, end);
    }
    kept.push_back({start, end, std::move(text), std::move(words)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start < b.start; });

  Json out(Json::value_t::array);
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(kept.size());
  int id = 0;
  for (StructuredSegment& seg : kept) {
    Json object = timed_object(++id, seg.start, seg.end, std::move(seg.text), seg.words.is_array() ? 1 : 0);
    if (seg.words.is_array()) object.get_ref<Json::object_t&>().emplace_back("words", std::move(seg.words));
    items.push_back(std::move(object));
  }
  return out;
}

QString _exported_at(const ExportTime& value) {
  if (const auto* dt = std::get_if<QDateTime>(&value); dt && dt->isValid()) {
    return export_common::iso_seconds_with_offset(export_common::with_zone(*dt));
  }
  if (const auto* text = std::get_if<QString>(&value)) {
    const QString trimmed = export_common::trim(*text);
    if (!trimmed.isEmpty()) return trimmed;
  }
  return export_common::iso_seconds_with_offset(export_common::with_zone(QDateTime::currentDateTime()));
}

Json _structured_source(const QString& source_type, const QString& source_name) {
  QString type = export_common::trim(source_type).toLower();
  if (type.isEmpty()) type = QLatin1String(DEFAULT_SOURCE_TYPE);
  QString name = _clean_text(source_name);
  name.replace(QLatin1Char('\\'), QLatin1Char('/'));
  name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
  return {{"type", type}, {"name", name}};
}

Json block(const QString& language, const QString& text, Json segments) {
  return {{"language", language}, {"text", text}, {"segments", std::move(segments)}};
}

}  // namespace

QString build_structured_transcript_json(const ExportTranscript& t, const QString& generator_version,
                                         const QString& source_type) {
  const QString text = _clean_text(t.text);
  const QString language = export_common::trim(t.language).toLower();
  Json segments = _structured_segments(t.segments);

  Json transcription;
  Json translation;  // null unless translated
  if (!t.translated) {
    transcription = block(language, text, std::move(segments));
  } else {
    // Each part of the spoken-language side falls back to the translation on
    // its own, except that an original text never gets translated segments.
    const QString original_text = _clean_text(t.original_text);
    const QString original_language =
        t.original_language.isEmpty() ? language : export_common::trim(t.original_language).toLower();
    Json original_segments = _structured_segments(t.original_segments);
    if (original_segments.empty() && original_text.isEmpty()) original_segments = segments;
    transcription =
        block(original_language, original_text.isEmpty() ? text : original_text, std::move(original_segments));
    translation = block(language, text, std::move(segments));
  }

  Json document;
  document["schema"] = TRANSCRIPT_JSON_SCHEMA;
  document["schema_version"] = TRANSCRIPT_JSON_SCHEMA_VERSION;
  document["generator"] = {{"name", GENERATOR_NAME}, {"version", export_common::trim(generator_version)}};
  document["exported_at"] = _exported_at(t.exported_at);
  document["source"] = _structured_source(source_type, t.source_name);
  document["transcription"] = std::move(transcription);
  document["translation"] = std::move(translation);

  json_writer::Options options;
  options.item_separator = ",";
  options.key_separator = ": ";
  options.ensure_ascii = false;
  options.indent = 2;
  std::string out = json_writer::dump(document, options);
  out += '\n';
  return QString::fromStdString(out);
}

}  // namespace pv::transcript_export

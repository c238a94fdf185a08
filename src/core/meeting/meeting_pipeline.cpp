#include "core/meeting/meeting_pipeline.h"

#include <QDir>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/common/disk_space.h"
#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"
#include "core/meeting/chart_check.h"
#include "core/meeting/chart_render.h"

namespace pv::meeting_pipeline {

namespace {

constexpr int CLOUD_SEGMENT_SECONDS = 300;

Json member(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : Json();
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

qsizetype code_points(const QString& text) { return text.toUcs4().size(); }

// A broker reply member that must be a list: empty values give nothing,
// anything else that is not a list of records is a malformed reply.
std::vector<Json> list_of_records(const Json& value, const char* what) {
  std::vector<Json> out;
  if (loose_value::tests_empty(value)) return out;
  if (!value.is_array()) throw Error("invalid_broker_response", std::string(what) + " is not a list");
  for (const Json& element : value) {
    if (!element.is_object()) throw Error("invalid_broker_response", std::string(what) + " holds a non-record");
    out.push_back(element);
  }
  return out;
}

// Value equality of fact values: numbers by numeric value, texts exactly.
bool same_value(const Json& a, const Json& b) {
  const bool a_number = a.is_number() || a.is_boolean();
  const bool b_number = b.is_number() || b.is_boolean();
  if (a_number && b_number) {
    if (a.is_number_integer() && b.is_number_integer()) {
      if (a.is_number_unsigned() || b.is_number_unsigned())
        return a.is_number_unsigned() && b.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                                                : a.get<double>() == b.get<double>();
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    const double x = a.is_boolean() ? (a.get<bool>() ? 1.0 : 0.0) : a.get<double>();
    const double y = b.is_boolean() ? (b.get<bool>() ? 1.0 : 0.0) : b.get<double>();
    return x == y;
  }
  if (a_number || b_number) return false;
  return a == b;
}

QString folded_text(const Json& fact, const char* key) {
  return text_utils::trimmed(loose_value::member_text(fact, key)).toLower();
}

}  // namespace

// ---------------------------------------------------------------- retry policy

RetryWait default_retry_wait() {
  return [](const Cancelled& cancelled) {
    return audio_file_segments::wait_before_remote_segment_retry(cancelled ? cancelled : [] { return false; });
  };
}

std::string failure_code_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.code();
  } catch (...) {
  }
  return {};
}

bool is_transient(const std::string& code) {
  if (code.empty()) return false;
  if (TRANSIENT_CODES.contains(code)) return true;
  for (const char* suffix : TRANSIENT_SUFFIXES)
    if (ends_with(code, suffix)) return true;
  return false;
}

QString rules_language(const Json& detected) {
  static const QMap<QString, QString> WHISPER_LANGUAGES = {{"french", "fr"},  {"english", "en"}, {"german", "de"},
                                                           {"italian", "it"}, {"spanish", "es"}, {"portuguese", "pt"}};
  const QString value = text_utils::trimmed(loose_value::text_form(detected)).toLower();
  const QString code = WHISPER_LANGUAGES.value(value, value);
  return code.isEmpty() ? QStringLiteral("unknown") : code;
}

int transcribe_progress(std::size_t i, std::size_t n) {
  const std::size_t d = std::max<std::size_t>(1, n);
  const std::size_t q = 100 * i / d;
  const std::size_t r = 100 * i % d;
  if (2 * r > d || (2 * r == d && (q % 2) == 1)) return static_cast<int>(q + 1);
  return static_cast<int>(q);
}

Json _with_retry(const std::function<Json()>& call, const Cancelled& cancelled, const RetryWait& wait) {
  std::exception_ptr first;
  try {
    return call();
  } catch (...) {
    first = std::current_exception();
  }
  if (!is_transient(failure_code_text(first))) std::rethrow_exception(first);
  const Cancelled asked = cancelled ? cancelled : [] { return false; };
  if (!(wait ? wait(asked) : default_retry_wait()(asked))) std::rethrow_exception(first);
  return call();
}

// ---------------------------------------------------------------- transcription

Json transcribe(const QString& source_path, const TranscribeSegment& transcribe_segment, const Progress& progress,
                const Cancelled& cancelled, const RetryWait& wait) {
  std::optional<audio_file_support::PreparedAudio> prepared;
  Json plan;
  const auto cleanup = [&] {
    audio_file_segments::cleanup_audio_segment_plan(plan);
    audio_file_support::cleanup_prepared_audio(prepared);
  };
  const auto report = [&](int value) {
    if (progress) progress(QStringLiteral("transcribe"), value);
  };
  try {
    prepared = audio_file_support::prepare_audio_file_for_whisper(source_path, cancelled);
    plan = audio_file_segments::build_audio_segment_plan(prepared->prepared_path, CLOUD_SEGMENT_SECONDS,
                                                         audio_file_segments::AUDIO_FILE_SEGMENT_OVERLAP_SECONDS);
    const Json listed = member(plan, "segments");
    const Json segments = listed.is_array() ? listed : Json::array();
    Json completed = Json::array();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      report(transcribe_progress(i, segments.size()));
      const Json& segment = segments[i];
      const QString path = loose_value::member_text(segment, "path");
      const Json payload = _with_retry([&] { return transcribe_segment(path); }, cancelled, wait);
      completed.push_back(audio_file_segments::normalize_audio_segment_result(payload, segment));
    }
    report(100);
    const Json duration = member(plan, "duration_seconds");
    Json merged =
        audio_file_segments::merge_audio_segment_results(completed, duration.is_null() ? Json(0.0) : duration);
    cleanup();
    return merged;
  } catch (...) {
    cleanup();
    throw;
  }
}

// ---------------------------------------------------------------- chart proposal

QStringList _chunks(const QString& text, int size) {
  QStringList chunks;
  QStringList current;
  qsizetype current_length = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const qsizetype length = code_points(line);
    if (!current.isEmpty() && current_length + 1 + length > size) {
      chunks << current.join(QLatin1Char('\n'));
      current.clear();
      current_length = 0;
    }
    current_length += current.isEmpty() ? length : 1 + length;
    current << line;
  }
  if (!current.isEmpty()) chunks << current.join(QLatin1Char('\n'));
  return chunks;
}

Json _unique(const Json& facts) {
  struct Key {
    QString quantity;
    QString label;
    Json value;
  };
  std::vector<Key> seen;
  Json kept = Json::array();
  for (const Json& fact : facts) {
    const Json value = member(fact, "value");
    if (value.is_array() || value.is_object())
      throw Error("invalid_broker_response", "a fact value is a list or record");
    Key key{folded_text(fact, "quantity"), folded_text(fact, "label"), value};
    const bool repeat = std::any_of(seen.begin(), seen.end(), [&](const Key& k) {
      return k.quantity == key.quantity && k.label == key.label && same_value(k.value, key.value);
    });
    if (repeat) continue;
    seen.push_back(std::move(key));
    kept.push_back(fact);
  }
  return kept;
}

Json propose_charts(const QString& stamped, const QString& language, const RunStep& run_step,
                    const Cancelled& cancelled, const RetryWait& wait) {
  const std::string lang = language.toStdString();
  chart_check::set_language(std::string_view(lang));
  if (!chart_check::state().SUPPORTED || !chart_check::worth_charting(stamped)) return Json::array();

  Json facts = Json::array();
  for (const QString& chunk : _chunks(stamped, FACTS_CHUNK_CHARS)) {
    const Json reply = _with_retry([&] { return run_step(QStringLiteral("facts"), chunk); }, cancelled, wait);
    for (Json& fact : list_of_records(member(reply, "facts"), "facts")) facts.push_back(std::move(fact));
  }
  facts = _unique(facts);
  if (facts.empty()) return Json::array();

  json_writer::Options options = json_writer::python_default();
  options.ensure_ascii = false;
  const QString facts_text = QString::fromStdString(json_writer::dump(facts, options));
  const Json reply = _with_retry([&] { return run_step(QStringLiteral("charts"), facts_text); }, cancelled, wait);
  const Json proposed = member(reply, "charts");
  std::vector<Json> charts;
  if (!loose_value::tests_empty(proposed)) {
    if (!proposed.is_array()) throw Error("invalid_broker_response", "charts is not a list");
    charts.assign(proposed.begin(), proposed.end());
  }
  const auto [accepted, rejected] = chart_check::select(charts, stamped, MAX_CHARTS);
  Json out = Json::array();
  for (const auto& entry : accepted) out.push_back(entry.chart);
  return out;
}

// ---------------------------------------------------------------- processing

QString stamp(const Json& start) {
  const std::optional<double> reading = loose_value::float_reading(start);
  const double value = reading && std::isfinite(*reading) && *reading > 0 ? std::trunc(*reading) : 0.0;
  const auto s = static_cast<std::int64_t>(value);
  const auto two = [](std::int64_t v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
  if (s < 3600) return two(s / 60) + ':' + two(s % 60);
  return QString::number(s / 3600) + ':' + two((s / 60) % 60) + ':' + two(s % 60);
}

QString transcript_lines(const Json& segments) {
  QStringList lines;
  if (!segments.is_array()) return {};
  for (const Json& segment : segments) {
    const QString text = text_utils::trimmed(loose_value::member_text(segment, "text"));
    if (text.isEmpty()) continue;
    lines << '[' + stamp(member(segment, "start")) + "] " + text;
  }
  return lines.join(QLatin1Char('\n'));
}

Json process_meeting(const QString& source_path, const TranscribeSegment& transcribe_segment, const RunStep& run_step,
                     const QString& chart_dir, const QString& meeting_title, const Badges& badges,
                     const MeetingOptions& options) {
  const auto report = [&](const char* stage, int value) {
    if (options.progress) options.progress(QString::fromLatin1(stage), value);
  };
  const Json transcript =
      transcribe(source_path, transcribe_segment, options.progress, options.cancelled, options.wait);
  const Json segments = member(transcript, "segments");
  const QString stamped = transcript_lines(segments);
  const Json duration_value = member(transcript, "duration");
  const double duration = loose_value::float_reading(duration_value).value_or(0.0);
  if (text_utils::trimmed(stamped).isEmpty())
    return Json{{"ok", false}, {"error_code", "no_result"}, {"duration", duration}};

  const QString language = rules_language(member(transcript, "language"));
  report("summary", 0);
  const QString task = options.detailed ? QStringLiteral("summary_detailed") : QStringLiteral("summary");
  const Json summary = _with_retry([&] { return run_step(task, stamped); }, options.cancelled, options.wait);

  report("charts", 0);
  Json charts = Json::array();
  try {
    charts = propose_charts(stamped, language, run_step, options.cancelled, options.wait);
  } catch (...) {
    // Charts are a bonus; only a spent quota stops the meeting.
    if (failure_code_text(std::current_exception()) == "quota_exceeded") throw;
    charts = Json::array();
  }

  if (!QDir().mkpath(chart_dir))
    throw Error("chart_folder_unavailable", "cannot create the folder " + chart_dir.toStdString());
  QString card_title = text_utils::trimmed(loose_value::member_text(summary, "title"));
  if (card_title.isEmpty()) card_title = meeting_title;
  Json images = Json::array();
  for (std::size_t n = 0; n < charts.size(); ++n) {
    const QString path = QDir(chart_dir).filePath(QStringLiteral("chart_%1.png").arg(n + 1));
    chart_render::render(charts[n], card_title, path, badges, language == QLatin1String("en"));
    images.push_back(path);
  }
  report("charts", 100);

  Json kept_segments = Json::array();
  if (segments.is_array()) {
    for (const Json& segment : segments) {
      const QString text = text_utils::trimmed(loose_value::member_text(segment, "text"));
      if (text.isEmpty()) continue;
      const Json start = member(segment, "start");
      const Json end = member(segment, "end");
      kept_segments.push_back(
          Json{{"start", start.is_null() ? Json(0) : start}, {"end", end.is_null() ? Json(0) : end}, {"text", text}});
    }
  }
  return Json{{"ok", true},         {"language", language}, {"duration", duration},  {"segments", kept_segments},
              {"summary", summary}, {"charts", charts},     {"chart_images", images}};
}

// ---------------------------------------------------------------- failure codes

QString failure_code(const std::exception_ptr& failure) {
  if (disk_space::is_disk_full(failure)) return QStringLiteral("disk_full");
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const AudioFileSupportError& e) {
    const QString message = QString::fromStdString(e.message().empty() ? std::string(e.what()) : e.message()).toLower();
    if (message.contains(QLatin1String("not found"))) return QStringLiteral("source_missing");
    if (message.contains(QLatin1String("converter is missing"))) return QStringLiteral("generic");
    return QStringLiteral("unsupported_media");
  } catch (...) {
  }
  const std::string code = failure_code_text(failure);
  if (NETWORK_CODES.contains(code)) return QStringLiteral("network");
  if (is_transient(code) || SERVICE_CODES.contains(code) || ends_with(code, "_response_invalid") ||
      ends_with(code, "_response_too_large"))
    return QStringLiteral("service");
  if (code == "source_missing" || code == "quota_exceeded" || code == "no_result") return QString::fromStdString(code);
  return QStringLiteral("generic");
}

}  // namespace pv::meeting_pipeline

// Value conventions, the progress and time-left estimate and the job record of
// audio_file_jobs.h.
#include "core/jobs/audio_file_jobs.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/history/history_text.h"

namespace pv::audio_file_jobs {
namespace {

// The "prepare" stage ends at 8 in stage_overall_progress, so there is no estimate until that
// stage is done.
constexpr int ETA_MIN_PROGRESS = 8;
constexpr double ETA_MIN_ELAPSED_SECONDS = 3.0;
// One day in seconds, the longest time left that is reported.
constexpr int ETA_MAX_SECONDS = 86400;

// Searches arrays and objects at every depth, because one nested binary value is enough to make
// the whole record unwritable.
bool contains_bytes(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_structured())
    for (const Json& item : value)
      if (contains_bytes(item)) return true;
  return false;
}

// The bare words NaN, Infinity and -Infinity outside strings become unique
// marker strings so the strict parser accepts the text; the markers are
// turned back into numbers afterwards.
std::optional<Json> parse_with_non_finite(const std::string& text) {
  // Drawn again until the text does not contain it, so restore cannot mistake a real string for a
  // marker.
  std::string marker;
  do {
    marker = "pv-non-finite-" + std::to_string(QRandomGenerator::global()->generate64()) + "-";
  } while (text.find(marker) != std::string::npos);
  std::string rewritten;
  rewritten.reserve(text.size() + 64);
  bool in_string = false;
  bool replaced = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      rewritten += ch;
      // The character after a backslash is copied along with it; otherwise the quote in \" would
      // seem to end the string and words inside it would be replaced.
      if (ch == '\\' && i + 1 < text.size())
        rewritten += text[++i];
      else if (ch == '"')
        in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    // The three words start with different characters, so at most one matches at a position.
    // -Infinity needs its own entry: replacing just Infinity would leave a minus sign before a
    // string, which does not parse.
    static const std::pair<const char*, char> words[] = {{"-Infinity", 'M'}, {"Infinity", 'P'}, {"NaN", 'N'}};
    bool matched = false;
    for (const auto& [word, tag] : words) {
      const size_t len = std::strlen(word);
      if (text.compare(i, len, word) == 0) {
        rewritten += "\"" + marker + tag + "\"";
        // The loop's own increment adds the last step past the word.
        i += len - 1;
        matched = replaced = true;
        break;
      }
    }
    if (!matched) rewritten += ch;
  }
  // The caller has already tried the strict parser on this text, so without a replacement a second
  // attempt could not succeed.
  if (!replaced) return std::nullopt;
  std::optional<Json> parsed = json::try_parse(rewritten);
  if (!parsed) return std::nullopt;
  // Walks the parsed value and turns markers back: [NaN, -Infinity] was parsed as two strings
  // ending in N and M and becomes two numbers again.
  const std::function<void(Json&)> restore = [&](Json& v) {
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (s.size() == marker.size() + 1 && s.compare(0, marker.size(), marker) == 0) {
        // Copied before the assignment below, since s refers to the string inside v that the
        // assignment destroys.
        const char tag = s.back();
        v = tag == 'N' ? std::nan("") : (tag == 'P' ? HUGE_VAL : -HUGE_VAL);
      }
    } else if (v.is_structured()) {
      for (Json& item : v) restore(item);
    }
  };
  restore(*parsed);
  return parsed;
}

std::optional<int> two_digits(const QString& text) {
  bool ok = false;
  const int v = text.toInt(&ok);
  return ok ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

// Writes whole seconds in UTC, such as 1970-01-01T00:00:00+00:00, a form that _parse_iso_datetime
// reads back. The floor drops the fraction downwards for times before 1970 too.
QString _utc_iso(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return QString::fromLatin1(buf);
}

QString _utc_now_iso(const Clock& clock) { return _utc_iso(clock.wall_now()); }

// Brings a loosely typed value to a whole number from 0 to 100; unreadable and non-finite values
// give 0. The clamp comes before the cast, so a huge number becomes 100 instead of overflowing
// int. Halves go to the even neighbour in the default rounding mode: 12.5 gives 12 and 13.5 gives
// 14.
int _safe_progress(const Json& value) {
  if (loose_value::tests_empty(value)) return 0;
  const std::optional<double> number = loose_value::float_reading(value);
  if (!number || !std::isfinite(*number)) return 0;
  return static_cast<int>(std::clamp(std::nearbyint(*number), 0.0, 100.0));
}

std::string _json_dumps(const Json& value) {
  // Checked before writing starts, so a value with bytes in it fails as a whole and yields no
  // partial text.
  if (contains_bytes(value)) throw Error("json_type_error", "Object of type bytes is not JSON serializable");
  json_writer::Options options = json_writer::compact();
  options.ensure_ascii = false;
  options.allow_nan = true;
  return json_writer::dump(value, options);
}

// Tries strict JSON first and the slower reading with non-finite numbers second. The fallback
// covers empty and unreadable text, not an unexpected type: "[1]" returns an array even when the
// fallback is an object, so callers that need an object must check.
Json _json_loads(const QString& text, const Json& fallback) {
  const std::string utf8 = text.toStdString();
  if (utf8.empty()) return fallback;
  if (std::optional<Json> parsed = json::try_parse(utf8)) return *parsed;
  if (std::optional<Json> parsed = parse_with_non_finite(utf8)) return *parsed;
  return fallback;
}

int stage_overall_progress(const QString& stage, const Json& progress) {
  const QString name = text_utils::trimmed(stage).toLower();
  const int bounded = _safe_progress(progress);
  int start = 0, end = 99;
  if (name == QLatin1String("prepare")) {
    end = 8;
  } else if (name == QLatin1String("transcribe")) {
    start = 8;
  }
  const double span = std::nearbyint(static_cast<double>(end - start) * bounded / 100.0);
  return std::clamp(start + static_cast<int>(span), 0, 99);
}

// Accepts a date alone or with a time, whose minutes, seconds, fraction and offset may be left
// out. Text of another shape or with an impossible date or time gives no value.
std::optional<std::chrono::system_clock::time_point> _parse_iso_datetime(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})"
                     "(?:[T ](\\d{2})(?::(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,6}))?)?)?"
                     "(?:([+-])(\\d{2}):?(\\d{2})?)?)?$"));
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // Optional parts that are absent count as 0. The dereference relies on the pattern, which lets
  // nothing but two digits into these groups.
  auto field = [&](int i) { return m.captured(i).isEmpty() ? 0 : *two_digits(m.captured(i)); };
  const int year = m.captured(1).toInt();
  const int month = field(2), day = field(3), hour = field(4), minute = field(5), second = field(6);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() knows the month lengths and leap years, so 2023-02-30 is refused here although it
  // fits the pattern.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int offset_hours = field(9), offset_minutes = field(10);
  if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
  std::chrono::microseconds fraction{0};
  // Padding on the right keeps the decimal place: "5" becomes 500000 microseconds, half a second,
  // where a plain conversion would give 5.
  if (!m.captured(7).isEmpty()) fraction = std::chrono::microseconds(m.captured(7).leftJustified(6, '0').toInt());
  auto when = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
              std::chrono::seconds(second) + fraction;
  const auto offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
  // A time without an offset is taken as UTC.
  if (m.captured(8) == QLatin1String("+"))
    when -= offset;
  else if (m.captured(8) == QLatin1String("-"))
    when += offset;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(when);
}

// Assumes that the rest of the run goes at the average pace so far. There is no estimate for a run
// that has not started, is finished, or is too young or too little advanced to judge.
std::optional<int> estimate_eta_seconds(const QString& started_at, const Json& progress,
                                        std::optional<std::chrono::system_clock::time_point> now) {
  const int bounded = _safe_progress(progress);
  const QString text = text_utils::trimmed(started_at);
  if (bounded < ETA_MIN_PROGRESS || bounded >= 100 || text.isEmpty()) return std::nullopt;
  QString iso = text;
  // The pattern in _parse_iso_datetime knows numeric offsets but no Z, so the letter is rewritten
  // first.
  iso.replace(QChar('Z'), QStringLiteral("+00:00"));
  const auto start = _parse_iso_datetime(iso);
  if (!start) return std::nullopt;
  const auto current = now.value_or(std::chrono::system_clock::now());
  // If the clock was set back behind the start, elapsed becomes 0 and the next test ends without
  // an estimate.
  const double elapsed = std::max(0.0, std::chrono::duration<double>(current - *start).count());
  if (elapsed < ETA_MIN_ELAPSED_SECONDS) return std::nullopt;
  // After 60 seconds at 25 percent this gives 60 * 75 / 25 = 180 seconds. bounded is at least
  // ETA_MIN_PROGRESS here, so the division is never by zero.
  const double remaining = elapsed * (100.0 - bounded) / bounded;
  if (!std::isfinite(remaining)) return std::nullopt;
  // At least 1 is reported, since an unfinished run should not show 0 seconds left.
  return static_cast<int>(std::clamp(std::nearbyint(remaining), 1.0, static_cast<double>(ETA_MAX_SECONDS)));
}

}  // namespace pv::audio_file_jobs

namespace pv {

namespace {

// Turns a column value into JSON by its stored type. Blobs become binary values, which _json_dumps
// refuses; numbers pass through unchanged.
Json value_json(const SqlValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return Json();
        } else if constexpr (std::is_same_v<T, QString>) {
          return x.toStdString();
        } else if constexpr (std::is_same_v<T, QByteArray>) {
          return Json::binary(std::vector<std::uint8_t>(x.begin(), x.end()));
        } else {
          return x;
        }
      },
      v.value());
}

// A column's text, "" when the column is missing or NULL.
QString column_text(const SqlRow& row, std::string_view name) {
  const SqlValue* v = row.find(name);
  return v == nullptr || v->is_null() ? QString() : v->to_text();
}

// Gives an object whatever the column holds, so callers can look up or set keys without a type
// check; _attach_checkpoint_entries depends on this for "checkpoint".
Json column_record(const SqlRow& row, std::string_view name) {
  const SqlValue* v = row.find(name);
  if (v == nullptr) return Json::object();
  const Json parsed = audio_file_jobs::_json_loads(v->to_text(), Json::object());
  return parsed.is_object() ? parsed : Json::object();
}

// A missing or unreadable number gives 0; the caller applies the lower limit that fits the column.
std::int64_t column_integer(const SqlRow& row, std::string_view name) {
  const SqlValue* v = row.find(name);
  if (v == nullptr) return 0;
  return loose_value::integer_reading(value_json(*v)).value_or(0);
}

}  // namespace

// Builds the job record from a row that may lack columns, so queries can select fewer than all of
// them. The estimate uses the given time rather than reading the clock.
Json AudioFileJobRepository::_row_to_job(const SqlRow& row, std::chrono::system_clock::time_point now) {
  using namespace audio_file_jobs;
  Json result = column_record(row, "result_json");
  Json checkpoint = column_record(row, "checkpoint_json");
  const int progress = _safe_progress(row.find("progress") ? value_json(row["progress"]) : Json());
  const QString started_at = column_text(row, "started_at");
  const QString export_format = column_text(row, "export_format");
  const SqlValue* flag = row.find("has_checkpoint");
  // A has_checkpoint column in the row decides if present, which lets a query leave out the
  // checkpoint itself. Otherwise any non-empty object counts, including a head whose "completed"
  // array is empty. This must be worked out before checkpoint is moved into the record below.
  const bool has_checkpoint = flag != nullptr ? !loose_value::tests_empty(value_json(*flag)) : !checkpoint.empty();
  const std::optional<int> eta = estimate_eta_seconds(started_at, progress, now);
  return Json{{"id", column_text(row, "id")},
              {"source_value", column_text(row, "source_value")},
              {"source_name", column_text(row, "source_name")},
              {"status", column_text(row, "status")},
              {"stage", column_text(row, "stage")},
              {"progress", progress},
              {"created_at", column_text(row, "created_at")},
              {"started_at", started_at},
              {"updated_at", column_text(row, "updated_at")},
              {"completed_at", column_text(row, "completed_at")},
              {"export_format", export_format.isEmpty() ? QStringLiteral("txt") : export_format},
              {"duration_seconds",
               history::_safe_seconds(row.find("duration_seconds") ? value_json(row["duration_seconds"]) : Json())},
              {"error_code", column_text(row, "error_code")},
              {"error_message", column_text(row, "error_message")},
              {"retry_count", std::max<std::int64_t>(0, column_integer(row, "retry_count"))},
              {"sort_order", row.find("sort_order") ? std::max<std::int64_t>(1, column_integer(row, "sort_order")) : 1},
              {"result", std::move(result)},
              {"checkpoint", std::move(checkpoint)},
              {"has_checkpoint", has_checkpoint},
              {"eta_seconds", eta ? Json(*eta) : Json()}};
}

}  // namespace pv

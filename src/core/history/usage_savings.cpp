// HistoryRepository: usage events and their totals. Events are only
// inserted; deleting history items never changes them.
#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/history/history_errors.h"
#include "core/history/history_repository.h"
#include "core/history/history_repository_sql.h"
#include "core/history/history_search_index.h"
#include "core/history/history_text.h"

namespace pv {
namespace {

using namespace pv::history;

// Only the stamp form that sorts as text ("2025-01-31T08:05:09+00:00"):
// anything else would break the text comparisons of the queries.
bool is_utc_stamp(const QString& text) {
  // The pattern settles only the shape, with the offset fixed at +00:00, so that text order is
  // time order.
  static const QRegularExpression form(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00$)"));
  if (!form.match(text).hasMatch()) return false;
  // The first 19 characters are the date and time without the offset. Parsing them turns away a
  // stamp such as 2025-02-30T08:00:00+00:00, which fits the pattern but names no real day.
  return QDateTime::fromString(text.left(19), Qt::ISODate).isValid();
}

// Throws in every case, which is why the readers below need no return after calling it. type_error
// marks a value of the wrong kind; otherwise the kind was right but the content could not be used.
// The key travels in the error's Json so that a caller can tell which field failed.
[[noreturn]] void bad_value(const char* key, const Json& value, bool type_error) {
  throw HistoryValueError(type_error ? "type_error" : "value_error",
                          std::string("unusable ") + key + " value: " + value.dump(), Json{{"field", key}});
}

// Reads a count leniently, by the kind of the value: empty gives 0, a true boolean 1, and text is
// parsed. Negative numbers pass through; add_usage_saving clamps them.
std::int64_t whole_number(const char* key, const Json& value) {
  if (loose_value::tests_empty(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under the largest 64-bit integer (about 9.22e18), so the cast below
    // cannot overflow. Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) bad_value(key, value, false);
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    bool ok = false;
    const QString text = text_utils::trimmed(QString::fromStdString(value.get<std::string>()));
    // The whole trimmed text must be a decimal integer: " 42 " gives 42, while "12.5" and "12
    // words" throw a value_error.
    const qlonglong n = text.toLongLong(&ok, 10);
    if (!ok) bad_value(key, value, false);
    return n;
  }
  bad_value(key, value, true);
}

// The kind is checked before the reading, so a list or object with content is reported as a
// type_error and text that is no number as a value_error.
double real_number(const char* key, const Json& value) {
  if (loose_value::tests_empty(value)) return 0.0;
  if (!value.is_number() && !value.is_boolean() && !value.is_string()) bad_value(key, value, true);
  const std::optional<double> real = loose_value::float_reading(value);
  if (!real) bad_value(key, value, false);
  return *real;
}

// The QDateTime is in the system's time zone, so the moment depends on it: at UTC+2, 2025-06-10
// starts at 2025-06-09T22:00:00Z.
std::chrono::system_clock::time_point local_midnight(const QDate& day) {
  const QDateTime local(day, QTime(0, 0));
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// Local midnights fall on UTC quarter hours in every zone in use today.
bool on_quarter_hour(std::chrono::system_clock::time_point when) {
  // At UTC+5:45 midnight falls at 18:15Z, 65700 seconds into the UTC day, which is 73 whole
  // quarters. An offset with odd seconds fails the test.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  return seconds % (15 * 60) == 0;
}

// SQLite's 'localtime' reads the offset of a stamp from localtime_r only
// from 1971 through 2037; outside them it borrows the offset of 2000.
constexpr std::int64_t LOCALTIME_FIRST_SECOND = 31536000;  // 1971-01-01T00:00:00Z
// An exclusive end: a range may stop exactly here, since its last second is then still in 2037.
constexpr std::int64_t LOCALTIME_END_SECOND = 2145916800;  // 2038-01-01T00:00:00Z
constexpr std::int64_t SECONDS_PER_DAY = 86400;
// Offset changes closer together than this could go unseen.
constexpr std::int64_t OFFSET_PROBE_SECONDS = 3600;

// Rounds down to the second, before 1970 as well, where a plain cast would round up toward zero.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point when) {
  return std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
}

// Local wall clock minus UTC at a moment, as SQLite works it out.
std::int64_t utc_offset_at(std::int64_t moment) {
  const std::time_t when = static_cast<std::time_t>(moment);
  std::tm local{};
  localtime_r(&when, &local);
  const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  // Counts the local clock's fields as if they were UTC seconds. At 08:05Z in a UTC+2 zone the
  // wall reads 10:05, and subtracting the moment leaves 7200.
  const std::int64_t wall = std::chrono::sys_days(date).time_since_epoch().count() * SECONDS_PER_DAY +
                            local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return wall - moment;
}

// Division rounding down, where C++ rounds toward zero: -1 / 86400 is 0 in C++, but that second
// belongs to day -1, which is what this gives.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// UTC seconds [since, until) that all fall on one local day.
struct LocalDaySpan {
  std::int64_t day;  // days since 1970-01-01
  std::int64_t since;
  std::int64_t until;
};

// Cuts [since, until) where the local day changes, so that a range query
// per span groups slots exactly as date(slot, 'localtime') would.
std::vector<LocalDaySpan> local_day_spans(std::int64_t since, std::int64_t until) {
  // The spans come out in time order and cover the range without gaps or overlaps. Every pass
  // moves forward by at least one second, so the loop ends.
  std::vector<LocalDaySpan> spans;
  std::int64_t at = since;
  while (at < until) {
    const std::int64_t offset = utc_offset_at(at);
    const std::int64_t day = floor_div(at + offset, SECONDS_PER_DAY);
    // The next local midnight, assuming the offset holds until then. With an offset of 7200 and a
    // start at 0, the day is 0 and the end 79200, which is 22:00Z.
    std::int64_t end = std::min(until, (day + 1) * SECONDS_PER_DAY - offset);
    // The span ends early at the first second whose offset differs.
    for (std::int64_t before = at, probe = std::min(at + OFFSET_PROBE_SECONDS, end - 1); before < end - 1;
         before = probe, probe = std::min(probe + OFFSET_PROBE_SECONDS, end - 1)) {
      if (utc_offset_at(probe) == offset) continue;
      // Bisection between two probes: same has the starting offset and differs does not,
      // throughout. When they are neighbours, differs is the first second of the new offset.
      std::int64_t same = before, differs = probe;
      while (differs - same > 1) {
        const std::int64_t mid = same + (differs - same) / 2;
        (utc_offset_at(mid) == offset ? same : differs) = mid;
      }
      end = differs;
      break;
    }
    // An offset change in the middle of a day cuts it in two, and this joins the pieces again. If
    // UTC+1 becomes UTC+2 at 01:00Z, the day runs from 23:00Z to 01:00Z and then on to 22:00Z: one
    // span of 23 hours.
    if (!spans.empty() && spans.back().day == day && spans.back().until == at)
      spans.back().until = end;
    else
      spans.push_back({day, at, end});
    at = end;
  }
  return spans;
}

QString utc_stamp(std::int64_t seconds) {
  return history::_utc_iso(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// Reads the columns by position, so USAGE_TOTAL_COLUMNS and USAGE_AGGREGATE must both list them in
// this order. Seconds and standardized words are rounded only here, for display; the totals row is
// added to unrounded.
Json summary_of(const SqlRow& row) {
  Json summary = Json::object();
  summary["event_count"] = row[0].to_int();
  summary["word_count"] = row[1].to_int();
  summary["standardized_words"] = round_half_even(row[2].to_double(), 3);
  summary["duration_seconds"] = round_half_even(row[3].to_double(), 3);
  summary["timed_word_count"] = row[4].to_int();
  summary["timed_duration_seconds"] = round_half_even(row[5].to_double(), 3);
  summary["saved_seconds"] = round_half_even(row[6].to_double(), 3);
  summary["transcribed_file_count"] = row[7].to_int();
  return summary;
}

}  // namespace

// Normalises the event first and writes afterwards, so a value that cannot be read throws before
// the database is touched. The insert, the refresh of the slot and the step of the totals belong
// together in one _write: leaving one out would make the summaries disagree with the events.
Json HistoryRepository::add_usage_saving(const Json& event) {
  // Anything but an object is treated as an event with no fields, not refused.
  const Json given = event.is_object() ? event : Json::object();
  const QString id = id_or_new(field(given, "id"));
  const QString offered_created = loose_value::text_form(field(given, "created_at"));
  // A stamp in another form is replaced by the current time, because the range queries compare
  // created_at as text.
  const QString created_at = is_utc_stamp(offered_created) ? offered_created : _utc_iso(_clock.wall_now());
  const Json& type_value = field(given, "source_type");
  // Trimmed and lower-cased so that " File " is counted as "file" by the exact comparison further
  // down.
  const QString source_type = loose_value::tests_empty(type_value)
                                  ? QStringLiteral("unknown")
                                  : text_utils::trimmed(loose_value::text_form(type_value)).toLower();
  // Negative counts become 0, so an event can never lower the running totals.
  const std::int64_t word_count = std::max<std::int64_t>(0, whole_number("word_count", field(given, "word_count")));
  const double standardized_words =
      std::max(0.0, real_number("standardized_words", field(given, "standardized_words")));
  const double duration_seconds = _safe_seconds(field(given, "duration_seconds"));
  const double saved_seconds = _safe_seconds(field(given, "saved_seconds"));

  const bool live = is_live_usage_source(source_type);
  // Words enter the timed totals only together with a duration, so both timed columns cover the
  // same events. A live event of 50 words and 0 seconds adds 50 to word_count and nothing to
  // timed_word_count.
  const bool timed = live && duration_seconds > 0;
  {
    _write([&](ClosingConnection& conn) {
      history_search_index::begin_own_write(conn);
      const std::int64_t inserted = conn.execute(
          "INSERT OR IGNORE INTO usage_savings (id, created_at, source_type, word_count, standardized_words, "
          "duration_seconds, saved_seconds) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, created_at, source_type, word_count, standardized_words, duration_seconds, saved_seconds});
      // An id that is already stored inserts nothing. Going on would add the same event to the
      // totals a second time.
      if (inserted == 0) return;
      _refresh_usage_slot(conn, created_at);
      // An event whose source is not live adds 0 to all columns except transcribed_file_count,
      // which looks at the "file" type alone.
      conn.execute(
          "UPDATE usage_savings_totals SET event_count = event_count + ?, word_count = word_count + ?, "
          "standardized_words = standardized_words + ?, duration_seconds = duration_seconds + ?, "
          "timed_word_count = timed_word_count + ?, timed_duration_seconds = timed_duration_seconds + ?, "
          "saved_seconds = saved_seconds + ?, transcribed_file_count = transcribed_file_count + ? "
          "WHERE singleton = 1",
          {live ? 1 : 0, live ? word_count : 0, live ? standardized_words : 0.0, live ? duration_seconds : 0.0,
           timed ? word_count : 0, timed ? duration_seconds : 0.0, live ? saved_seconds : 0.0,
           source_type == QLatin1String("file") ? 1 : 0});
      history_search_index::end_own_write(conn);
    });
  }
  Json stored = Json::object();
  stored["id"] = id;
  stored["created_at"] = created_at;
  stored["source_type"] = source_type;
  stored["word_count"] = word_count;
  stored["standardized_words"] = standardized_words;
  stored["duration_seconds"] = duration_seconds;
  stored["saved_seconds"] = saved_seconds;
  return stored;
}

// A blank since reads the single row of running totals; any other value sums the events from that
// stamp on. The comparison is by text, so since must have the same form as created_at.
Json HistoryRepository::usage_savings_summary(const QString& since) {
  const bool cutoff = !since.trimmed().isEmpty();
  std::optional<SqlRow> row;
  {
    row = _use([&](ClosingConnection& conn) {
      if (!cutoff)
        return conn.query_one(std::string("SELECT ") + history_sql::USAGE_TOTAL_COLUMNS +
                              " FROM usage_savings_totals WHERE singleton = 1");
      return conn.query_one(
          std::string("SELECT ") + history_sql::USAGE_AGGREGATE + " FROM usage_savings WHERE created_at >= ?", {since});
    });
  }
  // A lost totals row is reported as damage rather than shown as a history without usage.
  if (!row) throw DatabaseIntegrityError("usage totals row is missing");
  return summary_of(*row);
}

// The year is that of the earliest readable stamp in local time: at UTC+1, an event at
// 2024-12-31T23:30:00+00:00 counts as 2025. Without such an event it is the current local year.
int HistoryRepository::first_usage_year() {
  std::optional<SqlRow> row;
  {
    // Rows SQLite cannot read as a date are passed over, so one bad stamp
    // cannot hide the years before it.
    row = _use([](ClosingConnection& conn) {
      return conn.query_one(
          "SELECT strftime('%Y', created_at, 'localtime') AS year FROM usage_savings "
          "WHERE strftime('%Y', created_at, 'localtime') IS NOT NULL ORDER BY created_at LIMIT 1");
    });
  }
  if (row && !(*row)[0].is_null()) return static_cast<int>((*row)[0].to_int());
  const auto now = std::chrono::system_clock::to_time_t(_clock.wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Sums events by local day, both given days included, by one of three routes: slot ranges per day,
// slots grouped by SQLite, or the events themselves. The faster routes are taken only where they
// group as date() does. A day for which no query returns a row has no entry in the result.
Json HistoryRepository::daily_usage_savings_between(const QDate& start_day, const QDate& end_day) {
  const auto since = local_midnight(start_day);
  // The midnight after the last day, used as an exclusive end: asking for June 1 to June 30 stops
  // at the start of July 1.
  const auto until = local_midnight(end_day.addDays(1));
  // Slots can stand in for their events only when both ends are slot bounds.
  const bool by_slot = on_quarter_hour(since) && on_quarter_hour(until);
  // Where SQLite reads local time as localtime_r does, each local day is
  // summed from its own range of slots instead of a date() per slot.
  const bool in_localtime_years =
      epoch_seconds(since) >= LOCALTIME_FIRST_SECOND && epoch_seconds(until) <= LOCALTIME_END_SECOND;
  struct DayTotals {
    std::int64_t event_count = 0;
    double saved_seconds = 0;
  };
  std::map<std::string, DayTotals> by_day;  // sorted as SQLite's GROUP BY day
  // Adds to a day instead of setting it, since slot sums and irregular rows can both contribute to
  // the same day.
  const auto add_rows = [&](const std::vector<SqlRow>& rows) {
    for (const SqlRow& row : rows) {
      const QString day = row["day"].to_text();
      if (day.isEmpty()) continue;
      DayTotals& totals = by_day[day.toStdString()];
      totals.event_count += row["event_count"].to_int();
      totals.saved_seconds += row["saved_seconds"].to_double();
    }
  };
  {
    _use([&](ClosingConnection& conn) {
      // One read transaction: every query sees the same events.
      conn.execute_script("BEGIN");
      // Odd slots sort apart from their day: only date() places them.
      const bool by_day_span =
          by_slot && in_localtime_years &&
          conn.query(history_sql::ODD_SLOT_BETWEEN, {_utc_iso(since), _utc_iso(until)}).at(0)[0].to_int() == 0;
      if (by_day_span) {
        // Prepared once and run for every span, which for a year means some 365 runs.
        SqlStatement span_totals = conn.prepare(history_sql::SLOT_TOTALS_BETWEEN);
        for (const LocalDaySpan& span : local_day_spans(epoch_seconds(since), epoch_seconds(until))) {
          const SqlRow totals = span_totals.query({utc_stamp(span.since), utc_stamp(span.until)}).at(0);
          // No slot in this span. Going on would create an entry of zeros, because by_day[...]
          // inserts a missing key.
          if (totals[0].is_null()) continue;
          // Builds the same key text as date(): day 20089 becomes "2025-01-01". The sums are added
          // because a day can come in two spans, when clocks set back shortly after midnight
          // return to the day before.
          DayTotals& day = by_day[QDate(1970, 1, 1).addDays(span.day).toString(Qt::ISODate).toStdString()];
          day.event_count += totals[0].to_int();
          day.saved_seconds += totals[1].to_double();
        }
        add_rows(conn.query(history_sql::DAILY_IRREGULAR, {_utc_iso(since), _utc_iso(until)}));
      } else if (by_slot) {
        // The bounds still fit the slots, but the years lie outside the localtime range or odd
        // slots are present, so SQLite has to place each slot in its day.
        add_rows(conn.query(history_sql::DAILY_FROM_SLOTS, {_utc_iso(since), _utc_iso(until)}));
      } else {
        // A bound inside a slot would count that slot's events wholly in or wholly out, so the
        // events are read one by one.
        add_rows(conn.query(std::string("SELECT date(created_at, 'localtime') AS day, COUNT(*) AS event_count, ") +
                                history_sql::LIVE_SAVED_SECONDS_SUM +
                                " AS saved_seconds FROM usage_savings WHERE created_at >= ? AND created_at < ? "
                                "GROUP BY day",
                            {_utc_iso(since), _utc_iso(until)}));
      }
    });
  }
  // Rounding waits until all the parts of a day are added, so their rounding errors cannot pile
  // up.
  Json days = Json::object();
  for (const auto& [day, totals] : by_day) {
    Json entry = Json::object();
    entry["event_count"] = totals.event_count;
    entry["saved_seconds"] = round_half_even(totals.saved_seconds, 3);
    days[day] = entry;
  }
  return days;
}

// Brings the slot table and its indexes into being for a database of any age. rebuild forces a new
// fill; check_drift asks for a comparison with the events as well. It can be run repeatedly: when
// all is in place, the slots stay as they are.
void HistoryRepository::_ensure_usage_slots(ClosingConnection& conn, bool rebuild, bool check_drift) {
  // An earlier build kept the slots in step by triggers.
  conn.execute_script(
      "DROP TRIGGER IF EXISTS usage_savings_slots_after_insert;"
      "DROP TRIGGER IF EXISTS usage_savings_slots_after_delete;"
      "DROP TRIGGER IF EXISTS usage_savings_slots_after_update;");
  // One of the two names alone is a half-built set and counts as missing.
  const auto present = conn.query_one(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('usage_savings_slots', 'idx_usage_savings_irregular')");
  if (rebuild || !present || (*present)[0].to_int() != 2 ||
      (check_drift && conn.query_one(history_sql::USAGE_SLOTS_DRIFTED)->operator[](0).to_int() != 0)) {
    // Missing, partial or out of step: build the set again and fill it once.
    conn.execute_script(
        "DROP INDEX IF EXISTS idx_usage_savings_irregular;"
        "DROP TABLE IF EXISTS usage_savings_slots;");
    conn.execute_script(history_sql::CREATE_USAGE_SLOTS);
    conn.execute(history_sql::FILL_USAGE_SLOTS);
  }
  // Files from builds before these indexes get them from the slots they hold.
  conn.execute_script(history_sql::CREATE_USAGE_SLOT_INDEXES);
}

// Replaces the slot this stamp falls in, deleting it before filling it again. The event must
// therefore be in usage_savings already, as it is when add_usage_saving calls this.
void HistoryRepository::_refresh_usage_slot(ClosingConnection& conn, const QString& created_at) {
  conn.execute(history_sql::DELETE_USAGE_SLOT, {created_at});
  conn.execute(history_sql::FILL_USAGE_SLOT, {created_at});
}

}  // namespace pv

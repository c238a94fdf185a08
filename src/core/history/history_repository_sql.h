#pragma once
// SQL shared by the upgrade and the usage queries of HistoryRepository, so
// that the totals row and the summary since a moment count alike.
namespace pv::history_sql {

#define PV_HISTORY_LIVE "source_type IN ('ptt', 'record', 'system_audio')"

inline constexpr const char* USAGE_TOTAL_COLUMNS =
    "event_count, word_count, standardized_words, duration_seconds, timed_word_count, "
    "timed_duration_seconds, saved_seconds, transcribed_file_count";

// What every usage event contributes to each total, in USAGE_TOTAL_COLUMNS order.
inline constexpr const char* USAGE_AGGREGATE = "COUNT(CASE WHEN " PV_HISTORY_LIVE
                                               " THEN 1 END), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " THEN word_count ELSE 0 END), 0), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " THEN standardized_words ELSE 0 END), 0), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " THEN duration_seconds ELSE 0 END), 0), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " AND duration_seconds > 0 THEN word_count ELSE 0 END), 0), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " AND duration_seconds > 0 THEN duration_seconds ELSE 0 END), 0), "
                                               "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE
                                               " THEN saved_seconds ELSE 0 END), 0), "
                                               "COUNT(CASE WHEN source_type = 'file' THEN 1 END)";

inline constexpr const char* LIVE_SAVED_SECONDS_SUM =
    "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE " THEN saved_seconds ELSE 0 END), 0)";

// Stamps of the sortable UTC form with a readable minute and second: they
// are summed per quarter hour. Any other stamp is read row by row.
#define PV_HISTORY_REGULAR_STAMP(column) \
  "(" column " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-5][0-9]:[0-5][0-9]+00:00')"
#define PV_HISTORY_SLOT_OF(column)                                  \
  "substr(" column ", 1, 14) || printf('%02d', CAST(substr(" column \
  ", 15, 2) AS INTEGER) / 15 * 15) "                                \
  "|| ':00+00:00'"

// usage_savings_slots: every regular event counted under the quarter hour
// it falls in. The repository recounts a slot after each event it writes.
inline constexpr const char* CREATE_USAGE_SLOTS =
    "CREATE TABLE usage_savings_slots ("
    "slot TEXT PRIMARY KEY, event_count INTEGER NOT NULL DEFAULT 0, saved_seconds REAL NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_usage_savings_irregular ON usage_savings(created_at) WHERE NOT " PV_HISTORY_REGULAR_STAMP(
        "created_at") ";";

// A slot whose text is not how SQLite writes its moment ("T24:00",
// "-11-31", month 13): its text sorts apart from its time.
#define PV_HISTORY_ODD_SLOT "slot IS NOT strftime('%Y-%m-%dT%H:%M:%S+00:00', slot, '+0 seconds')"

// The first lets a range of slots be summed from the index alone; the
// second finds the odd slots of a range without reading the others.
inline constexpr const char* CREATE_USAGE_SLOT_INDEXES =
    "CREATE INDEX IF NOT EXISTS idx_usage_savings_slots_totals "
    "ON usage_savings_slots(slot, event_count, saved_seconds);"
    "CREATE INDEX IF NOT EXISTS idx_usage_savings_slots_odd ON usage_savings_slots(slot) WHERE " PV_HISTORY_ODD_SLOT
    ";";

// 1 when a slot between two stamps (?1 inclusive, ?2 exclusive) is odd.
inline constexpr const char* ODD_SLOT_BETWEEN =
    "SELECT EXISTS (SELECT 1 FROM usage_savings_slots WHERE slot >= ?1 AND slot < ?2 AND " PV_HISTORY_ODD_SLOT ")";

inline constexpr const char* FILL_USAGE_SLOTS =
    "INSERT INTO usage_savings_slots (slot, event_count, saved_seconds) "
    "SELECT " PV_HISTORY_SLOT_OF("created_at") " AS quarter, COUNT(*), "
    "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE " THEN saved_seconds ELSE 0 END), 0) "
    "FROM usage_savings WHERE " PV_HISTORY_REGULAR_STAMP("created_at") " GROUP BY quarter";

// Recounts the slot of the stamp ?1 (nothing for an irregular stamp): its
// events lie within the hour of the stamp.
inline constexpr const char* DELETE_USAGE_SLOT =
    "DELETE FROM usage_savings_slots WHERE " PV_HISTORY_REGULAR_STAMP("?1") " AND slot = " PV_HISTORY_SLOT_OF("?1");
inline constexpr const char* FILL_USAGE_SLOT =
    "INSERT INTO usage_savings_slots (slot, event_count, saved_seconds) "
    "SELECT " PV_HISTORY_SLOT_OF("?1") ", COUNT(*), "
    "COALESCE(SUM(CASE WHEN " PV_HISTORY_LIVE " THEN saved_seconds ELSE 0 END), 0) "
    "FROM usage_savings WHERE created_at >= substr(?1, 1, 14) AND created_at < substr(?1, 1, 13) || ';' "
    "AND " PV_HISTORY_REGULAR_STAMP("created_at") " AND " PV_HISTORY_SLOT_OF("created_at") " = " PV_HISTORY_SLOT_OF(
        "?1") " AND " PV_HISTORY_REGULAR_STAMP("?1") " HAVING COUNT(*) > 0";

// 1 when events were added or removed outside the repository: the slots
// and the irregular events no longer count every event.
inline constexpr const char* USAGE_SLOTS_DRIFTED =
    "SELECT (SELECT COUNT(*) FROM usage_savings) != "
    "(SELECT COALESCE(SUM(event_count), 0) FROM usage_savings_slots) + "
    "(SELECT COUNT(*) FROM usage_savings WHERE NOT " PV_HISTORY_REGULAR_STAMP("created_at") ")";

// The irregular events between two stamps (?1 inclusive, ?2 exclusive),
// totalled per local day.
#define PV_HISTORY_IRREGULAR_BY_DAY                                 \
  "SELECT date(created_at, 'localtime') AS day, 1 AS event_count, " \
  "CASE WHEN " PV_HISTORY_LIVE                                      \
  " THEN saved_seconds ELSE 0 END AS saved_seconds "                \
  "FROM usage_savings INDEXED BY idx_usage_savings_irregular "      \
  "WHERE created_at >= ?1 AND created_at < ?2 AND NOT " PV_HISTORY_REGULAR_STAMP("created_at")

// Day totals between two quarter-hour stamps (?1 inclusive, ?2 exclusive):
// the slots, plus the irregular events read one by one.
inline constexpr const char* DAILY_FROM_SLOTS =
    "SELECT day, SUM(event_count) AS event_count, SUM(saved_seconds) AS saved_seconds FROM ("
    "SELECT date(slot, 'localtime') AS day, event_count, saved_seconds FROM usage_savings_slots "
    "WHERE slot >= ?1 AND slot < ?2 AND event_count > 0 "
    "UNION ALL " PV_HISTORY_IRREGULAR_BY_DAY ") GROUP BY day";

inline constexpr const char* DAILY_IRREGULAR =
    "SELECT day, SUM(event_count) AS event_count, SUM(saved_seconds) AS saved_seconds FROM "
    "(" PV_HISTORY_IRREGULAR_BY_DAY ") GROUP BY day";

// The slots of one stretch of a local day (?1 inclusive, ?2 exclusive);
// a NULL count when it has none.
inline constexpr const char* SLOT_TOTALS_BETWEEN =
    "SELECT SUM(event_count), SUM(saved_seconds) FROM usage_savings_slots "
    "WHERE slot >= ?1 AND slot < ?2 AND event_count > 0";

#undef PV_HISTORY_IRREGULAR_BY_DAY
#undef PV_HISTORY_ODD_SLOT
#undef PV_HISTORY_SLOT_OF
#undef PV_HISTORY_REGULAR_STAMP

#undef PV_HISTORY_LIVE

}  // namespace pv::history_sql

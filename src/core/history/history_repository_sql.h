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

#undef PV_HISTORY_LIVE

}  // namespace pv::history_sql

#pragma once
// The meeting road from a recording to a meeting result: segment
// transcription through the broker with one retry after transient failures,
// the stamped transcript, the summary step, the chart proposal (facts in
// chunks, then charts, then the figures check) and the chart images. All
// blocking, all on the caller's thread (the meeting worker); remote work goes
// through the callables the caller hands in.
#include <QMap>
#include <QString>
#include <exception>
#include <functional>
#include <set>
#include <string>

#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A failure the meeting controller raises itself; what() is the code.
class MeetingError : public Error {
 public:
  explicit MeetingError(const std::string& code, std::source_location where = std::source_location::current())
      : Error(code, code, Json::object(), nullptr, where) {}
  std::string class_name() const override { return "_MeetingError"; }
};

}  // namespace pv

namespace pv::meeting_pipeline {

inline constexpr int FACTS_CHUNK_CHARS = 20000;
inline constexpr int MAX_CHARTS = 3;

inline const std::set<std::string> TRANSIENT_CODES = {"network_timeout", "network_unavailable",
                                                      "rate_limited",    "service_unavailable",
                                                      "provider_busy",   "quota_unavailable"};
inline const char* const TRANSIENT_SUFFIXES[] = {"_rate_limited", "_rate_limit_unavailable", "_provider_unavailable",
                                                 "_provider_rejected", "_response_incomplete"};
inline const std::set<std::string> NETWORK_CODES = {"network_timeout", "network_unavailable"};
inline const std::set<std::string> SERVICE_CODES = {"missing_provider_api_key", "unexpected_provider_error",
                                                    "invalid_broker_response", "quota_settlement_failed"};

using TranscribeSegment = std::function<Json(const QString& wav_path)>;
using RunStep = std::function<Json(const QString& task, const QString& text)>;
using Progress = std::function<void(const QString& stage, int value)>;
using Cancelled = std::function<bool()>;
// The wait before a retry; false when the retry is given up. Tests replace
// the ten-second wait.
using RetryWait = std::function<bool(const Cancelled& cancelled)>;
using Badges = QMap<QString, QString>;

RetryWait default_retry_wait();

// The code a failure carries: pv::Error's code, "" for anything else.
std::string failure_code_text(const std::exception_ptr& failure);

// Worth one more attempt: a listed code or a listed ending (case-sensitive).
bool is_transient(const std::string& code);
// The recogniser's language name as a meeting language code ("french" ->
// "fr"); other names trimmed and lower-cased; "unknown" when empty.
QString rules_language(const Json& detected);

// The "transcribe" value reported before segment i of n: 100 * i / n to the
// nearest whole number, halves to the even neighbour.
int transcribe_progress(std::size_t i, std::size_t n);

// call(); after a failure with a transient code, one wait and one more call.
Json _with_retry(const std::function<Json()>& call, const Cancelled& cancelled,
                 const RetryWait& wait = default_retry_wait());

// Prepares, cuts into five-minute segments, recognises each through
// transcribe_segment and merges; temporary files are always removed.
// cancelled also stops a media conversion under way.
Json transcribe(const QString& source_path, const TranscribeSegment& transcribe_segment, const Progress& progress = {},
                const Cancelled& cancelled = {}, const RetryWait& wait = default_retry_wait());

// The text cut at line feeds into chunks of at most size characters (a
// longer single line stays whole).
QStringList _chunks(const QString& text, int size);
// Facts without repeats of (quantity, label, value); the first one stays.
// Throws for a value that is a list or record.
Json _unique(const Json& facts);
// Charts the transcript bears out, at most MAX_CHARTS; empty for a language
// the figures check does not support or a transcript without figures.
Json propose_charts(const QString& stamped, const QString& language, const RunStep& run_step,
                    const Cancelled& cancelled = {}, const RetryWait& wait = default_retry_wait());

// "[mm:ss] text" per non-empty segment, joined by line feeds.
QString transcript_lines(const Json& segments);
// The stamp of a start time: "00:59", "1:02:03".
QString stamp(const Json& start);

struct MeetingOptions {
  Progress progress;
  bool detailed = false;
  Cancelled cancelled;
  RetryWait wait = default_retry_wait();
};

// A recording into a meeting result ({ok, language, duration, segments,
// summary, charts, chart_images}, or {ok false, error_code "no_result",
// duration}); chart images go to chart_dir as chart_N.png.
Json process_meeting(const QString& source_path, const TranscribeSegment& transcribe_segment, const RunStep& run_step,
                     const QString& chart_dir, const QString& meeting_title, const Badges& badges,
                     const MeetingOptions& options = {});

// One of the seven meeting error codes for any processing failure.
QString failure_code(const std::exception_ptr& failure);

}  // namespace pv::meeting_pipeline

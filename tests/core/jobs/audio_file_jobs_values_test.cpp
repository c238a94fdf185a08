/*
 * Feeds tables of loosely typed input to the helpers that clean job and history values, then
 * checks how a database row becomes a job's JSON. The time-dependent helpers take the current time
 * as an argument, so the fixed instant T0 replaces the clock and results do not depend on when the
 * tests run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/history/history_text.h"
#include "core/history/sqlite_storage.h"
#include "core/jobs/audio_file_jobs.h"
#include "support/deep_json.h"

namespace pv {
namespace {

using namespace audio_file_jobs;
using namespace std::chrono;
using testing::HOSTILE_DEPTH;
using testing::nested_arrays;

const system_clock::time_point T0 = sys_days{year{2025} / 3 / 1} + hours(14) + minutes(5) + seconds(9);

// Ties round to the even neighbour: 42.5 gives 42 and 43.5 gives 44. Finite numbers are clamped to
// 0..100, but infinity counts as unreadable and gives 0, not 100.
TEST(JobValues, SafeProgressAndSeconds) {
  struct Progress {
    Json value;
    int expected;
  } progress[] = {{"42.5", 42}, {"43.5", 44},       {150, 100},    {-3, 0},
                  {"abc", 0},   {std::nan(""), 0},  {HUGE_VAL, 0}, {Json(), 0},
                  {false, 0},   {Json::array(), 0}, {" 7 ", 7},    {99.5, 100}};
  for (const auto& c : progress) EXPECT_EQ(_safe_progress(c.value), c.expected) << c.value.dump();

  struct Seconds {
    Json value;
    double expected;
  } seconds[] = {{-2, 0.0}, {"12.34567", 12.346}, {HUGE_VAL, 0.0}, {Json(), 0.0},
                 {"", 0.0}, {0.0625, 0.062},      {0.1875, 0.188}, {2.675, 2.675}};
  // Three decimals, again with ties to even: 0.0625 and 0.1875 are exact in binary, so they are
  // true ties and become 0.062 and 0.188.
  for (const auto& c : seconds) EXPECT_EQ(history::_safe_seconds(c.value), c.expected) << c.value.dump();
}

TEST(JobValues, JsonColumnsRoundTripLeniently) {
  const Json fallback = Json::object();
  EXPECT_EQ(_json_loads("", fallback), fallback);
  EXPECT_EQ(_json_loads("[1,2]", fallback), Json::array({1, 2}));
  // A stored null is valid JSON and comes back as null; the fallback is for empty or unparsable
  // text.
  EXPECT_TRUE(_json_loads("null", fallback).is_null());
  EXPECT_EQ(_json_loads("{broken", Json("fb")), "fb");
  // Too deep to read, also on the retry that reads the bare NaN words.
  const QByteArray deep = nested_arrays(HOSTILE_DEPTH, "segments");
  EXPECT_EQ(_json_loads(QString::fromLatin1(deep), Json("fb")), "fb");
  EXPECT_EQ(_json_loads(QString::fromLatin1(deep).replace("[]", "[NaN]"), Json("fb")), "fb");

  const Json value{{"text", "Grüße"}, {"nan", std::nan("")}, {"inf", HUGE_VAL}, {"neg", -HUGE_VAL}, {"f", 1.0}};
  // Standard JSON has no non-finite numbers, so they are written as bare words. The expected text
  // also pins key order, unescaped UTF-8 and the .0 that keeps 1.0 a float.
  const std::string dumped = _json_dumps(value);
  EXPECT_EQ(dumped, "{\"text\":\"Grüße\",\"nan\":NaN,\"inf\":Infinity,\"neg\":-Infinity,\"f\":1.0}");
  const Json back = _json_loads(QString::fromStdString(dumped), fallback);
  EXPECT_TRUE(std::isnan(back["nan"].get<double>()));
  EXPECT_EQ(back["inf"].get<double>(), HUGE_VAL);
  EXPECT_EQ(back["neg"].get<double>(), -HUGE_VAL);
  EXPECT_EQ(back["text"], "Grüße");
  // The bare words only count outside strings.
  EXPECT_EQ(_json_loads("{\"a\":\"NaN Infinity\",\"b\":NaN}", fallback)["a"], "NaN Infinity");

  Json with_bytes{{"nested", {{"raw", Json::binary({1, 2})}}}};
  EXPECT_THROW(_json_dumps(with_bytes), Error);
}

// Prepare fills 0 to 8 and transcribe 8 to 99, so transcribe at 50 is 8 + 45.5 = 53.5, rounded to
// 54. Other names scale to 0..99. The name is trimmed and case-folded first, or "Transcribe " at
// 10 would give 10 instead of 17.
TEST(JobValues, StageOverallProgress) {
  struct Case {
    const char* stage;
    int progress;
    int expected;
  } cases[] = {{"prepare", 0, 0},      {"prepare", 6, 0},       {"prepare", 7, 1},    {"prepare", 50, 4},
               {"prepare", 100, 8},    {"PREPARE", 100, 8},     {"transcribe", 0, 8}, {"transcribe", 1, 9},
               {"transcribe", 50, 54}, {"transcribe", 100, 99}, {"", 50, 50},         {"", 51, 50},
               {"", 100, 99},          {"Transcribe ", 10, 17}, {"other", 100, 99},   {"transcribe", 500, 99}};
  for (const auto& c : cases)
    EXPECT_EQ(stage_overall_progress(c.stage, c.progress), c.expected) << c.stage << c.progress;
}

// The estimate is elapsed * (100 - progress) / progress: 60 s at 25 % leaves 180. Ties go to even,
// so 34.5 gives 34 and 7.5 gives 8. Results stay between 1 s and one day (86400), and there is
// none before 3 s, below 8 % or at 100 %.
TEST(JobValues, TimeLeftEstimate) {
  struct Case {
    double elapsed;
    int progress;
    std::optional<int> expected;
  } cases[] = {{2.9, 50, std::nullopt},
               {3.0, 8, 34},
               {60, 25, 180},
               {3, 40, 4},
               {5, 40, 8},
               {3, 99, 1},
               {1000, 10, 9000},
               {100000, 50, 86400},
               {100, 7, std::nullopt},
               {100, 100, std::nullopt},
               {-50, 50, std::nullopt}};
  const QString started = _utc_iso(T0);
  EXPECT_EQ(started, "2025-03-01T14:05:09+00:00");
  for (const auto& c : cases) {
    const auto now = T0 + duration_cast<system_clock::duration>(duration<double>(c.elapsed));
    EXPECT_EQ(estimate_eta_seconds(started, c.progress, now), c.expected) << c.elapsed << " " << c.progress;
  }
  const auto later = T0 + seconds(60);
  // All four spell T0: a missing zone is read as UTC, and 16:05:09+02:00 is 14:05:09 UTC.
  for (const char* text :
       {"2025-03-01T14:05:09Z", "2025-03-01T14:05:09", "2025-03-01 14:05:09.000+00:00", "2025-03-01T16:05:09+02:00"})
    EXPECT_EQ(estimate_eta_seconds(text, 25, later), 180) << text;
  for (const char* text : {"", "   ", "yesterday", "2025-13-01T00:00:00"})
    EXPECT_EQ(estimate_eta_seconds(text, 25, later), std::nullopt) << text;
}

TEST(JobValues, RowToJob) {
  auto row = [](std::vector<std::string> names, std::vector<SqlValue> values) {
    return SqlRow(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
  };
  const Json full = AudioFileJobRepository::_row_to_job(
      row({"id", "source_type", "source_value", "source_name", "status", "stage", "progress", "created_at",
           "started_at", "updated_at", "completed_at", "export_format", "duration_seconds", "error_code",
           "error_message", "retry_count", "result_json", "sort_order", "checkpoint_json"},
          {"abc", "file", "/a.mp3", nullptr, "failed", "", 40, "c", _utc_iso(T0 - seconds(100)), "u", "", "", 12.34567,
           "", "", -1, "[1]", 0, "{}"}),
      T0);
  // Order counts too. source_type is dropped, and the two _json columns reappear without their
  // suffix.
  std::vector<std::string> keys;
  for (auto it = full.begin(); it != full.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",         "source_value",  "source_name",    "status",
                                            "stage",      "progress",      "created_at",     "started_at",
                                            "updated_at", "completed_at",  "export_format",  "duration_seconds",
                                            "error_code", "error_message", "retry_count",    "sort_order",
                                            "result",     "checkpoint",    "has_checkpoint", "eta_seconds"}));
  EXPECT_EQ(full["source_name"], "");
  EXPECT_EQ(full["export_format"], "txt");
  EXPECT_EQ(full["duration_seconds"], 12.346);
  EXPECT_EQ(full["retry_count"], 0);
  EXPECT_EQ(full["sort_order"], 1);
  // "[1]" parses, but a result has to be an object, so an empty one replaces it.
  EXPECT_EQ(full["result"], Json::object());
  EXPECT_EQ(full["has_checkpoint"], false);
  EXPECT_EQ(full["eta_seconds"], 150);  // a failed job at 40 % started 100 s ago

  // The listing's shape: no JSON columns, a computed flag, no sort column.
  const Json listed = AudioFileJobRepository::_row_to_job(
      row({"id", "status", "progress", "has_checkpoint"}, {"x", "queued", "abc", 1}), T0);
  EXPECT_EQ(listed["has_checkpoint"], true);
  // The flag comes from its own column here, so it can be true while checkpoint is empty.
  EXPECT_EQ(listed["checkpoint"], Json::object());
  EXPECT_EQ(listed["sort_order"], 1);
  EXPECT_EQ(listed["progress"], 0);
  // Without started_at there is no elapsed time to project from.
  EXPECT_TRUE(listed["eta_seconds"].is_null());
}

}  // namespace
}  // namespace pv

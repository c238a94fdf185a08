/*
 * Exercises the trace log from end to end: the exact bytes of a record, rotation, choice of
 * folder, timestamps, concurrent writers, exception records and the crash log. The fixture
 * redirects the files into a temporary environment and installs a hook that collects what
 * trace_event forwards. Tests write through trace_event or trace_exception and then read the file
 * back with records(), which also checks line endings. Rotation and folder tests prepare or remove
 * files between calls, so the order of their steps matters.
 */
#include "core/diagnostics/diag_trace.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "core/common/error.h"
#include "core/config/runtime_settings.h"
#include "support/temp_env.h"

namespace dt = pv::diag_trace;
using pv::Json;

namespace {

// Its name matters: the exception test expects it as the recorded error_type.
PV_DECLARE_ERROR(TraceProbeError);

// One forwarded event. The hook receives views and references, so the strings and the payload are
// copied, and of the exception only its presence is kept.
struct Forwarded {
  std::string component;
  std::string event;
  Json payload;
  bool had_exception = false;
};

class TraceTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    dt::set_forward_hook([this](std::string_view c, std::string_view e, const Json& p, const std::exception* x) {
      // The hook can be entered by several tracing threads at once, as in the concurrency test.
      std::lock_guard lock(forwarded_lock);
      forwarded.push_back({std::string(c), std::string(e), p, x != nullptr});
    });
  }
  void TearDown() override {
    // The hook refers to this fixture, so it has to be removed before the fixture's members go
    // away.
    dt::set_forward_hook(nullptr);
    TempEnvTest::TearDown();
  }
  QString log_path() const { return path("diagnostics/system-audio-trace.log"); }
  QByteArray log_bytes() const {
    QFile f(log_path());
    // A missing file reads as empty, so records() then returns no records instead of failing.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // The records of the log, parsed; each line must end in CR LF.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const QByteArray& line : log_bytes().split('\n')) {
      // The line feed after the last record leaves an empty piece at the end of the split.
      if (line.isEmpty()) continue;
      EXPECT_TRUE(line.endsWith('\r'));
      // Drops the carriage return. Parsing each line alone fails if a record is torn or mixed with
      // another.
      out.push_back(Json::parse(line.chopped(1).toStdString()));
    }
    return out;
  }
  std::mutex forwarded_lock;
  std::vector<Forwarded> forwarded;
};

TEST_F(TraceTest, RecordFormatAndForwarding) {
  // Covers what the format must get right: blank names, a redacted value, a non-ASCII letter and a
  // number that JSON has no notation for.
  dt::trace_event("  ", "",
                  Json{{"text", "private words"},
                       {"n", 1},
                       {"ok", true},
                       {"name", "Zoë"},
                       {"ratio", std::numeric_limits<double>::quiet_NaN()}});
  dt::trace_event("audio", "capture.started");

  const QByteArray bytes = log_bytes();
  // Matches text and not parsed data, so spacing, key order, the unescaped "ë" and the bare NaN
  // are all fixed.
  static const QRegularExpression first_line(QStringLiteral(
      R"(^\{"ts": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", "component": "unknown", "event": "unknown", )"
      R"("payload": \{"text": "<redacted:user-content>", "n": 1, "ok": true, "name": "Zoë", "ratio": NaN\}\}\r\n)"));
  EXPECT_TRUE(first_line.match(QString::fromUtf8(bytes)).hasMatch()) << bytes.toStdString();
  EXPECT_TRUE(bytes.endsWith(R"("component": "audio", "event": "capture.started", "payload": {}})"
                             "\r\n"));

  ASSERT_EQ(forwarded.size(), 2u);
  // The hook gets the names as the caller gave them; "unknown" is put in only for the file. The
  // payload, in contrast, reaches the hook already redacted.
  EXPECT_EQ(forwarded[0].component, "  ");
  EXPECT_EQ(forwarded[0].event, "");
  EXPECT_EQ(forwarded[0].payload["text"], "<redacted:user-content>");
}

TEST_F(TraceTest, RotatesAtExactlyTwoMebibytes) {
  QDir().mkpath(path("diagnostics"));
  write_file("diagnostics/system-audio-trace.log.1", "older");

  // One byte below the limit. The size is checked before writing, so the record is still appended
  // and pushes the file past the limit.
  write_file("diagnostics/system-audio-trace.log", QByteArray(dt::_TRACE_MAX_BYTES - 1, 'x'));
  dt::trace_event("c", "below.limit");
  EXPECT_GT(QFileInfo(log_path()).size(), dt::_TRACE_MAX_BYTES);
  // Five bytes is the length of "older", so the earlier backup was left alone.
  EXPECT_EQ(QFileInfo(log_path() + ".1").size(), 5);

  // At exactly the limit the file moves to ".1", replacing "older", and the new record starts an
  // empty log.
  write_file("diagnostics/system-audio-trace.log", QByteArray(dt::_TRACE_MAX_BYTES, 'x'));
  dt::trace_event("c", "at.limit");
  EXPECT_EQ(QFileInfo(log_path() + ".1").size(), dt::_TRACE_MAX_BYTES);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["event"], "at.limit");
}

TEST_F(TraceTest, RotatesWhenItsOwnRecordsReachTheLimit) {
  QDir().mkpath(path("diagnostics"));
  // Here the log's own write crosses the limit, not a file put in place between records. The size
  // used for the check must therefore include what trace_event has just appended.
  write_file("diagnostics/system-audio-trace.log", QByteArray(dt::_TRACE_MAX_BYTES - 10, 'x'));
  dt::trace_event("c", "crosses.limit");
  EXPECT_FALSE(QFileInfo::exists(log_path() + ".1"));
  const qint64 full = QFileInfo(log_path()).size();
  ASSERT_GT(full, dt::_TRACE_MAX_BYTES);

  dt::trace_event("c", "after.limit");
  // The record that crossed the limit moved along whole, so the backup has the full size measured
  // before.
  EXPECT_EQ(QFileInfo(log_path() + ".1").size(), full);
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["event"], "after.limit");
}

TEST_F(TraceTest, RecordsFollowTheFolderWhenItIsRemovedOrChanged) {
  dt::trace_event("c", "first");
  ASSERT_EQ(records().size(), 1u);
  // The next record must create the folder and file again; writing on into the deleted file would
  // lose it.
  ASSERT_TRUE(QDir(path("diagnostics")).removeRecursively());
  dt::trace_event("c", "after.removal");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["event"], "after.removal");

  env.set("PARLOVANCE_DIAGNOSTICS_DIR", path("elsewhere/deeper"));
  dt::trace_event("c", "moved");
  // records() still reads the first folder, where nothing may be added after the change.
  EXPECT_EQ(records().size(), 1u);
  QFile moved(path("elsewhere/deeper/system-audio-trace.log"));
  ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
  EXPECT_TRUE(moved.readAll().contains(R"("event": "moved")"));
}

// Makes the next timestamp read the zone again, whatever minute came last.
void reread_zone() {
  // If minute 0 was the last one seen, this call may reuse the old zone. The second call then
  // moves to minute 1 and has to read it again.
  dt::_local_timestamp(0);
  dt::_local_timestamp(60'000);
}

TEST_F(TraceTest, TimestampsAreLocalTimeAsQtWritesIt) {
  // A POSIX zone rule: one hour ahead of UTC, with summer time from the last Sunday in March to
  // the last Sunday in October.
  env.set("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  reread_zone();
  const std::int64_t moments[] = {
      0,
      1'700'000'000'007,  // mid-November: standard time
      1'711'846'799'999,  // the last millisecond before summer time
      1'711'846'800'000,  // its first
      1'729'990'800'000,  // back to standard time
      1'719'791'999'000,  // summer, at 23:59:59 local
      4'102'444'800'500,  // 2100
  };
  // Qt works out the same local time independently. The values 0, 007 and 500 also check that
  // milliseconds are padded to three digits.
  for (const std::int64_t ms : moments)
    EXPECT_EQ(QString::fromStdString(dt::_local_timestamp(ms)),
              QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")))
        << ms;
}

TEST_F(TraceTest, AChangedTimeZoneIsSeenFromTheNextMinute) {
  env.set("TZ", "UTC0");
  reread_zone();
  const std::int64_t t = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(dt::_local_timestamp(t + 7), "2023-11-14T22:13:20.007");
  // POSIX offsets count westward, so "-5" means five hours ahead of UTC.
  env.set("TZ", "XST-5");
  // One minute later it is 22:14:20 UTC, and five hours more gives 03:14:20 on the next day. The
  // minute has to change, because the zone is read again only then.
  EXPECT_EQ(dt::_local_timestamp(t + 60'000), "2023-11-15T03:14:20.000");
}

TEST_F(TraceTest, ConcurrentRecordsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        dt::trace_event("worker", "tick", Json{{"thread", t}, {"i", i}, {"pad", std::string(300, 'p')}});
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(records().size(), 1600u);  // every line parses on its own
}

TEST_F(TraceTest, TraceFolderSelection) {
  struct Case {
    QString value;
    QString expected;
  };
  env.set("PV_TEST_SUB", "sub");
  // A blank value selects the default folder, a relative one is taken from the working directory,
  // and "~" is the home folder. The last case uses three spellings of one variable, and an
  // undefined variable stays as written.
  const Case cases[] = {
      {"   ", path("local/Parlovance")},
      {"rel/diag", QDir::current().absoluteFilePath("rel/diag")},
      {"~/diag", path("home/diag")},
      {path("x") + "/$PV_TEST_SUB/${PV_TEST_SUB}/%PV_TEST_SUB%/$PV_UNDEFINED", path("x/sub/sub/sub/$PV_UNDEFINED")},
  };
  for (const auto& c : cases) {
    env.set("PARLOVANCE_DIAGNOSTICS_DIR", c.value);
    EXPECT_EQ(dt::trace_dir(), c.expected);
    // Asking for the folder also creates it.
    EXPECT_TRUE(QDir(c.expected).exists());
  }
  // The relative case made a folder in the working directory, outside the temporary environment,
  // so it is removed by hand.
  QDir(QDir::current().absoluteFilePath("rel")).removeRecursively();
}

TEST_F(TraceTest, UncreatableFolderDropsTheRecordButStillForwards) {
  // A plain file in the place of a parent folder makes creating the trace folder fail.
  write_file("blocker", "a file where the folder should be");
  env.set("PARLOVANCE_DIAGNOSTICS_DIR", path("blocker/diag"));
  EXPECT_THROW(dt::trace_dir(), pv::Error);
  // trace_dir() throws for this setting, but trace_event must not pass that on to its caller.
  dt::trace_event("c", "e", Json{{"n", 1}});
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].payload, (Json{{"n", 1}}));
}

TEST_F(TraceTest, TraceExceptionPayloadOrder) {
  // With no exception there are no frames to add, so the caller's "exception_frames" stays. The
  // blank code becomes UNEXPECTED_ERROR.
  dt::trace_exception("store", "save.failed", "   ", nullptr, Json{{"exception_frames", "kept"}, {"phase", "primary"}});
  const TraceProbeError error("disk_full", "No space left on device /home/alice/x",
                              Json{{"errno", 28}, {"status_code", 507}});
  // With an exception, its type and frames replace the caller's fields of the same name. For
  // "errno" the caller's 99 wins over the error's 28, while "status_code" is taken from the error
  // alone.
  dt::trace_exception("store", "save.failed", "STORE_FAILED", &error,
                      Json{{"exception_frames", "replaced"}, {"error_type", "ignored"}, {"errno", 99}});

  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["payload"],
            (Json{{"exception_frames", "kept"}, {"phase", "primary"}, {"code", "UNEXPECTED_ERROR"}}));

  const Json& p = recs[1]["payload"];
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "error_type");  // diagnostic fields first
  EXPECT_EQ(keys.back(), "exception_frames");
  EXPECT_EQ(p["error_type"], "TraceProbeError");
  EXPECT_EQ(p["code"], "STORE_FAILED");
  EXPECT_EQ(p["errno"], 99);  // the caller's value wins in the field's position
  EXPECT_EQ(p["status_code"], 507);
  // The error is built in this test but never thrown, and still yields one frame that names this
  // file.
  ASSERT_EQ(p["exception_frames"].size(), 1u);
  EXPECT_EQ(p["exception_frames"][0]["module"], "diag_trace_test.cpp");
  // The error message contains a home path, and no part of the record may show it.
  EXPECT_EQ(p.dump().find("alice"), std::string::npos);
  EXPECT_TRUE(forwarded.back().had_exception);
}

TEST_F(TraceTest, CrashLog) {
  // With an empty message the log falls back to the name of the exception type.
  const std::runtime_error empty_message("");
  const QString written = dt::write_crash_log(empty_message, {}, "Traceback:\n  at C:\\Users\\bob\\app.py\n");
  EXPECT_EQ(written, path("diagnostics/crash.log"));
  QFile f(written);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Line feeds become CR LF, and the traceback goes through the same redaction as other text.
  EXPECT_EQ(f.readAll(), QByteArray("FATAL ERROR:\r\nruntime_error\r\n\r\nTraceback:\r\n  at <redacted:path:.py>\r\n"));
  f.close();

  const QString custom = path("custom.log");
  // Blanks around the given path are trimmed before use.
  EXPECT_EQ(dt::write_crash_log(std::runtime_error("first"), "  " + custom + "  "), custom);
  dt::write_crash_log(std::runtime_error("cannot open /home/alice/cfg.json"), custom);
  QFile g(custom);
  ASSERT_TRUE(g.open(QIODevice::ReadOnly));
  // Only the second message is there, so a new crash log replaces the old one instead of adding to
  // it.
  EXPECT_EQ(g.readAll(), QByteArray("FATAL ERROR:\r\ncannot open <redacted:path:.json>\r\n\r\n"));

  // The parent folders of a path given by the caller are not created, and the failure is thrown.
  EXPECT_THROW(dt::write_crash_log(std::runtime_error("x"), path("missing/dir/crash.log")), pv::Error);
}

}  // namespace

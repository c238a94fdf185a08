/*
 * Drives the diagnostics ring, the stack capture and the UI watchdog on a fake clock, so elapsed
 * times and stalls become exact numbers. The fixture installs the clock before each test and stops
 * the watchdog before taking the clock away. Watchdog tests advance the fake time and then wait in
 * real time until the watchdog's own thread has polled or reported.
 */
#include "core/diagnostics/desktop_diagnostics.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace dd = pv::desktop_diagnostics;
using pv::Json;

namespace {

class DiagnosticsTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    dd::set_clock(&clock);
  }
  void TearDown() override {
    // Stop comes first: the watchdog measures stalls with this clock, which is detached next and
    // destroyed with the fixture.
    dd::stop_ui_watchdog();
    dd::set_clock(nullptr);
    TempEnvTest::TearDown();
  }
  pv::testing::FakeClock clock;
};

TEST_F(DiagnosticsTest, RecentRingKeepsTheLastThirtyCopies) {
  Json data = {{"n", 0}};
  dd::record_diagnostic("c", "first", data);
  data["n"] = 99;  // the ring holds a copy
  EXPECT_EQ(dd::recent_diagnostics()[0]["data"]["n"], 0);

  // 2.9999 s must read as 2999 ms, cut off rather than rounded. "first" plus e2 to e31 makes 31
  // records, one too many for the ring, so e2 ends up in front.
  clock.advance(2.9999);
  for (int i = 2; i <= 31; ++i) dd::record_diagnostic("c", "e" + std::to_string(i), Json{{"n", i}});
  const Json recent = dd::recent_diagnostics();
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent.front()["event"], "e2");
  EXPECT_EQ(recent.back()["event"], "e31");
  EXPECT_EQ(recent.front()["elapsed_ms"], 2999);
  // Sorted keys would put "data" before "elapsed_ms", so this also pins the order in which the
  // record is built.
  EXPECT_EQ(recent.front().begin().key(), "elapsed_ms");
}

// A thread parked at the bottom of a deep call chain.
class DeepThread {
 public:
  // Returns only once the new thread has reached the bottom and published its id. The id doesn't
  // change after that, so tid() can read it without the lock.
  explicit DeepThread(int depth) : _thread([this, depth] { descend(depth); }) {
    std::unique_lock lock(_m);
    _cv.wait(lock, [this] { return _tid != 0; });
  }
  ~DeepThread() {
    {
      std::lock_guard lock(_m);
      // Set under the lock so the parked thread can't miss it between testing the condition and
      // going to sleep. The join must follow, since destroying a joinable std::thread ends the
      // process.
      _release = true;
    }
    _cv.notify_all();
    _thread.join();
  }
  std::int64_t tid() const { return _tid; }

 private:
  // Recurses from depth to 0, so a depth of 100 gives 101 frames. The noinline attribute, the
  // volatile local and the addition after the call keep the compiler from flattening the
  // recursion.
  [[gnu::noinline]] int descend(int depth) {
    volatile int guard = depth;
    if (depth > 0) return descend(depth - 1) + guard;
    std::unique_lock lock(_m);
    _tid = dd::current_thread_id();
    _cv.notify_all();
    _cv.wait(lock, [this] { return _release; });
    return guard;
  }
  std::mutex _m;
  std::condition_variable _cv;
  std::int64_t _tid = 0;
  bool _release = false;
  // Declared last because members are built in this order: the thread uses the mutex, the
  // condition variable and both values as soon as it starts.
  std::thread _thread;
};

TEST_F(DiagnosticsTest, ThreadStacks) {
  DeepThread deep(100);
  const Json all = dd::thread_stacks();
  ASSERT_FALSE(all.empty());
  EXPECT_LE(all.size(), dd::STACK_THREAD_LIMIT);
  int current = 0;
  for (const Json& t : all) {
    EXPECT_FALSE(t["crashed"].get<bool>());
    EXPECT_FALSE(t["stacktrace"]["frames"].empty());
    if (t["current"].get<bool>()) {
      ++current;
      EXPECT_EQ(t["id"], dd::current_thread_id());
    }
  }
  EXPECT_EQ(current, 1);

  const Json one = dd::thread_stacks(deep.tid());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0]["current"].get<bool>());
  const Json& frames = one[0]["stacktrace"]["frames"];
  // The 101 nested calls overfill the limit, so the capture must be cut to exactly this length.
  ASSERT_EQ(frames.size(), dd::STACK_FRAME_LIMIT);
  const std::vector<std::string> keys = {"filename", "function", "lineno", "module"};
  std::vector<std::string> got;
  for (auto it = frames[0].begin(); it != frames[0].end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);

  // An unknown thread id gives an empty array, not an error.
  EXPECT_EQ(dd::thread_stacks(999999999), Json::array());
}

TEST_F(DiagnosticsTest, WatchdogReportsEachStallOnce) {
  struct Report {
    std::string event, code;
    Json payload;
  };
  std::mutex m;
  std::vector<Report> reports;
  // Runs on the watchdog's thread, so the list is shared and both this lambda and count() take the
  // lock.
  auto report = [&](const std::string& e, const std::string& c, const Json& p) {
    std::lock_guard lock(m);
    reports.push_back({e, c, p});
  };
  auto count = [&] {
    std::lock_guard lock(m);
    return reports.size();
  };
  // Waits for n further polls. Without this, a check that nothing was reported could pass before
  // the watchdog had looked at all.
  auto polls_pass = [](std::uint64_t n) {
    const auto target = dd::_watchdog_poll_count() + n;
    return pv::testing::wait_until([&] { return dd::_watchdog_poll_count() >= target; });
  };

  EXPECT_EQ(dd::_poll_interval(15.0), 1.0);
  EXPECT_EQ(dd::_poll_interval(1.0), 0.5);

  dd::start_ui_watchdog(report, 0.01, "Startup");            // only exactly "startup" is the start-up phase
  dd::start_ui_watchdog([](auto&&...) {}, 0.01, "startup");  // running: ignored
  ASSERT_TRUE(polls_pass(3));
  EXPECT_EQ(count(), 0u);

  // The clock stands still after this jump, so the reported duration is exactly 60000 ms.
  clock.advance(60.0);
  ASSERT_TRUE(pv::testing::wait_until([&] { return count() == 1; }));
  ASSERT_TRUE(polls_pass(10));
  EXPECT_EQ(count(), 1u);  // the same stall is not reported again
  {
    std::lock_guard lock(m);
    EXPECT_EQ(reports[0].event, "desktop.ui.watchdog_timeout");
    EXPECT_EQ(reports[0].code, "ui_unresponsive");
    // Comparing dumped text checks key order too. The worker id is that of the thread that started
    // the watchdog, not the watchdog's own.
    EXPECT_EQ(reports[0].payload.dump(), (Json{{"phase", "qt_event_loop"},
                                               {"duration_ms", 60000},
                                               {"timeout_seconds", 0.01},
                                               {"worker_thread_id", dd::current_thread_id()}})
                                             .dump());
  }

  // The heartbeat ends the first stall, so the next 30 s without one count as a new stall and give
  // a second report.
  dd::ui_heartbeat();
  ASSERT_TRUE(polls_pass(3));
  EXPECT_EQ(count(), 1u);
  clock.advance(30.0);
  ASSERT_TRUE(pv::testing::wait_until([&] { return count() == 2; }));

  // The thread carries its name for the OS.
  bool named = false;
  // Linux keeps at most 15 characters of a thread name, which is the length of the prefix looked
  // for here.
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("ParlovanceDiagn")) named = true;
  }
  EXPECT_TRUE(named);
  // The callback refers to locals of this test, so the watchdog must stop before they go out of
  // scope.
  dd::stop_ui_watchdog();
}

TEST_F(DiagnosticsTest, WatchdogStoppedFromItsOwnCallbackAndRestarted) {
  std::atomic<int> calls{0};
  dd::start_ui_watchdog(
      [&](const std::string& event, const std::string&, const Json& payload) {
        EXPECT_EQ(event, "desktop.startup.watchdog_timeout");
        EXPECT_EQ(payload["phase"], "startup");
        ++calls;
        // This is the watchdog's own thread, so the stop must return without waiting for that
        // thread to finish.
        dd::stop_ui_watchdog();
      },
      0.01, "startup");
  clock.advance(5.0);
  ASSERT_TRUE(pv::testing::wait_until([&] { return calls.load() == 1; }));

  std::atomic<int> second{0};
  // A start is ignored while a watchdog is still running, and the old one may still be winding
  // down. Each try therefore starts again and advances the clock.
  ASSERT_TRUE(pv::testing::wait_until([&] {
    dd::start_ui_watchdog([&](auto&&...) { ++second; }, 0.01);
    clock.advance(5.0);
    return second.load() > 0;
  }));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace

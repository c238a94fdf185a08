/*
 * Checks ThreadGroup's promises about threads it starts: each is joined, a deadline bounds close()
 * and join(), a closed group takes no new work, and exceptions stay inside the body. A Gate keeps
 * a chosen body running while the test looks at the group from outside, then lets it end. Atomics
 * count the bodies that ran, since they run on other threads.
 */
#include "core/common/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace std::chrono_literals;
using Clock = ThreadGroup::Clock;

class ThreadGroupTest : public testing::TempEnvTest {};

// Holds bodies until opened; never longer than a test may take, so a broken
// test fails instead of hanging.
class Gate {
 public:
  void open() { _opened.set_value(); }
  void pass() const { _passed.wait_for(30s); }

 private:
  std::promise<void> _opened;
  std::shared_future<void> _passed = _opened.get_future().share();
};

TEST_F(ThreadGroupTest, JoinsEveryThreadAndTracesWhatEscapesABody) {
  testing::TraceCapture traces;
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    group.start(QStringLiteral("TestWorker"), [&] { ++ran; });
    // The first thread has ended before the next one starts, so the group is also tried with a
    // finished thread that nobody has joined yet.
    ASSERT_TRUE(testing::wait_until([&] { return group.running() == 0; }));
    group.start(QStringLiteral("TestFailing"), [&] {
      ++ran;
      throw std::runtime_error("worker failed");
    });
    group.start({}, [&] { ++ran; });
    group.join_all();
    EXPECT_EQ(group.running(), 0);
  }
  EXPECT_EQ(ran.load(), 3);
  const auto failed = traces.named("body_failed");
  ASSERT_EQ(failed.size(), 1u);
  // The trace names the thread that failed, and its error type comes without the std:: prefix.
  EXPECT_EQ(failed[0].payload["thread"], "TestFailing");
  EXPECT_EQ(failed[0].error_type, "runtime_error");
}

TEST_F(ThreadGroupTest, CloseEndsAtItsDeadlineAndKeepsTheStragglerToJoinLater) {
  // Declared before the group and so destroyed after it: a held body never outlives the gate it
  // waits on while the group is being destroyed.
  Gate gate;
  std::atomic<int> ran{0};
  ThreadGroup group;
  group.start(QStringLiteral("Quick"), [&] { ++ran; });
  const ThreadGroup::Id held = group.start(QStringLiteral("Held"), [&] {
    gate.pass();
    ++ran;
  });
  ASSERT_NE(held, 0u);

  const auto started = Clock::now();
  EXPECT_FALSE(group.close(started + 100ms));
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 90ms);  // it did wait, give or take the timer's grain
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(group.closed());
  EXPECT_EQ(group.running(), 1);
  EXPECT_TRUE(group.running(held));
  // A closed group answers a start with id 0 and does not run the body. Had it run, ran would end
  // above 100 instead of at 2, one each for Quick and Held.
  EXPECT_EQ(group.start(QStringLiteral("Refused"), [&] { ran += 100; }), 0u);

  gate.open();
  group.join_all();
  EXPECT_EQ(group.running(), 0);
  EXPECT_FALSE(group.running(held));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(group.close(Clock::now()));
}

TEST_F(ThreadGroupTest, JoinWaitsForOneThreadAndNeverForItself) {
  Gate gate;
  ThreadGroup group;
  const ThreadGroup::Id held = group.start(QStringLiteral("Held"), [&] { gate.pass(); });
  const ThreadGroup::Id quick = group.start(QStringLiteral("Quick"), [] {});
  EXPECT_TRUE(group.join(quick, Clock::now() + 30s));
  EXPECT_FALSE(group.join(held, Clock::now() + 20ms));
  EXPECT_TRUE(group.running(held));
  EXPECT_TRUE(group.join(0, Clock::now()));  // not a thread of the group

  // A body that joins or closes its own group does not wait for itself.
  std::promise<ThreadGroup::Id> own_id;
  std::atomic<int> self_join{-1}, self_close{-1};
  std::atomic<std::int64_t> self_ms{-1};
  // The body may run before start() has returned its id, so it gets the id through a promise that
  // the test fills afterwards.
  const ThreadGroup::Id self = group.start(QStringLiteral("Self"), [&] {
    const ThreadGroup::Id id = own_id.get_future().get();
    const auto started = Clock::now();
    self_join = group.join(id, Clock::now() + 30s) ? 1 : 0;
    self_close = group.close(Clock::now() + 30ms) ? 1 : 0;  // Held is still running
    self_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  });
  own_id.set_value(self);
  ASSERT_TRUE(group.join(self, Clock::now() + 30s));
  EXPECT_EQ(self_join, 0);
  EXPECT_EQ(self_close, 0);
  // Joining itself had 30 s to wait and closing 30 ms. Ending below 2 s shows that the self-join
  // returned at once instead of sitting out its deadline.
  EXPECT_LT(self_ms, 2000);
  gate.open();
  EXPECT_TRUE(group.join(held, Clock::now() + 30s));
  EXPECT_EQ(group.running(), 0);
}

TEST_F(ThreadGroupTest, NothingEscapesABodyNotEvenAFailingReport) {
  struct Report {
    QString name;
    bool had_error;
  };
  std::mutex lock;
  std::vector<Report> reports;
  {
    ThreadGroup group([&](const QString& name, const std::exception* error) {
      std::lock_guard guard(lock);
      reports.push_back({name, error != nullptr});
      if (name == QLatin1String("ReportFails")) throw std::logic_error("report failed");
    });
    group.start(QStringLiteral("StdError"), [] { throw std::runtime_error("x"); });
    // A thrown int is no std::exception, so the report gets the name with a null error.
    group.start(QStringLiteral("NotStd"), [] { throw 42; });
    group.start(QStringLiteral("ReportFails"), [] { throw std::runtime_error("y"); });
    group.start(QStringLiteral("Fine"), [] {});
    EXPECT_TRUE(group.close(Clock::now() + 30s));
  }
  // The threads end in no fixed order, so the reports are sorted by name before they are compared
  // by index.
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.name < b.name; });
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].name, "NotStd");
  EXPECT_FALSE(reports[0].had_error);
  EXPECT_EQ(reports[1].name, "ReportFails");
  EXPECT_EQ(reports[2].name, "StdError");
  EXPECT_TRUE(reports[2].had_error);
}

}  // namespace
}  // namespace pv

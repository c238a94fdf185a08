/*
 * Runs small jobs on worker threads and checks what comes back to the page object each was started
 * for. A job's result is delivered on the test's thread through the event loop, so the first test
 * has to process events before it looks at the list. The second follows the order join, refuse,
 * reopen.
 */
#include "ui/foundations/page_workers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <atomic>

#include "support/trace_capture.h"

namespace pv::testing {
namespace {

TEST(PageWorkersTest, ResultsReachAPageThatStillExistsAndAreDroppedForAGoneOne) {
  PageWorkers workers;
  auto alive = std::make_unique<QObject>();
  auto doomed = std::make_unique<QObject>();
  std::vector<int> delivered;
  QString thread_name;
  workers.start<int>(
      alive.get(), "ParlovancePageWorker",
      [&] {
        thread_name = QThread::currentThread()->objectName();
        return 7;
      },
      [&](const int& value) { delivered.push_back(value); });
  workers.start<int>(
      doomed.get(), "ParlovancePageWorker", [] { return 9; }, [&](const int& value) { delivered.push_back(value); });
  // No events have been processed yet, so the page is gone before its result can be delivered,
  // whether or not the worker has finished.
  doomed.reset();  // the page a theme rebuild deleted
  ASSERT_TRUE(QTest::qWaitFor([&] { return workers.running() == 0; }, 2000));
  // The count of running workers may reach zero before the last result is handed over; one more
  // pass lets it arrive.
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, std::vector<int>({7}));
  EXPECT_EQ(thread_name, "ParlovancePageWorker");
}

TEST(PageWorkersTest, JoinWaitsForRunningWorkAndRefusesNewWorkUntilReopened) {
  TraceCapture trace;
  // Written by the worker and read by the test's thread. It stands outside the inner block, like
  // the page, so both outlive the workers.
  std::atomic<bool> finished{false};
  QObject page;
  {
    PageWorkers workers;
    workers.start<int>(
        &page, "Slow",
        [&] {
          QThread::msleep(50);
          finished = true;
          return 1;
        },
        [](const int&) {});
    workers.start<int>(
        &page, "Throws", []() -> int { throw std::runtime_error("boom"); }, [](const int&) {});
    workers.join_all();
    EXPECT_TRUE(finished);
    // The exception thrown in the worker ends as one trace event and does not reach join_all's
    // caller.
    EXPECT_EQ(trace.named("page_worker.failed").size(), 1u);
    bool ran = false;
    // The job returns the value of the assignment, true, which converts to the int result. If the
    // job ran at all, the flag would show it.
    workers.start<int>(
        &page, "Late", [&] { return ran = true; }, [](const int&) {});
    EXPECT_EQ(workers.running(), 0);
    workers.reopen();
    workers.start<int>(
        &page, "Again", [] { return 2; }, [](const int&) {});
    EXPECT_FALSE(ran);
  }  // the destructor joins "Again"
}

}  // namespace
}  // namespace pv::testing

// The tests' own waits (support/temp_env.h) hold to one budget for the whole
// test process, set by ctest below the test's limit: a wait after it ran out
// ends at once instead of starting the budget afresh.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include "support/temp_env.h"

namespace pv::testing {
namespace {

// Run only as the child below, with a budget of 2 s.
TEST(TestBudgetProbe, TwoWaitsShareOneBudget) {
  if (qEnvironmentVariable("PV_TEST_BUDGET_PROBE") != QLatin1String("1")) GTEST_SKIP() << "run by the test below";
  EXPECT_FALSE(wait_until([] { return false; }, 2000));
  EXPECT_EQ(within_budget(60000), 0) << "the budget is spent after a wait as long as it";
  QElapsedTimer second;
  second.start();
  EXPECT_FALSE(wait_until([] { return false; }, 2000));
  EXPECT_LT(second.elapsed(), 1000) << "the second wait began a budget of its own";
  EXPECT_EQ(within_budget(0), 0);
}

TEST(TestBudget, AWaitAfterTheBudgetRanOutEndsAtOnce) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("PV_TEST_BUDGET"), QStringLiteral("2"));
  env.insert(QStringLiteral("PV_TEST_BUDGET_PROBE"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=TestBudgetProbe.TwoWaitsShareOneBudget")});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString said = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << said.toStdString();
  EXPECT_FALSE(said.contains(QLatin1String("SKIPPED ]"))) << said.toStdString();
  EXPECT_TRUE(said.contains(QLatin1String("the test's budget of 2 s ran out"))) << said.toStdString();
}

}  // namespace
}  // namespace pv::testing

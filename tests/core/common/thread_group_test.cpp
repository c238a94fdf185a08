#include "core/common/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

class ThreadGroupTest : public testing::TempEnvTest {};

TEST_F(ThreadGroupTest, JoinsEveryThreadAndTracesWhatEscapesABody) {
  testing::TraceCapture traces;
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    group.start(QStringLiteral("TestWorker"), [&] { ++ran; });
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
  EXPECT_EQ(failed[0].payload["thread"], "TestFailing");
  EXPECT_EQ(failed[0].error_type, "runtime_error");
}

}  // namespace
}  // namespace pv

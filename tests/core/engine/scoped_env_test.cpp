// A test's environment changes while threads it started (an engine's
// workers) still trace: every trace reads the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics/diag_trace.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using testing::wait_until;

class ScopedEnvTest : public testing::TempEnvTest {};

// Adding a name can move the process's variable table and free the old one
// under a reader's feet.
TEST_F(ScopedEnvTest, ChangesWhileOtherThreadsTraceAreSafe) {
  std::atomic<bool> stop{false};
  std::atomic<int> traced{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        diag_trace::trace_event("scoped_env_test", "tick");
        ++traced;
      }
    });
  ASSERT_TRUE(wait_until([&] { return traced.load() > 0; }));
  for (int round = 0; round < 1000; ++round) {
    testing::ScopedEnv scoped;
    for (int i = 0; i < 40; ++i) scoped.set("PV_ENVIRONMENT_TEST_" + std::to_string(i), QString::number(round));
  }
  stop = true;
  readers.clear();
  EXPECT_GT(traced.load(), 0);
}

}  // namespace
}  // namespace pv

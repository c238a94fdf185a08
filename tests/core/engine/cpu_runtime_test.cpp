/*
 * Runs the compute-mode, thread-count and thread-plan helpers over tables of well-formed and
 * malformed values and expects a usable result for each row.
 */
#include "core/engine/cpu_runtime.h"

#include <gtest/gtest.h>

#include <system_error>

namespace pv {
namespace {

using namespace cpu_runtime;

// The fallback is normalised like the value, and an unknown fallback ends at auto: turbo with "CPU
// " gives cpu, turbo with fast gives auto.
TEST(CpuRuntimeTest, ModeNormalisation) {
  struct Case {
    QString value;
    QString fallback;
    QString expected;
  } cases[] = {
      {" GPU ", "auto", "gpu"},  {"", "auto", "auto"}, {"turbo", "auto", "auto"}, {"turbo", "CPU ", "cpu"},
      {"turbo", "fast", "auto"}, {"", "", "auto"},     {"Auto", "gpu", "auto"},   {"cpu", "gpu", "cpu"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_local_compute_mode(c.value, c.fallback), c.expected) << c.value.toStdString();
}

// Zero, negative and unparsable requests get half the cores, at least 1; larger ones are capped at
// the cores. So 0 of 12 gives 6, and 16 of 8 gives 8. The number 6.9 is cut to 6, but the text
// "6.5" counts as unparsable.
TEST(CpuRuntimeTest, ThreadCountNormalisation) {
  struct Case {
    Json value;
    Json cores;
    int expected;
  } cases[] = {
      {0, 8, 4},   {nullptr, 1, 1}, {3, 2, 2},     {16, 8, 8}, {-2, 8, 4},      {"6", 8, 6},
      {6.9, 8, 6}, {"abc", 8, 4},   {"6.5", 8, 4}, {5, 0, 1},  {5, "many", 1},  {0, 3, 1},
      {0, 12, 6},  {0, 16, 8},      {0, 32, 16},   {64, 8, 8}, {2, nullptr, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_cpu_thread_count(c.value, c.cores), c.expected) << c.value.dump();
}

TEST(CpuRuntimeTest, ThreadPlanFromTheProcessorCount) {
  struct Case {
    Json answer;
    CpuThreadPlan expected;
  } cases[] = {{12, {12, 6}}, {3, {3, 1}}, {nullptr, {1, 1}}, {0, {1, 1}}, {-4, {1, 1}}, {"x", {1, 1}}};
  for (const Case& c : cases)
    EXPECT_EQ(detect_cpu_thread_plan([&] { return c.answer; }), c.expected) << c.answer.dump();
  // A probe that throws ends in the one-core plan, like an unusable answer.
  EXPECT_EQ(detect_cpu_thread_plan([]() -> Json { throw std::system_error(EIO, std::generic_category()); }),
            (CpuThreadPlan{1, 1}));
  const CpuThreadPlan system = detect_cpu_thread_plan();
  EXPECT_GE(system.logical_cores, 1);
  EXPECT_EQ(system.worker_threads, std::max(1, system.logical_cores / 2));
}

}  // namespace
}  // namespace pv

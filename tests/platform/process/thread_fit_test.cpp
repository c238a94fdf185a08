// The threads and waits of a computing child, from what the machine has free.
#include "platform/thread_fit.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using thread_fit::MachineLoad;
using thread_fit::Wait;

TEST(ThreadFitTest, ThreadsAndWaitFitWhatTheMachineHasFree) {
  struct Case {
    const char* why;
    MachineLoad load;
    int wanted;
    bool user_count;
    int threads;
    Wait wait;
    int free;
  } cases[] = {
      {"quiet: the default count spins", {16, 16, 1, 1, 0.0}, 8, false, 8, Wait::spin, 16},
      {"half taken: the count still fits", {16, 16, 9, 1, 2.0}, 8, false, 8, Wait::spin, 8},
      {"one fewer free than the count: the count kept, sleeping", {16, 16, 10, 1, 3.0}, 8, false, 8, Wait::passive, 7},
      {"three quarters taken: sleeping", {16, 16, 13, 1, 30.0}, 8, false, 8, Wait::passive, 4},
      {"every processor taken: sleeping", {16, 16, 17, 1, 60.0}, 8, false, 8, Wait::passive, 0},
      {"over-committed", {16, 16, 90, 1, 95.0}, 8, false, 8, Wait::passive, 0},
      {"our own running tasks are not others'", {16, 16, 4, 4, 0.0}, 8, false, 8, Wait::spin, 16},
      {"the user's count is kept when busy", {16, 16, 90, 1, 95.0}, 6, true, 6, Wait::passive, 0},
      {"the user's count is kept when partly busy", {16, 16, 13, 1, 5.0}, 6, true, 6, Wait::passive, 4},
      {"the user's count beyond the affinity", {16, 4, 1, 1, 0.0}, 6, true, 6, Wait::passive, 4},
      {"affinity smaller than the processors, quiet", {16, 4, 1, 1, 0.0}, 8, false, 4, Wait::spin, 4},
      {"affinity smaller than the processors, busy", {16, 4, 20, 1, 80.0}, 8, false, 4, Wait::passive, 0},
      {"nothing readable: as a quiet machine",
       {16, std::nullopt, std::nullopt, 1, std::nullopt},
       8,
       false,
       8,
       Wait::spin,
       16},
      {"no count, high pressure: nothing free", {16, 16, std::nullopt, 1, 40.0}, 8, false, 8, Wait::passive, 0},
      {"no count, pressure at its bound: nothing free",
       {16, 16, std::nullopt, 1, thread_fit::BUSY_PRESSURE_PERCENT},
       8,
       false,
       8,
       Wait::passive,
       0},
      {"no count, low pressure: quiet", {16, 16, std::nullopt, 1, 3.0}, 8, false, 8, Wait::spin, 16},
      {"one processor", {1, 1, 1, 1, 0.0}, 1, false, 1, Wait::spin, 1},
      {"a count above the processors is cut", {4, 4, 1, 1, 0.0}, 9, false, 4, Wait::spin, 4},
  };
  for (const Case& c : cases) {
    const thread_fit::ThreadChoice choice = thread_fit::choose(c.load, c.wanted, c.user_count);
    EXPECT_EQ(choice.threads, c.threads) << c.why;
    EXPECT_EQ(choice.wait, c.wait) << c.why;
    EXPECT_EQ(choice.free_processors, c.free) << c.why;
    // Only a machine that could not hold the count changes anything.
    EXPECT_EQ(choice.fitted, c.wait != Wait::spin) << c.why;
  }
}

TEST(ThreadFitTest, AWideModelTakesEveryFreeProcessorWhereTheyHoldTheCount) {
  struct Case {
    const char* why;
    MachineLoad load;
    bool user_count;
    int threads;
    Wait wait;
  } cases[] = {
      {"quiet: every processor", {16, 16, 1, 1, 0.0}, false, 16, Wait::spin},
      {"quiet, a smaller affinity: every allowed one", {16, 6, 1, 1, 0.0}, false, 6, Wait::spin},
      {"one other task: every free processor", {16, 16, 2, 1, 1.0}, false, 15, Wait::spin},
      {"half taken: the free ones are the default count", {16, 16, 9, 1, 2.0}, false, 8, Wait::spin},
      {"fewer free than the default count: as any model", {16, 16, 13, 1, 30.0}, false, 8, Wait::passive},
      {"every processor taken: the default count, sleeping", {16, 16, 17, 1, 60.0}, false, 8, Wait::passive},
      {"the user's count, quiet", {16, 16, 1, 1, 0.0}, true, 8, Wait::spin},
  };
  for (const Case& c : cases) {
    const thread_fit::ThreadChoice choice = thread_fit::choose(c.load, 8, c.user_count, /*wide_model=*/true);
    EXPECT_EQ(choice.threads, c.threads) << c.why;
    EXPECT_EQ(choice.wait, c.wait) << c.why;
  }
}

TEST(ThreadFitTest, ReadsTheProcFilesAndRefusesWhatItCannotRead) {
  struct Loadavg {
    const char* text;
    std::optional<int> runnable;
  } loadavgs[] = {{"22.98 20.57 27.47 17/453 15287\n", 17},
                  {"0.00 0.01 0.05 1/120 99", 1},
                  {"", std::nullopt},
                  {"0.1 0.2 0.3", std::nullopt},
                  {"0.1 0.2 0.3 x/12 5", std::nullopt},
                  {"0.1 0.2 0.3 -3/12 5", std::nullopt}};
  for (const Loadavg& c : loadavgs) EXPECT_EQ(thread_fit::parse_loadavg_runnable(c.text), c.runnable) << c.text;

  struct Pressure {
    const char* text;
    std::optional<double> some;
  } pressures[] = {
      {"some avg10=41.06 avg60=38.52 avg300=28.64 total=2536543636\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
       41.06},
      {"full avg10=9.00 avg60=0.00 avg300=0.00 total=0\nsome avg10=0.50 avg60=0 avg300=0 total=1\n", 0.5},
      {"full avg10=9.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
      {"some avg10=abc avg60=1", std::nullopt},
      {"some avg10=250.0", std::nullopt},
      {"", std::nullopt}};
  for (const Pressure& c : pressures) EXPECT_EQ(thread_fit::parse_pressure_some_avg10(c.text), c.some) << c.text;

  struct Stat {
    const char* text;
    bool running;
  } stats[] = {{"1234 (whisper-server) R 1 2 3", true},
               {"1234 (whisper-server) S 1 2 3", false},
               {"1234 (a) R (b) S 1 2", false},  // the name's own ") R" is not the state
               {"1234 (x) R) R 1", true},
               {"1234 (cut", false},
               {"", false}};
  for (const Stat& c : stats) EXPECT_EQ(thread_fit::task_stat_is_running(c.text), c.running) << c.text;
}

// The runnable count of the middle sample by others' tasks: not the
// quietest moment, nor the busiest, nor the one with most of our own.
TEST(ThreadFitTest, TheLoadIsTheMiddleSampleOfOthersTasks) {
  using thread_fit::LoadSample;
  struct Case {
    const char* why;
    std::vector<LoadSample> samples;
    std::optional<int> runnable;
  } cases[] = {
      {"five, unsorted", {{20, 1}, {3, 1}, {30, 2}, {10, 1}, {25, 1}}, 20},
      {"ours are not others'", {{10, 8}, {5, 1}, {9, 1}}, 5},
      {"one", {{7, 1}}, 7},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto middle = thread_fit::middle_sample(c.samples);
    EXPECT_EQ(middle ? std::optional<int>(middle->runnable) : std::nullopt, c.runnable) << c.why;
  }
}

TEST(ThreadFitTest, ThisMachinesReadingCountsItsOwnReader) {
  const MachineLoad load = thread_fit::read_machine_load();
  EXPECT_GE(load.processors, 1);
  ASSERT_TRUE(load.allowed);
  EXPECT_LE(*load.allowed, load.processors);
  ASSERT_TRUE(load.runnable);  // Linux has /proc/loadavg
  EXPECT_GE(load.own_runnable, 1);
}

TEST(ThreadFitTest, TheWaitIsAddedUnlessTheUserNamedOne) {
  struct Case {
    QStringList environment;
    Wait wait;
    QStringList expected;
  } cases[] = {
      {{"HOME=/h"}, Wait::spin, {"HOME=/h", "GOMP_SPINCOUNT=10000"}},
      {{"HOME=/h"}, Wait::passive, {"HOME=/h", "OMP_WAIT_POLICY=PASSIVE"}},
      {{"OMP_WAIT_POLICY=active"}, Wait::passive, {"OMP_WAIT_POLICY=active"}},
      {{"GOMP_SPINCOUNT=infinity"}, Wait::passive, {"GOMP_SPINCOUNT=infinity"}},
      {{"XOMP_WAIT_POLICY=active"}, Wait::passive, {"XOMP_WAIT_POLICY=active", "OMP_WAIT_POLICY=PASSIVE"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thread_fit::with_thread_wait(c.environment, c.wait), c.expected) << c.environment.join(' ').toStdString();
}

}  // namespace
}  // namespace pv

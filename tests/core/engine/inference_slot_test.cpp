/*
 * Checks the lock that lets one recognition run at a time, with a fake clock so that waits and
 * durations can be set by the test. acquire returns a start time that the caller must hand to
 * release, which works out duration_ms from it. Both calls fire the notice callback and leave
 * traces, and the tests read the course of events from those.
 */
#include "core/engine/inference_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

class InferenceSlotTest : public testing::TempEnvTest {
 protected:
  testing::FakeClock clock;
  std::atomic<int> notices{0};
  // Declared after clock and notices because it uses both; members are built in this order and
  // destroyed in reverse.
  InferenceSlot slot{[this] { ++notices; }, clock};
  testing::TraceCapture traces;
};

TEST_F(InferenceSlotTest, ModeIsRecordedWhileHeldAndTraced) {
  EXPECT_EQ(slot.active_mode(), "");
  struct Case {
    QString mode;
    QString recorded;
  };
  const Case cases[] = {{"", "unknown"}, {"   ", "unknown"}, {" live ", "live"}, {"audio_file", "audio_file"}};
  for (const auto& c : cases) {
    const double started = slot.acquire(c.mode, "json");
    EXPECT_EQ(slot.active_mode(), c.recorded);
    clock.advance(0.25);
    slot.release(c.mode, started, "json");
    EXPECT_EQ(slot.active_mode(), "");
  }
  // Four rounds with one notice for acquire and one for release.
  EXPECT_EQ(notices.load(), 8);
  const auto released = traces.named("inference_lock.released");
  ASSERT_EQ(released.size(), 4u);
  EXPECT_EQ(released[0].payload, Json({{"mode", "unknown"}, {"response_format", "json"}, {"duration_ms", 250}}));
  EXPECT_EQ(traces.named("inference_lock.wait")[2].payload, Json({{"mode", "live"}, {"response_format", "json"}}));
  EXPECT_EQ(traces.named("inference_lock.acquired")[3].payload["wait_ms"], 0);
}

TEST_F(InferenceSlotTest, SecondCallerWaitsForTheGiveBack) {
  const double file_started = slot.acquire("audio_file");
  std::atomic<bool> live_acquired{false};
  std::thread live([&] {
    const double started = slot.acquire("live", "verbose_json");
    live_acquired = true;
    slot.release("live", started, "verbose_json");
  });
  // The trace shows that the thread has asked for the slot. Advancing the clock before that could
  // leave the 2.5 s out of its measured wait.
  ASSERT_TRUE(testing::wait_until([&] { return traces.named("inference_lock.wait").size() == 2; }));
  clock.advance(2.5);
  EXPECT_FALSE(live_acquired.load());
  EXPECT_EQ(slot.active_mode(), "audio_file");
  slot.release("audio_file", file_started);
  live.join();
  EXPECT_TRUE(live_acquired.load());
  const auto acquired = traces.named("inference_lock.acquired");
  ASSERT_EQ(acquired.size(), 2u);
  EXPECT_EQ(acquired[1].payload["mode"], "live");
  EXPECT_GE(acquired[1].payload["wait_ms"].get<int>(), 2500);
}

TEST_F(InferenceSlotTest, GivingBackAFreeSlotOrAnotherModeDoesNoHarm) {
  slot.release("live", 0.0);
  EXPECT_EQ(slot.active_mode(), "");
  EXPECT_EQ(traces.named("inference_lock.released").back().payload["duration_ms"], 0);
  EXPECT_EQ(notices.load(), 1);

  const double started = slot.acquire("audio_file");
  slot.release("live", started);  // not the recorded mode: the mode stays
  EXPECT_EQ(slot.active_mode(), "audio_file");
  // A lock still held would make this call hang, as the same thread is asking again.
  const double again = slot.acquire("live");  // the lock itself was given back
  EXPECT_EQ(slot.active_mode(), "live");
  slot.release("live", again);
  EXPECT_EQ(slot.active_mode(), "");
}

}  // namespace
}  // namespace pv

/*
 * Runs the device query worker and the timeout handler directly, without waiting for real timers,
 * and reads their behaviour from captured trace events. The installed loader returns no audio
 * library, so the worker goes through its phases with empty lists. The timeout test fills in the
 * owner's fields by hand and calls the handler for different request ids.
 */
#include "core/audio/audio_device_query.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace adq = pv::audio_device_query;
using pv::Json;

namespace {

class AudioDeviceQueryTest : public pv::testing::TempEnvTest {
 protected:
  void TearDown() override {
    // The loader outlives the test that set it, and one of them refers to a local counter of its
    // test, so it must be gone before another test runs.
    adq::set_sounddevice_loader(nullptr);
    TempEnvTest::TearDown();
  }
  static std::vector<std::string> phases(const pv::testing::TraceCapture& trace) {
    std::vector<std::string> out;
    for (const auto& e : trace.named("audio_devices.phase")) out.push_back(e.payload["phase"]);
    return out;
  }
};

TEST_F(AudioDeviceQueryTest, WorkerWalksItsPhasesWithTheInstalledLoader) {
  pv::testing::TraceCapture trace;
  int loads = 0;
  adq::set_sounddevice_loader([&]() -> std::shared_ptr<pv::AudioBackend> {
    ++loads;
    return nullptr;  // no library: empty lists
  });
  adq::AudioDeviceQueryRequest request;
  request.request_id = 4;
  adq::AudioDeviceQueryWorker worker(request);
  adq::AudioDeviceQueryResult result;
  // Connected before run(), because the result is handed over through this signal while the worker
  // runs. run() is called directly, so the result is filled in once it returns.
  QObject::connect(&worker, &adq::AudioDeviceQueryWorker::finished,
                   [&](const adq::AudioDeviceQueryResult& r) { result = r; });
  worker.run();
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(worker.finished_flag());
  EXPECT_EQ(worker.thread_id().has_value(), true);
  EXPECT_EQ(phases(trace),
            (std::vector<std::string>{"runtime_acquire", "sounddevice_import", "soundcard_import", "enumerate_outputs",
                                      "enumerate_sources", "query_hostapis", "query_devices", "build_catalog",
                                      "query_complete", "result_ready"}));
  // The id travels from request to result, so that a receiver can tell which query an answer
  // belongs to.
  EXPECT_EQ(result.request_id, 4);

  trace.clear();
  request.refresh_microphone_backend = true;
  adq::AudioDeviceQueryWorker refreshing(request);
  refreshing.run();
  // The refresh takes the third place, where soundcard_import stands without it: the backend must
  // be loaded first and is refreshed before anything is enumerated.
  EXPECT_EQ(phases(trace)[2], "portaudio_refresh");
}

TEST_F(AudioDeviceQueryTest, TimeOutTracesOnlyTheActiveUnfinishedRequest) {
  pv::testing::TraceCapture trace;
  adq::AudioDeviceQueryRequest request;
  request.request_id = 1;
  auto worker = std::make_shared<adq::AudioDeviceQueryWorker>(request);
  adq::AudioDeviceQueryOwner owner;
  // Request 2 has a timer but no worker and is not active, as a query that was replaced would
  // leave it.
  owner._audio_devices_timeout_timers = {{1, new QTimer}, {2, new QTimer}};
  owner._audio_devices_workers = {{1, worker}};
  owner._audio_devices_active_request_id = 1;

  adq::_on_audio_devices_query_timeout(owner, 2);  // not the active request
  EXPECT_TRUE(trace.named("audio_devices.load_timeout").empty());
  // The timer entry is removed even though nothing is traced for this request; otherwise stale
  // entries would pile up.
  EXPECT_FALSE(owner._audio_devices_timeout_timers.contains(2));

  adq::_on_audio_devices_query_timeout(owner, 1);
  const auto events = trace.named("audio_devices.load_timeout");
  ASSERT_EQ(events.size(), 1u);
  // The worker has not been run yet, so it still reports its initial phase.
  EXPECT_EQ(events[0].payload["phase"], "scheduled");
  EXPECT_EQ(events[0].payload["timeout_seconds"], 8);
  EXPECT_EQ(events[0].payload["worker_finished"], false);
  EXPECT_TRUE(owner._audio_devices_timeout_timers.empty());

  adq::set_sounddevice_loader([] { return std::shared_ptr<pv::AudioBackend>(); });
  // Finishes the worker while request 1 is still the active one, so the silence below comes from
  // the finished state and not from the id.
  worker->run();
  // Without this the event of the real timeout above would still be found by the last check.
  trace.clear();
  adq::_on_audio_devices_query_timeout(owner, 1);  // finished: nothing to say
  adq::_on_audio_devices_query_timeout(owner, std::nullopt);
  EXPECT_TRUE(trace.named("audio_devices.load_timeout").empty());
}

}  // namespace

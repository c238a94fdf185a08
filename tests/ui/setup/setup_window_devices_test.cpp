/*
 * Drives the setup window's audio device loading from request to filled lists, against a fake
 * audio backend and the fake engine. A test sets the saved devices and the engine's flags, makes
 * the window, shows it, and then lets settle() wait until no load is pending and the engine is
 * idle. Results are read from three places: the two combo boxes, the named trace events, and
 * synced, which records the microphone the window reports back. Engine flags have to be set before
 * the event loop turns again, since showing the settings tab schedules its load with no delay and
 * does not run it at once.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTest>

#include "setup_test_support.h"
#include "support/fake_audio.h"
#include "support/trace_capture.h"
#include "support/widget_test.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

class SetupWindowDevicesTest : public WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    audio.backend->set_host_apis(FakeAudioBackend::host_api_list());
    // The two spaces in the headset's name are deliberate: saved names spelled with other spacing
    // and case have to find it, and the list has to show the name unchanged.
    audio.backend->set_devices(Json::array(
        {FakeAudioBackend::device_record("Built-in Mic"), FakeAudioBackend::device_record("USB  Headset")}));
    audio.loopback->set_speakers({{"Speakers", "spk"}, {"HDMI Out", "hdmi"}});
  }
  // The host's lambdas point into the fixture, so a window must not outlive it. The settings tab
  // is reduced to two combo boxes, each holding one loading row that the first load has to
  // replace.
  std::unique_ptr<SetupWindowWidget> make() {
    SetupWindowHost host;
    host.has_controller = true;
    host.audio_engine = [this] { return &engine; };
    host.sync_resolved_audio_input = [this](const AudioDeviceId& id, const QString& name) {
      synced.emplace_back(id, name);
    };
    SetupPageFactories table;
    table.settings_tab.build = [this](SetupSettingsPageWidget& page) {
      page.device_combo = new QComboBox(&page);
      page.device_combo->addItem(text("input_device_loading"));
      page.system_audio_combo = new QComboBox(&page);
      page.system_audio_combo->addItem(text("system_audio_device_loading"));
    };
    return std::make_unique<SetupWindowWidget>(settings, host, table);
  }
  // Shows the settings tab and waits for every answer.
  void settle(SetupWindowWidget& window) {
    // Showing the window is left to the caller. The engine's idle() is part of the condition
    // because a callback may still be running on the worker thread. Held queries do not count as
    // work, so a test must run or drop them first. A failed assertion here leaves this helper and
    // not the calling test.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto state = window.device_load_state();
          return !state.loading && !state.load_scheduled && engine.idle();
        },
        5000));
    // One more turn delivers what was posted to this thread by the time the condition became true.
    QCoreApplication::processEvents();
  }
  static QStringList items(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }
  static std::vector<std::string> reasons(const TraceCapture& trace) {
    std::vector<std::string> out;
    for (const auto& e : trace.named("audio_devices.loaded")) out.push_back(e.payload["reason"]);
    return out;
  }

  ScopedFakeAudio audio;
  MemorySettings settings;
  FakeDeviceEngine engine;
  std::vector<std::pair<AudioDeviceId, QString>> synced;
};

TEST_F(SetupWindowDevicesTest, ShowingTheSettingsTabLoadsOnceAndSelectsTheSavedDevices) {
  // The id 1 is the headset's place in the backend's list, counted from 0. The saved name differs
  // from the listed one in case and spacing.
  settings.record.audio_device = 1;
  settings.record.audio_device_name = "usb headset";
  settings.record.system_audio_device = "hdmi";
  settings.record.system_audio_device_name = "HDMI Out";
  TraceCapture trace;
  auto window = make();
  window->show_page("settings");
  window->show();
  settle(*window);
  SetupSettingsPageWidget* page = window->settings_page_widget();
  EXPECT_EQ(items(page->device_combo), QStringList({text("input_device_default"), "Built-in Mic", "USB  Headset"}));
  EXPECT_EQ(page->device_combo->currentText(), "USB  Headset");
  EXPECT_EQ(page->system_audio_combo->currentText(), "HDMI Out");
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0].first, AudioDeviceId(1LL));
  const auto loaded = trace.named("audio_devices.loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].payload["reason"], "initial");
  EXPECT_EQ(loaded[0].payload["force"], false);
  // The count includes the default row: default, Built-in Mic and USB Headset make 3. The outputs
  // have no such row, so two speakers give 2.
  EXPECT_EQ(loaded[0].payload["microphone_count"], 3);
  EXPECT_EQ(loaded[0].payload["system_audio_count"], 2);
  std::vector<std::string> phases;
  for (const auto& e : trace.named("audio_devices.phase")) phases.push_back(e.payload["phase"]);
  // The whole sequence is compared, so a phase that is added, left out or moved fails here.
  EXPECT_EQ(phases, (std::vector<std::string>{"runtime_acquire", "sounddevice_import", "soundcard_import",
                                              "enumerate_outputs", "enumerate_sources", "query_hostapis",
                                              "query_devices", "build_catalog", "query_complete", "result_ready"}));
  // Coming back to the tab finds the lists loaded, so the engine's request count stays at 1.
  window->show_page("menu");
  window->show_page("settings");
  settle(*window);
  EXPECT_EQ(engine.requests, 1);
}

TEST_F(SetupWindowDevicesTest, PopupsDuringALoadCoalesceIntoOneForcedRefreshWithTheMicrophoneReasonFirst) {
  struct Case {
    std::vector<const char*> popups;
    std::string expected;
  };
  // The first two cases swap the order of the popups and expect the same reason: a microphone
  // popup outranks an output popup whether it comes before or after it.
  const Case cases[] = {{{"output", "microphone"}, "microphone_popup"},
                        {{"microphone", "output"}, "microphone_popup"},
                        {{"output"}, "output_popup"}};
  for (const Case& c : cases) {
    TraceCapture trace;
    auto window = make();
    window->show_page("settings");
    window->show();
    // Set after show() but before the event loop turns, so the scheduled first load is the query
    // that gets held.
    engine.never_answer = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->device_load_state().loading; }, 2000));
    for (const char* popup : c.popups) window->_refresh_audio_devices_for_combo(popup);
    window->_schedule_audio_devices_load();  // unforced: nothing more
    // With two popups the count is 2; the unforced call adds no trace, as a load is already under
    // way.
    EXPECT_EQ(trace.named("audio_devices.refresh_coalesced").size(), c.popups.size());
    // Cleared before the held query runs, so that the forced refresh which follows goes to the
    // worker thread and is answered instead of being held too.
    engine.never_answer = false;
    std::vector<std::function<void()>> held = std::move(engine.held);
    for (auto& call : held) call();
    held.clear();
    settle(*window);
    EXPECT_EQ(reasons(trace), (std::vector<std::string>{"initial", c.expected})) << c.expected;
    // The microphone backend is refreshed for the microphone reason and not for an output popup
    // alone.
    EXPECT_EQ(trace.named("audio_devices.microphone_backend_refresh").size(),
              c.expected == "microphone_popup" ? 1u : 0u);
  }
}

TEST_F(SetupWindowDevicesTest, APopupWhileCapturingIsDeferredUntilTheCaptureEnds) {
  TraceCapture trace;
  auto window = make();
  // The window opens on its home page, so no initial load mixes with the popup's request and the
  // first loaded event belongs to the popup.
  window->show();
  engine.busy = true;
  window->_refresh_audio_devices_for_combo("microphone");
  EXPECT_EQ(trace.named("audio_devices.refresh_deferred").size(), 1u);
  // The window sees that the backend is busy before it asks, so not even a refused request is
  // counted.
  EXPECT_EQ(engine.requests, 0);
  // Has to come before the signal: while busy is set, the fake turns down the request that the
  // signal sets off.
  engine.busy = false;
  engine.emit_capture_finished();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !trace.named("audio_devices.loaded").empty(); }, 2000));
  settle(*window);
  const auto loaded = trace.named("audio_devices.loaded");
  EXPECT_EQ(loaded[0].payload["reason"], "microphone_popup");
  EXPECT_EQ(loaded[0].payload["force"], true);
}

TEST_F(SetupWindowDevicesTest, HiddenOrClosedWindowsApplyNothing) {
  TraceCapture trace;
  auto window = make();
  window->show_page("settings");
  window->show();
  window->hide();  // before the zero-delay call
  QCoreApplication::processEvents();
  // The scheduled call does run, finds the window hidden and skips the load, leaving no schedule
  // behind to block a later one.
  EXPECT_EQ(trace.named("audio_devices.load_skipped").size(), 1u);
  EXPECT_FALSE(window->device_load_state().load_scheduled);

  // Opened again as the program opens it: on a page.
  engine.never_answer = true;
  window->show_page("settings");
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->device_load_state().loading; }, 2000));
  window->close();
  // Cleared before the loop, so a request made meanwhile goes to the queue and does not change
  // held while it is being iterated.
  engine.never_answer = false;
  for (auto& call : engine.held) call();
  engine.held.clear();
  settle(*window);
  EXPECT_FALSE(window->device_load_state().loaded);
  EXPECT_TRUE(trace.named("audio_devices.loaded").empty());

  // Closed and shown again before the answer: not applied, a new load runs.
  engine.never_answer = true;
  window->show_page("settings");
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->device_load_state().loading; }, 2000));
  window->close();
  window->show_page("settings");
  window->show();
  engine.never_answer = false;
  for (auto& call : engine.held) call();
  engine.held.clear();
  settle(*window);
  EXPECT_TRUE(window->device_load_state().loaded);
  EXPECT_EQ(trace.named("audio_devices.loaded").size(), 1u);
  // The skipped load took no number. The load abandoned by the close took 1, the one overtaken by
  // closing and reopening took 2, and the load that replaced it took 3.
  EXPECT_EQ(window->device_load_state().request_serial, 3);
}

TEST_F(SetupWindowDevicesTest, SelectionRules) {
  struct Case {
    const char* name;
    Json mic_id;
    QString mic_name;
    QString expected_text;
    bool reported;
    AudioDeviceId reported_id;
  };
  // Id 7 and Old Mic match nothing listed, so the saved device stays selected and nothing is
  // reported. Id 9 is unknown too, but its name equals the headset's once case and spacing are
  // ignored, so id 1 is reported. A null id selects the default row and reports an empty id.
  const Case cases[] = {
      {"unplugged kept by name", 7, "Old Mic", "Old Mic", false, {}},
      {"moved id found by name", 9, "  usb   HEADSET ", "USB  Headset", true, 1LL},
      {"nothing saved", nullptr, "", "", true, std::monostate{}},
  };
  for (const Case& c : cases) {
    synced.clear();
    settings.record.audio_device = c.mic_id;
    settings.record.audio_device_name = c.mic_name;
    auto window = make();
    window->show_page("settings");
    window->show();
    settle(*window);
    QComboBox* combo = window->settings_page_widget()->device_combo;
    const QString expected = c.expected_text.isEmpty() ? text("input_device_default") : c.expected_text;
    EXPECT_EQ(combo->currentText(), expected) << c.name;
    // An assertion and not an expectation, because the next check reads synced[0].
    ASSERT_EQ(synced.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported) {
      EXPECT_EQ(synced[0].first, c.reported_id) << c.name;
    }
    if (QString(c.name) == "unplugged kept by name") {
      // The default row, the two listed devices and the saved one added for the missing
      // microphone, which keeps its saved id as data.
      EXPECT_EQ(combo->count(), 4);
      EXPECT_EQ(combo->currentData().toLongLong(), 7);
    }
  }
}

TEST_F(SetupWindowDevicesTest, FailedEnumerationShowsFallbacksAndTheSavedName) {
  settings.record.audio_device = 3;
  settings.record.audio_device_name = "Desk Mic";
  audio.fail_apartment("no audio");
  TraceCapture trace;
  auto window = make();
  window->show_page("settings");
  window->show();
  settle(*window);
  SetupSettingsPageWidget* page = window->settings_page_widget();
  // The first row uses the system default wording here, not the text that heads a list filled from
  // real devices. The saved microphone is still added and selected, so a failure does not look
  // like a changed setting.
  EXPECT_EQ(items(page->device_combo), QStringList({text("input_device_system_default"), "Desk Mic"}));
  EXPECT_EQ(page->device_combo->currentText(), "Desk Mic");
  EXPECT_EQ(items(page->system_audio_combo), QStringList({text("system_audio_device_system_default")}));
  EXPECT_EQ(trace.named("audio_devices.load_failed").size(), 1u);
}

TEST_F(SetupWindowDevicesTest, AForcedLoadIntoPlaceholderListsKeepsTheSavedOutput) {
  settings.record.system_audio_device = "hdmi";
  settings.record.system_audio_device_name = "HDMI Out";
  auto window = make();
  window->page_widget("settings");  // built, not shown: no load yet, the lists show their placeholders
  window->show();
  // A forced refresh normally keeps the list's own selection, but here that is the loading row, so
  // the saved output has to be used.
  window->_refresh_audio_devices_for_combo("output");
  settle(*window);
  EXPECT_EQ(window->settings_page_widget()->system_audio_combo->currentText(), "HDMI Out");
  // Once filled, a forced refresh keeps what the list shows.
  window->settings_page_widget()->system_audio_combo->setCurrentIndex(0);
  window->_refresh_audio_devices_for_combo("output");
  settle(*window);
  EXPECT_EQ(window->settings_page_widget()->system_audio_combo->currentIndex(), 0);
}

TEST_F(SetupWindowDevicesTest, TimeOutTracesOnceAndALateAnswerIsStillApplied) {
  TraceCapture trace;
  auto window = make();
  window->set_audio_devices_timeout_ms(20);
  engine.never_answer = true;
  window->show_page("settings");
  window->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !trace.named("audio_devices.load_timeout").empty(); }, 2000));
  // More than two further periods of 20 ms, enough for a repeating timer to show a second trace.
  QTest::qWait(50);
  const auto timeouts = trace.named("audio_devices.load_timeout");
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].payload["phase"], "scheduled");
  // The payload says 8 although the wait was shortened to 20 ms, so it does not follow the
  // override.
  EXPECT_EQ(timeouts[0].payload["timeout_seconds"], 8);
  // Running out of time leaves the request open, which is what lets the late answer below be
  // applied.
  EXPECT_TRUE(window->device_load_state().loading);
  engine.never_answer = false;
  for (auto& call : engine.held) call();
  engine.held.clear();
  settle(*window);
  EXPECT_TRUE(window->device_load_state().loaded);
}

TEST_F(SetupWindowDevicesTest, EveryRequestIsAnsweredEvenWhenTheEngineDropsItOrRefusesIt) {
  auto window = make();
  window->show_page("settings");
  engine.refuse = true;
  window->show();
  settle(*window);
  EXPECT_EQ(window->device_load_state().request_serial, 1);  // withdrawn, id used up
  EXPECT_FALSE(window->device_load_state().loaded);
  EXPECT_EQ(window->device_load_state().workers, 0u);
  engine.refuse = false;
  engine.never_answer = true;
  window->_refresh_audio_devices_for_combo("microphone");
  // No wait is needed: a popup's request reaches the engine within the call, unlike the scheduled
  // load of the tab.
  EXPECT_TRUE(window->device_load_state().loading);
  // The callback is destroyed without being called. The window has to take that as the end of the
  // request, or it would stay loading and later popups would merely coalesce into a load that
  // never finishes.
  engine.drop_held();  // the engine stopped before running it
  settle(*window);
  const auto state = window->device_load_state();
  EXPECT_FALSE(state.loading);
  EXPECT_EQ(state.request_serial, 2);
  EXPECT_EQ(state.workers, 0u);
  EXPECT_EQ(state.timers, 0u);
  engine.never_answer = false;
  window->_refresh_audio_devices_for_combo("microphone");
  settle(*window);
  // The refused request used 1 and the dropped one 2, so the first answered request is 3.
  EXPECT_EQ(window->device_load_state().request_serial, 3);
  EXPECT_EQ(window->settings_page_widget()->device_combo->count(), 3);
}

}  // namespace
}  // namespace pv::testing

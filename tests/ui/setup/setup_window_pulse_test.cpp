// Against a private PulseAudio server with a null sink and a microphone,
// through the real audio engine and native facilities: both device lists
// show the server's devices, the saved ones are selected and the microphone
// is reported; a microphone saved as a PortAudio device stays chosen.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTest>

#include "core/audio/audio_backend_runtime.h"
#include "core/engine/audio_engine.h"
#include "setup_test_support.h"
#include "support/pulse_test_server.h"
#include "support/widget_test.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {
namespace {

class SetupWindowPulseTest : public WidgetTest {};

TEST_F(SetupWindowPulseTest, ListsShowTheServersDevicesAndSelectTheSavedOnes) {
  audio_backend_runtime::reset_native_audio_providers();
  PulseTestServer server(path("pulse"), env);
  // A machine without a PulseAudio server skips the test; a server that runs but cannot add the
  // microphone fails it.
  if (!server.running()) GTEST_SKIP() << "no PulseAudio server: " << server.skip_reason;
  ASSERT_TRUE(server.add_microphone("pv_test_mic", "Desk Microphone"));
  AudioEngineConfig config;
  config.start_live_transcription_worker = false;
  AudioEngine engine(config);
  engine.start();
  // The engine starts in the background, so its running flag is polled for up to 10 seconds before
  // the adapter is made over it.
  ASSERT_TRUE(wait_until([&] { return engine.is_running.load(); }, 10000));
  std::unique_ptr<SetupDeviceEngine> devices = make_setup_device_engine(engine);

  // Declared after the engine and its adapter and before the windows, so teardown destroys the
  // windows first, then what their host refers to, and the server last.
  MemorySettings settings;
  settings.record.audio_device = "pv_test_mic";
  settings.record.audio_device_name = "Desk Microphone";
  // No name is saved for the output, so it has to be found by its id.
  settings.record.system_audio_device = std::string(TEST_SINK);
  std::vector<std::pair<AudioDeviceId, QString>> synced;
  SetupWindowHost host;
  host.has_controller = true;
  host.audio_engine = [&] { return devices.get(); };
  host.sync_resolved_audio_input = [&](const AudioDeviceId& id, const QString& name) { synced.emplace_back(id, name); };
  SetupPageFactories table;
  table.settings_tab.build = [](SetupSettingsPageWidget& page) {
    page.device_combo = new QComboBox(&page);
    page.system_audio_combo = new QComboBox(&page);
  };
  SetupWindowWidget window(settings, host, table);
  window.show_page("settings");
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.device_load_state().loaded; }, 20000));
  QComboBox* microphones = window.settings_page_widget()->device_combo;
  QComboBox* outputs = window.settings_page_widget()->system_audio_combo;
  QStringList mic_labels, out_ids;
  for (int i = 0; i < microphones->count(); ++i) mic_labels << microphones->itemText(i);
  for (int i = 0; i < outputs->count(); ++i) out_ids << outputs->itemData(i).toString();
  // Row 0 is the default entry. The remainder must be exactly the added microphone, so the monitor
  // source that PulseAudio creates for the null sink must not appear as one.
  EXPECT_EQ(mic_labels.mid(1), QStringList{"Desk Microphone"}) << mic_labels.join(" | ").toStdString();
  // Other outputs may be listed as well, so this asks for the sink's presence and not for an exact
  // list.
  EXPECT_TRUE(out_ids.contains(QString(TEST_SINK))) << out_ids.join(" | ").toStdString();
  EXPECT_EQ(outputs->currentData().toString(), QString(TEST_SINK));
  EXPECT_EQ(microphones->currentText(), "Desk Microphone") << mic_labels.join(" | ").toStdString();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], (std::pair<AudioDeviceId, QString>{QString("pv_test_mic"), "Desk Microphone"}));

  // Saved before the server's sources were listed: kept, and not replaced.
  window.close();
  // A number where the server's devices have string ids, so it matches none of the listed
  // microphones. The row has to be added with its id 3 and name, and since nothing was resolved,
  // synced keeps the single entry from the first window.
  settings.record.audio_device = 3;
  settings.record.audio_device_name = "pulse";
  SetupWindowWidget again(settings, host, table);
  again.show_page("settings");
  again.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return again.device_load_state().loaded; }, 20000));
  QComboBox* kept = again.settings_page_widget()->device_combo;
  EXPECT_EQ(kept->currentText(), "pulse");
  EXPECT_EQ(kept->currentData().toLongLong(), 3);
  EXPECT_EQ(synced.size(), 1u);
  // Closed while the engine still runs, so the window is done with the adapter before the engine
  // stops.
  again.close();
  engine.stop_engine();
}

}  // namespace
}  // namespace pv::testing

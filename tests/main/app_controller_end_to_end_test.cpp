// The controller over a working local set-up: the recognition-server
// stand-in as the raw runtime, a catalogue-sized model file and the fake
// microphone. A press-to-talk hold on the keyboard double ends as text pasted
// into the paste target on a private X server; a server that fails on the
// local set-up ends as the overlay's choice.
#include <gtest/gtest.h>


#include <QFileInfo>

#include "app_controller_rig.h"
#include "core/catalog/model_catalog.h"
#include "core/config/model_speeds.h"
#include "core/settings/auth_manager.h"
#include "core/recording/recording_controller.h"
#include "support/trace_capture.h"
#include "support/xvfb.h"

namespace pv::testing {
namespace {

QString line_after(const ChildProcess& child, const QByteArray& prefix) {
  for (const QByteArray& line : child.stdout_data().split('\n'))
    if (line.startsWith(prefix)) return QString::fromUtf8(line.mid(prefix.size()));
  return {};
}

class EndToEndTest : public AppControllerTest {
 protected:
  void SetUp() override {
    AppControllerTest::SetUp();
    model_path = lay_out_local_recognition();
    audio.backend->set_host_apis(FakeAudioBackend::host_api_list(0, 1, 0));
    audio.backend->set_devices(Json::array({FakeAudioBackend::device_record("Mic")}));
    audio.backend->set_reader([](int, int frames) { return InputChunk{pcm_chunk(3000, frames), false}; });
    env.set("PV_FAKE_WHISPER_TEXT", " hello world");
  }

  // Built with the given paste road, ready for a local dictation.
  AppController& build_local(std::function<bool(const QString&)> paste) {
    ControllerServices s = services();
    s.input_manager = [this, paste] {
      InputManager::Parts parts{keys, mouse, timers.factory(), paste, [] { return true; }, {}, session_roads::Roads{}, {}, {}, {}, {}, {}};
      return std::make_unique<InputManager>(parts);
    };
    controller = std::make_unique<AppController>(std::move(s));
    EXPECT_TRUE(finish_start(*controller));
    AppController& c = *controller;
    EXPECT_FALSE(c.runtime_layout_copy().local_runtime_error);
    c.audio_engine->transcription_model_path.set(model_path);
    prepare_local_dictation(c);
    return c;
  }

  QString model_path;
};

TEST_F(EndToEndTest, APressToTalkHoldIsRecognisedLocallyAndPasted) {
  std::unique_ptr<XvfbServer> x;
  try {
    x = std::make_unique<XvfbServer>();
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no private X server: " << error.what();
  }
  auto target = x->run({QStringLiteral(PV_FAKES_DIR "/paste_target")});
  ASSERT_TRUE(wait_until([&] { return !line_after(*target, "window ").isEmpty(); }, 15000));
  x->set_active_window(line_after(*target, "window ").toULongLong());
  auto driver = x->run({QStringLiteral(PV_FAKES_DIR "/paste_driver")});
  ASSERT_TRUE(wait_until([&] { return driver->stdout_data().split('\n').contains("ready"); }, 15000));

  QStringList pasted;
  AppController& c = build_local([&](const QString& text) {
    pasted << text;
    driver->write_stdin(text.toUtf8() + "\n");
    return true;
  });
  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return !pasted.isEmpty(); }, 60000)) << ui.log.lines.join("\n").toStdString();
  EXPECT_EQ(pasted.size(), 1);
  EXPECT_TRUE(pasted[0].contains("hello world")) << pasted[0].toStdString();
  EXPECT_TRUE(wait_until([&] { return target->stdout_data().contains("text hello world"); }, 10000))
      << target->stdout_data().toStdString();
  EXPECT_EQ(c.recording_controller->pending_session_id(), 0);
  EXPECT_EQ(ui.log.count_prefix("overlay.choice"), 0);
  // The model's speed here is kept, saved with the settings, for Models to
  // show in this run and the next.
  const QString model_id = model_catalog::get_transcription_model_spec(QFileInfo(model_path).fileName())->id;
  ASSERT_TRUE(wait_until(
      [&] { return model_speeds::measured(c.auth_manager->settings().local_model_speeds, model_id).has_value(); },
      10000));
  const auto speed = model_speeds::measured(AuthManager(QStringLiteral("config.json")).settings().local_model_speeds,
                                            model_id);
  ASSERT_TRUE(speed);
  EXPECT_EQ(speed->gpu_name, "");
  EXPECT_GT(speed->audio_seconds_per_second, 0);
  for (auto* child : {driver.get(), target.get()}) child->stop(2.0);
}

TEST_F(EndToEndTest, AServerThatCannotLoadOnThisSetUpOffersTheOverlayChoice) {
  env.set("PV_FAKE_WHISPER_BEHAVIOR", "out_of_memory");
  QStringList pasted;
  AppController& c = build_local([&](const QString& text) {
    pasted << text;
    return true;
  });
  hold_press_to_talk(c);
  ASSERT_TRUE(wait_until([&] { return c._local_choice_visible; }, 60000)) << ui.log.lines.join("\n").toStdString();
  // On the CPU the offer is a smaller model, for this very set-up.
  EXPECT_EQ(c._pending_local_choice["kind"], "model");
  EXPECT_EQ(c._pending_local_choice["signature"], c.audio_engine->local_transcription_signature().toStdString());
  // The question in words, not its text key.
  EXPECT_EQ(ui.log.count_prefix("overlay.choice This model cannot run on this computer. Choose another model?"), 1);
  EXPECT_TRUE(pasted.isEmpty());
  // The capture was kept for the retry after the choice.
  EXPECT_EQ(c._pending_local_choice["saved"], true);
}

}  // namespace
}  // namespace pv::testing

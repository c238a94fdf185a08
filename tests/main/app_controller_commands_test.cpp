#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <future>

#include "app_controller_commands_rig.h"
#include "core/catalog/model_catalog.h"
#include "core/catalog/openai_catalog.h"
#include "core/engine/audio_engine_test_access.h"
#include "core/engine/gpu_detector.h"
#include "core/engine/silero_vad.h"
#include "core/input/hotkey_utils.h"
#include "core/meeting/meeting_store.h"
#include "core/recording/recording_controller.h"
#include "core/settings/auth_model_settings.h"
#include "core/updates/update_controller.h"
#include "fakes/fake_openai.h"
#include "fakes/model_download_server.h"
#include "fakes/recording_http_client.h"
#include "fakes/test_tls.h"
#include "main/interface_text_map.h"
#include "main/startup_failure.h"
#include "support/text_lookup_check.h"
#include "support/trace_capture.h"
#include "ui/foundations/theme.h"

namespace pv::testing {
namespace {

using namespace app_controller;

// ---- pure rules ----

TEST(CommandRulesTest, EngineErrorTextsChooseTheirKeys) {
  // A row pairs an engine message with the key of the text shown for it. The rows fix three rules:
  // a suffix such as (WASAPI) does not hide the microphone text, case and outer blanks are ignored
  // in " GPU_OUT_OF_MEMORY ", and an empty message ends in generic_error.
  struct Case {
    const char* message;
    const char* key;
  };
  for (const Case& c :
       {Case{"Microphone inaccessible", "microphone_unavailable_error"},
        Case{"Microphone inaccessible (WASAPI)", "microphone_unavailable_error"},
        Case{"System audio capture unavailable (loopback)", "generic_error"},
        Case{"Audio backend unavailable", "generic_error"}, Case{"Audio stream error.", "audio_stream_error"},
        Case{"Sound system not responding", "sound_system_unresponsive"},
        Case{"Recording disk full", "disk_full_running"},
        Case{"local_capture_timeout", "local_capture_timeout"},
        Case{" GPU_OUT_OF_MEMORY ", "local_model_memory_insufficient"},
        Case{"out_of_memory", "local_model_memory_insufficient"}, Case{"local_model_too_slow", "local_model_too_slow"},
        Case{"openai_rate_limited", "model_byok_rate_limited"}, Case{"openai_key_invalid", "model_byok_key_invalid"},
        Case{"local_transcription_failed", "generic_error"}, Case{"", "generic_error"},
        // A server that is missing or never got ready: retrying alone cannot help.
        Case{"transcription_engine_unavailable", "local_engine_unavailable"}})
    EXPECT_EQ(error_text_key(QString::fromUtf8(c.message)), c.key) << c.message;
}

// The message is cut to 160 characters before it is escaped. 159 letters plus one character
// outside the BMP fill the 160, although that last one takes twelve places once it is written as
// two escapes.
TEST(CommandRulesTest, ConsoleLineIsSortedAsciiAndCutByCharacters) {
  EXPECT_EQ(console_error_line(QStringLiteral("Caméra"), QStringLiteral("ptt")).toStdString(),
            "[Parlovance error] {\"message\": \"Cam\\u00e9ra\", \"record_origin\": \"ptt\"}");
  // 159 letters and one character beyond the BMP: the pair counts once.
  const QString astral = QString(159, 'a') + QString::fromUtf8("\xF0\x9F\x8E\xA4") + "tail";
  const std::string line = console_error_line(astral, {}).toStdString();
  // The closing quote directly behind the pair shows where the cut fell. A cut by UTF-16 units
  // would stop at unit 160, which is the first half of the pair, and leave a broken character.
  EXPECT_NE(line.find("a\\ud83c\\udfa4\""), std::string::npos) << line;
  EXPECT_EQ(line.find("tail"), std::string::npos);
  const std::string long_line = console_error_line(QString(500, 'x'), {}).toStdString();
  EXPECT_NE(long_line.find(std::string(160, 'x') + "\""), std::string::npos);
  EXPECT_EQ(long_line.find(std::string(161, 'x')), std::string::npos);
}

TEST(CommandRulesTest, ConsoleLineParsesWithPythonJson) {
  // The trial command does nothing but show that the interpreter starts; a machine without it
  // skips the test instead of failing it.
  if (QProcess::execute("python3", {"-c", "pass"}) != 0) GTEST_SKIP() << "no python3";
  const QString line = console_error_line(QString::fromUtf8("\xC3\xA9\xF0\x9F\x8E\xA4\"\\"), QStringLiteral("meeting"));
  QProcess python;
  // The script parses the JSON part and writes it again with sorted keys. The two texts are equal
  // only if key order, separators and ASCII escapes all match Python's own output, which is
  // stricter than being parseable.
  python.start("python3", {"-c",
                           "import json,sys; l=sys.stdin.read().rstrip('\\n'); p='[Parlovance error] ';"
                           "assert l.startswith(p); d=json.loads(l[len(p):]);"
                           "assert l[len(p):]==json.dumps(d,sort_keys=True); print(d['message'])"});
  python.write(line.toUtf8() + '\n');
  // sys.stdin.read() returns at the end of input, so with the channel left open the script would
  // keep waiting and waitForFinished() would run out of time.
  python.closeWriteChannel();
  ASSERT_TRUE(python.waitForFinished(10000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
            QString::fromUtf8("\xC3\xA9\xF0\x9F\x8E\xA4\"\\"));
}

// The blockers are tested in the order dialog, onboarding, settings operation, history operation,
// active window, and the first one set gives the reason. force lifts the active window alone: that
// blocker by itself gives window_active unforced and an empty reason forced, while all five
// together with force still give dialog.
TEST(CommandRulesTest, ThemeRebuildWaitsForTheFirstBlockerInOrder) {
  struct Case {
    ThemeBlockers b;
    bool force;
    const char* reason;
  };
  for (const Case& c :
       {Case{{}, false, ""}, Case{{false, false, false, false, true}, false, "window_active"},
        Case{{false, false, false, false, true}, true, ""}, Case{{true, true, true, true, true}, true, "dialog"},
        Case{{false, true, true, false, false}, true, "onboarding"},
        Case{{false, false, true, true, false}, true, "settings_operation"},
        Case{{false, false, false, true, true}, false, "history_operation"}})
    EXPECT_EQ(theme_postpone_reason(c.b, c.force), c.reason);
}

TEST(CommandRulesTest, SetupWindowIsCentredOnceAndAgainWhenOffEveryScreen) {
  const QRect screen(0, 0, 1920, 1040);
  const QRect second(1920, 0, 1280, 1024);
  // The frame passed in includes the title bar, here 30 pixels of height, and the size does not.
  // Centring goes by the frame: for a window of 1904 by 1024, x is (1920 - 1904) / 2 = 8 and y is
  // (1040 - 1054) / 2 = -7.
  const QSize decoration(0, 30);
  const QSize preferred(873, 689);
  // Larger than the work area: shrunk to it minus 16 and centred.
  auto p = setup_window_placement(QRect(0, 0, 2200, 1300 + 30), QSize(2200, 1300), preferred, {screen}, screen, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, QSize(1904, 1024));
  EXPECT_EQ(p->frame_top_left, QPoint(8, -7));
  // Placed before and still on a screen: left alone.
  EXPECT_FALSE(
      setup_window_placement(QRect(2000, 100, 900, 630), QSize(900, 600), preferred, {screen, second}, second, true));
  // Its monitor went away: centred again on the target, at its own size.
  p = setup_window_placement(QRect(4000, 100, 900, 630), QSize(900, 600), preferred, {screen}, screen, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, QSize(900, 600));
  // The result pairs the frame's corner with the size without decoration, so the 30 pixels are
  // added back before the centres are compared.
  QRect moved(p->frame_top_left, p->size + decoration);
  EXPECT_EQ(moved.center(), screen.center());
  // One pixel of overlap counts as visible; no target, no move.
  EXPECT_FALSE(setup_window_placement(QRect(1919, 0, 900, 630), QSize(900, 600), preferred, {screen}, screen, true));
  EXPECT_FALSE(setup_window_placement(QRect(4000, 0, 900, 630), QSize(900, 600), preferred, {}, std::nullopt, true));
}

// While an output changes, a screen may have no room at all (an empty work
// area, a zero-sized screen): the window is never sized to it, and a window
// left too small by such a moment is placed again at its preferred size
// once a screen has room.
TEST(CommandRulesTest, SetupWindowIsNeverSizedToAScreenWithoutRoom) {
  const QRect screen(0, 0, 1920, 1200);
  const QSize preferred(873, 689);
  // areas decides whether the window counts as visible, and target is where it would be moved.
  // They are separate so that a row can offer a usable target while the list of screens holds
  // nothing but an empty area.
  struct Case {
    const char* name;
    QRect frame;
    QSize size;
    std::vector<QRect> areas;
    std::optional<QRect> target;
    bool positioned_once;
    std::optional<QSize> expected;  // none: left as it is
  };
  // Rows two and three were placed before and lie on the screen, which alone would leave them
  // where they are; it is their size, 0 by 0 and 4 by 4, that brings back the preferred 873 by
  // 689. The last row is large enough but counts as off screen, because its one area is empty.
  const Case cases[] = {
      {"an empty target", QRect(0, 0, 873, 719), QSize(873, 689), {QRect()}, QRect(), false, std::nullopt},
      {"a zero-sized window on a screen again", QRect(959, 599, 0, 0), QSize(0, 0), {screen}, screen, true, preferred},
      {"a sliver of a window that overlaps the screen", QRect(8, 8, 4, 34), QSize(4, 4), {screen}, screen, true,
       preferred},
      {"a first placement before any size was set", QRect(0, 0, 0, 0), QSize(0, 0), {screen}, screen, false, preferred},
      {"a target smaller than the smallest window", QRect(0, 0, 873, 719), QSize(873, 689), {QRect(0, 0, 100, 50)},
       QRect(0, 0, 100, 50), false, SETUP_WINDOW_SMALLEST},
      {"an empty area among the screens does not count as one", QRect(0, 0, 873, 719), QSize(873, 689),
       {QRect(0, 0, 0, 0)}, screen, true, QSize(873, 689)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = setup_window_placement(c.frame, c.size, preferred, c.areas, c.target, c.positioned_once);
    EXPECT_EQ(p.has_value(), c.expected.has_value());
    // Rows that expect no placement end here. A missing result has already failed the check above,
    // so both values can be dereferenced below.
    if (!p || !c.expected) continue;
    EXPECT_EQ(p->size, *c.expected);
    // The smallest size takes precedence over the target: a work area of 100 by 50 cannot hold it,
    // so containment is not asked for that size.
    EXPECT_TRUE(c.target->contains(QRect(p->frame_top_left, p->size)) || p->size == SETUP_WINDOW_SMALLEST);
  }
}

// The own-key service pointed at the OpenAI stand-in.
struct OpenAIStandIn {
  // Declared first, so the test authority is trusted before the server and the client are made and
  // is withdrawn after they are gone.
  fakes::ScopedTrustTestCa trust;
  fakes::FakeOpenAI api;
  std::shared_ptr<fakes::RecordingHttpClient> client = std::make_shared<fakes::RecordingHttpClient>();
  ControllerServices services(ControllerServices s) {
    // Runs while the controller is being built, so this object must exist by then. The service
    // gets a getter for the settings rather than a copy, which lets a test change key or source
    // after the build.
    s.openai_byok_service = [this](AuthManager& auth) {
      auto c = client;
      return std::make_shared<OpenAIByokService>([&auth] { return auth.settings(); }, [c] { return c; },
                                                 QString::fromStdString(api.api_base()));
    };
    return s;
  }
};

// ---- text lookup ----

// The bubble's result panel is made ahead once the start is done, but in a
// new home only when the welcome is over: while it shows, the user reads it.
TEST_F(CommandsTest, TheResultPanelIsMadeAheadOnlyOnceTheWelcomeIsOver) {
  AppController& c = build_real();
  // In a new home the welcome opens by itself some turns after the start, so the test waits for it
  // instead of asking for it.
  ASSERT_TRUE(wait_until([&] { return c.onboarding_window != nullptr; }, 5000));
  QCoreApplication::processEvents();
  EXPECT_EQ(count("overlay.prepare_panel"), 0) << "made while the welcome shows";
  // Both callbacks are needed to play a finished welcome: a close without a completion before it
  // counts as a dismissal and quits the program.
  c.onboarding_window->on_completed(Json::object());
  c.onboarding_window->on_closed();
  EXPECT_TRUE(wait_until([&] { return count("overlay.prepare_panel") == 1; }, 5000));

  // The next start finds a set-up home.
  controller.reset();
  // The old controller is gone before the new one starts on the same home. The log belongs to the
  // fixture and runs on, so the second panel brings the count to 2.
  build_real();
  EXPECT_TRUE(wait_until([&] { return count("overlay.prepare_panel") == 2; }, 5000));
  EXPECT_EQ(controller->onboarding_window, nullptr);
}

TEST_F(CommandsTest, TextLookupFollowsTheLanguageAtOnceAndFallsBack) {
  AppController& c = build_real();
  const QString key = QStringLiteral("generic_error");
  // Changes the stored setting and tells the controller nothing, so the lookups below show that
  // _t() goes by the language at the time of the call.
  auto set_lang = [&](const QString& lang) {
    c.auth_manager->update_settings([&](AppSettings& s) { s.ui_lang = lang; });
  };
  set_lang("de");
  EXPECT_EQ(c._t(key), entry::interface_text("de", key));
  EXPECT_NE(c._t(key), entry::interface_text("en", key));
  // A language without texts, an empty one and one in capitals all end at en, so the user sees
  // English rather than a bare key.
  for (const char* lang : {"pt", "", "EN"}) {
    set_lang(lang);
    EXPECT_EQ(c._ui_lang(), "en") << lang;
    EXPECT_EQ(c._t(key), entry::interface_text("en", key));
  }
  // From here to the end of the test a key without a text may come back as itself. It is declared
  // after the other lookups so that it does not cover them.
  const testing::AllowKeysWithoutText fallback;
  EXPECT_EQ(c._t("no_such_key_anywhere"), "no_such_key_anywhere");
}

// ---- watchdog and prompt ----

TEST_F(CommandsTest, WatchdogKeepsOneCallableRunsItOnceAndAllowsReArming) {
  AppController& c = build_real();
  QTimer& timer = c._live_transcription_watchdog_timer;
  QStringList ran;
  // The second registration replaces the callable and the interval, 500 by 700. The test calls the
  // timeout handler by hand instead of waiting, and only second has run afterwards, once, although
  // the handler was called twice.
  cmds->_schedule_live_transcription_watchdog(500, [&] { ran << "first"; });
  cmds->_schedule_live_transcription_watchdog(700, [&] { ran << "second"; });
  EXPECT_TRUE(timer.isActive());
  EXPECT_EQ(timer.interval(), 700);
  cmds->_run_live_transcription_watchdog();
  cmds->_run_live_transcription_watchdog();  // a timeout with nothing stored
  EXPECT_EQ(ran, QStringList{"second"});
  // Delays below 1 are raised to 1: both 0 and -5 end as an interval of 1, so the timer is not
  // given a negative value.
  for (int delay : {0, -5}) {
    cmds->_schedule_live_transcription_watchdog(delay, [] {});
    EXPECT_EQ(timer.interval(), 1);
  }
  cmds->_cancel_live_transcription_watchdog();
  EXPECT_FALSE(timer.isActive());
  // A timeout that was already on its way when the watchdog was cancelled looks like this call:
  // the handler must cope with nothing being stored.
  cmds->_run_live_transcription_watchdog();
  // A callable that re-arms keeps its new registration.
  int runs = 0;
  // The handler has to clear its stored callable before calling it; clearing afterwards would wipe
  // the registration made during the call. The first run counts 1 and arms again, the second
  // counts 2 and stops.
  std::function<void()> again = [&] {
    if (++runs < 2) cmds->_schedule_live_transcription_watchdog(5, again);
  };
  cmds->_schedule_live_transcription_watchdog(5, again);
  cmds->_run_live_transcription_watchdog();
  EXPECT_TRUE(timer.isActive());
  cmds->_run_live_transcription_watchdog();
  EXPECT_EQ(runs, 2);
}

TEST_F(CommandsTest, PromptPayloadNamesTheGeneralGlossaryWithoutEntries) {
  build_real();
  // Without entries the content is an empty string and the snapshot is still an object, so a
  // reader of the payload finds its keys in this case too.
  const Json payload = cmds->_get_active_prompt_payload();
  EXPECT_EQ(payload["name"], "General");
  EXPECT_EQ(payload["content"], "");
  EXPECT_TRUE(payload["snapshot"].is_object());
}

// ---- settings ----

TEST_F(CommandsTest, SettingsDiffSavesAlwaysAndRegistersHotkeysOnlyOnChange) {
  AppController& c = build_real();
  TraceCapture traces;
  const AppSettings s = c.auth_manager->settings();
  const QString config = c.auth_manager->_resolve_config_path(c.auth_manager->config_file());
  // With the file removed, its existence after the next call proves that the call saved it;
  // comparing contents would not show a save of equal values.
  QFile::remove(config);
  cmds->apply_settings(Json(nullptr), "ignored name", Json(nullptr), "", s.translation_enabled,
                       s.translation_target_lang, s.recording_sound_enabled, s.press_to_talk_hotkey,
                       s.system_audio_hotkey);
  ASSERT_EQ(traces.named("settings.apply_requested").size(), 1u);
  // With a null device the name passed along is dropped: "ignored name" reaches neither the trace
  // nor the engine.
  EXPECT_EQ(traces.named("settings.apply_requested")[0].payload["microphone_name"], "");
  EXPECT_TRUE(QFile::exists(config)) << "saved although nothing changed";
  EXPECT_EQ(c.audio_engine->device_name.get(), "");

  // An empty press-to-talk hotkey becomes the default; an empty system
  // hotkey stays empty; the translation goes to the engine.
  cmds->apply_settings(Json(3), "  Desk mic ", Json(nullptr), "", true, "de", !s.recording_sound_enabled, Json::array(),
                       Json::array());
  // A change has two destinations, the stored settings and the running engine, and the checks
  // below cover both. The blanks around "Desk mic" are gone in the stored name.
  const AppSettings after = c.auth_manager->settings();
  EXPECT_EQ(after.audio_device, Json(3));
  EXPECT_EQ(after.audio_device_name, "Desk mic");
  EXPECT_EQ(c.audio_engine->device_id.get(), Json(3));
  EXPECT_EQ(after.press_to_talk_hotkey, hotkey_utils::default_press_to_talk_hotkey());
  EXPECT_EQ(after.system_audio_hotkey, Json::array());
  EXPECT_TRUE(after.translation_enabled);
  EXPECT_EQ(after.translation_target_lang, "de");
  EXPECT_TRUE(c.audio_engine->translation_enabled);
  EXPECT_EQ(after.recording_sound_enabled, !s.recording_sound_enabled);

  // History: retention outside the list is 0; an unchanged state is not saved.
  cmds->apply_history_settings(true, Json(14));
  EXPECT_EQ(c.auth_manager->settings().history_retention_days, 0);
  EXPECT_TRUE(c.audio_engine->history_enabled);
  // Applies the same state again with the file gone, so an unneeded save would bring the file back
  // and be seen.
  QFile::remove(config);
  cmds->apply_history_settings(true, Json(0));
  EXPECT_FALSE(QFile::exists(config));
  // A rate of 3 is not taken over: the stored rate stays 1.0, which counts as unchanged, so
  // nothing is written. The 1.5 below is accepted and stored.
  cmds->apply_history_playback_rate(Json(3));
  EXPECT_EQ(c.auth_manager->settings().history_playback_rate, 1.0);
  EXPECT_FALSE(QFile::exists(config)) << "an unchanged rate is not saved";
  cmds->apply_history_playback_rate(Json(1.5));
  EXPECT_EQ(c.auth_manager->settings().history_playback_rate, 1.5);

  // The device list may adopt a microphone only outside a dictation.
  EXPECT_TRUE(cmds->sync_resolved_audio_input(Json(5), " USB "));
  EXPECT_EQ(c.auth_manager->settings().audio_device_name, "USB");
  // The return value tells whether something was adopted. Device 5 with the name USB is stored by
  // now, so the same pair gives false.
  EXPECT_FALSE(cmds->sync_resolved_audio_input(Json(5), "USB"));
}

TEST_F(CommandsTest, SourceKeyAndComputeRefusalsLeaveSettingsAlone) {
  OpenAIStandIn openai;
  fakes::FakeOpenAI& api = openai.api;
  AppController& c = build_with(openai.services(real_services()));
  TraceCapture traces;
  // Gives the reason of the newest event of that name, or an empty string when there is none.
  // Events pile up through the test, so each check has to stand right after the call it belongs
  // to.
  auto blocked = [&](const char* event) {
    const auto e = traces.named(event);
    return e.empty() ? std::string() : e.back().payload.value("reason", std::string());
  };

  // A source name that is not known is refused without a trace, while a known source that cannot
  // be used yet leaves an event with its reason.
  EXPECT_FALSE(cmds->apply_model_source("remote"));
  EXPECT_TRUE(traces.named("model_source.change_blocked").empty());
  EXPECT_FALSE(cmds->apply_model_source("byok_openai"));
  EXPECT_EQ(blocked("model_source.change_blocked"), "key_unverified");
  EXPECT_EQ(c.auth_manager->settings().model_source, "local");
  // Blanks and capitals around a source name are ignored. An empty name is accepted too; local was
  // the stored source before both calls.
  EXPECT_TRUE(cmds->apply_model_source(" LOCAL "));
  EXPECT_TRUE(cmds->apply_model_source(""));

  // A CPU trial blocks every change.
  c._local_cpu_trial_running = true;
  EXPECT_FALSE(cmds->apply_model_source("cloud"));
  EXPECT_EQ(blocked("model_source.change_blocked"), "busy");
  EXPECT_FALSE(cmds->apply_local_compute_settings("cpu", Json(2)));
  EXPECT_EQ(blocked("local_compute.change_blocked"), "busy");
  EXPECT_FALSE(cmds->configure_openai_key(""));
  EXPECT_EQ(blocked("key_change_blocked"), "busy");
  // No trial really ran, so the flag is put back by hand. Left set, it would refuse the key steps
  // below with busy as well.
  c._local_cpu_trial_running = false;

  // One verification stores the key once.
  const QString key = QString::fromLatin1(fakes::FakeOpenAI::ACCEPTED_KEY);
  // One answer is queued because one verification is made. Saving the key before it is refused:
  // configure_openai_key() takes a new key only after verify_openai_key() has accepted it.
  api.queue(fakes::FakeOpenAI::MODELS, {fakes::FakeOpenAI::model_list()});
  EXPECT_FALSE(cmds->configure_openai_key(key));
  EXPECT_EQ(blocked("key_change_blocked"), "verification_required");
  cmds->verify_openai_key(" " + key + " ");
  // The key was passed with a blank on either side and is kept trimmed, so the later comparison
  // with the plain key succeeds.
  EXPECT_EQ(cmds->verified_openai_key(), key);
  EXPECT_TRUE(cmds->configure_openai_key(key));
  EXPECT_TRUE(c.auth_manager->settings().openai_api_key_verified);
  // Saving used up the verification. The same key again needs a new check, although it is already
  // stored as verified.
  EXPECT_FALSE(cmds->configure_openai_key(key));
  EXPECT_EQ(blocked("key_change_blocked"), "verification_required");
  // The trace may say that a key was configured but must not contain it; the whole payload is
  // searched, not one field.
  for (const auto& e : traces.named("key_configured"))
    EXPECT_EQ(e.payload.dump().find(key.toStdString()), std::string::npos);

  // Model ids of the other role are refused.
  const QString assistant_only = *openai_catalog::OPENAI_ASSISTANT_IDS().begin();
  // Checks the test's own premise: if the id were in both lists, the refusal below would prove
  // nothing about roles.
  ASSERT_FALSE(openai_catalog::OPENAI_TRANSCRIPTION_IDS().contains(assistant_only));
  EXPECT_FALSE(cmds->configure_openai_model("transcription", assistant_only));
  EXPECT_EQ(blocked("model_selection_blocked"), "unsupported_model");
  EXPECT_TRUE(cmds->configure_openai_model("assistant", assistant_only));

  // Removing the key under the own-key source moves to local first.
  ASSERT_TRUE(cmds->apply_model_source("byok_openai"));
  // An empty key means removal and needs no verification, unlike a new key.
  EXPECT_TRUE(cmds->configure_openai_key(""));
  EXPECT_EQ(c.auth_manager->settings().model_source, "local");
  EXPECT_FALSE(c.auth_manager->settings().openai_api_key_verified);
  EXPECT_EQ(traces.named("key_configured").back().payload["mode"], "removed");

  // No usable GPU: refused, and the engine keeps its previous mode.
  const QString mode_before = c.audio_engine->local_compute_mode.get();
  const AppSettings before = c.auth_manager->settings();
  EXPECT_FALSE(cmds->apply_local_compute_settings(" GPU ", Json(4)));
  // The mode name was passed as " GPU " and still reached the check for a usable GPU, so it is
  // trimmed and lowered first. This event is change_rejected, while the busy refusal above was
  // change_blocked.
  EXPECT_EQ(blocked("local_compute.change_rejected"), "gpu_unavailable");
  EXPECT_EQ(c.auth_manager->settings().local_compute_mode, before.local_compute_mode);
  EXPECT_EQ(c.audio_engine->local_compute_mode.get(), mode_before);
  // A remote source saves the compute change without a re-activation.
  c.auth_manager->update_settings([](AppSettings& st) { st.model_source = "cloud"; });
  EXPECT_TRUE(cmds->apply_local_compute_settings("cpu", Json(1)));
  // No local server is in use under a remote source, so the new mode is stored and no restart is
  // asked for.
  EXPECT_EQ(traces.named("local_compute.changed").back().payload["restart_requested"], false);
}

TEST_F(CommandsTest, AnExplicitComputeChoiceClearsTheKeptProcessorAnswerOfItsSetUp) {
  AppController& c = build_real();
  AudioEngine& engine = *c.audio_engine;
  // A kept answer is the text "cpu:" followed by the engine's configuration. Server, model and GPU
  // flag are therefore set before that configuration is read, so that the answer stored below
  // belongs to the set-up the command finds.
  engine.server_exe.set(write_file("server/whisper-server", "s"));
  engine.transcription_model_path.set(write_file("models/ggml-small-q8_0.bin", "m"));
  engine.has_gpu.set(true);
  const QString configuration = engine.local_processor_configuration();
  c.auth_manager->update_settings(
      [&](AppSettings& s) { s.local_processor_answers = {"cpu:other", "cpu:" + configuration}; });

  ASSERT_TRUE(cmds->apply_local_compute_settings("gpu", Json(0)));
  // Of the two answers the one for this set-up is gone. The other belongs to a different set-up
  // and must survive the choice made here.
  EXPECT_EQ(c.auth_manager->settings().local_processor_answers, QStringList{"cpu:other"});
  // The next preflight runs what the user chose, not the old answer.
  EXPECT_TRUE(c._local_transcription_preflight());
  EXPECT_EQ(engine.local_compute_mode.get(), "gpu");
  EXPECT_EQ(c.auth_manager->settings().local_compute_mode, "gpu");
}

// ---- tray and overlay ----

TEST_F(CommandsTest, ToggleMatrixRefusesAcrossKindsAndFirstTrayStartSwitchesToToggle) {
  AppController& c = build_real();
  RecordingController& rec = *c.recording_controller;
  // Sets the two values that say what is being recorded, the engine's flag and the origin, without
  // starting a capture.
  auto record_as = [&](const QString& origin) {
    c.audio_engine->is_recording = true;
    rec.record_origin = origin;
  };
  record_as("ptt");
  // ptt is a dictation, so neither system audio nor a meeting may take over; the rows below go
  // through the other origins in the same way.
  EXPECT_EQ(cmds->_tray_recording_state().first, "ptt");
  EXPECT_FALSE(cmds->toggle_recording_from_overlay("system_audio"));
  EXPECT_FALSE(cmds->toggle_recording_from_tray("meeting")) << "a meeting does not start over a dictation";
  record_as("system_audio");
  EXPECT_FALSE(cmds->toggle_recording_from_overlay("dictation"));
  record_as("meeting");
  for (const char* source : {"dictation", "system_audio"}) {
    EXPECT_FALSE(cmds->toggle_recording_from_tray(source)) << source;
    EXPECT_FALSE(cmds->toggle_recording_from_overlay(source)) << source;
  }
  // A refused toggle must leave the running recording as it was; the origin would show a takeover.
  EXPECT_EQ(rec.record_origin, "meeting");
  c.audio_engine->is_recording = false;

  // Locks refuse every start, the meeting included.
  rich.rich_overlay->locked = true;
  // While the overlay is locked the tray sees no recording: an empty origin and false.
  EXPECT_EQ(cmds->_tray_recording_state(), std::make_pair(QString(), false));
  for (const char* source : {"dictation", "system_audio", "meeting"}) {
    EXPECT_FALSE(cmds->toggle_recording_from_tray(source)) << source;
    EXPECT_FALSE(cmds->toggle_recording_from_overlay(source)) << source;
  }
  // Refused starts must not change the trigger mode. It is still hold here, so the later change to
  // toggle comes from the call made after the locks are gone.
  EXPECT_EQ(c.auth_manager->settings().dictation_trigger_mode, "hold");
  rich.rich_overlay->locked = false;
  // A second kind of lock: the overlay is free again, but a model activation in progress refuses a
  // meeting as well.
  c._model_activation_running = true;
  EXPECT_FALSE(cmds->start_meeting_from_ui());
  c._model_activation_running = false;

  // The first tray start switches hold to toggle, saved and shown.
  cmds->toggle_recording_from_tray("dictation");
  EXPECT_EQ(c.auth_manager->settings().dictation_trigger_mode, "toggle");
  // The settings page is told of the new mode, so its control does not go on showing hold after a
  // change made from the tray.
  EXPECT_EQ(count("settings.trigger toggle"), 1);
}

TEST_F(CommandsTest, DictationModesAndTranslationChoicesAreSavedAndShown) {
  AppController& c = build_real();
  TraceCapture traces;
  const Json modes = c.auth_manager->settings().dictation_modes;
  // With modes present, the unknown id below is refused for not being among them and not because
  // there are none to choose from.
  ASSERT_FALSE(modes.empty());
  cmds->_select_dictation_mode_from_tray("no-such-mode");
  // An unknown mode ends as an empty id instead of being stored. The event and the tray refresh
  // still happen once, so the menu matches the settings again.
  EXPECT_EQ(c.auth_manager->settings().active_dictation_mode_id, "");
  ASSERT_EQ(traces.named("dictation_modes_changed").size(), 1u);
  EXPECT_EQ(count("tray.modes"), 1);

  c.auth_manager->update_settings([](AppSettings& s) { s.translation_target_lang = "fr"; });
  // An empty language turns translation off but leaves fr stored; choosing es then sets the
  // language and turns translation on in one step. Both choices refresh the controls on the
  // settings page, hence the count of 2.
  cmds->_select_translation_from_tray("");
  EXPECT_FALSE(c.auth_manager->settings().translation_enabled);
  EXPECT_EQ(c.auth_manager->settings().translation_target_lang, "fr");
  cmds->_select_translation_from_tray("es");
  EXPECT_TRUE(c.auth_manager->settings().translation_enabled);
  EXPECT_EQ(c.auth_manager->settings().translation_target_lang, "es");
  EXPECT_EQ(count("settings.translation_sync"), 2);
}

// ---- rewrites ----

TEST_F(CommandsTest, RewriteRequestsAreRefusedOrEndInExactlyOneMessage) {
  OpenAIStandIn openai;
  fakes::FakeOpenAI& api = openai.api;
  AppController& c = build_with(openai.services(real_services()));
  const Json mode{{"id", "polish"}, {"prompt", "  Make it formal. "}};
  struct Refused {
    std::int64_t session;
    QString text;
    Json mode;
  };
  // Five refusals: the session must be above zero, so 0 and -1 fail; the text must hold more than
  // blanks; and the mode needs both an id and a prompt that is not blank.
  for (const Refused& r :
       {Refused{0, "hi", mode}, Refused{-1, "hi", mode}, Refused{1, "   ", mode},
        Refused{1, "hi", Json{{"prompt", "p"}}}, Refused{1, "hi", Json{{"id", "x"}, {"prompt", " "}}}})
    EXPECT_FALSE(cmds->_request_dictation_mode_processing(r.session, r.text, r.mode));
  // Refused at once: none of them put a rewrite on the way (the start may
  // still be finishing work of its own).
  while (auto task = c._background_tasks_results->get_nowait()) EXPECT_NE(task->kind, "dictation_mode");

  std::vector<Json> messages;
  // expected is the running total of messages, not the number of new ones. Tasks of other kinds
  // are taken off the queue and dropped.
  auto collect = [&](int expected) {
    EXPECT_TRUE(wait_until([&] {
      while (auto task = c._background_tasks_results->get_nowait())
        if (task->kind == "dictation_mode") messages.push_back(task->payload);
      return static_cast<int>(messages.size()) >= expected;
    }));
  };
  c.auth_manager->update_settings([](AppSettings& st) {
    st.model_source = "byok_openai";
    st.openai_api_key = fakes::FakeOpenAI::ACCEPTED_KEY;
    st.openai_api_key_verified = true;
  });
  // The answers are served in this order: a text, a rate limit, a text of 12001 characters. The
  // three requests are sent one at a time, with a collect() after each, so that each meets its own
  // answer.
  api.queue(fakes::FakeOpenAI::RESPONSES,
            {fakes::FakeOpenAI::completed_text({"Dear sir."}), fakes::FakeOpenAI::rate_limited(),
             fakes::FakeOpenAI::completed_text({std::string(12001, 'x')})});
  // Called before the first request; otherwise the pump could take a finished rewrite before
  // collect() sees it.
  hold_messages();
  ASSERT_TRUE(cmds->_request_dictation_mode_processing(7, "  hello there  ", mode));
  collect(1);
  // The source changed afterwards does not change a running rewrite.
  ASSERT_TRUE(cmds->_request_dictation_mode_processing(8, "second", mode));
  // The source moves to cloud while request 8 may still be running. Its message names byok_openai
  // and carries that service's error, so the source is fixed when the request is accepted.
  c.auth_manager->update_settings([](AppSettings& st) { st.model_source = "cloud"; });
  collect(2);
  c.auth_manager->update_settings([](AppSettings& st) { st.model_source = "byok_openai"; });
  ASSERT_TRUE(cmds->_request_dictation_mode_processing(9, "third", mode));
  collect(3);
  ASSERT_EQ(messages.size(), 3u);
  // The text was passed with blanks around it; original_text is the trimmed form.
  EXPECT_EQ(messages[0]["original_text"], "hello there");
  EXPECT_EQ(messages[0]["text"], "Dear sir.");
  EXPECT_EQ(messages[0]["ok"], true);
  EXPECT_EQ(messages[0]["processing_mode"], "byok_openai");
  EXPECT_EQ(messages[1]["session_id"], 8);
  EXPECT_EQ(messages[1]["processing_mode"], "byok_openai");
  EXPECT_EQ(messages[1]["ok"], false);
  EXPECT_EQ(messages[1]["error"], "openai_rate_limited");
  // A reply of 12001 characters is reported as an error of its own.
  EXPECT_EQ(messages[2]["error"], "openai_response_too_long");
  std::vector<std::string> keys;
  // The names are collected in the order of the payload. The expected list is not alphabetical, so
  // this check also fixes the order in which the fields are put in.
  for (auto it = messages[0].begin(); it != messages[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "mode_id", "processing_mode", "original_text", "text", "ok",
                                            "error"}));
}

// ---- cache and deletion ----

class ModelCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The index is used throughout: 0 is base with 3000 bytes, 1 is small with 5000 and 2 is
    // large-v3-turbo with 7000. put() takes this index, and the sizes come back as freed bytes.
    files = {fakes::make_fake_model_file("ggml-base-q8_0.bin", 3000),
             fakes::make_fake_model_file("ggml-small-q8_0.bin", 5000),
             fakes::make_fake_model_file("ggml-large-v3-turbo-q8_0.bin", 7000)};
    const char* ids[] = {"base-q8", "small-q8", "large-v3-turbo-q8"};
    std::vector<TranscriptionModelSpec> rows;
    // Size and SHA-256 in a row come from the fake content, so a file written by put() agrees with
    // its catalogue entry.
    for (size_t i = 0; i < files.size(); ++i)
      rows.push_back(TranscriptionModelSpec{ids[i], QString::fromStdString(files[i].filename), QString(ids[i]),
                                            static_cast<std::int64_t>(files[i].content.size()),
                                            QString::fromStdString(files[i].sha256), 50, 50, QString()});
    model_catalog::set_transcription_models_for_testing(rows);
  }
  void TearDown() override {
    CommandsTest::TearDown();
    // The rows were set through a free function and not in the fixture, so they are withdrawn
    // here; otherwise they would reach the tests that follow.
    model_catalog::set_transcription_models_for_testing(std::nullopt);
  }
  AppController& build_models() {
    ControllerServices s = real_services();
    s.model_manager = [this] {
      ModelManagerOptions options;
      // No base_url is given, in contrast to build_downloading(): the model files in these tests
      // are written by put() and not fetched.
      options.embedded_model_config = Json::object();
      return std::make_unique<ModelManager>(path("program"), options);
    };
    return build_with(std::move(s));
  }
  // The directory decides what a model counts as: under installed() it can be removed, under
  // program/models it belongs to the program and serves as a replacement.
  QString put(const QString& dir, size_t i) {
    QDir().mkpath(dir);
    const QString p = QDir(dir).filePath(QString::fromStdString(files[i].filename));
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(files[i].content.data(), static_cast<qint64>(files[i].content.size()));
    return p;
  }
  // Asks the running controller for the directory, so it can be called only between a build and
  // the reset of the controller.
  QString installed() { return controller->model_manager->_installed_models_dir(controller->_model_settings.get()); }
  std::vector<fakes::FakeModelFile> files;
};

// A wizard finished without a model (set up later) ends on Models, which
// says what is missing and offers it; with a model it ends on the start page.
TEST_F(ModelCommandsTest, FinishingTheWizardWithoutAModelOpensModels) {
  AppController& c = build_models();
  struct Case {
    bool installed;
    const char* page;
  };
  for (const Case& k : {Case{false, "model"}, Case{true, "menu"}}) {
    SCOPED_TRACE(k.page);
    if (k.installed) put(installed(), 0);
    EXPECT_EQ(cmds->recognition_model_installed(), k.installed);
    // Each run sets the pending mark itself, so the second does not depend on what finishing the
    // first wizard left behind.
    c.auth_manager->update_settings([](AppSettings& s) { s.onboarding_pending = "local"; });
    cmds->_show_onboarding();
    ASSERT_NE(c.onboarding_window, nullptr);
    c.onboarding_window->on_completed(Json::object());
    ASSERT_NE(rich.rich_window, nullptr);
    EXPECT_EQ(rich.rich_window->page, k.page);
    c.onboarding_window->on_closed();
    // A quit after a dismissal arrives through the event loop. Without this turn the check below
    // would pass before such a quit had a chance to run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(c._quitting);
  }
}

TEST_F(ModelCommandsTest, CacheClearingKeepsTheSelectedAndTheProgramsModels) {
  AppController& c = build_models();
  TraceCapture traces;
  EXPECT_EQ(cmds->clear_unused_model_cache(), (Json{{"deleted", Json::array()}, {"freed_bytes", 0}}));
  // The event holds the number of deleted models, while the returned value lists their ids.
  EXPECT_EQ(traces.named("model_cache.cleared").back().payload["deleted"], 0);

  const QString small = put(installed(), 1);
  c.auth_manager->update_settings([](AppSettings& s) { s.transcription_model = "small-q8"; });
  EXPECT_EQ(cmds->clear_unused_model_cache()["deleted"], Json::array()) << "the selected model stays";
  EXPECT_TRUE(QFile::exists(small));

  c.auth_manager->update_settings([](AppSettings& s) { s.transcription_model = "base-q8"; });
  const Json cleared = cmds->clear_unused_model_cache();
  // Once base-q8 is selected, small-q8 is free to go: its id is listed and the 5000 bytes of its
  // file are counted.
  EXPECT_EQ(cleared["deleted"], Json::array({"small-q8"}));
  EXPECT_EQ(cleared["freed_bytes"], 5000);
  EXPECT_FALSE(QFile::exists(small));

  // While a dictation records: refused before anything is touched.
  const QString again = put(installed(), 1);
  c.audio_engine->is_recording = true;
  EXPECT_THROW(cmds->clear_unused_model_cache(), ModelDeleteError);
  c.audio_engine->is_recording = false;
  EXPECT_TRUE(QFile::exists(again));
  // The refusal is an exception, so the guard must be released on that way out too; left set, it
  // would block later model operations.
  EXPECT_FALSE(c._local_model_operation_running);
}

TEST_F(ModelCommandsTest, DeletingTheLoadedModelUnloadsItAndConfiguresAReplacement) {
  AppController& c = build_models();
  TraceCapture traces;
  // The program's own base model is the one left to fall back on once small is deleted.
  put(path("program/models"), 0);
  const QString small = put(installed(), 1);
  // The path names the same file through "./", so it differs as text. The deletion has to
  // recognise the loaded model all the same, or the engine would keep a path to a file that is
  // gone.
  c.audio_engine->transcription_model_path.set(QDir(installed()).filePath("./" + QFileInfo(small).fileName()));
  // The layout points at the same file in several fields, so the deletion has to move both the
  // engine and the layout to the replacement.
  c.update_runtime_layout([&](ControllerRuntimeLayout& l) {
    l.fields["transcription_model_id"] = "small-q8";
    l.fields["transcription_model_path"] = small;
    l.fields["turbo_model_path"] = small;
  });
  c.auth_manager->update_settings([](AppSettings& s) { s.transcription_model = "small-q8"; });
  const Json result = cmds->delete_transcription_model(" small-q8 ");
  EXPECT_EQ(result["status"], "deleted");
  EXPECT_FALSE(QFile::exists(small));
  // The program's own model replaces it, configured without a server.
  EXPECT_EQ(QFileInfo(c.audio_engine->transcription_model_path.get()).fileName(), "ggml-base-q8_0.bin");
  EXPECT_EQ(c.runtime_layout_copy().fields.value("transcription_model_id", std::string()), "base-q8");
  EXPECT_EQ(traces.named("transcription_model.delete_completed").size(), 1u);

  // Unknown or not deletable: refused, traced, guard released.
  for (const char* id : {"nope", "large-v3-turbo-q8"}) {
    // Written as try and catch because the message is checked too. nope has no catalogue row, and
    // large-v3-turbo-q8 has a row but no file on disk; both get the same text.
    try {
      cmds->delete_transcription_model(id);
      ADD_FAILURE() << id;
    } catch (const ModelDeleteError& error) {
      EXPECT_STREQ(error.what(), "Installed model cannot be removed.");
    }
  }
  EXPECT_EQ(traces.named("transcription_model.delete_failed").size(), 2u);
  EXPECT_FALSE(c._local_model_operation_running);
}

// ---- activation against the recognition-server stand-in ----

class ActivationTest : public ModelCommandsTest {
 protected:
  AppController& build_server() {
    AppController& c = build_models();
    base = put(installed(), 0);
    small = put(installed(), 1);
    QDir().mkpath(path("program/server"));
    const QString exe = path("program/server/whisper-server");
    EXPECT_TRUE(QFile::copy(QString(PV_FAKES_DIR) + "/recognition_server", exe));
    // The engine starts this file as a process, so the owner's right to execute it is made sure
    // of.
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    const QString vad = path("program/server/") + silero_vad::SILERO_VAD_FILENAME;
    EXPECT_TRUE(QFile::copy(QString(PV_FAKES_DIR) + "/vad_server/" + silero_vad::SILERO_VAD_FILENAME, vad));
    AudioEngine& engine = *c.audio_engine;
    engine.server_exe.set(exe);
    engine.silero_vad_model_path = vad;
    // Fixed to the processor so that the outcome does not depend on the graphics hardware of the
    // machine; the GPU test changes it back for itself.
    engine.local_compute_mode.set("cpu");
    // Generous: a ready server ends the wait at once, and a loaded machine
    // can hold a starting child back for seconds.
    internals(engine)._server_timings = quick_server_timings(60);
    // Placed last because the build drains the queue on its own account; from here on results stay
    // there for collect().
    hold_messages();
    return c;
  }
  // Waits for n more model_activation messages.
  void collect(size_t n) {
    // n counts from what is already held, so a second collect(1) waits for one further result. The
    // function returns void because a fatal assertion needs that, and the results go into a
    // member.
    const size_t want = results.size() + n;
    ASSERT_TRUE(wait_until(
        [&] {
          while (auto task = controller->_background_tasks_results->get_nowait())
            if (task->kind == "model_activation") results.push_back(task->payload);
          return results.size() >= want;
        },
        150000));
  }
  bool taken() {
    // The worker takes the request on its own thread, so the slot is read under the same lock. An
    // empty slot means that the worker has picked the request up.
    std::lock_guard lock(controller->_model_activation_lock);
    return !controller->_model_activation_pending_request.has_value();
  }
  void activate(const QString& id) {
    // Request ids start at 1; 0 means the request was refused and no result will come, so waiting
    // for one would only run out the time.
    ASSERT_NE(cmds->request_transcription_model_activation(id), 0);
    collect(1);
    ASSERT_EQ(results.back()["ok"], true) << results.back().dump();
  }
  QString base, small;
  std::vector<Json> results;
};

TEST_F(ActivationTest, RequestsCoalesceAndAnOvertakenSuccessIsReportedSuperseded) {
  AppController& c = build_server();
  TraceCapture traces;
  // The delay keeps the first switch in its loading state long enough for the two later requests
  // to arrive while it runs.
  env.set("PV_FAKE_WHISPER_READY_DELAY_MS", "400");
  const std::int64_t first = cmds->request_transcription_model_activation("small-q8");
  // Past its currency test, switching.
  ASSERT_TRUE(wait_until([&] { return c.audio_engine->voice_engine_state() == "voice_engine_loading"; }));
  const std::int64_t second = cmds->request_transcription_model_activation("base-q8");
  // There is one slot for a waiting request. This one replaces base-q8, so the worker runs ids 1
  // and 3 and id 2 gets no result.
  const std::int64_t third = cmds->request_transcription_model_activation("small-q8");
  EXPECT_EQ(std::vector<std::int64_t>({first, second, third}), std::vector<std::int64_t>({1, 2, 3}));
  collect(2);
  ASSERT_EQ(results.size(), 2u) << "the middle request is dropped";
  EXPECT_EQ(results[0]["request_id"], 1);
  EXPECT_EQ(results[0]["ok"], true) << results[0].dump();
  EXPECT_EQ(results[1]["request_id"], 3);
  EXPECT_EQ(results[1]["ok"], true);
  std::vector<bool> coalesced;
  for (const auto& e : traces.named("transcription_model.activation_requested"))
    coalesced.push_back(e.payload["coalesced"].get<bool>());
  // The first request started the worker; the other two were left for the worker already running,
  // which is what coalesced says.
  EXPECT_EQ(coalesced, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(c.auth_manager->settings().transcription_model, "small-q8");
  EXPECT_EQ(QFileInfo(c.audio_engine->transcription_model_path.get()).fileName(), "ggml-small-q8_0.bin");
  // The first success reaches the page as superseded; the third as it is.
  cmds->_handle_transcription_model_activation_result(results[0]);
  // Both results left the worker as successes. It is the handler that compares ids: 1 is older
  // than the latest request 3, so the page gets it with superseded true and ok false, while 3
  // passes unchanged.
  cmds->_handle_transcription_model_activation_result(results[1]);
  auto& pages = rich.rich_window->rich_settings.activations;
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["superseded"], true);
  EXPECT_EQ(pages[0]["ok"], false);
  EXPECT_EQ(pages[1]["ok"], true);
  EXPECT_TRUE(wait_until([&] { return !c._model_activation_running; }));
}

TEST_F(ActivationTest, AFailedSwitchLeavesTheChoiceAndARollbackRestartsThePreviousModel) {
  AppController& c = build_server();
  TraceCapture traces;
  activate("small-q8");
  // A copy of the layout taken while small ran. It is the argument for the rollbacks below, which
  // go by this copy and not by the layout of the moment.
  const Json previous = c.runtime_layout_copy().fields;
  // Out of memory on the new model: the engine records a choice, which is
  // passed on with the model that ran before, without a rollback.
  env.set("PV_FAKE_WHISPER_BEHAVIOR_MODEL", "ggml-base");
  // The failure is limited to models whose name begins with ggml-base, so small can still start in
  // the rollback while this setting is in force.
  env.set("PV_FAKE_WHISPER_BEHAVIOR", "out_of_memory");
  ASSERT_NE(cmds->request_transcription_model_activation("base-q8"), 0);
  collect(1);
  const Json failed = results.back();
  ASSERT_EQ(failed["error"], "local_compute_choice") << failed.dump();
  EXPECT_EQ(
      QFileInfo(QString::fromStdString(failed["local_choice"]["previous_model_path"].get<std::string>())).fileName(),
      "ggml-small-q8_0.bin");
  EXPECT_TRUE(traces.named("transcription_model.rollback_completed").empty());
  // The selection in the settings changes on success; after the failure small-q8 is still the
  // stored choice.
  EXPECT_EQ(c.auth_manager->settings().transcription_model, "small-q8");
  cmds->_handle_transcription_model_activation_result(failed);
  EXPECT_EQ(count("overlay.choice"), 1);

  // The rollback itself: the previous model answers again; a previous model
  // that never answers reports false.
  EXPECT_TRUE(cmds->_restore_previous_transcription_model(previous, "base-q8"));
  // A rollback is traced as completed once the previous model runs again, and the engine's path is
  // back on small.
  EXPECT_EQ(traces.named("transcription_model.rollback_completed").size(), 1u);
  EXPECT_EQ(QFileInfo(c.audio_engine->transcription_model_path.get()).fileName(), "ggml-small-q8_0.bin");
  env.set("PV_FAKE_WHISPER_BEHAVIOR_MODEL", "ggml-small");
  env.set("PV_FAKE_WHISPER_BEHAVIOR", "never_ready");
  // Limits the wait for the server that never gets ready, which the second rollback below has to
  // sit through to the end.
  internals(*c.audio_engine)._server_timings.startup_timeout = 3;
  Json stale = previous;
  // The copy now leads to the base file, which the never_ready behaviour does not cover. So this
  // rollback succeeds and the unchanged copy, leading to small, fails.
  stale["transcription_model_path"] = base;
  EXPECT_TRUE(cmds->_restore_previous_transcription_model(stale, "small-q8"));
  EXPECT_FALSE(cmds->_restore_previous_transcription_model(previous, "base-q8"));
  EXPECT_EQ(traces.named("transcription_model.rollback_failed").size(), 1u);
  // An empty layout names no previous model, so there is nothing to start and the answer is false.
  EXPECT_FALSE(cmds->_restore_previous_transcription_model(Json::object(), "base-q8"));
}

// The graphics processor's memory runs out at start: the model goes on at
// once on the processor, kept, with no choice to make, and Models says why.
TEST_F(ActivationTest, OutOfMemoryOnTheGpuRunsTheModelOnTheProcessorWithoutAQuestion) {
  AppController& c = build_server();
  AudioEngine& engine = *c.audio_engine;
  AudioEngine* owner = &engine;
  engine.local_compute_mode.set("gpu");
  // Clears the known answer, so that the detector put in below is asked whether there is a GPU.
  engine.has_gpu.set(std::nullopt);
  // The detector reports a usable GPU on every machine, which makes the engine try it and meet the
  // simulated lack of memory. The event callback goes through owner, the engine that holds this
  // detector and so outlives it.
  internals(engine)._gpu_detector = std::make_unique<GpuDetector>(
      [owner](const QString& event, const Json& fields) { internals(*owner)._log_server_lifecycle(event, fields); },
      [] {
        return VulkanProbeResult{true, QStringLiteral("available"), QStringLiteral("Test GPU")};
      });
  env.set("PV_FAKE_WHISPER_BEHAVIOR", "gpu_out_of_memory");
  ASSERT_NE(cmds->request_transcription_model_activation("small-q8"), 0);
  collect(1);
  ASSERT_EQ(results.back()["ok"], true) << results.back().dump();
  cmds->_handle_transcription_model_activation_result(results.back());
  EXPECT_FALSE(c._local_choice_visible);
  // The result above may come before the server runs and the choice is saved, so the test waits
  // for both together.
  ASSERT_TRUE(wait_until(
      [&] {
        return internals(engine).server_process &&
               c.auth_manager->settings().transcription_model == QLatin1String("small-q8");
      },
      60000));
  const Json capabilities = engine.local_compute_capabilities();
  // The running mode is the processor, while gpu_failed records why; Models needs the second value
  // to explain the first.
  EXPECT_EQ(capabilities["mode"], "cpu") << capabilities.dump();
  EXPECT_EQ(capabilities["gpu_failed"], true) << capabilities.dump();
  // Workers are joined before the drain, so whatever they put in the queue last is handled before
  // the path is checked.
  c._threads.join_all();
  drain();
  EXPECT_EQ(QFileInfo(engine.transcription_model_path.get()).fileName(), "ggml-small-q8_0.bin");
}

TEST_F(ActivationTest, GuardAndQuitMakeRequestsStaleAndTheWorkerEnds) {
  AppController& c = build_server();
  // The guard refuses while a worker runs, and supersedes a result on its way.
  env.set("PV_FAKE_WHISPER_READY_DELAY_MS", "400");
  ASSERT_EQ(cmds->request_transcription_model_activation("small-q8"), 1);
  // The guard and the activation worker exclude each other: taking the guard throws while the
  // worker runs, and a request made under the guard returns 0.
  EXPECT_THROW(c._begin_local_model_operation(), ModelDeleteError);
  collect(1);
  ASSERT_TRUE(wait_until([&] { return !c._model_activation_running; }));
  // Taken after the worker has ended but before its result is handled. That makes the waiting
  // result out of date, so the page later sees it as superseded although the switch had succeeded.
  c._begin_local_model_operation();
  EXPECT_EQ(cmds->request_transcription_model_activation("base-q8"), 0) << "refused under the guard";
  c._end_local_model_operation();
  cmds->_handle_transcription_model_activation_result(results.back());
  EXPECT_EQ(rich.rich_window->rich_settings.activations.back()["superseded"], true);

  // Quit while switching: the switch ends, its result is stale and the
  // worker is joined by the quit.
  ASSERT_EQ(cmds->request_transcription_model_activation("base-q8"), 2);
  // The slot is empty once the worker has the request. Quitting earlier would test a request still
  // waiting and not a switch in progress.
  ASSERT_TRUE(wait_until([&] { return taken(); }));
  const auto started = std::chrono::steady_clock::now();
  cmds->quit_app(0);
  // Well below the 60 allowed for a server start, so the quit must have ended the switch and not
  // waited for its time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(c._model_activation_running);
  // Quitting makes the running request 2 out of date and closes the door to new ones, which get 0.
  EXPECT_FALSE(cmds->_activation_request_is_current(2));
  EXPECT_EQ(cmds->request_transcription_model_activation("small-q8"), 0);
}

TEST_F(ActivationTest, DeferredActivationWithARemoteSourceStartsNoServer) {
  AppController& c = build_server();
  c.auth_manager->update_settings([](AppSettings& s) { s.model_source = "cloud"; });
  activate("base-q8");
  // Under a remote source the model is stored and the engine's path is set, but the start of a
  // server is put off; deferred tells the page so.
  EXPECT_EQ(results.back()["deferred"], true);
  EXPECT_EQ(c.auth_manager->settings().transcription_model, "base-q8");
  EXPECT_EQ(QFileInfo(c.audio_engine->transcription_model_path.get()).fileName(), "ggml-base-q8_0.bin");
  EXPECT_FALSE(internals(*c.audio_engine).server_process);
  // Refusals: empty id, a live session waiting for its text.
  EXPECT_EQ(cmds->request_transcription_model_activation("  "), 0);
  c._local_cpu_trial_running = true;
  EXPECT_EQ(cmds->request_transcription_model_activation("small-q8"), 0);
  // Reset by hand, because the flag would otherwise stand in the way of the direct calls below.
  c._local_cpu_trial_running = false;
  // Direct calls carry no id and put no message.
  const Json direct = cmds->_activate_transcription_model("small-q8", true);
  EXPECT_EQ(direct["request_id"], 0);
  EXPECT_EQ(direct["ok"], true);
  // A direct call gives its result back to the caller, with 0 as its id. A message as well would
  // deliver the same result twice.
  EXPECT_TRUE(c._background_tasks_results->empty());
  const Json invalid = cmds->_activate_transcription_model("nope", false);
  EXPECT_EQ(invalid["error"], "missing_or_invalid");
}

// ---- life cycle ----

TEST_F(CommandsTest, QuitRunsOnceInOrderAndOneFailingStepDoesNotStopTheRest) {
  AppController& c = build_real();
  rich.rich_window->rich_history.fail = true;
  // Drops the stages of the start, so the search below covers the quit alone.
  stages.clear();
  cmds->quit_app(-5);
  // A negative code becomes 0: -5 went in, 0 is kept.
  EXPECT_EQ(cmds->exit_code(), 0);
  // The stage names the step, the kind of exception and its text. The tray, the timer and the
  // threads checked next belong to later parts of the quit, which must run in spite of it.
  EXPECT_TRUE(stages.contains("app.quit.history_export_stop_failed runtime_error: exports stuck"))
      << stages.join("\n").toStdString();
  EXPECT_EQ(count("tray.hide"), 1);
  EXPECT_FALSE(c._update_check_timer.isActive());
  EXPECT_TRUE(c._threads.closed());
  // Twice, then restart: nothing more happens.
  cmds->quit_app(1);
  cmds->restart_app();
  // The first quit decides: the later code 1 is not taken over and the restart is not noted, and
  // no step runs a second time.
  EXPECT_EQ(cmds->exit_code(), 0);
  EXPECT_FALSE(c._restart_requested);
  EXPECT_EQ(count("history.prepare_shutdown"), 1);
  EXPECT_EQ(count("tray.hide"), 1);
  EXPECT_EQ(cmds->request_transcription_model_activation("small-q8"), 0);
}

// Counts the threads of this process through Linux's /proc, where each thread has a directory of
// its own under task.
int process_threads() {
  return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

TEST_F(CommandsTest, QuitAndDestructionGiveEveryThreadBack) {
  // A first controller starts the process-wide pools that outlive it.
  build_real();
  cmds->quit_app(0);
  controller.reset();
  // Taken after a whole life of a controller, so threads that the process keeps for good are
  // already part of the number.
  const int before = process_threads();
  build_real();
  // Sets a worker going, so the quit has something to end beyond the threads of an idle
  // controller.
  cmds->_request_dictation_mode_processing(4, "text", Json{{"id", "m"}, {"prompt", "p"}});
  EXPECT_GT(process_threads(), before);
  cmds->quit_app(0);
  controller.reset();
  // A thread that has been joined can stay listed for a moment, so the count is polled. It may
  // also fall below the earlier number, hence the comparison by at most.
  EXPECT_TRUE(wait_until([&] { return process_threads() <= before; }, 10000))
      << process_threads() << " threads, " << before << " before";
}

TEST_F(CommandsTest, QuitEndsTheEventLoopWithANonNegativeCode) {
  build_real();
  // Runs from inside exec(). A quit before the loop has started would not end it, and the test
  // would hang.
  QTimer::singleShot(0, [this] { cmds->quit_app(-5); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
}

// ---- quit: order and bounds ----

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Holds the write lock of a SQLite database from its own connection, as
// the sqlite3 program with BEGIN IMMEDIATE does.
class DatabaseWriteLock {
 public:
  explicit DatabaseWriteLock(const QString& path) {
    sqlite3_open(QFile::encodeName(path).constData(), &_db);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. Tests must
    // check locked, since a lock that was not obtained would make them pass for the wrong reason.
    locked = sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~DatabaseWriteLock() {
    // The transaction is ended before the connection is closed, which lets other writers go on.
    sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(_db);
  }
  bool locked = false;

 private:
  sqlite3* _db = nullptr;
};

TEST_F(CommandsTest, QuitBoundsAWorkerThatDoesNotEndAndGoesOnWithTheRest) {
  AppController& c = build_real();
  // A worker stuck in something no close reaches; it gives up by itself
  // after a while, so a lost bound shows as a slow quit, not a hung test.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The worker holds its own copy of the shared future, so it does not depend on the test's local
  // variables while it waits.
  c._threads.start("StuckWorker", [released] { released.wait_for(6s); });
  stages.clear();
  const auto started = SteadyClock::now();
  cmds->quit_app(0);
  const auto took = SteadyClock::now() - started;
  // Called after the time is taken, so it frees the worker without shortening the quit that was
  // measured.
  release.set_value();
  EXPECT_TRUE(stages.contains("app.quit.workers_join_timed_out")) << stages.join("\n").toStdString();
  // Two limits: a quit faster than the bound did not wait for the worker, and one slower than the
  // bound plus 2 seconds waited for more than it should.
  EXPECT_GE(took, WORKER_JOIN_BOUND);
  EXPECT_LT(took, WORKER_JOIN_BOUND + 2s);
  // The steps after the join still ran.
  EXPECT_EQ(count("tray.hide"), 1);
  // A refused prune shows that the history was closed, which is one of the steps after the
  // timed-out join.
  EXPECT_FALSE(c.history_service->prune_async(30));
}

TEST_F(CommandsTest, QuitWithAHistoryWriteWaitingOnALockedDatabaseClosesTheHistoryAndDestroysSafely) {
  AppController& c = build_real();
  // Work left over from the start is finished first. Otherwise it could be waiting on the database
  // too, or be refused the lock, and the prune would not be the only write in play.
  c._threads.join_all();
  drain();
  DatabaseWriteLock lock(c.history_service->repository().path());
  ASSERT_TRUE(lock.locked);
  // What applying the history settings does: a prune on the writer, which
  // now waits for the database.
  c._prune_history_async(1);
  stages.clear();
  cmds->quit_app(0);
  // The write cannot finish while this test holds the lock, so the quit must stop waiting for it,
  // note that and go on.
  EXPECT_TRUE(stages.contains("app.quit.history_writes_drain_timed_out")) << stages.join("\n").toStdString();
  // Closed: a write after quit is refused.
  EXPECT_FALSE(c.history_service->prune_async(30));
  // The waiting write ends inside the destruction and reports into the
  // queue, which must still be there (valgrind or the address sanitizer
  // see it otherwise); the whole stays within the database's busy time.
  const auto started = SteadyClock::now();
  // The lock is still held during the destruction: lock is a local that lives to the end of the
  // test.
  controller.reset();
  EXPECT_LT(SteadyClock::now() - started, 5s);
}

// Without a quit first, the destructor's own close times out on the write,
// which then reports from the history service's destructor: the queue it
// reports into must still be alive then.
TEST_F(CommandsTest, DestroyingTheControllerWhileAHistoryWriteOutlastsItsCloseKeepsTheQueueForItsReport) {
  AppController& c = build_real();
  c._threads.join_all();
  drain();
  DatabaseWriteLock lock(c.history_service->repository().path());
  ASSERT_TRUE(lock.locked);
  c._prune_history_async(1);
  TraceCapture traces;
  // The counter belongs to the whole process and not to one queue, so the test compares it with
  // its value from before the destruction.
  const int late_before = _BackgroundTaskQueue::_puts_after_destruction_for_testing();
  controller.reset();
  // Without this event the close would have waited for the write, and the check on the counter
  // would prove nothing.
  EXPECT_EQ(traces.named("shutdown.history_writes_drain_timed_out").size(), 1u) << "the write did not outlast the close";
  EXPECT_EQ(_BackgroundTaskQueue::_puts_after_destruction_for_testing(), late_before)
      << "the write reported into a queue already destroyed";
}

class QuitDuringDownloadTest : public ModelCommandsTest {
 protected:
  AppController& build_downloading() {
    ControllerServices s = real_services();
    s.model_manager = [this] {
      ModelManagerOptions options;
      options.embedded_model_config = Json{{"base_url", server.models_base_url()}};
      // Far longer than the test allows the quit to take, so a quick end comes from the cut and
      // not from the download giving up by itself.
      options.read_timeout = 60s;
      options.chunk_size = 1024;  // bytes reach the disk as they arrive
      return std::make_unique<ModelManager>(path("program"), options);
    };
    return build_with(std::move(s));
  }
  QStringList partial_files() {
    // The partial file begins with a dot, which makes it hidden, so the Hidden flag is needed for
    // it to be listed.
    return QDir(installed_dir).entryList({"*.partial"}, QDir::Files | QDir::Hidden | QDir::System);
  }
  QStringList temporary_files() {
    return QDir(installed_dir).entryList({"*.download"}, QDir::Files | QDir::Hidden | QDir::System);
  }
  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer server;
  QString installed_dir;
};

TEST_F(QuitDuringDownloadTest, QuitCutsAStalledModelDownloadAndTheDestructionFollowsAtOnce) {
  AppController& c = build_downloading();
  // Kept in a member because installed() asks the controller, which is gone by the time the
  // directory is listed.
  installed_dir = installed();
  server.serve(files[1], fakes::ModelServeMode::Stalled);
  c._install_required_models({"small-q8"}, {"Whisper Small"}, Json::object());
  const QString partial = QDir(installed_dir).filePath(".ggml-small-q8_0.bin.partial");
  // Waits for the first bytes on disk, so that the quit meets a transfer under way and there is
  // something to keep.
  ASSERT_TRUE(wait_until([&] { return QFileInfo(partial).size() > 0; }, 10000));
  stages.clear();
  const auto started = SteadyClock::now();
  cmds->quit_app(0);
  // Cut before the workers are joined: no join runs out of time.
  EXPECT_LT(SteadyClock::now() - started, WORKER_JOIN_BOUND);
  EXPECT_FALSE(stages.contains("app.quit.workers_join_timed_out")) << stages.join("\n").toStdString();
  // The download worker has ended by the time quit_app() returns; that is why the destruction
  // after it can be held to one second.
  EXPECT_EQ(c._threads.running(), 0);
  const auto destroyed = SteadyClock::now();
  controller.reset();
  EXPECT_LT(SteadyClock::now() - destroyed, 1s);
  // A quit is a cut, not the user's cancel: the bytes so far stay for the
  // next start to resume, and nothing else is left.
  EXPECT_EQ(partial_files(), QStringList{".ggml-small-q8_0.bin.partial"});
  EXPECT_GT(QFileInfo(partial).size(), 0);
  EXPECT_TRUE(temporary_files().isEmpty()) << temporary_files().join(", ").toStdString();
}

TEST_F(CommandsTest, ExternalShutdownDuringConstructionQuitsRightAfterIt) {
  AppController& c = build_real();
  // The flag plays a controller still under construction. A request arriving then is only noted,
  // and _quitting stays false until the start is complete.
  c._startup_complete = false;
  cmds->_on_external_shutdown_requested();
  EXPECT_TRUE(c._pending_external_shutdown);
  EXPECT_FALSE(c._quitting);
  c._startup_complete = true;
  cmds->_on_external_shutdown_requested();
  EXPECT_TRUE(c._quitting);
  // A shutdown asked for from outside ends the program without noting a restart.
  EXPECT_FALSE(c._restart_requested);
}

TEST_F(CommandsTest, ErrorSlotsShowOneMessageAndIgnoreWhatNobodyAwaits) {
  AppController& c = build_real();
  TraceCapture traces;
  // Counts the console lines through their fixed prefix, one for each error shown to the user.
  auto error_lines = [&] { return console.filter("[Parlovance error]").size(); };
  cmds->on_error_occurred("Microphone inaccessible");
  EXPECT_EQ(error_lines(), 1);
  // The overlay gets the translated text for the key, while the message from the engine went to
  // the rule that chose it.
  EXPECT_EQ(count("overlay.result error " + c._t("microphone_unavailable_error")), 1);
  EXPECT_EQ(traces.named("audio_engine.error").size(), 1u);
  // A live error for a session nobody waits for is dropped.
  cmds->_on_live_transcription_error(7, "gpu_out_of_memory");
  // Session 0 is dropped like the unknown 7, so the number of console lines stays at 1.
  cmds->_on_live_transcription_error(0, "gpu_out_of_memory");
  EXPECT_EQ(error_lines(), 1);

  QStringList dialogs;
  // The callback writes into a local list and is taken out again below, before that list goes out
  // of scope.
  entry::set_error_dialog_for_testing([&](const QString& m, const QString&) { dialogs << m; });
  // The value 42 is no std::exception, so there is no what() to ask; it must still be reported.
  // The second call, with a null pointer, adds neither a dialog nor an event.
  cmds->on_fatal_error_occurred(std::make_exception_ptr(42));
  cmds->on_fatal_error_occurred(nullptr);
  entry::set_error_dialog_for_testing({});
  EXPECT_EQ(dialogs.size(), 1);
  ASSERT_EQ(traces.named("runtime_integrity.fatal").size(), 1u);
  EXPECT_EQ(traces.named("runtime_integrity.fatal")[0].payload["reason"], "runtime_integrity_violation");
  EXPECT_EQ(cmds->exit_code(), 1);
}

TEST_F(CommandsTest, SetupWindowIsShownOnItsPageAndBroughtToFront) {
  build_real();
  QWidget widget;
  // Chosen too large on purpose, so that the width check below shows the window was fitted to the
  // screen and not just shown.
  widget.resize(3000, 2000);
  rich.rich_window->widget = &widget;
  stages.clear();
  cmds->show_setup();
  EXPECT_EQ(rich.rich_window->page, "menu");
  EXPECT_TRUE(widget.isVisible());
  const QRect area = widget.screen()->availableGeometry();
  EXPECT_LE(widget.width(), area.width() - SETUP_WINDOW_MARGIN);
  // The first and last stages are checked by position: positioning happens between begin and end,
  // and end reports the window as visible.
  EXPECT_TRUE(stages.front() == "app.show_setup.begin");
  EXPECT_TRUE(stages.filter("app.show_setup.positioned").size() == 1);
  EXPECT_TRUE(stages.back().startsWith("app.show_setup.end visible=True"));
  // The foreground step is posted and not run within show_setup(), so one turn of the loop is
  // needed before it can be counted.
  QCoreApplication::processEvents();
  EXPECT_EQ(count("foreground"), 1);
  EXPECT_TRUE(stages.contains("app.show_setup.foreground_forced"));
  // Moved by the user to a visible spot: left there.
  widget.move(area.topLeft() + QPoint(3, 4));
  const QPoint kept = widget.pos();
  cmds->show_setup("history");
  // The second call changes the page but not the position: the window was placed before and is
  // still on a screen.
  EXPECT_EQ(widget.pos(), kept);
  // Makes the double throw after it has logged the call. The command turns the exception into a
  // stage, so a refusal by the system does not reach the caller.
  foreground->fail = true;
  cmds->_force_setup_window_foreground();
  EXPECT_TRUE(stages.contains("app.show_setup.foreground_failed runtime_error: refused"));
  widget.hide();
  // Counted anew because the failed attempt was logged too. With the widget hidden, a further call
  // must not add to it.
  const int before = count("foreground");
  cmds->_force_setup_window_foreground();
  EXPECT_EQ(count("foreground"), before);
}

TEST_F(CommandsTest, ThemeChangeWaitsWhileBlockedStaysForcedAndFollowsWithTrayAndOverlay) {
  AppController& c = build_real();
  // The first start's wizard, a blocker of its own, comes a turn or two
  // after the start: once it is up it goes, so that only the window's
  // blockers below count.
  ASSERT_TRUE(wait_until([&] { return c.onboarding_window != nullptr; }, 5000));
  drain();
  c.auth_manager->update_settings([](AppSettings& s) { s.onboarding_pending.clear(); });
  // The pending mark is cleared first and the window then dropped without on_closed(), since a
  // close without completion would quit the controller.
  c.onboarding_window.reset();
  const bool dark = theme::is_dark_theme();
  // The opposite of the current look, so that there is a change to apply whatever the machine
  // starts with.
  c.auth_manager->update_settings([&](AppSettings& s) { s.ui_theme = dark ? "light" : "dark"; });
  RichWindow& window = *rich.rich_window;
  window.active = true;
  cmds->apply_ui_theme(false);
  EXPECT_TRUE(c._theme_retry.isActive());
  EXPECT_FALSE(c._theme_retry_force);
  window.dialog = true;
  // Now a dialog blocks as well, and force does not lift that one. The retry takes over the force
  // of this request although the earlier one was unforced.
  cmds->apply_ui_theme(true);
  EXPECT_TRUE(c._theme_retry_force) << "a forced request stays forced on its retries";
  window.dialog = false;
  c._theme_retry.stop();
  // Plays the retry by hand after stopping its timer, so it runs at a known moment. The window is
  // still active, and only the kept force lets the rebuild through.
  cmds->apply_ui_theme(c._theme_retry_force);
  EXPECT_FALSE(c._theme_retry_force);
  EXPECT_EQ(count("window.rebuild"), 1);
  // Tray and overlay follow in a later turn of the event loop, so directly after the rebuild
  // nothing has reached them; the wait below supplies the turns.
  EXPECT_EQ(count("tray.rebuild"), 0);
  EXPECT_TRUE(wait_until(
      [&] {
        QCoreApplication::processEvents();
        return count("tray.rebuild") == 1 && count("overlay.theme") == 1;
      },
      5000));
  // A mandatory update drops the request without a retry.
  c.update_controller->required = true;
  cmds->apply_ui_theme(true);
  // With nothing scheduled the request is gone for good, and the count of 1 shows that force does
  // not override a mandatory update.
  EXPECT_FALSE(c._theme_retry.isActive());
  EXPECT_EQ(count("window.rebuild"), 1);
  c.update_controller->required = false;
}

TEST_F(CommandsTest, OnboardingOpensOnceAndItsDismissalQuits) {
  AppController& c = build_real();
  TraceCapture traces;
  c.auth_manager->update_settings([](AppSettings& s) { s.onboarding_pending = "online"; });
  // The first start's own wizard may be up already: the calls add none.
  const int raised = count("wizard.raise");
  cmds->_show_onboarding();
  cmds->_show_onboarding();
  EXPECT_EQ(rich.wizards, 1);
  // Counted against the number from before the two calls, since the start may have raised its own
  // wizard already.
  EXPECT_EQ(count("wizard.raise") - raised, 2);
  EXPECT_TRUE(stages.contains("app.onboarding.shown"));
  c.onboarding_window->on_completed(Json{{"spoken_language", "fr"}});
  // The completion reports the mode that was pending. For online the setup window goes to the
  // model page and opens the choice of byok_openai there.
  EXPECT_EQ(traces.named("onboarding.completed")[0].payload["installation_mode"], "online");
  EXPECT_EQ(rich.rich_window->page, "model");
  EXPECT_EQ(count("settings.browse byok_openai"), 1);
  c.onboarding_window->on_closed();
  EXPECT_EQ(c.onboarding_window, nullptr);
  QCoreApplication::processEvents();
  // The wizard was completed before it closed, so this close is no dismissal, and the turn above
  // brought no quit.
  EXPECT_FALSE(c._quitting);

  c.auth_manager->update_settings([](AppSettings& s) { s.onboarding_pending = "local"; });
  cmds->_show_onboarding();
  // Closed without on_completed(): this is the dismissal. It is traced at once, and the quit
  // follows through the event loop.
  c.onboarding_window->on_closed();
  EXPECT_EQ(traces.named("onboarding.dismissed").size(), 1u);
  QCoreApplication::processEvents();
  EXPECT_TRUE(c._quitting);
  // A dismissal leaves the pending mark in place, so the welcome is not counted as done.
  EXPECT_EQ(c.auth_manager->settings().onboarding_pending, "local");
}

TEST_F(CommandsTest, ActivationRequestFromASecondStartOnlyTouchesTheOverlay) {
  AppController& c = build_real();
  stages.clear();
  c._startup_complete = false;
  cmds->_on_external_activation_requested();
  // While the start is incomplete the request is noted as a stage but does not touch the overlay,
  // so the count stays where the construction left it.
  EXPECT_EQ(count("overlay.idle"), 1) << "only the construction's own";
  c._startup_complete = true;
  cmds->_on_external_activation_requested();
  EXPECT_EQ(count("overlay.idle"), 2);
  rich.rich_overlay->bubble = true;
  cmds->_on_external_activation_requested();
  // With a bubble on show the request raises it instead of going back to the idle state.
  EXPECT_EQ(count("overlay.raise"), 1);
  // All three requests leave a stage, the one that came too early included.
  EXPECT_EQ(stages.count("app.external_activation"), 3);
  EXPECT_EQ(count("window.page"), 0);
}

TEST_F(CommandsTest, MeetingOfferWaitsForTheEngineAndSkipsTheMeetingOnShow) {
  AppController& c = build_real();
  // The meeting is created in the real store, because the offer looks it up by id; the unknown id
  // at the end gets none.
  const Json meeting = c.meeting_controller->store().create("file", "Weekly.wav", write_file("weekly.wav", "RIFF"));
  const QString id = QString::fromStdString(meeting["id"].get<std::string>());
  // An offer during a recording is left out, and nothing is kept for later: after the flag falls
  // the test has to ask again.
  c.audio_engine->is_recording = true;
  cmds->_offer_open_meeting(id);
  EXPECT_EQ(count("overlay.choice"), 0);
  c.audio_engine->is_recording = false;
  cmds->_offer_open_meeting(id);
  ASSERT_EQ(count("overlay.choice"), 1);
  // Plays the user's yes. The callback behind the choice first moves the window to the meetings
  // page and then opens the meeting that was offered.
  rich.rich_overlay->answer(true);
  EXPECT_EQ(rich.rich_window->page, "meetings");
  EXPECT_EQ(count("meetings.open " + id), 1);
  // Shown already: no offer; an unknown id: no offer either.
  rich.rich_window->visible = true;
  // Being on show takes three things: a visible window, the meetings page, which the answer above
  // has left as the current one, and this id as the selection.
  rich.rich_window->meetings.selected = id;
  cmds->_offer_open_meeting(id);
  cmds->_offer_open_meeting("missing");
  EXPECT_EQ(count("overlay.choice"), 1);
}

}  // namespace
}  // namespace pv::testing

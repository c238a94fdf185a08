// The controller with the desktop's real first-run wizard, and the stored
// hidden bubble against the presence of a notification area.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>

#include "app_controller_commands_rig.h"
#include "main/desktop_application.h"
#include "ui/onboarding/qt_onboarding_window.h"
#include "ui/setup/setup_window_widget.h"
#include "ui/sound/qt_sound_cue_player.h"

namespace pv::testing {
namespace {

// The window doubles, except the wizard: the desktop's own, made the way
// the desktop application makes it.
class RealWizardUi : public RichUi {
 public:
  std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController& controller) override {
    std::unique_ptr<OnboardingWindow> made = desktop.make_onboarding_window(controller);
    wizard = dynamic_cast<QtOnboardingWindow*>(made.get());
    QObject::connect(wizard, &QObject::destroyed, [this] { ++destroyed; });
    return made;
  }
  DesktopUiFactory desktop{DesktopApplication::controller_readers()};
  QPointer<QtOnboardingWindow> wizard;
  int destroyed = 0;
};

class DesktopWizardTest : public CommandsTest {
 protected:
  AppController& build_with_real_wizard(const QString& pending) {
    ControllerServices s = real_services();
    s.ui = &ui_with_wizard;
    auto make_auth = s.auth_manager;
    s.auth_manager = [make_auth, pending] {
      std::unique_ptr<AuthManager> auth = make_auth();
      auth->update_settings([&](AppSettings& settings) { settings.onboarding_pending = pending; });
      return auth;
    };
    return build_with(std::move(s));
  }
  RealWizardUi ui_with_wizard;
};

TEST_F(DesktopWizardTest, TheControllerAloneDeletesTheWizardWhetherFinishedOrClosed) {
  struct Case {
    bool finish;
    bool quits;
    QString page;
  };
  // Finished with no model installed (set up later): Models, which offers one.
  for (const Case& c : {Case{true, false, "model"}, Case{false, true, ""}}) {
    SCOPED_TRACE(c.finish ? "finished" : "closed");
    ui_with_wizard.destroyed = 0;
    ui_with_wizard.log.lines.clear();
    AppController& app = build_with_real_wizard(QStringLiteral("local"));
    ASSERT_TRUE(wait_until([&] { return !ui_with_wizard.wizard.isNull() && ui_with_wizard.wizard->step == 0; }, 5000));
    QtOnboardingWindow* wizard = ui_with_wizard.wizard;
    EXPECT_EQ(app.onboarding_window.get(), static_cast<OnboardingWindow*>(wizard));
    if (c.finish)
      wizard->finish();
    else
      wizard->findChild<QPushButton*>(QStringLiteral("OnboardingCloseButton"))->click();
    ASSERT_TRUE(wait_until([&] { return ui_with_wizard.destroyed > 0; }, 5000));
    EXPECT_EQ(app.onboarding_window, nullptr);
    // A second owner would delete it again on a later turn.
    wait_until([] { return false; }, 100);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ui_with_wizard.destroyed, 1);
    EXPECT_EQ(app._quitting.load(), c.quits);
    EXPECT_EQ(app.auth_manager->settings().onboarding_pending.isEmpty(), c.finish);
    EXPECT_EQ(ui_with_wizard.rich_window->page, c.page);
    controller.reset();
  }
}

TEST_F(AppControllerTest, FilesBesideTheProgramWinAndTheEmbeddedCopiesStandInForMissingOnes) {
  const QString beside = write_file("program/assets/sounds/start.wav", "RIFF");
  struct Case {
    QString path;
    QString expected;
  };
  const Case cases[] = {
      {beside, beside},
      {path("program/assets/sounds/processing.wav"), ":/assets/sounds/processing.wav"},
      {path("elsewhere/start.wav"), ":/assets/sounds/start.wav"},
      {path("program/assets/sounds/unknown.wav"), path("program/assets/sounds/unknown.wav")},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desktop_ui_factory::file_or_embedded(c.path, "sounds"), c.expected) << c.path.toStdString();
  // The real player holds both cues of a program run from its build folder.
  DesktopUiFactory factory({});
  const std::unique_ptr<SoundCuePlayer> cues =
      factory.make_sound_cue_player({{"dictation_enter", path("build/assets/sounds/start.wav")},
                                     {"dictation_result", path("build/assets/sounds/processing.wav")}});
  auto* player = dynamic_cast<QtSoundCuePlayer*>(cues.get());
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(player->has_cue("dictation_enter"));
  EXPECT_TRUE(player->has_cue("dictation_result"));
  EXPECT_FALSE(factory.taskbar_logo_icon(path("build/assets")).isNull());
}

TEST_F(CommandsTest, TheDesktopSetupWindowOpensOnTheAskedPageAndReachesTheController) {
  RealSetupWindowUi ui_with_window;
  ControllerServices s = real_services();
  s.ui = &ui_with_window;
  open_setup_window = false;
  AppController& c = build_with(std::move(s));
  // Nothing builds the window until it is first shown.
  EXPECT_EQ(ui_with_window.real, nullptr);
  EXPECT_EQ(c.setup_window, nullptr);
  for (const QString page : {"history", "menu"}) {
    cmds->show_setup(page);
    EXPECT_TRUE(ui_with_window.real->isVisible());
    ASSERT_NE(ui_with_window.real, nullptr);
    EXPECT_EQ(c.setup_window.get(), static_cast<SetupWindow*>(ui_with_window.real));
    EXPECT_EQ(c.setup_window->current_page(), page);
  }
  // A command of the window's host lands in the controller's settings.
  SetupWindowHost host = DesktopApplication::setup_window_inputs(c).host;
  host.apply_history_settings(true, 7);
  EXPECT_EQ(c.auth_manager->settings().history_retention_days, 7);
  EXPECT_EQ(host.audio_engine(), host.audio_engine());
  EXPECT_NE(host.audio_engine(), nullptr);
  controller.reset();
}

class StoredBubbleTest : public AppControllerTest {};

TEST_F(StoredBubbleTest, AStoredHiddenBubbleStaysShownWithoutANotificationArea) {
  struct Case {
    bool tray;
    bool stored;
    bool hidden;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(QStringLiteral("tray=%1 stored=%2").arg(c.tray).arg(c.stored).toStdString());
    ControllerServices s = services();
    s.system_tray_available = [c] { return c.tray; };
    auto make_auth = s.auth_manager;
    s.auth_manager = [make_auth, c] {
      std::unique_ptr<AuthManager> auth = make_auth();
      auth->update_settings([&](AppSettings& settings) { settings.overlay_hidden = c.stored; });
      return auth;
    };
    controller = std::make_unique<AppController>(std::move(s));
    EXPECT_TRUE(finish_start(*controller));
    EXPECT_EQ(ui.overlay->user_hidden(), c.hidden);
    // The choice itself is kept for a desktop that has a tray.
    EXPECT_EQ(controller->auth_manager->settings().overlay_hidden, c.stored);
    controller.reset();
  }
}

}  // namespace
}  // namespace pv::testing

/*
 * Builds an AppController without a visible desktop but with its real command layer. The UI
 * factory hands out doubles that write their calls into one shared log and answer state queries
 * from public fields, so a test sets a field, runs a command through cmds and counts log entries
 * by prefix. The controller owns the doubles; the raw pointers kept beside them are good for as
 * long as that controller lives. Build through build_real() or build_with(), since that fills cmds
 * and foreground and finishes the start.
 */
#pragma once
// The controller built headless with its real commands: window doubles that
// also record the presentation, theme and onboarding calls, and a
// foreground double.
#include <QWidget>

#include "app_controller_rig.h"
#include "main/app_controller_commands.h"
#include "main/desktop_application.h"
#include "main/interface_text_map.h"
#include "ui/setup/setup_meetings_page.h"
#include "ui/setup/setup_window_widget.h"

namespace pv::testing {

// Keeps activation results as whole payloads instead of log text, so a test can look at single
// fields such as superseded.
struct RichSettingsPage : SettingsPageDouble {
  using SettingsPageDouble::SettingsPageDouble;
  void on_transcription_model_activation_finished(const Json& p) override { activations.push_back(p); }
  bool has_running_operation() const override { return busy; }
  void apply_onboarding_choices(const Json& answers) override {
    _log.add("settings.onboarding " + QString::fromStdString(answers.dump()));
  }
  void _sync_translation_controls_from_config() override { _log.add("settings.translation_sync"); }
  void check_dictation_trigger_mode(const QString& mode) override { _log.add("settings.trigger " + mode); }
  std::vector<Json> activations;
  bool busy = false;
};

struct RichHistoryPage : HistoryPageDouble {
  using HistoryPageDouble::HistoryPageDouble;
  void prepare_shutdown() override {
    // Logged before the throw, so the attempt can be counted even when it fails.
    _log.add("history.prepare_shutdown");
    if (fail) throw std::runtime_error("exports stuck");
  }
  bool fail = false;
};

struct MeetingsPageDouble : SetupMeetingsPage {
  explicit MeetingsPageDouble(UiLog& log) : _log(log) {}
  // A test sets selected to the id of the meeting that should count as being on show.
  QString _selected_id() const override { return selected; }
  QString _title(const Json& m) const override { return QString::fromStdString(m.value("title", std::string("?"))); }
  void open_meeting(const QString& id) override { _log.add("meetings.open " + id); }
  UiLog& _log;
  QString selected;
};

class RichWindow : public SetupWindowDouble {
 public:
  // The three page doubles are members and write to the window's log; the pointers the getters
  // return end with the window.
  explicit RichWindow(UiLog& log) : SetupWindowDouble(log), rich_settings(log), rich_history(log), meetings(log) {}
  void show_page(const QString& p) override {
    // The base double handles the call first; the field then lets a test read the current page
    // without searching the log.
    SetupWindowDouble::show_page(p);
    page = p;
  }
  bool is_minimized() const override { return minimized; }
  SetupSettingsPage* settings_page() override { return &rich_settings; }
  SetupHistoryPage* history_page() override { return &rich_history; }
  SetupMeetingsPage* meetings_page() override { return &meetings; }
  QString current_page() const override { return page; }
  QWidget* top_level_widget() override { return widget; }
  bool has_visible_dialog() const override { return dialog; }
  bool is_active_window() const override { return active; }
  void rebuild_for_theme(const QPixmap&) override { _log.add("window.rebuild"); }
  RichSettingsPage rich_settings;
  RichHistoryPage rich_history;
  MeetingsPageDouble meetings;
  QString page;
  // Null until a test lends a widget of its own; the double does not delete it.
  QWidget* widget = nullptr;
  bool minimized = false, dialog = false, active = false;
};

class RichOverlay : public OverlayDouble {
 public:
  using OverlayDouble::OverlayDouble;
  bool is_asking() const override { return asking; }
  bool is_bubble_visible() const override { return bubble; }
  void raise_bubble() override { _log.add("overlay.raise"); }
  void apply_theme() override { _log.add("overlay.theme"); }
  bool asking = false, bubble = false;
};

class RichTray : public TrayDouble {
 public:
  using TrayDouble::TrayDouble;
  void hide() override { _log.add("tray.hide"); }
  void rebuild_menu() override { _log.add("tray.rebuild"); }
  void refresh_modes() override { _log.add("tray.modes"); }
};

struct WizardDouble : OnboardingWindow {
  explicit WizardDouble(UiLog& log) : _log(log) {}
  void show() override { _log.add("wizard.show"); }
  void raise_and_activate() override { _log.add("wizard.raise"); }
  UiLog& _log;
};

class RichUi : public UiDoubles {
 public:
  std::unique_ptr<Overlay> make_overlay(const QString&) override {
    auto o = std::make_unique<RichOverlay>(log);
    // Two views of one object, the base's and the wider one, both taken before the return moves
    // ownership out.
    overlay = o.get();
    rich_overlay = o.get();
    return o;
  }
  std::unique_ptr<TrayIcon> make_tray_icon(const TrayIconCallbacks&) override {
    return std::make_unique<RichTray>(log);
  }
  std::unique_ptr<SetupWindow> make_setup_window(AppController&) override {
    auto w = std::make_unique<RichWindow>(log);
    window = w.get();
    rich_window = w.get();
    return w;
  }
  std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController&) override {
    auto w = std::make_unique<WizardDouble>(log);
    wizard = w.get();
    // Counts creations, which shows whether a repeated request reused the open wizard.
    ++wizards;
    return w;
  }
  RichOverlay* rich_overlay = nullptr;
  RichWindow* rich_window = nullptr;
  WizardDouble* wizard = nullptr;
  int wizards = 0;
};

struct ForegroundDouble : WindowForegrounder {
  explicit ForegroundDouble(UiLog& log) : _log(log) {}
  void bring_to_front(QWidget&) override {
    _log.add("foreground");
    if (fail) throw std::runtime_error("refused");
  }
  UiLog& _log;
  bool fail = false;
};

// The window doubles, except the setup window: the desktop's own.
class RealSetupWindowUi : public RichUi {
 public:
  // Replaces one factory method, so overlay, tray and wizard remain doubles. rich_window is not
  // filled here and stays null; real is null if the desktop made another type.
  std::unique_ptr<SetupWindow> make_setup_window(AppController& controller) override {
    std::unique_ptr<SetupWindow> made = desktop.make_setup_window(controller);
    real = dynamic_cast<SetupWindowWidget*>(made.get());
    return made;
  }
  DesktopUiFactory desktop{DesktopApplication::controller_readers()};
  SetupWindowWidget* real = nullptr;
};

class CommandsTest : public AppControllerTest {
 protected:
  ControllerServices real_services() {
    ControllerServices s = services();
    s.ui = &rich;
    s.commands = [this](AppController& c) {
      auto fg = std::make_unique<ForegroundDouble>(rich.log);
      // Read before the move below, after which fg is empty and the commands own the object.
      foreground = fg.get();
      auto made = std::make_unique<AppControllerCommands>(c, std::move(fg));
      cmds = made.get();
      return made;
    };
    return s;
  }
  AppController& build_real() { return build_with(real_services()); }
  AppController& build_with(ControllerServices s) {
    controller = std::make_unique<AppController>(std::move(s));
    // An unfinished start is recorded without ending the helper; a stored start failure is then
    // thrown again into the calling test.
    EXPECT_TRUE(finish_start(*controller));
    if (start_failure) std::rethrow_exception(start_failure);
    if (open_setup_window) controller->ensure_setup_window();
    // Comes after the window is made, so messages queued up to then are handled before the test's
    // first step.
    drain();
    return *controller;
  }
  int count(const QString& prefix) const { return rich.log.count_prefix(prefix); }
  // Leaves worker messages in the queue for the test to read: the pump runs
  // only when the test calls drain().
  void hold_messages() {
    // The null signal and slot cut every connection from the notifier to the controller. The
    // controller must exist, so call this after building it.
    QObject::disconnect(controller->_background_tasks_notifier.get(), nullptr, controller.get(), nullptr);
    controller->_background_tasks_results->begin_drain();
  }

  RichUi rich;
  AppControllerCommands* cmds = nullptr;
  ForegroundDouble* foreground = nullptr;
};

}  // namespace pv::testing

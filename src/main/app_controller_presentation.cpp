// Theme application, the setup window's presentation and placement, the
// answer to a second start, and the onboarding wizard.
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "core/updates/update_controller.h"
#include "main/app_controller_commands.h"
#include "ui/foundations/screen_changes.h"
#include "ui/foundations/setup_constants.h"
#include "ui/foundations/theme.h"
#include "ui/onboarding/onboarding_window.h"
#include "ui/overlay/overlay.h"
#include "ui/setup/setup_history_page.h"
#include "ui/setup/setup_settings_page.h"
#include "ui/setup/setup_window.h"
#include "ui/tray/tray_icon.h"
#include "ui/ui_factory.h"

namespace pv {

using diag_trace::trace_event;
using namespace app_controller;
using setup_constants::WINDOW_HEIGHT;
using setup_constants::WINDOW_WIDTH;

namespace {

QString yes_no(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

class QtWindowForegrounder : public WindowForegrounder {
 public:
  // Qt asks the window manager through _NET_ACTIVE_WINDOW, or sets the
  // focus itself where there is none.
  void bring_to_front(QWidget& window) override {
    if (window.isMinimized()) window.showNormal();
    window.raise();
    window.activateWindow();
  }
};

}  // namespace

std::unique_ptr<WindowForegrounder> make_qt_window_foregrounder() { return std::make_unique<QtWindowForegrounder>(); }

AppControllerCommands::AppControllerCommands(AppController& controller,
                                             std::unique_ptr<WindowForegrounder> foregrounder)
    : _c(controller), _foregrounder(foregrounder ? std::move(foregrounder) : make_qt_window_foregrounder()) {}

AppControllerCommands::~AppControllerCommands() { delete _setup_screen_monitor.data(); }

// ---- pure rules ----

QString app_controller::theme_postpone_reason(const ThemeBlockers& b, bool force) {
  if (b.dialog_visible) return QStringLiteral("dialog");
  if (b.onboarding_open) return QStringLiteral("onboarding");
  if (b.settings_busy) return QStringLiteral("settings_operation");
  if (b.history_busy) return QStringLiteral("history_operation");
  if (!force && b.window_active) return QStringLiteral("window_active");
  return {};
}

std::optional<SetupWindowPlacement> app_controller::setup_window_placement(const QRect& frame, const QSize& size,
                                                                           const QSize& preferred,
                                                                           const std::vector<QRect>& work_areas,
                                                                           const std::optional<QRect>& target,
                                                                           bool positioned_once) {
  bool visible = false;
  for (const QRect& area : work_areas) visible = visible || (!area.isEmpty() && frame.intersects(area));
  const bool sized = size.width() >= SETUP_WINDOW_SMALLEST.width() && size.height() >= SETUP_WINDOW_SMALLEST.height();
  if (positioned_once && visible && sized) return std::nullopt;
  if (!target || target->isEmpty()) return std::nullopt;
  const QSize wanted = sized ? size : preferred;
  const QSize new_size = wanted.boundedTo(target->size() - QSize(SETUP_WINDOW_MARGIN, SETUP_WINDOW_MARGIN))
                             .expandedTo(SETUP_WINDOW_SMALLEST);
  const QSize decoration = (frame.size() - size).expandedTo(QSize(0, 0));
  QRect moved(QPoint(0, 0), new_size + decoration);
  moved.moveCenter(target->center());
  return SetupWindowPlacement{new_size, moved.topLeft()};
}

// ---- theme ----

void AppControllerCommands::apply_ui_theme(bool force) {
  if (!_c._startup_complete || (_c.update_controller && _c.update_controller->required)) return;
  const QString preference = _c.auth_manager->settings().ui_theme;
  if (theme::wants_dark_theme(preference) == theme::is_dark_theme()) {
    _c._theme_retry_force = false;
    return;
  }
  SetupWindow* window = _c.setup_window.get();
  SetupSettingsPage* settings = window ? window->settings_page() : nullptr;
  SetupHistoryPage* history = window ? window->history_page() : nullptr;
  ThemeBlockers blockers;
  blockers.dialog_visible = window && window->has_visible_dialog();
  blockers.onboarding_open = _c.onboarding_window != nullptr;
  blockers.settings_busy = settings && settings->has_running_operation();
  blockers.history_busy = history && history->has_running_operation();
  blockers.window_active = window && window->is_active_window();
  if (!theme_postpone_reason(blockers, force).isEmpty()) {
    _c._theme_retry_force = _c._theme_retry_force || force;
    _c._theme_retry.start(THEME_RETRY_MS);
    return;
  }
  _c._theme_retry_force = false;
  const QPixmap snapshot = window ? window->grab_snapshot() : QPixmap();
  _c.services.ui->apply_ui_theme(preference);
  if (window) window->rebuild_for_theme(snapshot);
  _c.defer(THEME_FOLLOW_UP_MS, [this] {
    if (_c.tray_icon) _c.tray_icon->rebuild_menu();
  });
  _c.defer(THEME_FOLLOW_UP_MS, [this] {
    if (_c.overlay) _c.overlay->apply_theme();
  });
}

// ---- setup window ----

void AppControllerCommands::show_setup(const QString& page) {
  _boot(QStringLiteral("app.show_setup.begin"));
  SetupWindow* made = _c.ensure_setup_window();
  if (!made) {
    _boot(QStringLiteral("app.show_setup.no_window"));
    return;
  }
  SetupWindow& window = *made;
  window.show_page(page.isEmpty() ? QStringLiteral("menu") : page);
  // The window follows the screens as they come, go and change size.
  if (QWidget* widget = window.top_level_widget(); widget && !_setup_screen_monitor)
    _setup_screen_monitor = new ScreenChangeMonitor(widget, [this] { _position_setup_window_if_needed(); });
  _position_setup_window_if_needed();
  if (QWidget* widget = window.top_level_widget()) {
    if (widget->isMinimized())
      widget->showNormal();
    else
      widget->show();
    widget->raise();
    widget->activateWindow();
  } else {
    window.raise_and_activate();
  }
  _c.defer(0, [this] { _force_setup_window_foreground(); });
  QWidget* widget = window.top_level_widget();
  const bool visible = widget ? widget->isVisible() : window.is_visible();
  const bool active = widget ? widget->isActiveWindow() : window.is_active_window();
  _boot(QStringLiteral("app.show_setup.end visible=") + yes_no(visible) + QStringLiteral(" active=") + yes_no(active));
}

void AppControllerCommands::_show_online_setup_on_first_launch() {
  show_setup(QStringLiteral("model"));
  if (SetupSettingsPage* page = _c.setup_window ? _c.setup_window->settings_page() : nullptr)
    page->_browse_model_source(QStringLiteral("byok_openai"));
}

void AppControllerCommands::_on_external_activation_requested() {
  _boot(QStringLiteral("app.external_activation"));
  if (!_c.overlay) return;
  if (_c.overlay->is_bubble_visible())
    _c.overlay->raise_bubble();
  else if (_c._startup_complete)
    _c.overlay->show_idle();
}

void AppControllerCommands::_position_setup_window_if_needed() {
  if (!_c.setup_window) return;
  _c.setup_window->prepare_initial_size();
  QWidget* widget = _c.setup_window->top_level_widget();
  if (!widget) return;
  const auto placement = setup_window_placement(
      widget->frameGeometry(), widget->size(), QSize(WINDOW_WIDTH, WINDOW_HEIGHT), screen_changes::usable_areas(),
      screen_changes::usable_area(screen_changes::screen_with_area(widget->screen())),
      _c._setup_window_positioned_once);
  if (!placement) return;
  widget->resize(placement->size);
  widget->move(placement->frame_top_left);
  _c._setup_window_positioned_once = true;
  const QRect frame = widget->frameGeometry();
  _boot(QStringLiteral("app.show_setup.positioned x=%1 y=%2 w=%3 h=%4")
            .arg(frame.left())
            .arg(frame.top())
            .arg(frame.width())
            .arg(frame.height()));
}

void AppControllerCommands::_force_setup_window_foreground() {
  _force_window_foreground(_c.setup_window ? _c.setup_window->top_level_widget() : nullptr);
}

void AppControllerCommands::_force_window_foreground(QWidget* window) {
  if (!window || !window->isVisible()) return;
  try {
    _foregrounder->bring_to_front(*window);
  } catch (const std::exception& error) {
    _boot(QStringLiteral("app.show_setup.foreground_failed ") + QString::fromStdString(error_class_name(error)) +
          QStringLiteral(": ") + QString::fromUtf8(error.what()));
    return;
  }
  _boot(QStringLiteral("app.show_setup.foreground_forced"));
}

// ---- onboarding ----

void AppControllerCommands::_prepare_onboarding() {
  if (_c.onboarding_window) return;
  std::unique_ptr<OnboardingWindow> wizard = _c.services.ui->make_onboarding_window(_c);
  wizard->on_completed = [this](const Json& answers) { _on_onboarding_completed(answers); };
  wizard->on_closed = [this] { _on_onboarding_closed(); };
  _c.onboarding_window = std::move(wizard);
  _onboarding_window_shown = false;
}

void AppControllerCommands::_show_onboarding() {
  if (_c.onboarding_window && _onboarding_window_shown) {
    _c.onboarding_window->raise_and_activate();
    return;
  }
  _prepare_onboarding();
  _onboarding_window_shown = true;
  _c.onboarding_window->show();
  _c.onboarding_window->raise_and_activate();
  _c.defer(0, [this] {
    if (_c.onboarding_window) _force_window_foreground(_c.onboarding_window->top_level_widget());
  });
  _boot(QStringLiteral("app.onboarding.shown"));
}

void AppControllerCommands::_on_onboarding_completed(const Json& answers) {
  const QString kind = _c.auth_manager->settings().onboarding_pending;
  if (SetupSettingsPage* page = _c.setup_window ? _c.setup_window->settings_page() : nullptr)
    page->apply_onboarding_choices(answers);
  _c.auth_manager->update_settings([](AppSettings& s) { s.onboarding_pending.clear(); });
  _c.auth_manager->save_settings();
  trace_event("main", "onboarding.completed", Json{{"installation_mode", kind}});
  if (kind == QLatin1String("online"))
    _show_online_setup_on_first_launch();
  else if (!recognition_model_installed())
    show_setup(QStringLiteral("model"));  // set up later: Models says what is missing and offers it
  else
    show_setup();
}

void AppControllerCommands::_on_onboarding_closed() {
  // The wizard may be inside its own close handler: it goes at the next turn.
  std::shared_ptr<OnboardingWindow> closed(_c.onboarding_window.release());
  _c.defer(0, [closed] {});
  if (_c.auth_manager->settings().onboarding_pending.isEmpty()) {
    // The result panel the start left for the welcome's end.
    _c.defer(0, [this] {
      if (_c.overlay) _c.overlay->prepare_panel();
    });
    return;
  }
  trace_event("main", "onboarding.dismissed");
  _c.defer(0, [this] { quit_app(0); });
}

}  // namespace pv

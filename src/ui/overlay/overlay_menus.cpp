// The overlay's quick menu, application menu, hover and pointer handling.
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWidgetAction>
#include <QWindow>

#include "core/catalog/dictation_modes.h"
#include "core/catalog/translation_languages.h"
#include "ui/foundations/theme.h"
#include "ui/overlay/overlay_combo_box.h"
#include "ui/overlay/overlay_geometry.h"
#include "ui/overlay/overlay_window.h"

namespace pv {

QString overlay_priority_label(const QString& lang);

namespace {

namespace geo = overlay_geometry;

// A missing key, a null and a record that is no object all give an empty string. A string comes
// back without quotes, another value as its JSON text, so the number 12 becomes "12".
QString json_text(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return {};
  const Json& value = record[key];
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return {};
  return QString::fromStdString(value.dump());
}

bool has_applications(const Json& record) {
  if (!record.is_object() || !record.contains("applications")) return false;
  const Json& apps = record["applications"];
  // empty() reports false for a JSON string, even one without characters, so the empty string
  // needs its own comparison.
  if (apps.is_array() || apps.is_object() || apps.is_string()) return !apps.empty() && apps != "";
  return !apps.is_null() && apps != false;
}

}  // namespace

// ---- quick menu ----

void OverlayWindow::_build_quick_menu() {
  // The menu is built from three widget actions: the two setting rows, the priority hint and the
  // capture buttons. They are separate so that _refresh_menu can hide the hint or the buttons
  // without touching the settings.
  auto* content = new QWidget(quick_menu);
  auto* settings_layout = new QVBoxLayout(content);
  settings_layout->setContentsMargins(QUICK_MENU_ROW_INSET, 5, QUICK_MENU_ROW_INSET, 0);
  settings_layout->setSpacing(2);
  auto* capture_actions = new QWidget(quick_menu);
  auto* capture_layout = new QVBoxLayout(capture_actions);
  capture_layout->setContentsMargins(QUICK_MENU_ROW_INSET, 4, QUICK_MENU_ROW_INSET, 5);
  capture_layout->setSpacing(2);

  // The buttons get no parent here; addWidget below puts them under capture_actions, which then
  // owns them.
  dictation_action = new QPushButton(_label(QStringLiteral("dictation")));
  meeting_action = new QPushButton(_t(QStringLiteral("meeting_menu_start")));
  system_action = new QPushButton(_t(QStringLiteral("start_recording")));
  // Kept as pairs because the pictures are set later, by _apply_quick_menu_icons, which may swap
  // one for the stop mark.
  _quick_menu_icons = {{meeting_action, QStringLiteral("meetings.png")},
                       {system_action, QStringLiteral("capture_audio.png")},
                       {dictation_action, QStringLiteral("microphone.png")}};
  const std::pair<QPushButton*, QString> rows[] = {{meeting_action, QStringLiteral("meeting")},
                                                   {system_action, QStringLiteral("system_audio")},
                                                   {dictation_action, QStringLiteral("dictation")}};
  for (const auto& [button, source] : rows) {
    button->setIconSize(QSize(QUICK_MENU_ICON_SIZE, QUICK_MENU_ICON_SIZE));
    button->setFixedHeight(28);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    // A click comes long after rows has gone, so the lambda carries its own copy of the source.
    const QString value = source;
    connect(button, &QPushButton::clicked, this,
            [this, value] { _guarded("request_recording", [this, value] { _request_recording(value); }); });
    capture_layout->addWidget(button);
  }

  translation_combo = new OverlayComboBox(this);
  translation_combo->setProperty("languageIcons", true);
  translation_combo->setIconSize(QSize(20, 14));
  mode_combo = new OverlayComboBox(this);
  _quick_row_icons.clear();
  const std::tuple<QString, OverlayComboBox*, QString> setting_rows[] = {
      {_label(QStringLiteral("mode")), mode_combo, QStringLiteral("assistant.png")},
      {_t(QStringLiteral("translation_enable")), translation_combo, QStringLiteral("translation.svg")}};
  for (const auto& [text, combo, icon_file] : setting_rows) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(QUICK_MENU_ROW_INSET, 0, 0, 0);
    row->setSpacing(4);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("QuickMenuRowIcon"));
    icon->setFixedSize(QUICK_MENU_ICON_SIZE, QUICK_MENU_ICON_SIZE);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(new QLabel(text));
    row->addStretch(1);
    combo->setFixedSize(138, 27);
    combo->setProperty("settingsHover", true);
    row->addWidget(combo);
    // The label has no picture yet; it is stored with its file name so that one can be set later.
    _quick_row_icons.emplace_back(icon, icon_file);
    settings_layout->addLayout(row);
  }

  priority_hint = new QLabel(overlay_priority_label(_lang));
  priority_hint->setWordWrap(true);
  priority_hint->setContentsMargins(2 * QUICK_MENU_ROW_INSET, 0, 2 * QUICK_MENU_ROW_INSET, 5);

  // activated reports a choice made by the user, not a change of index made by code, so refilling
  // the lists in _refresh_menu does not request a setting.
  connect(translation_combo, &QComboBox::activated, this, [this] {
    _guarded("select_translation",
             [this] { _select_menu_setting(translation_combo, &OverlayWindow::translation_requested); });
  });
  connect(mode_combo, &QComboBox::activated, this, [this] {
    _guarded("select_mode", [this] { _select_menu_setting(mode_combo, &OverlayWindow::mode_requested); });
  });

  auto* content_action = new QWidgetAction(quick_menu);
  // The action takes ownership of its default widget, so the widget lives as long as the action
  // does.
  content_action->setDefaultWidget(content);
  quick_menu->addAction(content_action);
  _priority_menu_action = new QWidgetAction(quick_menu);
  _priority_menu_action->setDefaultWidget(priority_hint);
  quick_menu->addAction(_priority_menu_action);
  _capture_menu_action = new QWidgetAction(quick_menu);
  _capture_menu_action->setDefaultWidget(capture_actions);
  quick_menu->addAction(_capture_menu_action);
  // With the width fixed, adjustSize can change the height alone, which is what varies when rows
  // are hidden.
  quick_menu->setFixedWidth(264);
  quick_menu->adjustSize();

  // One animation serves both menus: _show_menu points it at the menu being opened.
  menu_fade = new QPropertyAnimation(quick_menu, "windowOpacity", this);
  menu_fade->setStartValue(0.0);
  menu_fade->setEndValue(1.0);
  menu_fade->setDuration(230);
  menu_fade->setEasingCurve(QEasingCurve::InOutSine);
  quick_menu->hide();
}

OverlayWindow::RecordingState OverlayWindow::_recording_state() const {
  // Without a provider nothing counts as running and nothing can start, so the capture buttons end
  // up disabled.
  if (!_recording_state_provider) return {QString(), false};
  return _recording_state_provider();
}

bool OverlayWindow::meeting_available() const { return _meeting_available && _meeting_available(); }

// Built at the first open: most starts never open them, and the bubble
// shows sooner without them.
void OverlayWindow::_ensure_menus() {
  // quick_menu doubles as the mark that everything is built. Other methods test it alone and then
  // use application_menu, the combos and menu_fade, so these must all be created in this one call.
  if (quick_menu) return;
  quick_menu = _floating_menu(QStringLiteral("QuickMenu"));
  application_menu = _floating_menu(QStringLiteral("ApplicationMenu"));
  _build_quick_menu();
  _build_application_menu();
  // The filter sees the pointer enter and leave the menus, which are windows of their own, and
  // drives the auto-close timer.
  quick_menu->installEventFilter(this);
  application_menu->installEventFilter(this);
  _apply_menu_theme();
}

void OverlayWindow::_refresh_menu() {
  _ensure_menus();
  // Everything the providers give is read first: a provider that throws
  // leaves the menu as it was.
  const auto [origin, can_start] = _recording_state();
  // Without a provider the default settings are shown.
  SettingsView settings;
  if (_settings_provider) settings = _settings_provider();
  const bool meeting_offered = meeting_available();
  const auto targets =
      translation_languages::localized_translation_targets([this](const QString& key) { return _t(key); });
  const Json localized_modes =
      dictation_modes::localize_builtin_dictation_modes(settings.dictation_modes, Json(_lang.toStdString()));

  // Stored only after the reads succeeded, so it describes what the menu shows.
  // _refresh_availability compares against it to decide on a rebuild.
  _last_recording_state = RecordingState{origin, can_start};
  const bool dictating = origin == QLatin1String("record") || origin == QLatin1String("ptt");
  const bool system_active = origin == QLatin1String("system_audio");
  const bool meeting_active = origin == QLatin1String("meeting");
  dictation_action->setText(dictating ? _label(QStringLiteral("stop_dictation")) : _label(QStringLiteral("dictation")));
  system_action->setText(system_active ? _label(QStringLiteral("stop_system")) : _t(QStringLiteral("start_recording")));
  // Loading blocks a start but not a stop. A button is enabled either because its own source is
  // running or because nothing runs and a start is allowed: with origin "system_audio" just the
  // system button stays usable, as a stop button. A locked result disables all three.
  const bool can_start_now = can_start && !_is_loading;
  const bool recording_locked = is_result_locked();
  dictation_action->setEnabled(!recording_locked && (dictating || (origin.isEmpty() && can_start_now)));
  system_action->setEnabled(!recording_locked && (system_active || (origin.isEmpty() && can_start_now)));
  meeting_action->setText(meeting_active ? _t(QStringLiteral("meeting_menu_stop"))
                                         : _t(QStringLiteral("meeting_menu_start")));
  meeting_action->setEnabled(!recording_locked &&
                             (meeting_active || (origin.isEmpty() && can_start_now && meeting_offered)));
  meeting_action->setToolTip(meeting_offered ? QString() : _t(QStringLiteral("meeting_requires_cloud")));
  // These properties must be set before _apply_quick_menu_icons, which reads them to choose
  // between the start mark and the stop mark.
  dictation_action->setProperty("stopsCapture", dictating);
  system_action->setProperty("stopsCapture", system_active);
  meeting_action->setProperty("stopsCapture", meeting_active);
  _apply_quick_menu_icons();

  // Clearing and refilling moves the current index several times; blocked signals keep listeners
  // from taking those steps for real changes.
  translation_combo->blockSignals(true);
  translation_combo->clear();
  // The "none" row carries an empty string as its data, which _select_menu_setting passes on as
  // the choice to switch the setting off.
  translation_combo->addItem(_t(QStringLiteral("translation_none")), QString());
  const QDir flags_dir(QDir(_assets_dir).filePath(QStringLiteral("flags")));
  for (const auto& target : targets)
    translation_combo->addItem(theme::flag_icon(flags_dir.filePath(target.flag_asset)), target.label, target.code);
  const QString selected =
      settings.translation_enabled
          ? translation_languages::normalize_translation_target(Json(settings.translation_target_lang.toStdString()))
          : QString();
  // findData gives -1 for a code that is not in the list, and max turns that into row 0, "none". A
  // disabled translation also lands there, even when a target language is still stored.
  translation_combo->setCurrentIndex(std::max(0, translation_combo->findData(selected)));
  translation_combo->blockSignals(false);

  mode_combo->blockSignals(true);
  mode_combo->clear();
  mode_combo->addItem(_t(QStringLiteral("dictation_mode_none")), QString());
  if (localized_modes.is_array())
    for (const Json& mode : localized_modes) {
      // Modes tied to applications are not offered for picking by hand. If the active id belongs
      // to one, findData below misses it and the row shows "none".
      if (has_applications(mode)) continue;
      mode_combo->addItem(json_text(mode, "name"), json_text(mode, "id"));
    }
  mode_combo->setCurrentIndex(std::max(0, mode_combo->findData(settings.active_dictation_mode_id)));
  mode_combo->blockSignals(false);

  // The combo paints its text elided, so the tooltip gives it in full. This has to follow the
  // refill, which changes the current text.
  mode_combo->setToolTip(mode_combo->currentText());
  translation_combo->setToolTip(translation_combo->currentText());

  // Looks at the full settings rather than the list above, because modes tied to applications were
  // skipped there. Such a mode makes the hint relevant even with no active mode chosen.
  bool linked_mode = false;
  if (settings.dictation_modes.is_array())
    for (const Json& mode : settings.dictation_modes) linked_mode = linked_mode || has_applications(mode);
  // The settings can be changed only while nothing records, loads or shows a result.
  const bool combos_enabled = origin.isEmpty() && !_is_loading && !_result_mode;
  // The hint explains a choice between the two rows: with both locked there
  // is nothing to choose.
  const bool show_priority = combos_enabled && settings.translation_enabled &&
                             (!settings.active_dictation_mode_id.isEmpty() || linked_mode);
  for (const auto& [action, visible] : {std::pair<QWidgetAction*, bool>{_capture_menu_action, !recording_locked},
                                        std::pair<QWidgetAction*, bool>{_priority_menu_action, show_priority}}) {
    // Widget and action are switched together, so that the hidden row neither shows nor keeps its
    // space in the menu.
    action->defaultWidget()->setVisible(visible);
    action->setVisible(visible);
  }
  translation_combo->setEnabled(combos_enabled);
  mode_combo->setEnabled(combos_enabled);
  translation_combo->setCursor(combos_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  mode_combo->setCursor(combos_enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Hidden rows change the height, and a menu above the bubble hangs from its bottom edge, so an
  // open menu has to be placed again after it is resized.
  quick_menu->adjustSize();
  if (quick_menu->isVisible()) _position_menu(quick_menu);
}

void OverlayWindow::_apply_quick_menu_icons() {
  const QDir assets(_assets_dir);
  // A row that stops what runs shows a stop mark, not the mark it starts by.
  const QString stop = assets.filePath(QStringLiteral("actions/stop.svg"));
  // A button without the property reads as false and gets its start mark, so this also works
  // before the first refresh.
  for (const auto& [button, name] : _quick_menu_icons)
    button->setIcon(theme::ink_icon(button->property("stopsCapture").toBool()
                                        ? stop
                                        : assets.filePath(QStringLiteral("navigation/") + name)));
}

void OverlayWindow::_refresh_availability() {
  // A closed menu needs no update, since toggle_menu refreshes it on opening. An open one is
  // rebuilt only when the recording state differs from the one shown, so repeated calls don't keep
  // refilling the combos.
  if (!quick_menu || !quick_menu->isVisible()) return;
  if (_recording_state() != _last_recording_state) _refresh_menu();
}

void OverlayWindow::_select_menu_setting(OverlayComboBox* combo, void (OverlayWindow::*signal)(const QString&)) {
  // Data that is not set is sent as an empty string, the same value as the "none" row.
  const QVariant data = combo->currentData();
  emit(this->*signal)(data.isValid() ? data.toString() : QString());
  // Runs in a later turn of the event loop: _refresh_menu clears this very combo, which is still
  // in the middle of its activated signal. The menu then shows the settings as the provider gives
  // them after the choice.
  QTimer::singleShot(0, this, [this] { _guarded("refresh_menu", [this] { _refresh_menu(); }); });
}

// ---- floating menus ----

RoundedMenu* OverlayWindow::_floating_menu(const QString& name) {
  auto* menu = new RoundedMenu(this);
  // A tool window that takes no focus leaves the keyboard with the application the user is working
  // in while the menu is open.
  menu->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::WindowDoesNotAcceptFocus);
  menu->setAttribute(Qt::WA_ShowWithoutActivating);
  menu->setObjectName(name);
  // A probe instead of a fixed value, so that the menu reads _composited as it is at the time of
  // the question.
  menu->set_translucency_probe([this] { return _composited; });
  return menu;
}

void OverlayWindow::_build_application_menu() {
  QMenu* menu = application_menu;
  auto* content = new QWidget(menu);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(6, 4, 6, 4);
  layout->setSpacing(2);
  _application_buttons.clear();
  struct Row {
    const char* key;
    const char* name;
    void (OverlayWindow::*signal)();
  };
  // The order matters beyond the looks: _toggle_application_menu finds the hide button as index 2.
  // A null signal marks that row, which also gets the divider above it and hides the bubble
  // instead of emitting.
  const Row rows[] = {{"overlay_restart_app", "RestartApplication", &OverlayWindow::restart_requested},
                      {"overlay_quit_app", "QuitApplication", &OverlayWindow::quit_requested},
                      {"overlay_hide_bubble", "HideBubble", nullptr},
                      {"overlay_open_app", "OpenApplication", &OverlayWindow::open_app_requested}};
  for (const Row& row : rows) {
    if (!row.signal) {
      _application_divider = new QWidget(content);
      _application_divider->setAttribute(Qt::WA_StyledBackground);
      _application_divider->setFixedHeight(1);
      layout->addWidget(_application_divider);
    }
    auto* button = new QPushButton(_t(QLatin1String(row.key)), content);
    button->setObjectName(QLatin1String(row.name));
    button->setIconSize(QSize(QUICK_MENU_ICON_SIZE, QUICK_MENU_ICON_SIZE));
    button->setFixedHeight(28);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(button->text());
    if (row.signal) {
      // rows is local to this method, so the lambda keeps the member pointer itself and not a
      // reference to the row.
      const auto signal = row.signal;
      connect(button, &QPushButton::clicked, this, [this, signal] {
        _guarded("application_action", [this, signal] { _request_application_action(signal); });
      });
    } else {
      connect(button, &QPushButton::clicked, this,
              [this] { _guarded("hide_bubble", [this] { set_user_hidden(true); }); });
    }
    _application_buttons.push_back(button);
    layout->addWidget(button);
  }
  auto* action = new QWidgetAction(menu);
  action->setDefaultWidget(content);
  menu->addAction(action);
  menu->setMinimumWidth(198);
}

void OverlayWindow::toggle_menu() {
  _ensure_menus();
  // Read before _hide_menus, which would make it false every time; a second click then closes the
  // menu instead of opening it again.
  const bool was_visible = quick_menu->isVisible();
  _hide_menus();
  if (was_visible) return;
  _guarded("refresh_menu", [this] { _refresh_menu(); });
  _show_menu(quick_menu);
  // Started last because _hide_menus above stops this timer.
  _availability_timer->start();
}

void OverlayWindow::_toggle_application_menu() {
  _ensure_menus();
  const bool was_visible = application_menu->isVisible();
  _hide_menus();
  if (was_visible) return;
  // Without a notification area nothing could bring a hidden bubble back.
  _application_buttons[2]->setEnabled(QSystemTrayIcon::isSystemTrayAvailable());
  _show_menu(application_menu);
}

void OverlayWindow::_show_menu(QMenu* menu) {
  // The position depends on the size, so the size comes first. Opacity drops to 0 before show() so
  // that the menu does not flash up before its fade.
  menu->adjustSize();
  _position_menu(menu);
  menu->setWindowOpacity(0.0);
  menu->show();
  menu->raise();
  // Qt does not let a running animation change its target. Both callers go through _hide_menus
  // first, which stops it.
  menu_fade->setTargetObject(menu);
  menu_fade->start();
}

QMenu* OverlayWindow::_visible_menu() const {
  // Both menus are created together, so this one test covers application_menu too. The toggles
  // close both before opening one, so at most one is found.
  if (!quick_menu) return nullptr;
  if (quick_menu->isVisible()) return quick_menu;
  if (application_menu->isVisible()) return application_menu;
  return nullptr;
}

void OverlayWindow::_hide_menus() {
  _availability_timer->stop();
  _menu_close_timer->stop();
  if (!quick_menu) return;
  menu_fade->stop();
  // The lists are windows of their own and would stay on the screen without the menu. popup_menu()
  // may be null, hence the test.
  for (OverlayComboBox* combo : {translation_combo, mode_combo})
    if (combo->popup_menu()) combo->hidePopup();
  quick_menu->hide();
  application_menu->hide();
  // Stopped a second time: hiding a list or a menu sends a Hide event through eventFilter, which
  // restarts the timer if a menu is still visible at that moment.
  _menu_close_timer->stop();
}

void OverlayWindow::_position_menu(QWidget* menu) {
  const QRect bubble = frameGeometry();
  // The centre can lie on no screen, for example in a gap between monitors; the primary screen
  // then stands in. With no screen at all the menu stays where it is.
  QScreen* screen = QGuiApplication::screenAt(bubble.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  menu->move(geo::menu_position(bubble, menu->size(), screen->availableGeometry()));
}

void OverlayWindow::_request_recording(const QString& source) {
  // Closed before the signal goes out, so that receivers connected directly run with the menus
  // already gone.
  _hide_menus();
  emit recording_requested(source);
}

void OverlayWindow::_request_application_action(void (OverlayWindow::*signal)()) {
  _hide_menus();
  emit(this->*signal)();
}

// ---- hover and menu auto-close ----

void OverlayWindow::enterEvent(QEnterEvent* event) {
  // The pointer came back from the menu to the bubble, so a pending close is called off.
  _menu_close_timer->stop();
  if (_expanded)
    _update_resize_cursor(event->position());
  else if (!_transitioning)
    _animate_circle_hover(true);
  QWidget::enterEvent(event);
}

void OverlayWindow::leaveEvent(QEvent* event) {
  _animate_circle_hover(false);
  // Starts a delay instead of closing at once, because the pointer has to cross the 8 px gap
  // between the bubble and its menu.
  if (_visible_menu()) _menu_close_timer->start();
  QWidget::leaveEvent(event);
}

void OverlayWindow::_animate_circle_hover(bool hovered) {
  const int target = hovered ? _circle_hover->duration() : 0;
  // Already at the wanted end. Starting a stopped animation backwards would first jump to its full
  // time and play a fade nobody asked for.
  if (_circle_hover->currentTime() == target) {
    _circle_hover->stop();
    return;
  }
  _circle_hover->setDirection(hovered ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
  // While it runs, changing the direction is enough: it turns round from the current point without
  // a jump.
  if (_circle_hover->state() != QAbstractAnimation::Running) _circle_hover->start();
}

void OverlayWindow::set_status(const QString& line) {
  _status = line;
  setAccessibleDescription(line);
  // The bubble never takes the focus, so it is never the active window.
  setAttribute(Qt::WA_AlwaysShowToolTips, !line.isEmpty());
}

// Only the compact bubble tells its status: a panel speaks for itself.
bool OverlayWindow::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    if (_status.isEmpty() || _expanded || _transitioning) {
      QToolTip::hideText();
      event->ignore();
      return true;
    }
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), _status, this);
    return true;
  }
  // Made before the window is mapped: the window manager reads it then.
  if (event->type() == QEvent::WinIdChange) _offer_take_focus(!(windowFlags() & Qt::WindowDoesNotAcceptFocus));
  // A window manager that focuses a window which takes no input (i3 does,
  // when the focused window closes) would make the bubble the user's
  // window: it leaves that window manager's hands, in a turn of its own.
  if (event->type() == QEvent::WindowActivate && windowHandle() &&
      (windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus) && !(windowFlags() & Qt::X11BypassWindowManagerHint) &&
      QGuiApplication::platformName() == QLatin1String("xcb"))
    QTimer::singleShot(0, this, [this] { _guarded("leave_window_manager", [this] { _leave_window_manager(); }); });
  return Overlay::event(event);
}

bool OverlayWindow::eventFilter(QObject* watched, QEvent* event) {
  // The combo lists are recognised by their property, so moving from a menu into its list counts
  // as staying inside.
  const bool counts =
      watched == quick_menu || watched == application_menu || watched->property("overlayDropdown").toBool();
  if (counts) {
    switch (event->type()) {
      case QEvent::Enter:
        _menu_close_timer->stop();
        break;
      case QEvent::Leave:
      // A list that closes under the pointer need not be followed by a Leave of the menu, so Hide
      // starts the countdown as well. _close_menu_if_outside then checks where the pointer really
      // is.
      case QEvent::Hide:
        if (_visible_menu()) _menu_close_timer->start();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void OverlayWindow::_close_menu_if_outside() {
  QMenu* menu = _visible_menu();
  // A drag keeps the menu open, since the menu moves along with the bubble. mouseReleaseEvent
  // starts the countdown again if the pointer ends up outside.
  if (!menu || _drag_origin) return;
  const QPoint cursor = QCursor::pos();
  if (frameGeometry().contains(cursor) || menu->frameGeometry().contains(cursor)) return;
  for (OverlayComboBox* combo : {translation_combo, mode_combo}) {
    QMenu* popup = combo->popup_menu();
    if (popup && popup->isVisible() && popup->frameGeometry().contains(cursor)) return;
  }
  _hide_menus();
}

// ---- pointer and keyboard ----

Qt::Edges OverlayWindow::_result_edges_at(const QPointF& pos) const {
  return geo::result_edges_at(pos, size(), _expanded, _transitioning);
}

void OverlayWindow::_update_resize_cursor(const QPointF& pos) {
  const Qt::CursorShape shape = geo::resize_cursor(_result_edges_at(pos));
  if (cursor().shape() != shape) setCursor(shape);
}

void OverlayWindow::_resize_result(const QPoint& delta) {
  // Measured from the geometry at the press and the whole distance since then, so rounding and
  // limits don't add up from one move to the next.
  const QRect rect = geo::resize_result(_resize_geometry, _resize_edges, delta, _area_at(_resize_geometry.center()));
  _result_size = rect.size();
  // Kept in step with the panel, so that the bubble collapses under it and a later expansion finds
  // the same place.
  _compact_pos = geo::compact_pos_for_panel(rect);
  setGeometry(rect);
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
  // An opening panel ignores the press. A closing one is taken to its end at once, so that the
  // press meets the bubble at its settled place and size.
  if (_transitioning) {
    if (_expanded) {
      event->ignore();
      return;
    }
    expand_anim->setCurrentTime(expand_anim->duration());
  }
  // Only accepted here; the application menu opens on release.
  if (event->button() == Qt::RightButton && !_expanded) {
    event->accept();
    return;
  }
  if (event->button() == Qt::LeftButton) {
    // Edges are tested before the drag strip, because the top 7 px of the panel belong to both and
    // should resize.
    const Qt::Edges edges = _result_edges_at(event->position());
    if (edges) {
      _resize_edges = edges;
      _resize_geometry = geometry();
      _drag_origin = event->globalPosition().toPoint();
      _update_resize_cursor(event->position());
      event->accept();
      return;
    }
    // The bubble can be dragged anywhere, the panel only by its top 48 px; presses further down go
    // to the base class.
    if (!_expanded || event->position().y() < 48) {
      _drag_origin = event->globalPosition().toPoint();
      _drag_window = pos();
      _drag_moved = false;
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
  if (_drag_origin && (event->buttons() & Qt::LeftButton)) {
    const QPoint delta = event->globalPosition().toPoint() - *_drag_origin;
    // Below the system's drag distance a press can still become a click. Resizing has no click to
    // protect and starts with the first pixel.
    if (!_resize_edges && !_drag_moved && delta.manhattanLength() < QApplication::startDragDistance()) return;
    // The entrance slide would go on moving the window against the drag. It is cut short in
    // mid-fade, so the opacity has to be completed by hand.
    if (_entrance_anim->state() == QAbstractAnimation::Running) {
      _entrance_anim->stop();
      setWindowOpacity(1.0);
    }
    if (_resize_edges) {
      _resize_result(delta);
      event->accept();
      return;
    }
    if (!_drag_window) return;
    _drag_moved = true;
    QPoint proposed = *_drag_window + delta;
    // The screen under the pointer decides, not the one under the window; otherwise clamping would
    // hold the window on its old monitor.
    QScreen* screen = QGuiApplication::screenAt(event->globalPosition().toPoint());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      proposed = {geo::clamp_into(proposed.x(), area.left(), area.right(), width()),
                  geo::clamp_into(proposed.y(), area.top(), area.bottom(), height())};
    }
    move(proposed);
    const QRect window = geometry();
    // The compact position is stored bottom-aligned in both cases: for a 42 px high bubble, bottom
    // - 42 + 1 is simply its top.
    _compact_pos =
        _expanded ? geo::compact_pos_for_panel(window) : QPoint(window.left(), window.bottom() - CIRCLE_SIZE + 1);
    if (QMenu* menu = _visible_menu()) _position_menu(menu);
    event->accept();
    return;
  }
  if (_expanded) _update_resize_cursor(event->position());
  QWidget::mouseMoveEvent(event);
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event) {
  const bool inside = rect().contains(event->position().toPoint());
  // Jumps to the end of the entrance, so that whatever the release opens is placed beside the
  // settled window.
  if (_entrance_anim->state() == QAbstractAnimation::Running)
    _entrance_anim->setCurrentTime(_entrance_anim->duration());
  // A finished resize returns here, so it can never count as a click further down.
  if (event->button() == Qt::LeftButton && _resize_edges) {
    _resize_edges = {};
    _drag_origin.reset();
    _update_resize_cursor(event->position());
    event->accept();
    return;
  }
  if (event->button() == Qt::RightButton && !_expanded && !_transitioning && inside) {
    _toggle_application_menu();
    event->accept();
    return;
  }
  // Has to be worked out before the two resets below, which clear the press it depends on.
  const bool click = event->button() == Qt::LeftButton && _drag_origin && !_drag_moved && inside;
  _drag_origin.reset();
  _drag_window.reset();
  // With a result waiting, a click on the bubble opens the panel again; without one it toggles the
  // quick menu.
  if (click && !_expanded) {
    if (_result_mode)
      _animate_geometry(true);
    else
      toggle_menu();
    event->accept();
    return;
  }
  // The timer may have run out during the drag, when _close_menu_if_outside does nothing. Without
  // a new start the menu would stay open with the pointer away from it.
  if (_visible_menu() && !frameGeometry().contains(QCursor::pos())) _menu_close_timer->start();
  QWidget::mouseReleaseEvent(event);
}

void OverlayWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) {
    QWidget::keyPressEvent(event);
    return;
  }
  // One press closes one layer: first an open menu, and the result only with the next press.
  // Escape is accepted even when there was nothing to close.
  if (_visible_menu())
    _hide_menus();
  else if (_result_mode)
    _guarded("escape", [this] { close_result(); });
  event->accept();
}

}  // namespace pv

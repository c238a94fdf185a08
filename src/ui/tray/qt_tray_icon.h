#pragma once
// The icon in the desktop's status area: logo and title, a left click opens
// the setup window, a right click pops up the tray menu with its bottom row on
// the pointer, and balloons hand their click action back. The tray holds no
// application state: choices leave through callbacks and the menu reads the
// state back through providers each time it opens. UI thread only.
#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QMap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <optional>
#include <utility>

#include "core/common/json.h"
#include "ui/kit/setup_widgets.h"
#include "ui/tray/tray_icon.h"

namespace pv {

namespace tray_menu {

// Text, enabled state of the three recording entries for a recording state.
struct RecordingEntries {
  QString meeting_key;
  bool meeting_enabled = false;
  QString recording_key;
  bool recording_enabled = false;
  QString dictation_key;
  bool dictation_enabled = false;
};
RecordingEntries recording_entries(const QString& origin, bool can_start, bool meeting_available);

// Where the menu's top-left goes so that its last row lies on the pointer:
// clamped to the left and top of the screen under the pointer only.
QPoint popup_position(const QPoint& cursor, const QSize& size_hint, const std::optional<QRect>& screen_geometry);

// One of en, fr, es, it, de; anything else gives en.
QString normalize_lang(const QString& lang);

}  // namespace tray_menu

// The main menu: rows take their text colour from the action's
// "trayTextColor" token (text_secondary when unset); disabled rows keep the
// stylesheet's colour.
class _TrayMenu : public RoundedMenu {
  Q_OBJECT

 public:
  using RoundedMenu::RoundedMenu;

 protected:
  void initStyleOption(QStyleOptionMenuItem* option, const QAction* action) const override;
};

class QtTrayIcon : public QSystemTrayIcon, public TrayIcon {
  Q_OBJECT

 public:
  static constexpr int MAIN_MENU_MIN_WIDTH = 104;
  static constexpr int MAIN_MENU_TEXT_CHROME_WIDTH = 64;

  // The tray's own labels: locale -> key -> text. They win over the shared
  // interface texts.
  static const QMap<QString, QMap<QString, QString>>& I18N();

  // When the menu is built: at once, or at the first right click (an idle
  // program then holds no menu, flags or icons it has not shown).
  enum class MenuBuild { now, at_first_open };

  explicit QtTrayIcon(TrayIconCallbacks callbacks, MenuBuild build = MenuBuild::now);
  ~QtTrayIcon() override;

  QString _t(const QString& key) const;
  void show_app_message(const QString& message, int timeout = 10000, const QString& click_action = {}) override;
  // False unless the controller says meetings can be recorded.
  bool meeting_available() const { return _meeting_available && _meeting_available(); }

  void show() override { QSystemTrayIcon::show(); }
  // Only true when a status area shows the icon.
  bool is_visible() const override { return QSystemTrayIcon::isSystemTrayAvailable() && isVisible(); }
  void set_icon(const QIcon& icon) override { setIcon(icon); }
  void set_meeting_available(std::function<bool()> query) override { _meeting_available = std::move(query); }
  void set_status(const QString& line) override;

  // Builds the menu when it is missing.
  void ensure_menu();
  void rebuild_menu();
  void refresh_recording();
  void refresh_bubble();
  void refresh_translation();
  void refresh_modes();

  void _on_activated(QSystemTrayIcon::ActivationReason reason);
  void _on_menu_hidden() { _menu_visible = false; }
  void _on_message_clicked();
  void _select_recording(const QString& source);
  void _select_translation(const QString& language_code);
  void _select_dictation_mode(const QString& mode_id);
  int _main_menu_width() const;

  QIcon _main_icon;
  QString lang;
  QString _message_click_action;

  QPointer<_TrayMenu> menu;
  QPointer<RoundedMenu> mode_menu;
  QPointer<QActionGroup> _mode_action_group;
  QPointer<RoundedMenu> translation_menu;
  QPointer<QActionGroup> _translation_action_group;
  QPointer<QAction> meeting_a;
  QPointer<QAction> recording_a;
  QPointer<QAction> dictation_a;
  QPointer<QAction> bubble_a;
  QPointer<QAction> close_a;
  bool _menu_visible = false;

 private:
  void _build_menu();

  TrayIconCallbacks _cb;
  std::function<bool()> _meeting_available;
};

}  // namespace pv

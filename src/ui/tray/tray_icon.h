#pragma once
// The notification-area icon and its menu, as the application controller
// makes and drives it.
#include <QIcon>
#include <QString>
#include <functional>
#include <utility>

#include "core/common/json.h"
#include "core/jobs/audio_file_controller.h"

namespace pv {

// What the tray menu calls back and asks; results of the callbacks are
// ignored and the recording state is read again after a choice.
struct TrayIconCallbacks {
  std::function<void()> quit;
  std::function<void()> setup;
  QString lang;
  std::function<void(const QString& action)> message_action;
  std::function<std::pair<Json, QString>()> dictation_modes_provider;
  std::function<void(const QString& mode_id)> dictation_mode_selected;
  std::function<std::pair<bool, QString>()> translation_settings_provider;
  std::function<void(const QString& language)> translation_selected;
  std::function<std::pair<QString, bool>()> recording_state_provider;
  std::function<void(const QString& source)> recording_selected;
  std::function<void(const QString& page)> open_page;
  std::function<void()> restart;
  std::function<bool()> bubble_hidden_provider;
  std::function<void(bool hidden)> bubble_toggle;
};

class TrayIcon : public TrayIconPort {
 public:
  virtual void show() = 0;
  // False where the desktop has no notification area.
  virtual bool is_visible() const = 0;
  virtual void set_icon(const QIcon& icon) = 0;
  virtual void set_meeting_available(std::function<bool()> query) = 0;
  virtual void hide() {}
  // The menu again under the current palette.
  virtual void rebuild_menu() {}
  // The dictation-mode submenu from the settings.
  virtual void refresh_modes() {}
  // A line under the program's name in the tooltip (the shortcut's state);
  // empty: the name alone.
  virtual void set_status(const QString&) {}
};

}  // namespace pv

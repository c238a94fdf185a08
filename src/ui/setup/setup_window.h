#pragma once
// The setup window as the application controller and its services use it:
// the page switch, the update button and the pages it refreshes. A page
// that does not exist is null.
#include <QIcon>
#include <QPixmap>

#include "core/jobs/audio_file_controller.h"
#include "core/updates/update_controller.h"

class QWidget;

namespace pv {

class SetupAudioFilePage;
class SetupHistoryPage;
class SetupAssistantPage;
class SetupMeetingsPage;
class SetupSettingsPage;

class SetupWindow : public SetupWindowPort, public UpdateWindow {
 public:
  virtual void set_window_icon(const QIcon& icon) = 0;
  // Rebuilt on a theme change: always read through the window.
  virtual SetupSettingsPage* settings_page() = 0;
  virtual SetupAudioFilePage* audio_file_page() = 0;
  virtual SetupHistoryPage* history_page() = 0;
  virtual SetupMeetingsPage* meetings_page() { return nullptr; }
  virtual SetupAssistantPage* assistant_page() { return nullptr; }
  // The name of the page on show ("menu", "model", "meetings", ...).
  virtual QString current_page() const { return {}; }

  // ---- presentation and theme ----
  // The top-level widget; null for a window that has none (tests).
  virtual QWidget* top_level_widget() { return nullptr; }
  // Sizes the window once to its designed size within its screen.
  virtual void prepare_initial_size() {}
  // A dialog among the window's descendants is visible.
  virtual bool has_visible_dialog() const { return false; }
  virtual bool is_active_window() const { return false; }
  // The window's current look, before a theme change.
  virtual QPixmap grab_snapshot() { return {}; }
  // Rebuilds every page under the new palette, fading the snapshot out.
  virtual void rebuild_for_theme(const QPixmap& /*snapshot*/) {}
};

}  // namespace pv

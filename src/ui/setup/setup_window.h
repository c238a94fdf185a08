#pragma once
// The setup window as the application controller and its services use it:
// the page switch, the update button and the pages it refreshes. A page
// that does not exist is null.
#include <QIcon>

#include "core/jobs/audio_file_controller.h"
#include "core/updates/update_controller.h"

namespace pv {

class SetupAudioFilePage;
class SetupHistoryPage;
class SetupSettingsPage;

class SetupWindow : public SetupWindowPort, public UpdateWindow {
 public:
  virtual void set_window_icon(const QIcon& icon) = 0;
  // Rebuilt on a theme change: always read through the window.
  virtual SetupSettingsPage* settings_page() = 0;
  virtual SetupAudioFilePage* audio_file_page() = 0;
  virtual SetupHistoryPage* history_page() = 0;
};

}  // namespace pv

#pragma once
// The real windows of the desktop application. The setup window and the
// first-run wizard read the application controller, which this layer cannot
// see: the application layer hands in how their inputs are taken from it.
#include <QString>
#include <functional>

#include "core/config/settings.h"
#include "ui/onboarding/onboarding_window.h"
#include "ui/setup/setup_window_host.h"
#include "ui/ui_factory.h"

namespace pv {

class HotkeyCaptureControl;
class SettingsAccess;

struct OnboardingInputs {
  AppSettings settings;
  HotkeyCaptureControl* hotkeys = nullptr;
  std::function<QString(const QString& key)> translate;
  OnboardingModelStep model_step;
};

struct SetupWindowInputs {
  SettingsAccess* settings = nullptr;
  SetupWindowHost host;
};

class DesktopUiFactory : public UiFactory {
 public:
  struct ControllerReaders {
    std::function<OnboardingInputs(AppController&)> onboarding;
    std::function<SetupWindowInputs(AppController&)> setup_window;
  };
  explicit DesktopUiFactory(ControllerReaders readers);

  void disable_transient_popup_animations() override;
  bool apply_ui_theme(const QString& preference) override;
  QIcon taskbar_logo_icon(const QString& assets_dir) override;
  std::unique_ptr<SoundCuePlayer> make_sound_cue_player(const QMap<QString, QString>& sound_paths) override;
  std::unique_ptr<Overlay> make_overlay(const QString& lang) override;
  std::unique_ptr<TrayIcon> make_tray_icon(const TrayIconCallbacks& callbacks) override;
  std::unique_ptr<SetupWindow> make_setup_window(AppController& controller) override;
  std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController& controller) override;
  void flush_windows() override;

 private:
  ControllerReaders _readers;
};

namespace desktop_ui_factory {
// The file itself when it exists, else the embedded copy of the same name
// in assets_subfolder; a program run from its build folder has no assets
// beside it.
QString file_or_embedded(const QString& path, const QString& assets_subfolder);
}  // namespace desktop_ui_factory

}  // namespace pv

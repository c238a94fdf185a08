#pragma once
// Makes the application's windows and applies the look. The desktop build
// supplies the widget factory; tests supply recording doubles.
#include <QIcon>
#include <QMap>
#include <QString>
#include <memory>

namespace pv {

class AppController;
class OnboardingWindow;
class Overlay;
class SetupWindow;
class SoundCuePlayer;
class TrayIcon;
struct TrayIconCallbacks;

class UiFactory {
 public:
  virtual ~UiFactory() = default;
  // Switches off combo-box and menu animations and menu fading.
  virtual void disable_transient_popup_animations() = 0;
  // "light", "dark" or "system"; true when the dark palette is active.
  virtual bool apply_ui_theme(const QString& preference) = 0;
  // The logo that suits the taskbar colour; null when its files are missing.
  virtual QIcon taskbar_logo_icon(const QString& assets_dir) = 0;
  virtual std::unique_ptr<SoundCuePlayer> make_sound_cue_player(const QMap<QString, QString>& sound_paths) = 0;
  virtual std::unique_ptr<Overlay> make_overlay(const QString& lang) = 0;
  virtual std::unique_ptr<TrayIcon> make_tray_icon(const TrayIconCallbacks& callbacks) = 0;
  // Reads the controller's services and commands while building its pages.
  virtual std::unique_ptr<SetupWindow> make_setup_window(AppController& controller) = 0;
  virtual std::unique_ptr<OnboardingWindow> make_onboarding_window(AppController& controller) = 0;
  // Hands what the windows queued (a map, a move) to the window system now,
  // while the event loop has not started yet.
  virtual void flush_windows() {}
};

}  // namespace pv

/*
 * Creates the concrete windows, tray icon and sound player and returns them as owning pointers to
 * their interfaces. The inputs of the setup and onboarding windows come from the reader functions
 * given to the constructor, which run each time such a window is made. Theme, popup and flush
 * calls are passed on to the functions that do the work. Sounds and the taskbar icon fall back to
 * the embedded assets when the given ones can't be used.
 */
#include "ui/desktop_ui_factory.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/setup_widgets.h"
#include "ui/onboarding/qt_onboarding_window.h"
#include "ui/overlay/overlay_window.h"
#include "ui/setup/setup_window_widget.h"
#include "ui/sound/qt_sound_cue_player.h"
#include "ui/tray/qt_tray_icon.h"

namespace pv {

// With subfolder "sounds", a missing "/x/ding.wav" is looked up as "sounds/ding.wav" under the
// assets directory. If that is missing too, the original path comes back, so a result is no proof
// that the file exists.
QString desktop_ui_factory::file_or_embedded(const QString& path, const QString& assets_subfolder) {
  if (path.isEmpty() || QFileInfo(path).isFile()) return path;
  const QString embedded =
      QDir(theme::assets_dir()).filePath(QDir(assets_subfolder).filePath(QFileInfo(path).fileName()));
  return QFileInfo(embedded).isFile() ? embedded : path;
}

DesktopUiFactory::DesktopUiFactory(ControllerReaders readers) : _readers(std::move(readers)) {}

void DesktopUiFactory::disable_transient_popup_animations() {
  // The cast gives null when there is no application object or it is not a QApplication.
  setup_widgets::disable_transient_popup_animations(qobject_cast<QApplication*>(QCoreApplication::instance()));
}

bool DesktopUiFactory::apply_ui_theme(const QString& preference) { return theme::apply_ui_theme(preference); }

QIcon DesktopUiFactory::taskbar_logo_icon(const QString& assets_dir) {
  const QIcon icon = theme::taskbar_logo_icon(assets_dir);
  return icon.isNull() ? theme::taskbar_logo_icon(theme::assets_dir()) : icon;
}

std::unique_ptr<SoundCuePlayer> DesktopUiFactory::make_sound_cue_player(const QMap<QString, QString>& sound_paths) {
  QMap<QString, QString> found;
  for (auto it = sound_paths.cbegin(); it != sound_paths.cend(); ++it)
    found.insert(it.key(), desktop_ui_factory::file_or_embedded(it.value(), QStringLiteral("sounds")));
  return std::make_unique<QtSoundCuePlayer>(found);
}

std::unique_ptr<Overlay> DesktopUiFactory::make_overlay(const QString& lang) {
  return std::make_unique<OverlayWindow>(lang);
}

std::unique_ptr<TrayIcon> DesktopUiFactory::make_tray_icon(const TrayIconCallbacks& callbacks) {
  return std::make_unique<QtTrayIcon>(callbacks, QtTrayIcon::MenuBuild::at_first_open);
}

// Returns null when there is no reader or it supplies no settings, so the caller has to check the
// result. The settings are handed over by reference and remain owned elsewhere.
std::unique_ptr<SetupWindow> DesktopUiFactory::make_setup_window(AppController& controller) {
  if (!_readers.setup_window) return nullptr;
  SetupWindowInputs inputs = _readers.setup_window(controller);
  if (!inputs.settings) return nullptr;
  return std::make_unique<SetupWindowWidget>(*inputs.settings, std::move(inputs.host));
}

std::unique_ptr<OnboardingWindow> DesktopUiFactory::make_onboarding_window(AppController& controller) {
  // Unlike the setup window, this one is created even without a reader, from default settings,
  // null hotkeys and an empty translate function.
  OnboardingInputs inputs = _readers.onboarding ? _readers.onboarding(controller) : OnboardingInputs{};
  auto window = std::make_unique<QtOnboardingWindow>(inputs.settings, inputs.hotkeys, std::move(inputs.translate));
  window->add_model_step(std::move(inputs.model_step));
  return window;
}

void DesktopUiFactory::flush_windows() { window_shape::flush_window_system(); }

}  // namespace pv

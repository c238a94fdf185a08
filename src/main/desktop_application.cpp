#include "main/desktop_application.h"

#include <cstdio>

#include "core/input/hotkey_controller.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"

namespace pv {

DesktopApplication::DesktopApplication(int& argc, char** argv)
    : _argc(argc), _argv(argv), _ui(DesktopUiFactory::ControllerReaders{&DesktopApplication::onboarding_inputs}) {
  set_app_controller_factory([this]() -> std::unique_ptr<ApplicationController> {
    // Made before the services: they read the program folder from it, and
    // Qt takes its own options (-platform, -display) from the real arguments.
    if (!QCoreApplication::instance()) {
      // Qt would abort without a display: say why and end with 1 instead.
      if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
          qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "parlovance: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
        throw ProcessExitRequest{1};
      }
      _app = std::make_unique<QApplication>(_argc, _argv);
    }
    return std::make_unique<AppController>(ControllerServices::production(_ui));
  });
}

DesktopApplication::~DesktopApplication() {
  set_app_controller_factory({});
  _app.reset();
}

OnboardingInputs DesktopApplication::onboarding_inputs(AppController& controller) {
  OnboardingInputs inputs;
  inputs.settings = controller.auth_manager->settings();
  inputs.hotkeys = controller.hotkey_controller.get();
  inputs.translate = [&controller](const QString& key) { return controller._t(key); };
  return inputs;
}

}  // namespace pv

#pragma once
// The desktop application as the process entry starts it: registers the
// controller factory that makes the process's QApplication from the real
// arguments, then the AppController over the production services and the
// real windows. Lives for the whole of main().
#include <QApplication>
#include <memory>

#include "ui/desktop_ui_factory.h"
#include "ui/foundations/paced_windows.h"

namespace pv {

class DesktopApplication {
 public:
  // After start-up, when freed heap pages go back to the system.
  static constexpr int HEAP_RELEASE_DELAY_MS = 10000;

  // argc and argv must outlive this object (main's own).
  DesktopApplication(int& argc, char** argv);
  // Unregisters the factory and ends the application object the factory
  // made; the controller is gone by then.
  ~DesktopApplication();
  DesktopApplication(const DesktopApplication&) = delete;
  DesktopApplication& operator=(const DesktopApplication&) = delete;

  // What the wizard reads of the controller.
  static OnboardingInputs onboarding_inputs(AppController& controller);
  // The settings and the services and commands the setup window reaches,
  // each looked up when used.
  static SetupWindowInputs setup_window_inputs(AppController& controller);
  // Both readers.
  static DesktopUiFactory::ControllerReaders controller_readers();

 private:
  int& _argc;
  char** _argv;
  DesktopUiFactory _ui;
  std::unique_ptr<QApplication> _app;
  std::unique_ptr<PacedWindows> _paced_windows;
};

}  // namespace pv

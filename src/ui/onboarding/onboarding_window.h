#pragma once
// The first-run onboarding window. The controller owns it: a closed wizard
// reports through on_closed and the controller destroys it afterwards.
#include <QString>
#include <functional>

#include "core/common/json.h"

class QWidget;

namespace pv {

class OnboardingWindow {
 public:
  virtual ~OnboardingWindow() = default;
  virtual void show() = 0;
  virtual void raise_and_activate() {}
  // The top-level widget, for the foreground request; null without one.
  virtual QWidget* top_level_widget() { return nullptr; }

  // The answers of a finished wizard, once, before the window closes.
  std::function<void(const Json& answers)> on_completed;
  // The window closed, finished or not.
  std::function<void()> on_closed;
};

}  // namespace pv

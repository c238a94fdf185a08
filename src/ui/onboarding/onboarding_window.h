#pragma once
// The first-run onboarding window. The controller owns it: a closed wizard
// reports through on_closed and the controller destroys it afterwards.
#include <QString>
#include <cstdint>
#include <functional>

#include "core/common/json.h"

class QWidget;

namespace pv {

// The local-model step: the recognition model the assistant offers and how
// it is fetched. `download` returns at once; its reports arrive on the GUI
// thread: progress(done, total) while it runs, then finished("") or
// finished(the interface text key naming the cause) once.
struct OnboardingModelStep {
  QString model_id;
  QString title;
  std::int64_t size_bytes = 0;
  std::function<void(std::function<void(std::int64_t, std::int64_t)> progress,
                     std::function<void(const QString& error_key)> finished)>
      download;

  bool offered() const { return !model_id.isEmpty() && download != nullptr; }
};

class OnboardingWindow {
 public:
  virtual ~OnboardingWindow() = default;
  virtual void show() = 0;
  virtual void raise_and_activate() {}
  // Lays the window out and makes its native window ahead of show(), so
  // that showing it costs the event loop less at once.
  virtual void prepare_native_window() {}
  // The top-level widget, for the foreground request; null without one.
  virtual QWidget* top_level_widget() { return nullptr; }

  // The answers of a finished wizard, once, before the window closes.
  std::function<void(const Json& answers)> on_completed;
  // The window closed, finished or not.
  std::function<void()> on_closed;
};

}  // namespace pv

#pragma once
// The local-model step of the wizard: offers the smallest recognition model
// the build can verify, downloads it with a progress bar, names the cause of
// a failure and lets the user try again. GUI thread.
#include <cstdint>

#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_window.h"

class QProgressBar;

namespace pv {

class ModelPage : public Page {
  Q_OBJECT

 public:
  ModelPage(QtOnboardingWindow* window, OnboardingModelStep step);

  void start_download();
  void on_progress(std::int64_t done, std::int64_t total);
  void on_finished(const QString& error_key);

  OnboardingModelStep step;
  QLabel* description;
  QProgressBar* bar;
  QLabel* status;
  QLabel* problem_note;
  QPushButton* action;
  // Shown after a failure: the wizard goes on without a model.
  QPushButton* skip;
  bool downloading = false;
  bool downloaded = false;
  // The attempt goes on from bytes an earlier one kept.
  bool resuming = false;
  std::int64_t last_done = -1;  // -1: no report yet in this attempt
};

}  // namespace pv

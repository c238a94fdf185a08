#pragma once
// The local-model step of the wizard: offers the smallest recognition model
// the build can verify, downloads it with a progress bar, names the cause of
// a failure and lets the user try again, or go on without it. GUI thread.
#include <QLocale>
#include <cstdint>
#include <functional>

#include "ui/foundations/download_numbers.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/onboarding/onboarding_window.h"

class QProgressBar;
class QTimer;

namespace pv {

class ModelPage : public Page {
  Q_OBJECT

 public:
  ModelPage(QtOnboardingWindow* window, OnboardingModelStep step);

  void start_download();
  void on_progress(std::int64_t done, std::int64_t total);
  void on_finished(const QString& error_key);
  // The status says the numbers as of now: the speed, or a stall once the
  // bytes have not moved for the bound Models uses too.
  void show_numbers();

  OnboardingModelStep step;
  QLocale locale;
  QLabel* description;
  QProgressBar* bar;
  QLabel* status;
  QLabel* problem_note;
  QPushButton* action;
  // The wizard goes on without the model.
  QPushButton* skip;
  bool downloading = false;
  bool downloaded = false;
  // The attempt goes on from bytes an earlier one kept.
  bool resuming = false;
  // This attempt's reports; none yet: not known.
  download_numbers::Pace pace;
  // Where the attempt started: a failure before a byte more came is told
  // as one at the start.
  std::int64_t first_done = -1;
  // Monotonic seconds: the speed's and the stall's clock.
  std::function<double()> now;
  // Tells the numbers again while the download runs, reports or not.
  QTimer* numbers_timer;

 private:
  QString format_size(std::int64_t bytes) const;
};

}  // namespace pv

#pragma once
// The local-model step of the wizard: offers the smallest recognition model
// the build can verify, downloads it with a progress bar, names the cause of
// a failure and lets the user try again, or go on without it. GUI thread.
#include <QLocale>
#include <cstdint>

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
  // The bytes have not moved for the bound: the status says so.
  void on_stalled();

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
  std::int64_t last_done = -1;  // -1: no report yet in this attempt
  std::int64_t last_total = 0;
  // Where the attempt started: a failure before a byte more came is told
  // as one at the start.
  std::int64_t first_done = -1;
  // Fires when the bytes have not moved for the bound Models uses too.
  QTimer* stall_timer;

 private:
  QString format_size(std::int64_t bytes) const;
  // The text of key with {done} and {total} filled in the total's unit.
  QString part_text(const QString& key, std::int64_t done, std::int64_t total) const;
};

}  // namespace pv

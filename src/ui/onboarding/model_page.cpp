#include "ui/onboarding/model_page.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/common/clock.h"
#include "core/diagnostics/diag_trace.h"
#include "ui/foundations/download_failure_text.h"
#include "ui/foundations/size_text.h"
#include "ui/onboarding/onboarding_drawing.h"
#include "ui/onboarding/qt_onboarding_window.h"

namespace pv {

using namespace onboarding;

namespace {

// A failure that deleted what it had fetched starts again from nothing.
const QString NOT_VERIFIED_KEY = QStringLiteral("model_download_not_verified");

}  // namespace

ModelPage::ModelPage(QtOnboardingWindow* window, OnboardingModelStep offered)
    : Page(window),
      step(std::move(offered)),
      locale(size_text::locale_of(window->ui_lang)),
      now([] { return Clock::system().monotonic_seconds(); }) {
  add_title(t(QStringLiteral("onboarding_model_title")));
  description = text_label(t(QStringLiteral("onboarding_model_description"))
                               .replace(QStringLiteral("{model}"), step.title)
                               .replace(QStringLiteral("{size}"), format_size(step.size_bytes)),
                           QStringLiteral("MenuItemSubtitle"));
  root->addWidget(description);
  staged.push_back(description);
  root->addSpacing(SECTION_GAP);
  // The track shows only once there is something to fill it.
  bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("OnboardingModelBar"));
  bar->setRange(0, 1000);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(8);
  keep_size_when_hidden(bar);
  bar->hide();
  root->addWidget(bar);
  status = text_label(QString(), QStringLiteral("MenuItemSubtitle"));
  root->addWidget(status);
  problem_note = text_label(QString(), QStringLiteral("ShortcutProblemNote"));
  problem_note->hide();
  root->addWidget(problem_note);
  root->addStretch(1);
  action = add_continue(t(QStringLiteral("onboarding_model_download")), [this] {
    if (downloaded)
      assistant->next();
    else
      start_download();
  });
  // Offline, or not wanting the download now, the user goes on without it;
  // a download already running goes on behind the wizard.
  skip = new QPushButton(t(QStringLiteral("onboarding_model_skip")));
  skip->setObjectName(QStringLiteral("OnboardingSkipButton"));
  skip->setCursor(Qt::PointingHandCursor);
  skip->setFlat(true);
  keep_size_when_hidden(skip);
  connect(skip, &QPushButton::clicked, this, [this] { assistant->next(); });
  root->addWidget(skip, 0, Qt::AlignHCenter);
  numbers_timer = new QTimer(this);
  numbers_timer->setInterval(1000);
  connect(numbers_timer, &QTimer::timeout, this, &ModelPage::show_numbers);
}

void ModelPage::show_numbers() {
  if (!downloading || !pace.known()) return;
  status->setText(download_numbers::line(pace, now(), t, locale, resuming));
}

QString ModelPage::format_size(std::int64_t bytes) const {
  return size_text::format_bytes(bytes, t, locale);
}

void ModelPage::start_download() {
  if (downloading || downloaded || !step.offered()) return;
  downloading = true;
  resuming = false;
  pace.clear();
  first_done = -1;
  problem_note->hide();
  action->setEnabled(false);
  status->setText(t(QStringLiteral("onboarding_model_starting")));
  diag_trace::trace_event("onboarding", "model_step.download_started", Json{{"model_id", step.model_id}});
  // The page may be gone when a report arrives: the wizard can be closed
  // while the download runs.
  QPointer<ModelPage> self(this);
  step.download(
      [self](std::int64_t done, std::int64_t total) {
        if (self) self->on_progress(done, total);
      },
      [self](const QString& error_key) {
        if (self) self->on_finished(error_key);
      });
}

void ModelPage::on_progress(std::int64_t done, std::int64_t total) {
  if (!downloading || total <= 0) return;
  // A first report above zero is of bytes kept from an earlier attempt; a
  // drop later means the host sent the file from its start after all.
  if (!pace.known()) {
    resuming = done > 0;
    first_done = done;
  } else if (done < pace.done()) {
    resuming = false;
    first_done = -1;
  }
  pace.report(done, total, now());
  const double share = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  bar->setValue(static_cast<int>(share * 1000));
  bar->show();
  if (!numbers_timer->isActive()) numbers_timer->start();
  show_numbers();
}

void ModelPage::on_finished(const QString& error_key) {
  if (!downloading) return;
  downloading = false;
  numbers_timer->stop();
  action->setEnabled(true);
  if (error_key.isEmpty()) {
    downloaded = true;
    bar->setValue(1000);
    bar->show();
    status->setText(t(QStringLiteral("onboarding_model_ready")));
    action->setText(t(QStringLiteral("onboarding_continue")));
    assistant->answers["local_model_downloaded"] = step.model_id.toStdString();
    diag_trace::trace_event("onboarding", "model_step.downloaded", Json{{"model_id", step.model_id}});
    return;
  }
  bar->setValue(0);
  bar->hide();
  status->clear();
  // The bytes fetched so far stay on disk and the next attempt asks only
  // for the rest; a file that failed its check was deleted.
  const std::int64_t last_done = pace.known() ? pace.done() : 0;
  const bool kept = last_done > 0 && error_key != NOT_VERIFIED_KEY;
  const bool at_resume_start = resuming && last_done == first_done;
  problem_note->setText(download_failure_text::sentence(error_key, kept ? last_done : 0, pace.total(), t, locale,
                                                        download_failure_text::Resume::retry_button, at_resume_start));
  problem_note->show();
  action->setText(t(QStringLiteral("onboarding_model_retry")));
  diag_trace::trace_event("onboarding", "model_step.download_failed",
                          Json{{"model_id", step.model_id}, {"error_key", error_key}, {"kept_bytes", kept ? last_done : 0}});
}

}  // namespace pv

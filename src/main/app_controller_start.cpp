// The start behind the bubble: the databases open on a worker while the
// bubble goes up, and the rest runs from the event loop in short steps, so
// that the bubble and the desktop's pings are answered between them.
#include <QCoreApplication>
#include <QThread>

#include "core/common/error.h"
#include "core/config/interface_texts.h"
#include "core/diagnostics/diag_trace.h"
#include "core/glossary/glossary_service.h"
#include "core/history/history_service.h"
#include "core/jobs/audio_file_jobs.h"
#include "core/settings/auth_manager.h"
#include "main/app_controller.h"
#include "main/app_version.h"
#include "main/single_instance_bridge.h"
#include "main/startup_failure.h"
#include "platform/font_config.h"

namespace pv {

namespace {
const char* COMPONENT = "main";
}  // namespace

using diag_trace::trace_event;

void AppController::_read_ahead_behind_bubble() {
  // The bubble went up without fonts or texts; the tray, the panel and the
  // windows after it find both read on this worker.
  const QString lang = _ui_lang();
  _threads.start(QStringLiteral("ParlovanceReadAhead"), [lang] {
    if (!font_config::read_ahead()) trace_event(COMPONENT, "startup.font_config_unread");
    interface_texts::build_setup_i18n_map().table(lang);
  });
}

void AppController::_open_stores_behind_bubble() {
  _start_stores = std::make_shared<StartStores>();
  _start_stores->owner = this;
  const QString env = _app_env();
  const auto body = [stores = _start_stores, env, glossary = services.glossary_service,
                     history = services.history_service, jobs = services.job_repository,
                     auth = auth_manager.get(), version = app_version::APP_VERSION()] {
    // The kept update bundle's signature is checked in a child process; its
    // answer is kept, so the start's reads of the cached policy on the
    // interface thread find it. A failed check is met there again, and told.
    try {
      auth->_get_signed_update_payload(version);
    } catch (...) {
    }
    std::shared_ptr<GlossaryService> opened_glossary;
    std::unique_ptr<HistoryService> opened_history;
    std::unique_ptr<AudioFileJobRepository> opened_jobs;
    std::exception_ptr glossary_error, history_error, jobs_error;
    try {
      opened_glossary = glossary(env);
    } catch (...) {
      glossary_error = std::current_exception();
    }
    try {
      opened_history = history(env);
    } catch (...) {
      history_error = std::current_exception();
    }
    try {
      opened_jobs = jobs(env);
    } catch (...) {
      jobs_error = std::current_exception();
    }
    {
      std::lock_guard lock(stores->lock);
      stores->opened = true;
      stores->opened_on = QThread::currentThreadId();
      stores->glossary = std::move(opened_glossary);
      stores->history = std::move(opened_history);
      stores->jobs = std::move(opened_jobs);
      stores->glossary_error = glossary_error;
      stores->history_error = history_error;
      stores->jobs_error = jobs_error;
      // Under the lock: the controller cannot go between the check and the post.
      if (AppController* owner = stores->owner)
        QMetaObject::invokeMethod(
            owner, [owner] { owner->_run_start_step(&AppController::_start_with_stores); }, Qt::QueuedConnection);
    }
    // What interrupted settings writes left behind goes last, not before the
    // bubble: it lists and matches every settings folder.
    try {
      auth->remove_stale_temporaries();
    } catch (const std::exception& e) {
      diag_trace::trace_exception(COMPONENT, "startup.stale_temporaries_failed", "stale_temporaries_failed", &e);
    } catch (...) {
      diag_trace::trace_exception(COMPONENT, "startup.stale_temporaries_failed", "stale_temporaries_failed", nullptr);
    }
  };
  // A group that refuses threads is closing: the stores open here instead.
  if (_threads.start(QStringLiteral("ParlovanceStartStores"), body) == 0) body();
}

void AppController::_queue_start_step(StartStep step) {
  // Queued: the event loop answers what waits (a ping, a repaint) first.
  QMetaObject::invokeMethod(this, [this, step] { _run_start_step(step); }, Qt::QueuedConnection);
}

void AppController::_run_start_step(StartStep step) {
  if (_quitting) return;
  try {
    (this->*step)();
  } catch (const ProcessExitRequest& request) {
    _stop_owned_work();
    QCoreApplication::exit(request.code);
  } catch (...) {
    _fail_start(std::current_exception());
  }
}

void AppController::_fail_start(std::exception_ptr error) {
  const Error unknown("startup_failed", "The start failed");
  const std::exception* failure = &unknown;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    failure = &thrown;
    _boot(QStringLiteral("main.exception ") + QString::fromStdString(error_class_name(thrown)) + ": " +
          QString::fromUtf8(thrown.what()));
  } catch (...) {
    _boot(QStringLiteral("main.exception ") + QString::fromUtf8(unknown.what()));
  }
  try {
    _stop_owned_work();
    if (services.start_failed) {
      services.start_failed(error);
      return;
    }
    // As a failure out of the constructor ends the run: the names go first,
    // so that a new start does not find this one behind its dialog.
    if (_instance_bridge) _instance_bridge->close();
    entry::_release_instance_name_claim();
    entry::_report_startup_failure(*failure, entry::traceback_text(*failure));
  } catch (const std::exception& report_error) {
    diag_trace::trace_exception(COMPONENT, "startup.failure_report_failed", "startup_failure_report_failed",
                                &report_error);
  } catch (...) {
    trace_event(COMPONENT, "startup.failure_report_failed");
  }
  QCoreApplication::exit(1);
}

void AppController::_when_started(std::function<void()> action) {
  if (_quitting) return;
  if (_startup_complete) {
    action();
    return;
  }
  _after_start.push_back(std::move(action));
}

}  // namespace pv

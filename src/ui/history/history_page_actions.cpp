// The history page: exporting a row, copying, downloading and deleting rows, and
// waiting for running exports at shutdown.
#include <QClipboard>
#include <QGuiApplication>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/history/history_errors.h"
#include "core/history/history_export.h"
#include "core/history/history_text.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_list_model.h"
#include "ui/history/history_page_records.h"
#include "ui/history/history_text_export.h"
#include "ui/history/setup_history_page_widget.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using namespace history_list;
using namespace history_page;

namespace {

const QStringList& audio_formats() { return history_export::HISTORY_AUDIO_EXPORT_FORMATS(); }

bool is_export_format(const QString& format) {
  return history_text_export::HISTORY_TEXT_EXPORT_FORMATS().contains(format) || audio_formats().contains(format);
}

// Trims and lowercases the value, so " DOCX " becomes "docx", and a blank value becomes "txt". It
// does not check that the result is a known format; callers pair it with is_export_format.
QString normalized_format(const QString& value) {
  const QString format = value.trimmed().toLower();
  return format.isEmpty() ? QStringLiteral("txt") : format;
}

// A row whose data is not a Json value gives an empty object, so the loop in _delete_history_row
// can test each row with empty_record instead of handling a failed conversion.
Json record_of(const QModelIndex& index) {
  const QVariant value = index.data(HISTORY_RECORD_ROLE);
  return value.canConvert<Json>() ? value.value<Json>() : Json::object();
}

}  // namespace

// One running export: its cancel flag and whether its work has ended, so
// shutdown can wait for it against one deadline.
struct SetupHistoryPageWidget::ExportJob {
  // Raised on the UI thread and polled by the running export without taking the lock, hence
  // atomic.
  std::atomic<bool> cancel{false};
  std::mutex lock;  // guards done
  std::condition_variable done_changed;
  bool done = false;
};

// Works as a toggle: a call while the menu is open closes it and opens nothing. Otherwise it
// builds a new menu, and popup returns at once, so the menu and its connections outlive this call.
void SetupHistoryPageWidget::_show_history_export_format_menu(const QString& item_id, const QPoint& anchor_global) {
  if (_history_export_format_menu && _history_export_format_menu->isVisible()) {
    _history_export_format_menu->hide();
    return;
  }
  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("HistoryExportFormatMenu"));
  // Captures item_id by reference because it runs only inside this function. The triggered handler
  // it connects copies the id and format, since it fires after the function has returned.
  const auto add_entry = [this, menu, &item_id](const QString& format, const QString& label, bool enabled) {
    QAction* action = menu->addAction(label);
    action->setData(format);
    action->setEnabled(enabled);
    connect(action, &QAction::triggered, this,
            [this, item_id, format] { _set_history_row_export_format(item_id, format); });
  };
  for (const QString& format : history_text_export::HISTORY_TEXT_EXPORT_FORMATS())
    add_entry(format, _export_format_label(format), true);
  menu->addSeparator();
  // Audio formats stay listed but greyed out for a row without a recording; text formats need only
  // the record.
  const bool has_recording = _row_flag(item_id, HISTORY_AUDIO_ENABLED_ROLE);
  for (const QString& format : audio_formats()) add_entry(format, _export_format_label(format), has_recording);
  _history_export_format_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    // The pointer is cleared only if it still names this menu, so a late hide cannot drop a newer
    // one. deleteLater is used because the menu is still in the middle of hiding here and owns the
    // actions that may yet fire.
    if (_history_export_format_menu == menu) _history_export_format_menu = nullptr;
    menu->deleteLater();
  });
  menu->popup(anchor_global);
}

// An id that is no longer in the model reads as false, so callers that need the row to exist check
// index_for_id separately.
bool SetupHistoryPageWidget::_row_flag(const QString& item_id, int role) const {
  const QModelIndex index = _history_model->index_for_id(item_id);
  return index.isValid() && index.data(role).toBool();
}

void SetupHistoryPageWidget::_set_history_row_export_format(const QString& item_id, const QString& value) {
  if (!_history_model->index_for_id(item_id).isValid()) return;
  const QString format = normalized_format(value);
  if (!is_export_format(format)) return;
  _history_model->set_export_format(item_id, format);
}

// Exports the selected record: checks the record, format and busy flag, asks for a destination,
// then hands the writing to _start_history_export_worker. A cancelled file dialog gives an empty
// path and ends it without a message.
void SetupHistoryPageWidget::_export_history_item(const QString& export_format) {
  if (empty_record(_selected_history_record())) return;
  const QString format = normalized_format(export_format);
  if (!is_export_format(format)) return;
  if (_row_flag(_history_selected_id, HISTORY_EXPORT_BUSY_ROLE)) return;
  // The check above has already made _selected_history_record load and store the record, so this
  // pointer is set. Holding a share keeps the record alive through the dialog and the worker's
  // writing, even if the selection replaces the member meanwhile.
  const std::shared_ptr<const Json> shared_record = _history_selected_record;
  const Json& record = *shared_record;
  // "txt_timed" is a format but not a file extension, so the dialog gets ".txt" and the "txt"
  // filter text. The worker still receives the full format name.
  const QString extension = format == QLatin1String("txt_timed") ? QStringLiteral("txt") : format;
  QString title = record_text(record, "title");
  if (title.isEmpty()) title = QStringLiteral("transcription");
  const QString stem = setup_widgets::_split_extension(title).first;
  const bool audio = audio_formats().contains(format);
  const QString filter = audio ? QStringLiteral("%1 (*.%2)").arg(format.toUpper(), format)
                               : t(QStringLiteral("audio_file_export_filter_") + extension);
  setup_widgets::ExportPathRequest request;
  request.title = t(QStringLiteral("audio_file_download_title"));
  request.stem = stem;
  request.extension = QStringLiteral(".") + extension;
  request.name_filter = filter;
  request.fallback_stem = QStringLiteral("transcription");
  request.overwrite_question = t(QStringLiteral("export_overwrite_confirm"));
  const QString destination = setup_widgets::ask_export_path(this, request);
  if (destination.isEmpty()) return;
  const QString item_id = _history_selected_id;
  if (audio) {
    QString source;
    if (_options.history_service) {
      try {
        source = _options.history_service->audio_path(item_id);
      } catch (const std::exception&) {
        source.clear();
      }
    }
    // A service that is absent, throws or has no recording all end here, before any row is marked
    // busy.
    if (source.isEmpty()) return _show_history_action_error();
    _start_history_export_worker(item_id, [source, destination, format](const std::atomic<bool>& cancel) {
      history_export::export_history_audio(source, destination, format, &cancel);
    });
    return;
  }
  // Labels are translated before the worker starts and captured by value, so the writing code
  // never has to call back into the widget for them.
  const QMap<QString, QString> labels = {
      {QStringLiteral("source"), t(QStringLiteral("docx_export_source"))},
      {QStringLiteral("exported"), t(QStringLiteral("docx_export_date"))},
      {QStringLiteral("transcription"), t(QStringLiteral("docx_export_transcription"))},
      {QStringLiteral("translation"), t(QStringLiteral("docx_export_translation"))}};
  const QString version = _options.generator_version;
  _start_history_export_worker(
      item_id, [shared_record, destination, format, labels, version](const std::atomic<bool>& cancel) {
        history_text_export::_write_history_text_export(
            *shared_record, destination, format, labels, [&cancel] { return cancel.load(); }, version);
      });
}

// Runs one export per item. A second request for the same id, or any request after shutdown began,
// is dropped silently. The job is shared between the list of running exports and the worker's
// closure, so its flag and lock outlive whichever side lets go first.
void SetupHistoryPageWidget::_start_history_export_worker(const QString& item_id,
                                                          std::function<void(const std::atomic<bool>&)> operation) {
  if (_history_export_shutdown || item_id.isEmpty()) return;
  for (const auto& entry : _history_export_threads)
    if (entry.first == item_id) return;
  if (!_options.run_worker) return _show_history_action_error();
  // set_export_busy must accept the row before the job is listed; otherwise has_running_operation
  // would report an export that never starts.
  if (!_history_model->set_export_busy(item_id, true)) return;
  history_list->set_export_animation_active(item_id, true);
  auto job = std::make_shared<ExportJob>();
  _history_export_threads.emplace_back(item_id, job);
  const QString name = QStringLiteral("ParlovanceHistoryExport-") + item_id.left(8);
  // An empty code means success or a requested cancel; anything else makes the finish handler show
  // an error. Every exception is turned into a code here, so the steps that mark the job done are
  // always reached.
  auto work = [job, operation = std::move(operation)]() -> QString {
    QString code;
    try {
      operation(job->cancel);
    } catch (const HistoryAudioExportCancelled&) {
      // A cancel asked for through the job's flag is not an error. The same exception with the
      // flag down is reported as one.
      code = job->cancel.load() ? QString() : QStringLiteral("history_export_cancelled");
    } catch (const Error& error) {
      // An error without a code gets a general one, because an empty string would pass for
      // success.
      code = QString::fromStdString(error.code());
      if (code.isEmpty()) code = QStringLiteral("history_export_failed");
    } catch (const std::exception& error) {
      code = QString::fromUtf8(error.what());
      if (code.isEmpty()) code = QStringLiteral("history_export_failed");
    } catch (...) {
      code = QStringLiteral("history_export_failed");
    }
    {
      // done changes under the lock so that prepare_shutdown cannot test it, miss the notification
      // and then sleep until the deadline. It is set on the worker, not at delivery, because the
      // UI thread may be blocked in that wait.
      std::lock_guard lock(job->lock);
      job->done = true;
    }
    job->done_changed.notify_all();
    return code;
  };
  _options.run_worker(this, name, std::move(work),
                      [this, item_id](const QString& code) { _on_history_audio_export_finished(item_id, code); });
}

// Handles text exports as well as audio ones. The entry is removed before the shutdown test; after
// shutdown the row state has already been reset, so nothing else is touched.
void SetupHistoryPageWidget::_on_history_audio_export_finished(const QString& item_id, const QString& error) {
  std::erase_if(_history_export_threads, [&](const auto& entry) { return entry.first == item_id; });
  if (_history_export_shutdown) return;
  _history_model->set_export_busy(item_id, false);
  history_list->set_export_animation_active(item_id, false);
  if (!error.isEmpty()) _show_history_action_error();
}

// An export counts as running until its result is delivered, which is slightly later than the
// moment its job is marked done.
bool SetupHistoryPageWidget::has_running_operation() const { return !_history_export_threads.empty(); }

// Cancels all exports first and waits second, so they wind down side by side. The flag set at the
// start also blocks new exports and record reads.
void SetupHistoryPageWidget::prepare_shutdown(double timeout) {
  _history_export_shutdown = true;
  for (const auto& entry : _history_export_threads) entry.second->cancel.store(true);
  // Negative, NaN and infinite timeouts become 0, which only checks whether each job is already
  // done.
  const double bounded = std::isfinite(timeout) ? std::max(0.0, timeout) : 0.0;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
  // The deadline is shared: with a timeout of 2 seconds and three exports the whole loop waits
  // about 2 seconds, not 6. A job still unfinished then is dropped from the list but keeps its own
  // state through the worker's share.
  for (const auto& entry : _history_export_threads) {
    ExportJob& job = *entry.second;
    std::unique_lock lock(job.lock);
    job.done_changed.wait_until(lock, deadline, [&job] { return job.done; });
  }
  for (const auto& entry : _history_export_threads) {
    _history_model->set_export_busy(entry.first, false);
    history_list->set_export_animation_active(entry.first, false);
  }
  _history_export_threads.clear();
}

// ---- copy, download and delete ----

void SetupHistoryPageWidget::_copy_history_row(const QString& item_id) {
  if (!_options.history_service) return;
  Json record;
  try {
    record = _options.history_service->get(item_id);
  } catch (const std::exception&) {
    return;
  }
  if (empty_record(record)) return;
  const QString recognised = record_text(record, "original_text");
  const QString text = record_text(record, "text");
  QString result = recognised.isEmpty() ? text : recognised;
  // The recognised text is normally copied, with the other text as fallback. The exception is a
  // search that matches only the other text while no timed transcript is shown: for original_text
  // "hello" and text "bonjour", the query "bonjour" copies "bonjour", while "hello" copies
  // "hello".
  const QString query = history::normalize_history_search(history_list->search_query);
  if (!recognised.isEmpty() && !query.isEmpty() && !history_list->shows_timed_transcript(item_id) &&
      !history::normalize_history_search(recognised).contains(query) &&
      history::normalize_history_search(text).contains(query))
    result = text;
  // Whitespace alone leaves the clipboard as it was and shows no highlight.
  if (result.trimmed().isEmpty()) return;
  QGuiApplication::clipboard()->setText(result);
  history_list->show_copy_feedback(item_id);
}

void SetupHistoryPageWidget::_download_history_row(const QString& item_id) {
  if (!_history_model->index_for_id(item_id).isValid() || _row_flag(item_id, HISTORY_EXPORT_BUSY_ROLE)) return;
  _select_history_item(item_id);
  // The selection may not have moved to the row, and _export_history_item works on the selected
  // record, so the id is compared before exporting.
  if (_history_selected_id == item_id) _export_history_item(_history_model->export_format_for_id(item_id));
}

void SetupHistoryPageWidget::_delete_history_row(const QString& item_id) {
  // A copy, because item_id is a reference and the selection change below rewrites members that it
  // could refer to.
  const QString target = item_id;
  if (!_history_model->index_for_id(target).isValid() || _row_flag(target, HISTORY_EXPORT_BUSY_ROLE)) return;
  _select_history_item(target);
  if (_history_selected_id != target || !_options.history_service) return;
  bool deleted = false;
  try {
    // Playback holds the recording open through _history_audio_file, so it is stopped and closed
    // before the service is asked to delete the item.
    _release_history_audio_source();
    deleted = _options.history_service->delete_item(target);
  } catch (const std::exception&) {
    deleted = false;
  }
  if (!deleted) return _show_history_action_error();
  _cancel_history_editor();
  // The list is rebuilt without the deleted row at once, so the card disappears before the
  // scheduled refresh reads the history again.
  Json remaining = Json::array();
  for (int row = 0; row < _history_model->rowCount(); ++row) {
    const Json record = record_of(_history_model->index(row, 0));
    if (empty_record(record) || record_text(record, "id") == target) continue;
    remaining.push_back(record);
  }
  _history_model->set_records(remaining);
  _history_dirty = true;
  _schedule_history_refresh();
}

}  // namespace pv

// What the meetings page does to meetings: the add menu (start or import),
// retry, delete, and the report export, all on the UI thread.
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <exception>
#include <stdexcept>

#include "core/common/error.h"
#include "core/common/loose_value.h"
#include "core/diagnostics/diag_trace.h"
#include "core/export/transcript_export.h"
#include "core/media/audio_file_support.h"
#include "core/meeting/meeting_store.h"
#include "platform/user_temp_dir.h"
#include "ui/kit/setup_widgets.h"
#include "ui/lists/media_action_button.h"
#include "ui/meetings/setup_meetings_page_widget.h"

namespace pv {

void SetupMeetingsPageWidget::_show_add_menu() {
  auto* menu = new RoundedMenu(this);
  // Menus of earlier openings go once they close.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  connect(menu->addAction(t(QStringLiteral("meeting_menu_start"))), &QAction::triggered, this, [this] {
    if (!_start_meeting) return;
    try {
      _start_meeting();
    } catch (const std::exception& error) {
      diag_trace::trace_event("meeting", "page_action_failed", Json{{"action", "start"}}, &error);
    } catch (...) {
      diag_trace::trace_event("meeting", "page_action_failed", Json{{"action", "start"}});
    }
  });
  connect(menu->addAction(t(QStringLiteral("meetings_add_import"))), &QAction::triggered, this,
          [this] { _import_file(); });
  _popup_below(menu, add_button);
}

void SetupMeetingsPageWidget::_popup_below(QMenu* menu, QWidget* button) {
  _open_menu = qobject_cast<RoundedMenu*>(menu);
  menu->popup(button->mapToGlobal(QPoint(0, button->height() + 4)));
}

void SetupMeetingsPageWidget::_import_file() {
  if (!controller) return;
  const QString path = setup_widgets::file_dialog_provider().get_open_file_name(
      this, t(QStringLiteral("meetings_add_import")), QString(),
      QLatin1String(audio_file_support::WHISPER_NATIVE_FILTER_LABEL));
  if (path.isEmpty()) return;
  QString meeting_id;
  if (!_guarded("add_file", [&] { meeting_id = controller->add_file(path); })) return;
  open_meeting(meeting_id);
}

void SetupMeetingsPageWidget::_retry_selected() {
  const QString meeting_id = _current_id;
  if (meeting_id.isEmpty() || !controller) return;
  _guarded("retry", [&] { controller->retry(meeting_id); });
}

void SetupMeetingsPageWidget::_delete_selected() {
  const QString meeting_id = _current_id;
  // A second click before the queued refresh hid the detail: nothing left.
  if (meeting_id.isEmpty() || !controller) return;
  _current_id.clear();
  if (!_guarded("delete", [&] { controller->remove(meeting_id); })) _current_id = meeting_id;
}

void SetupMeetingsPageWidget::_delete_meeting(const QString& meeting_id) {
  if (meeting_id.isEmpty() || !controller) return;
  _guarded("delete", [&] { controller->remove(meeting_id); });
}

// ---------------------------------------------------------------- export

void SetupMeetingsPageWidget::_download_summary() {
  const Json meeting = _selected();
  if (loose_value::member_text(meeting, "status") != QLatin1String(meeting_store::STATUS_READY)) return;
  QString kind = _export_format();
  if (!meeting_export::EXPORT_FORMATS.contains(kind)) kind = QStringLiteral("pdf");
  _export(meeting, kind);
}

void SetupMeetingsPageWidget::_export(const Json& meeting, const QString& kind) {
  setup_widgets::ExportPathRequest request;
  request.title = t(QStringLiteral("meetings_download"));
  request.stem = _title(meeting);
  request.extension = QLatin1Char('.') + kind;
  request.name_filter = kind == QLatin1String("docx") ? t(QStringLiteral("audio_file_export_filter_docx"))
                                                      : QStringLiteral("PDF (*.pdf)");
  request.fallback_stem = t(QStringLiteral("meeting_default_title"));
  request.overwrite_question = t(QStringLiteral("export_overwrite_confirm"));
  const QString path = setup_widgets::ask_export_path(this, request);
  if (path.isEmpty()) return;
  try {
    const QByteArray content = _export_content(meeting, kind);
    transcript_export::write_export_file(path, content);
    return;
  } catch (const std::exception& error) {
    diag_trace::trace_event("meeting", "export_failed", Json{{"kind", kind}}, &error);
  } catch (...) {
    diag_trace::trace_event("meeting", "export_failed", Json{{"kind", kind}});
  }
  _show_action_error();
}

QByteArray SetupMeetingsPageWidget::_export_content(const Json& meeting, const QString& kind) const {
  const meeting_export::Labels labels = _summary_labels();
  const Json& stored_summary = json::member(meeting, "summary");
  const Json summary = stored_summary.is_object() ? stored_summary : Json::object();
  const ChartContext context = _chart_context(meeting);
  // Removed with everything in it when this call ends, however it ends.
  QTemporaryDir folder(user_temp_dir::path() + QStringLiteral("/meeting-export-XXXXXX"));
  if (!folder.isValid()) throw Error("export_folder_unavailable", folder.errorString().toStdString());

  std::vector<std::pair<QString, QString>> charts;
  const Json& chart_records = json::member(meeting, "charts");
  if (chart_records.is_array()) {
    int n = 0;
    for (const Json& chart : chart_records) {
      const QString path = folder.filePath(QStringLiteral("chart_%1.png").arg(++n));
      _report.render(chart, context.title, path, context.badges, context.english, true, false);
      charts.emplace_back(loose_value::member_text(chart, "title"), path);
    }
  }
  if (kind == QLatin1String("pdf")) {
    QStringList paths;
    for (const auto& chart : charts) paths << chart.second;
    return _report.build_meeting_pdf(summary, paths, labels);
  }
  std::vector<meeting_export::ChartImage> images;
  for (const auto& [alt, path] : charts) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw Error("chart_image_unreadable", "cannot read " + path.toStdString());
    images.emplace_back(alt, file.readAll());
  }
  return _report.build_meeting_docx(summary, images, labels);
}

}  // namespace pv

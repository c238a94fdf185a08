// The export-format menu of a job card. While it is open, and until the
// release that follows a press outside it (500 ms at most), the setup
// window shows every event of the application to the page first, so that
// press closes the menu without reaching the widget beneath.
#include <QAction>
#include <QMouseEvent>
#include <QTimer>
#include <cmath>

#include "ui/audio_file/audio_file_job_commands.h"
#include "ui/audio_file/audio_file_jobs_widget.h"
#include "ui/audio_file/setup_audio_file_page_widget.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

using audio_file_jobs_widget::member;
using audio_file_jobs_widget::text_value;

namespace {

const char* const FORMAT_ENTRIES[] = {"txt", "txt_timed", "srt", "vtt", "json", "docx"};

QPoint nearest_pixel(const QPointF& point) {
  return QPoint(static_cast<int>(std::nearbyint(point.x())), static_cast<int>(std::nearbyint(point.y())));
}

}  // namespace

bool SetupAudioFilePageWidget::needs_global_event_filter() const {
  return !_audio_file_job_option_menu.isNull() || _audio_file_job_option_menu_swallow_release;
}

void SetupAudioFilePageWidget::_sync_window_global_event_filter() {
  QWidget* top = window();
  if (!top || top == this) return;
  // Only the setup window offers it; a page shown elsewhere has no filter.
  if (top->metaObject()->indexOfMethod("sync_global_event_filter()") < 0) return;
  QMetaObject::invokeMethod(top, "sync_global_event_filter", Qt::DirectConnection);
}

void SetupAudioFilePageWidget::_show_audio_file_job_option_menu(const QString& job_id, const QString& option_kind,
                                                                const QPoint& global_position) {
  if (_audio_file_job_option_menu && _audio_file_job_option_menu->isVisible()) {
    _audio_file_job_option_menu->hide();
    return;
  }
  const QString id = job_id.trimmed();
  const QString kind = option_kind.trimmed().toLower();
  const Json job = _audio_file_job_by_id(id);
  if (kind != QLatin1String("format") || job.empty()) return;
  static const QStringList editable = {"queued", "ready", "interrupted", "failed", "canceled"};
  const Json& status = member(job, "status");
  if (!editable.contains(status.is_string() ? QString::fromStdString(status.get<std::string>()) : QString())) return;

  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("AudioFileJobOptionMenu"));
  for (const char* format : FORMAT_ENTRIES) {
    const QString value = QLatin1String(format);
    QAction* action = menu->addAction(audio_file_jobs_widget::export_format_label(value, t));
    connect(action, &QAction::triggered, this, [this, id, value] {
      _guarded("audio_file.job_options_failed", [&] { _update_audio_file_job_option(id, value); });
    });
  }
  // A menu that exists but is hidden is simply replaced.
  if (_audio_file_job_option_menu) _audio_file_job_option_menu->deleteLater();
  _audio_file_job_option_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] { _on_audio_file_job_option_menu_hidden(menu); });
  _sync_window_global_event_filter();
  menu->popup(global_position);
}

void SetupAudioFilePageWidget::_update_audio_file_job_option(const QString& job_id, const QString& value) {
  if (!audio_file_controller) return;
  QString format = value.trimmed().toLower();
  if (format.isEmpty()) format = QStringLiteral("txt");
  audio_file_controller->update_audio_file_job_options(job_id, format);
  _load_audio_file_jobs();
}

void SetupAudioFilePageWidget::_on_audio_file_job_option_menu_hidden(RoundedMenu* menu) {
  if (menu == _audio_file_job_option_menu.data()) _audio_file_job_option_menu.clear();
  _sync_window_global_event_filter();
  if (menu) menu->deleteLater();
}

bool SetupAudioFilePageWidget::_filter_audio_file_job_option_menu_event(QObject*, QEvent* event) {
  if (!event) return false;
  if (_audio_file_job_option_menu_swallow_release && event->type() == QEvent::MouseButtonRelease) {
    _audio_file_job_option_menu_swallow_release = false;
    _sync_window_global_event_filter();
    event->accept();
    return true;
  }
  if (_audio_file_job_option_menu.isNull() || event->type() != QEvent::MouseButtonPress) return false;
  RoundedMenu* menu = _audio_file_job_option_menu.data();
  if (!menu->isVisible()) return false;
  const QRect area(menu->mapToGlobal(QPoint(0, 0)), menu->size());
  const auto* press = static_cast<QMouseEvent*>(event);
  if (area.contains(nearest_pixel(press->globalPosition()))) return false;
  _audio_file_job_option_menu_swallow_release = true;
  menu->hide();
  _sync_window_global_event_filter();
  QTimer::singleShot(OPTION_MENU_RELEASE_GUARD_MS, this, [this] { _clear_audio_file_job_option_menu_mouse_guard(); });
  event->accept();
  return true;
}

void SetupAudioFilePageWidget::_clear_audio_file_job_option_menu_mouse_guard() {
  _audio_file_job_option_menu_swallow_release = false;
  _sync_window_global_event_filter();
}

void SetupAudioFilePageWidget::_dismiss_audio_file_job_option_menu() {
  QPointer<RoundedMenu> menu = _audio_file_job_option_menu;
  _audio_file_job_option_menu.clear();
  _audio_file_job_option_menu_swallow_release = false;
  if (menu) menu->hide();
  _sync_window_global_event_filter();
}

}  // namespace pv

// The application-wide event filter, installed only while a hotkey capture
// runs on the settings tab or the audio-file page's format menu is open.
#include <QApplication>
#include <QMouseEvent>

#include "core/diagnostics/diag_trace.h"
#include "ui/kit/setup_components.h"
#include "ui/setup/setup_settings_page_widget.h"
#include "ui/setup/setup_window_widget.h"

namespace pv {

// Either source is enough. The audio-file page takes part through an optional callback, so a page
// without one never requires the filter.
bool SetupWindowWidget::_global_event_filter_is_required() const {
  if (_settings_page && !_settings_page->_hotkey_capture_target.isEmpty()) return true;
  if (const SetupPage* page = _page(QStringLiteral("audio_file")); page && page->needs_global_event_filter)
    return page->needs_global_event_filter();
  return false;
}

// Compares the wanted state with the installed flag and acts only on a difference, which makes it
// cheap enough to call for each filtered event.
void SetupWindowWidget::_sync_global_event_filter() {
  QCoreApplication* app = QCoreApplication::instance();
  const bool required = app && !_global_event_filter_shutdown && _global_event_filter_is_required();
  if (required == _global_event_filter_installed) return;
  if (required) {
    app->installEventFilter(this);
    _global_event_filter_installed = true;
    return;
  }
  if (app) app->removeEventFilter(this);
  _global_event_filter_installed = false;
}

void SetupWindowWidget::_dispose_global_event_filter() {
  // Raised before the removal, so that a later _sync_global_event_filter cannot install the filter
  // again.
  _global_event_filter_shutdown = true;
  if (QCoreApplication* app = QCoreApplication::instance(); app && _global_event_filter_installed)
    app->removeEventFilter(this);
  _global_event_filter_installed = false;
}

// Ends both sources but leaves the filter itself in place; its removal follows from the next sync
// or from disposal.
void SetupWindowWidget::_dismiss_global_event_filter_sources() {
  if (_settings_page && !_settings_page->_hotkey_capture_target.isEmpty()) _settings_page->_cancel_hotkey_capture();
  if (const SetupPage* page = _page(QStringLiteral("audio_file")); page && page->dismiss_global_event_filter_source)
    page->dismiss_global_event_filter_source();
}

bool SetupWindowWidget::eventFilter(QObject* watched, QEvent* event) {
  try {
    if (const SetupPage* page = _page(QStringLiteral("audio_file")); page && page->filter_global_event) {
      // The page may have closed its menu while consuming the event, so the filter is synced
      // before the early return.
      if (page->filter_global_event(watched, event)) {
        _sync_global_event_filter();
        return true;
      }
    }
    if (_settings_page && !_settings_page->_hotkey_capture_target.isEmpty() && event &&
        event->type() == QEvent::MouseButtonPress) {
      const auto* press = static_cast<QMouseEvent*>(event);
      HotkeyCaptureField* field = _settings_page->_hotkey_field(_settings_page->_hotkey_capture_target);
      // A press outside the field cancels the capture but is not consumed, so the click still
      // reaches its target.
      if (field && !field->contains_global_pos(press->globalPosition().toPoint()))
        _settings_page->_cancel_hotkey_capture();
    }
    // Removes the filter as soon as the event has ended its last source.
    _sync_global_event_filter();
  } catch (const std::exception& error) {
    // The filter sees every event of the application; a page failure must
    // not stop event delivery.
    diag_trace::trace_exception("setup_window", "global_event_filter.failed", "setup_window_failed", &error);
  } catch (...) {
    diag_trace::trace_event("setup_window", "global_event_filter.failed");
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pv

// The running program's answer to a change of its installation: an
// upgrade is told with a restart offered, a removal is told and the program
// quits; both only at an idle moment, so no dictation or file job is cut.
// No package script ends the program: it ends itself.
#include <QCoreApplication>

#include "core/diagnostics/diag_trace.h"
#include "core/shell/installation_watch.h"
#include "main/app_controller.h"
#include "ui/overlay/overlay.h"
#include "ui/tray/tray_icon.h"

namespace pv {

using namespace app_controller;
using diag_trace::trace_event;

namespace {
constexpr const char* COMPONENT = "app.installation";
}  // namespace

void AppController::_watch_installation() {
  // Resolved (and kept by Qt) now, while the path still names this image:
  // a restart after an upgrade starts the file that took its place.
  const QString exe = QCoreApplication::applicationFilePath();
  _installation_watch = std::make_unique<InstallationWatch>(exe);
  _installation_timer.setSingleShot(true);
  connect(&_installation_timer, &QTimer::timeout, this, [this] { _installation_step(); });
  connect(_installation_watch.get(), &InstallationWatch::changed, this, [this] { _installation_step(); });
}

void AppController::_installation_step() {
  if (_quitting || !_installation_watch) return;
  // A change found here is emitted, and that signal has run this step.
  const InstallationWatch::Change before = _installation_watch->change();
  _installation_watch->check();
  if (_installation_watch->change() != before) return;
  const InstallationWatch::Change change = _installation_watch->change();
  if (change == InstallationWatch::Change::none) {
    _installation_told = 0;
    return;
  }
  if (!_startup_complete || !_no_work_in_flight()) {
    _installation_timer.start(INSTALLATION_IDLE_RETRY_MS);
    return;
  }
  const bool removed = change == InstallationWatch::Change::removed;
  if (_installation_told != static_cast<int>(change)) {
    _installation_told = static_cast<int>(change);
    const InstallationNotice notice = installation_notice(change, [this](const QString& key) { return _t(key); });
    trace_event(COMPONENT, removed ? "installation.removed.told" : "installation.replaced.told",
                Json{{"key", notice.key}});
    if (removed) {
      _tell(notice.text, INSTALLATION_REMOVED_NOTICE_MS);
      _installation_timer.start(INSTALLATION_REMOVED_NOTICE_MS);
      return;
    }
    if (tray_icon && tray_icon->is_visible()) {
      tray_icon->show_app_message(notice.text, INSTALLATION_REMOVED_NOTICE_MS, QStringLiteral("restart"));
    } else if (overlay) {
      overlay->show_choice(
          notice.text,
          [this](bool restart) {
            if (restart) commands().restart_app();
          },
          notice.restart, notice.keep, {});
    }
    return;
  }
  if (!removed) return;
  // Everything is saved as it happens; quitting stops the servers too.
  trace_event(COMPONENT, "installation.removed.quit");
  commands().quit_app(0);
}

}  // namespace pv

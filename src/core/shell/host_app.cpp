#include "core/shell/host_app.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QThread>
#include <QVersionNumber>
#include <memory>
#include <mutex>

#include "core/common/atomic_file.h"
#include "core/diagnostics/diag_trace.h"
#include "core/shell/xdg_autostart.h"
#include "platform/portal_request.h"

namespace pv::host_app {
namespace {

// Marks the file as ours: only ours is ever rewritten.
constexpr const char* WRITTEN_BY_US = "X-Parlovance-Written=true";

QString desktop_file_name() { return QString::fromLatin1(APP_ID) + QStringLiteral(".desktop"); }

QByteArray entry_for(const QString& executable) {
  // Not shown in menus: the user did not install a launcher, the desktop
  // only needs to know the id's name and program.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Parlovance\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "NoDisplay=true\n"
             "%2\n")
      .arg(xdg_autostart::escaped_value(xdg_autostart::quoted_argument(executable)), QLatin1String(WRITTEN_BY_US))
      .toUtf8();
}

struct Behind {
  std::mutex lock;
  std::unique_ptr<QThread> worker;
};

Behind& behind() {
  static Behind b;
  return b;
}

QByteArray file_bytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
}

}  // namespace

QString ensure_desktop_file(const std::optional<QString>& entrypoint) {
  const QString found = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktop_file_name());
  const QByteArray wanted = entry_for(xdg_autostart::_entrypoint_path(entrypoint));
  if (!found.isEmpty()) {
    const QByteArray present = file_bytes(found);
    // The user's own (or a package's) file stays as it is.
    if (!present.contains(WRITTEN_BY_US) || present == wanted) return found;
  }
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
  if (folder.isEmpty()) return found;
  const QString path = QDir(folder).filePath(desktop_file_name());
  try {
    atomic_file::write_atomic(path, wanted, true);
    diag_trace::trace_event("host_app", "desktop_file.written", {{"path", path}});
    return path;
  } catch (const std::exception& error) {
    diag_trace::trace_event("host_app", "desktop_file.write_failed", {{"path", path}}, &error);
    return found;
  }
}

bool toolkit_registers(const QDBusConnection& bus) {
  // Qt 6.10 and later register the desktop file name on the default session
  // bus as the application starts and whenever the portal comes back.
  return QLibraryInfo::version() >= QVersionNumber(6, 10) &&
         QGuiApplication::desktopFileName() == QLatin1String(APP_ID) &&
         qEnvironmentVariableIntValue("QT_NO_XDG_DESKTOP_PORTAL") <= 0 &&
         bus.name() == QDBusConnection::sessionBus().name();
}

namespace {

// The registry's call, once the desktop file is there.
void register_app_id(const QDBusConnection& bus) {
  portal_request::set_host_app_id(QString::fromLatin1(APP_ID), toolkit_registers(bus) ? bus.name() : QString());
  const portal_request::RegistrationResult result = portal_request::ensure_registered(bus);
  static constexpr const char* STATES[] = {"not_asked", "registered", "no_registry", "failed"};
  diag_trace::trace_event(
      "host_app", "portal.registration",
      {{"app_id", APP_ID}, {"state", STATES[static_cast<int>(result.state)]}, {"error", result.error}});
}

// A worker's body: no exception leaves it.
std::function<void()> guarded(const char* event, std::function<void()> body) {
  return [event, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& error) {
      diag_trace::trace_event("host_app", event, Json::object(), &error);
    } catch (...) {
      diag_trace::trace_event("host_app", event, Json::object());
    }
  };
}

}  // namespace

void register_with_portals(const QDBusConnection& bus) {
  // Without a desktop file the portal refuses the id, which still keeps our
  // shortcuts from being bound as nobody's.
  ensure_desktop_file();
  register_app_id(bus);
}

DesktopFileBehind::DesktopFileBehind(std::function<void()> step)
    : _worker(QThread::create(guarded("desktop_file.failed", std::move(step)))) {
  _worker->setObjectName(QStringLiteral("ParlovanceDesktopFile"));
  _worker->start();
}

DesktopFileBehind::~DesktopFileBehind() { wait(); }

void DesktopFileBehind::wait() const { _worker->wait(); }

PortalRegistrationBehind::PortalRegistrationBehind(const DesktopFileBehind* desktop_file,
                                                   std::function<void()> registration) {
  await_portal_registration();
  if (!registration) registration = [] { register_app_id(QDBusConnection::sessionBus()); };
  std::lock_guard guard(behind().lock);
  behind().worker.reset(QThread::create(
      guarded("portal.registration_failed", [desktop_file, registration = std::move(registration)] {
        if (desktop_file)
          desktop_file->wait();
        else
          ensure_desktop_file();
        registration();
      })));
  behind().worker->setObjectName(QStringLiteral("ParlovancePortalRegistration"));
  behind().worker->start();
}

PortalRegistrationBehind::~PortalRegistrationBehind() { await_portal_registration(); }

void await_portal_registration() {
  std::lock_guard guard(behind().lock);
  if (!behind().worker) return;
  behind().worker->wait();
  behind().worker.reset();
}

}  // namespace pv::host_app

#include "support/private_bus.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

#include "support/temp_env.h"

namespace pv::testing {
namespace {

// The parent of pid, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = stat.readAll();
  // The command name is in parentheses and may hold spaces: read after the last ')'.
  const int close = line.lastIndexOf(')');
  if (close < 0) return 0;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  return fields.size() > 1 ? static_cast<pid_t>(fields[1].toLongLong()) : 0;
}

QString command_line(pid_t pid) {
  QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
  QByteArray text = file.readAll();
  text.replace('\0', ' ');
  return QString::fromLocal8Bit(text.trimmed());
}

// Ours: this process, or a descendant of it not reached through the daemon.
bool started_by_us(pid_t pid, pid_t daemon) {
  const pid_t self = ::getpid();
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == self) return true;
    if (pid == daemon) return false;
    pid = parent_of(pid);
  }
  return false;
}

}  // namespace

PrivateBus::PrivateBus(const QString& folder) : _folder(folder) {}

PrivateBus::~PrivateBus() { stop(); }

bool PrivateBus::start(int timeout_ms) {
  _daemon.start({"dbus-daemon", QStringLiteral("--config-file=" PV_PRIVATE_BUS_CONFIG),
                 "--address=unix:path=" + QDir(_folder).filePath("bus"), "--nofork", "--nopidfile",
                 "--print-address=1"});
  if (!wait_until([this] { return _daemon.stdout_data().contains('\n') || _daemon.poll().has_value(); }, timeout_ms))
    return false;
  _address = QString::fromUtf8(_daemon.stdout_data().trimmed());
  return !_address.isEmpty() && !_daemon.poll().has_value();
}

void PrivateBus::stop() {
  if (_daemon.started()) _daemon.stop(2.0);
}

QByteArray PrivateBus::log() const { return _daemon.stderr_data(); }

QStringList PrivateBus::strangers() const {
  QStringList found;
  const QString name = "pv-bus-check-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  {
    QDBusConnection bus = QDBusConnection::connectToBus(_address, name);
    if (!bus.isConnected()) return {"cannot connect to the bus: " + bus.lastError().message()};
    QDBusConnectionInterface* daemon = bus.interface();
    const QDBusReply<QStringList> names = daemon->registeredServiceNames();
    if (!names.isValid()) return {"cannot list the bus's names: " + names.error().message()};
    for (const QString& connection : names.value()) {
      if (!connection.startsWith(':')) continue;
      const QDBusReply<uint> pid = daemon->servicePid(connection);
      if (!pid.isValid()) continue;  // gone since the listing
      const auto process = static_cast<pid_t>(pid.value());
      if (!started_by_us(process, _daemon.pid()))
        found << QStringLiteral("%1 pid %2 %3").arg(connection).arg(process).arg(command_line(process));
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return found;
}

ChildProcess::Options PrivateBus::child_options(const QStringList& extra) const {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _address);
  for (const QString& entry : extra) environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
  ChildProcess::Options options;
  options.environment = environment.toStringList();
  return options;
}

}  // namespace pv::testing

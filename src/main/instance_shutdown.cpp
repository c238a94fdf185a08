#include "main/instance_shutdown.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "main/single_instance_bridge.h"
#include "platform/process.h"

namespace pv::entry {
namespace {

// This process's own argument list as it was started (Qt may have taken
// some of its own options out of QCoreApplication::arguments()).
QStringList started_arguments() {
  QFile cmdline(QStringLiteral("/proc/self/cmdline"));
  if (!cmdline.open(QIODevice::ReadOnly)) return QCoreApplication::arguments();
  QByteArray data = cmdline.readAll();
  if (data.endsWith('\0')) data.chop(1);
  QStringList arguments;
  for (const QByteArray& part : data.split('\0')) arguments << QFile::decodeName(part);
  return arguments;
}

}  // namespace

bool _shutdown_existing_instance_requested(const QStringList& arguments) {
  for (const QString& argument : arguments)
    if (APP_SHUTDOWN_EXISTING_ARGS.contains(argument.trimmed().toLower())) return true;
  return false;
}

int _request_existing_instance_shutdown(int total_timeout_ms, const QString& server_path) {
  std::unique_ptr<QCoreApplication> created;
  if (!QCoreApplication::instance()) {
    static int argc = 1;
    static char program[] = "parlovance";
    static char* argv[] = {program, nullptr};
    created = std::make_unique<QCoreApplication>(argc, argv);
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(0, total_timeout_ms));
  int result = 1;
  while (true) {
    try {
      if (!_send_activation_to_existing_instance(QLatin1String(APP_INSTANCE_SHUTDOWN_MESSAGE), 1200, server_path)) {
        result = 0;
        break;
      }
    } catch (const InstanceMessageTimeoutError&) {
      // The instance took the connection but not the word: ask again.
    }
    if (Clock::now() >= deadline) break;
    QThread::msleep(200);
  }
  if (created) created->quit();
  return result;
}

bool _launch_replacement_instance(SingleInstanceBridge& instance_bridge) {
  instance_bridge.close();
  return _start_replacement_process();
}

bool _start_replacement_process() {
  QStringList argv = started_arguments();
  if (argv.isEmpty()) return false;
  // The same file runs again under the name it was started by: the name
  // (a link's, say) decides which instance it is and so its data folders.
  if (argv.front().isEmpty()) argv.front() = QCoreApplication::applicationFilePath();
  // Inherited by the replacement only: this process is on its way out.
  qputenv(REPLACES_PID_ENV, QByteArray::number(static_cast<qint64>(::getpid())));
  const auto forget = qScopeGuard([] { qunsetenv(REPLACES_PID_ENV); });
  try {
    ChildProcess::start_detached(argv, {}, QCoreApplication::applicationFilePath());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool _await_replaced_instance(int timeout_ms) {
  const QByteArray value = qgetenv(REPLACES_PID_ENV);
  qunsetenv(REPLACES_PID_ENV);
  bool valid = false;
  const qint64 pid = value.toLongLong(&valid);
  if (!valid || pid <= 1 || pid == ::getpid()) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  // The descriptor becomes readable when the process ends.
  pollfd ready{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&ready, 1, std::max(0, timeout_ms));
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc > 0;
}

}  // namespace pv::entry

#include "main/instance_shutdown.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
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
  QStringList argv = started_arguments();
  if (argv.isEmpty()) return false;
  argv.front() = QCoreApplication::applicationFilePath();
  try {
    ChildProcess::start_detached(argv);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace pv::entry

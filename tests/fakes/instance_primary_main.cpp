// A running instance for tests: a SingleInstanceBridge in an event loop.
// Usage: instance_primary <server path> <lock path> <record file> [hang|relaunch|slow]
// Claims the name first, as the program does. Prints "primary" or
// "secondary" once it knows. Records every word it gets (one per line),
// answers request lines with {"ok": true, "data": request}, and quits on
// "quit"; with "hang" its event loop never runs, so connections are accepted
// by the system but never served; with "relaunch" it records "started
// <arguments>" and, on its first "quit", starts its replacement; with "slow"
// it spends 1.5 s between its claim and its bridge, as a start-up does;
// with "relaunch-linger" it relaunches like "relaunch" but lives on for 1.5 s
// after its replacement started, as a slow shut-down does, records
// "exited" as its last act, and records "primary" once it is one.
// Like the program, a replacement waits for the end of the one it replaces.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdio>

#include "main/instance_shutdown.h"
#include "main/single_instance_bridge.h"

namespace {

void record(const QString& path, const char* word) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.write(QByteArray(word) + '\n');
}

// Only the first process relaunches, so the chain ends with its replacement.
int recorded_starts(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? static_cast<int>(file.readAll().count("started ")) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 4) return 64;
  const QString record_path = QString::fromLocal8Bit(argv[3]);
  const bool hang = argc > 4 && QByteArray(argv[4]) == "hang";
  const bool linger = argc > 4 && QByteArray(argv[4]) == "relaunch-linger";
  const bool relaunch = linger || (argc > 4 && QByteArray(argv[4]) == "relaunch");
  const bool slow = argc > 4 && QByteArray(argv[4]) == "slow";
  if (relaunch) {
    // The name it was started by first: a replacement must carry it too.
    const QStringList arguments = QCoreApplication::arguments();
    const QString name = QFileInfo(arguments.front()).fileName();
    record(record_path, ("started " + (QStringList{name} + arguments.mid(1)).join(' ')).toUtf8().constData());
  }
  pv::SingleInstanceBridge::Options options;
  options.server_path = QString::fromLocal8Bit(argv[1]);
  options.lock_path = QString::fromLocal8Bit(argv[2]);
  pv::entry::_await_replaced_instance();
  pv::entry::_claim_instance_name(options);
  if (slow) QThread::msleep(1500);
  pv::SingleInstanceBridge* bridge_ptr = nullptr;
  bool relaunched_here = false;
  pv::SingleInstanceBridge bridge(
      [&] { record(record_path, "show_setup"); },
      [&] {
        record(record_path, "quit");
        if (relaunch && recorded_starts(record_path) == 1) {
          relaunched_here = pv::entry::_launch_replacement_instance(*bridge_ptr);
          record(record_path, relaunched_here ? "relaunched" : "relaunch failed");
        }
        app.quit();
      },
      [](const pv::Json& request) {
        return pv::Json{{"ok", true}, {"data", request}};
      },
      options);
  bridge_ptr = &bridge;
  const bool primary = bridge.ensure_primary_instance();
  std::printf(primary ? "primary\n" : "secondary\n");
  std::fflush(stdout);
  if (!primary) return 0;
  if (linger) record(record_path, "primary");
  if (hang) {
    while (true) QThread::sleep(60);
  }
  const int code = app.exec();
  if (linger && relaunched_here) {
    QThread::msleep(1500);
    record(record_path, "exited");
  }
  return code;
}

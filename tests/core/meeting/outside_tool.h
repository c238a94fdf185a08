#pragma once
// Runs a program from outside the project (sqlite3, python3, ffprobe,
// espeak-ng) for a check our own code cannot make of itself. A test skips
// when the program is not installed.
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <optional>

namespace pv::testing {

struct ToolRun {
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

// nullopt when the program is not on PATH.
inline std::optional<ToolRun> run_tool(const QString& program, const QStringList& arguments, int timeout_ms = 60000) {
  const QString found = QStandardPaths::findExecutable(program);
  if (found.isEmpty()) return std::nullopt;
  QProcess process;
  process.start(found, arguments);
  process.closeWriteChannel();
  ToolRun run;
  if (!process.waitForFinished(timeout_ms)) {
    process.kill();
    process.waitForFinished();
    run.err = "timed out";
    return run;
  }
  run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

}  // namespace pv::testing

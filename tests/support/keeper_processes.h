#pragma once
// The clipboard keepers the program starts, seen from outside: which run
// on a display, whether one has ended, and what descriptors it holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>
#include <cerrno>
#include <utility>

#include "core/input/clipboard_keeper.h"

namespace pv::testing {

// Tests of the keepers: each starts the program given (the one built beside
// the tests), and the next test starts from no program set.
class KeeperTest : public ::testing::Test {
 protected:
  using Kept = clipboard_keeper::Kept;
  using Road = clipboard_keeper::Road;

  explicit KeeperTest(QString program) : _program(std::move(program)) {}
  void SetUp() override { clipboard_keeper::set_program(_program); }
  void TearDown() override { clipboard_keeper::set_program({}); }

 private:
  QString _program;
};

// Ended: no such process, or one only its reaper has still to collect.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  const qsizetype close = line.lastIndexOf(')');
  return close >= 0 && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The keepers serving display (a Wayland socket's whole path, or an X
// display): other tests' keepers serve other displays.
inline QList<pid_t> keepers_on(const QString& display) {
  QList<pid_t> pids;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number || process_ended(pid)) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    const QList<QByteArray> argv = cmdline.readAll().split('\0');
    if (argv.size() >= 4 && argv[1] == clipboard_keeper::SERVE_SWITCH && argv[3] == display.toLocal8Bit()) pids << pid;
  }
  return pids;
}

// What each open descriptor of the process names ("/dev/null",
// "socket:[…]", "memfd:…").
inline QStringList open_files(pid_t pid) {
  QStringList files;
  const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& fd : QDir(folder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
    char target[4096];
    const ssize_t n = ::readlink(QFile::encodeName(folder + '/' + fd).constData(), target, sizeof target);
    if (n > 0) files << QString::fromLocal8Bit(target, n);
  }
  return files;
}

// A line's number of kB from /proc/<pid>/<file> ("VmRSS:", "Private_Dirty:");
// -1 without that line.
inline long long proc_kib(pid_t pid, const char* file, const QByteArray& key) {
  QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

// The keeper as it serves: a small program of its own, within 3 MiB
// resident and 4 MiB at its peak. Its status is anyone's to read; what it maps only the
// superuser's (it lets no one else look into it).
inline void expect_small_keeper(pid_t pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  ASSERT_TRUE(status.open(QIODevice::ReadOnly));
  EXPECT_TRUE(status.readLine().startsWith("Name:\tparlovance-clip")) << "not the keeper's own program";
  const long long resident = proc_kib(pid, "status", "VmRSS:");
  EXPECT_GT(resident, 0);
  EXPECT_LE(resident, 3 * 1024) << "resident kB, of them private: "
                                << proc_kib(pid, "smaps_rollup", "Private_Clean:") +
                                       proc_kib(pid, "smaps_rollup", "Private_Dirty:");
  EXPECT_LE(proc_kib(pid, "status", "VmHWM:"), 4 * 1024) << "peak resident kB";
  if (::geteuid() != 0) return;
  EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget().section('/', -1).toStdString(),
            "parlovance-clipboard-keeper");
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QByteArray mapped = maps.readAll();
  EXPECT_FALSE(mapped.contains("libQt6")) << "Qt is mapped";
  EXPECT_FALSE(mapped.contains("libstdc++")) << "the C++ runtime is mapped";
}

}  // namespace pv::testing

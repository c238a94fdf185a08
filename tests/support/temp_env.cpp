#include "support/temp_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/common/cache_registry.h"

extern char** environ;

namespace pv::testing {

// Changes go through Qt's environment lock: threads a test leaves running
// read the environment under it, and adding a name may free the old table.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : _saved) {
    if (value)
      qputenv(name.c_str(), QByteArray::fromStdString(*value));
    else
      qunsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (_saved.count(name)) return;
  _saved[name] = qEnvironmentVariableIsSet(name.c_str())
                     ? std::optional<std::string>(qgetenv(name.c_str()).toStdString())
                     : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const QString& value) {
  remember(name);
  qputenv(name.c_str(), value.toUtf8());
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  qunsetenv(name.c_str());
}

void TempEnvTest::SetUp() {
  ASSERT_TRUE(_dir.isValid());
  for (const char* sub : {"roaming", "local", "home", "xdg-config", "xdg-data", "xdg-runtime", "tmp"})
    QDir().mkpath(path(sub));
  QFile::setPermissions(path("xdg-runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // No PARLOVANCE_* setting of the developer's shell leaks into a test.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("PARLOVANCE_", 0) == 0) env.unset(entry.substr(0, entry.find('=')));
  }
  env.set("APPDATA", roaming_dir());
  env.set("LOCALAPPDATA", local_dir());
  env.set("HOME", path("home"));
  env.set("XDG_CONFIG_HOME", path("xdg-config"));
  env.set("XDG_DATA_HOME", path("xdg-data"));
  env.set("XDG_RUNTIME_DIR", path("xdg-runtime"));
  env.set("TMPDIR", path("tmp"));
  env.set("PARLOVANCE_DIAGNOSTICS_DIR", path("diagnostics"));
  pv::cache_registry::reset_all();
}

void TempEnvTest::TearDown() { pv::cache_registry::reset_all(); }

QString TempEnvTest::path(const QString& relative) const { return QDir(_dir.path()).filePath(relative); }

QString TempEnvTest::write_file(const QString& relative, const QByteArray& data) const {
  const QString p = QFileInfo(relative).isAbsolute() ? relative : path(relative);
  QDir().mkpath(QFileInfo(p).absolutePath());
  QFile f(p);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
  return p;
}

namespace {

// Started with the process: each ctest test is a process of its own.
const std::optional<QDeadlineTimer> TEST_BUDGET = []() -> std::optional<QDeadlineTimer> {
  bool ok = false;
  const int seconds = qEnvironmentVariableIntValue("PV_TEST_BUDGET", &ok);
  if (!ok || seconds <= 0) return std::nullopt;
  return QDeadlineTimer(qint64(seconds) * 1000);
}();

}  // namespace

int within_budget(int bound_ms) {
  if (!TEST_BUDGET) return bound_ms;
  return static_cast<int>(std::clamp<qint64>(TEST_BUDGET->remainingTime(), 0, bound_ms));
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const int bound_ms = within_budget(timeout_ms);
  QDeadlineTimer deadline(bound_ms);
  while (!pred()) {
    if (deadline.hasExpired()) {
      if (pred()) return true;
      if (bound_ms < timeout_ms)
        std::fprintf(stderr, "wait_until: the test's budget of %s s ran out\n", qgetenv("PV_TEST_BUDGET").constData());
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

}  // namespace pv::testing

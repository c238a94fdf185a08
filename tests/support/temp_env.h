#pragma once
// Fixture: every test gets a temporary folder with APPDATA, LOCALAPPDATA,
// HOME, the XDG folders and the PARLOVANCE_* variables pointed into it, and
// the write-once configuration caches reset before and after.
#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>
#include <string>

namespace pv::testing {

// Sets or unsets environment variables and restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const QString& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> _saved;
};

class TempEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of a name inside the temporary root.
  QString path(const QString& relative) const;
  QString root() const { return _dir.path(); }
  QString roaming_dir() const { return path("roaming"); }
  QString local_dir() const { return path("local"); }
  // Writes a file (parents created), returns its path.
  QString write_file(const QString& relative, const QByteArray& data) const;

  ScopedEnv env;

 private:
  QTemporaryDir _dir;
};

// Waits (processing Qt events) until pred holds or the deadline passes.
// The default deadline only bounds a failure: it is generous because a
// loaded machine can hold a thread or a child back for seconds. No wait
// outlasts the test's budget (within_budget).
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 30000);

// A wait's bound in milliseconds, cut to what is left of the test's budget:
// PV_TEST_BUDGET seconds from the process's start (ctest sets it below the
// test's own limit, so that a slow machine is told which wait ran out
// rather than of a killed test). Unset, the bound itself.
int within_budget(int bound_ms);

}  // namespace pv::testing

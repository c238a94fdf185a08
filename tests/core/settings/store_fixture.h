#pragma once
// A settings store in a temporary profile: roaming data folder, program
// folder, key folder and a signed-policy backend address of its own, a fake
// clock, and the trace events it writes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/auth_manager.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace pv::testing {

struct TracedEvent {
  std::string component;
  std::string event;
  Json payload;
};

class StoreTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    env.set("XDG_STATE_HOME", path("state"));
    // A first start takes the desktop's language: the tests' own is none.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(variable);
    env.set("PARLOVANCE_POLICY_BACKEND_URL", QStringLiteral("https://policy.invalid"));
    env.set("PARLOVANCE_TRANSCRIPTION_BROKER_URL", QStringLiteral("https://broker.invalid"));
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = program_dir();
    runtime_settings::set_overrides_for_testing(overrides);
    QDir().mkpath(program_dir());
    diag_trace::set_forward_hook(
        [this](std::string_view component, std::string_view event, const Json& payload, const std::exception*) {
          std::lock_guard lock(_events_mutex);
          _events.push_back({std::string(component), std::string(event), payload});
        });
  }
  void TearDown() override {
    diag_trace::set_forward_hook(nullptr);
    TempEnvTest::TearDown();
  }

  std::unique_ptr<AuthManager> open_store(AuthManagerOptions options = {}) {
    if (!options.clock) options.clock = &clock;
    return std::make_unique<AuthManager>(QStringLiteral("config.json"), std::move(options));
  }

  QString program_dir() const { return path("program"); }
  QString data_dir() const { return path("roaming/Parlovance"); }
  QString data_file(const QString& name) const { return QDir(data_dir()).filePath(name); }
  QString primary() const { return data_file("config.json"); }
  QString backup() const { return data_file("config.backup.json"); }
  QString state_file() const { return data_file("secure_state.bin"); }

  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  std::vector<TracedEvent> events(const std::string& event) {
    std::lock_guard lock(_events_mutex);
    std::vector<TracedEvent> out;
    for (const auto& e : _events)
      if (e.event == event) out.push_back(e);
    return out;
  }

  FakeClock clock;

 private:
  std::mutex _events_mutex;
  std::vector<TracedEvent> _events;
};

}  // namespace pv::testing

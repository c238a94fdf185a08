#include "main/settings_load_behind.h"

#include <QThread>
#include <atomic>
#include <thread>

#include "core/common/error.h"
#include "core/settings/auth_manager.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace std::chrono_literals;

class SettingsLoadBehindTest : public testing::TempEnvTest {};

std::unique_ptr<AuthManager> open_store() {
  AuthManagerOptions options;
  options.defer_first_writes = true;
  return std::make_unique<AuthManager>(QStringLiteral("config.json"), std::move(options));
}

// The controller asks for the store as soon as its bubble needs the
// settings: the load, still running then, is waited for, not missed.
TEST_F(SettingsLoadBehindTest, TheStoreMadeOnTheWorkerIsHandedOverOnceItIsLoaded) {
  QThread* loaded_on = nullptr;
  SettingsLoadBehind behind([&] {
    std::this_thread::sleep_for(150ms);
    loaded_on = QThread::currentThread();
    return open_store();
  });
  std::unique_ptr<AuthManager> store = behind.take();
  ASSERT_NE(store, nullptr);
  EXPECT_NE(loaded_on, QThread::currentThread());
  EXPECT_FALSE(store->settings().ui_lang.isEmpty());
  EXPECT_EQ(behind.take(), nullptr);
}

// A load that fails ends the start as the same load on the UI thread would;
// one nobody asked for is joined, not left running.
TEST_F(SettingsLoadBehindTest, AFailureReachesTheTakerAndAnUntakenLoadIsJoined) {
  {
    SettingsLoadBehind behind([]() -> std::unique_ptr<AuthManager> {
      std::this_thread::sleep_for(50ms);
      throw Error("stat_failed", "Could not look up a store file");
    });
    EXPECT_THROW(behind.take(), Error);
    EXPECT_EQ(behind.take(), nullptr);
  }
  std::atomic<bool> done{false};
  {
    SettingsLoadBehind behind([&] {
      std::this_thread::sleep_for(100ms);
      auto store = open_store();
      done = true;
      return store;
    });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pv

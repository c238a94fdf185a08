#pragma once
// One private PulseAudio server for every test of this program, and what its
// null sink hears. Qt's audio keeps one connection to the sound server for
// the process, so the server outlives all the tests: it goes at the end of
// the run.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>

#include "platform/process.h"
#include "support/pulse_test_server.h"
#include "support/temp_env.h"

namespace pv::testing {

// The program picks this back end before its application object; so do we.
[[maybe_unused]] inline const bool ffmpeg_backend = [] {
  ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
  return true;
}();

struct SharedServer {
  QTemporaryDir folder;
  ScopedEnv env;
  PulseTestServer server{folder.path(), env};
};

inline SharedServer*& shared_server_slot() {
  static SharedServer* server = nullptr;
  return server;
}

// Made at the first call; ended after the last test.
inline SharedServer& shared_server() {
  struct Ending : ::testing::Environment {
    void TearDown() override {
      delete shared_server_slot();
      shared_server_slot() = nullptr;
    }
  };
  if (!shared_server_slot()) {
    shared_server_slot() = new SharedServer;
    ::testing::AddGlobalTestEnvironment(new Ending);
  }
  return *shared_server_slot();
}

// A test that plays into the shared server's sink; skipped where there is
// no server to run.
class SharedSinkTest : public TempEnvTest {
 protected:
  // Before any test's own environment, which each test puts back at its end.
  static void SetUpTestSuite() { shared_server(); }
  void SetUp() override {
    TempEnvTest::SetUp();
    const SharedServer& shared = shared_server();
    if (!shared.server.running()) GTEST_SKIP() << shared.server.skip_reason;
  }
};

// What the sink played, recorded into wav from just before start() until
// ended() holds (20 s at most) and a little after.
inline ToneReading heard_while(const QString& wav, const std::function<void()>& start,
                               const std::function<bool()>& ended) {
  ChildProcess recorder;
  recorder.start({"parec", QString("--device=%1.monitor").arg(TEST_SINK), "--rate=16000", "--channels=1",
                  "--format=s16le", "--latency-msec=20", "--file-format=wav", wav});
  EXPECT_TRUE(wait_until([&] { return QFileInfo(wav).size() > 4096; }, 10000));
  start();
  EXPECT_TRUE(wait_until(ended, 20000));
  wait_until([] { return false; }, 400);
  recorder.terminate();
  recorder.wait_for(5.0);
  return read_tone(wav);
}

}  // namespace pv::testing

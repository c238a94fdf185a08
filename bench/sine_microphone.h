#pragma once
// A sandbox home whose private PulseAudio server has a sine source,
// "pv_sine", to stand for the microphone of benchmarks that record.
#include <QDir>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "core/audio/audio_backend_runtime.h"
#include "support/pulse_test_server.h"
#include "support/temp_env.h"

namespace pv::bench {

struct SineMicrophoneHome {
  QTemporaryDir sandbox;
  testing::ScopedEnv env;
  QDir root;
  std::unique_ptr<testing::PulseTestServer> sound;
  std::string failure;  // empty once the source is there

  SineMicrophoneHome() : root(sandbox.path()) {
    for (const char* name :
         {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PARLOVANCE_DIAGNOSTICS_DIR"})
      env.set(name, sandbox.path());
    sound = std::make_unique<testing::PulseTestServer>(root.filePath("pulse"), env);
    if (!sound->running()) {
      failure = sound->skip_reason;
      return;
    }
    if (sound->run({"pactl", "load-module", "module-sine-source", "source_name=pv_sine", "rate=16000",
                    "frequency=440"}) != 0) {
      failure = "the sound server has no sine source";
      return;
    }
    audio_backend_runtime::reset_native_audio_providers();
  }
  bool ready() const { return failure.empty(); }
};

}  // namespace pv::bench

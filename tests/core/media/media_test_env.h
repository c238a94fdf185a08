#pragma once
// Test fixture of the media tests: the runtime folder points into the
// temporary root, so "runtime/media" tools can be planted there, and the
// scratch folder can be listed.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <string>

#include "core/config/runtime_settings.h"
#include "core/media/audio_file_support.h"
#include "platform/executables.h"
#include "support/temp_env.h"

namespace pv::testing::media {

// The text of the AudioFileSupportError fn throws, or a marker when none.
inline std::string support_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AudioFileSupportError& e) {
    return e.what();
  }
  return "<no AudioFileSupportError>";
}

class MediaTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    QDir().mkpath(path("runtime-root"));
    runtime_settings::RuntimeOverrides o;
    o.project_root = path("runtime-root");
    runtime_settings::set_overrides_for_testing(o);
  }

  // Plants an executable shell script as a runtime tool
  // (audio_file_support::CONVERTER_EXE_NAME or PROBE_EXE_NAME).
  QString install_tool(const char* exe_name, const QByteArray& body) {
    const QString file = QDir(path("runtime-root/runtime/media")).filePath(executables::executable_name(exe_name));
    write_file(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return file;
  }

  // No ffmpeg or ffprobe on PATH from here on.
  void hide_system_tools() {
    QDir().mkpath(path("empty-bin"));
    env.set("PATH", path("empty-bin"));
  }

  // Entries of the shared scratch folder.
  QStringList scratch_entries() {
    return QDir(audio_file_support::_temp_audio_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  }
};

}  // namespace pv::testing::media

/*
 * Finds the media converter and the probe by one shared rule: the build under the runtime folder
 * first, then the system program on PATH.
 */
#include "core/media/audio_file_support.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/config/runtime_settings.h"
#include "platform/executables.h"

namespace pv::audio_file_support {
namespace {

QString locate(const char* packaged_name, const char* system_name) {
  const QString packaged = QDir(runtime_settings::get_runtime_base_dir())
                               .filePath("runtime/media/" + executables::executable_name(packaged_name));
  const QFileInfo info(packaged);
  if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
  const QString on_path = QStandardPaths::findExecutable(QString::fromLatin1(system_name));
  // When neither is found, the packaged path still gives callers something to name, and it fails
  // their test that the file exists.
  return on_path.isEmpty() ? packaged : on_path;
}

}  // namespace

QString get_media_converter_path() { return locate(CONVERTER_EXE_NAME, "ffmpeg"); }
QString get_media_probe_path() { return locate(PROBE_EXE_NAME, "ffprobe"); }

}  // namespace pv::audio_file_support

#pragma once
// An engine over the recognition-server stand-in, laid out as an install in
// root: program/server holds the stand-in as whisper-server and the voice
// activity model, and a small catalogue model file lies beside them.
#include <QDir>
#include <QFile>
#include <memory>

#include "core/engine/audio_engine.h"

struct StandInEngine {
  std::unique_ptr<pv::AudioEngine> engine;
  QString model;
};

inline StandInEngine engine_over_stand_in(const QDir& root) {
  root.mkpath("program/server");
  const QString server = root.filePath("program/server");
  QFile::copy(QStringLiteral(PV_FAKES_DIR "/recognition_server"), server + "/whisper-server");
  QFile::setPermissions(server + "/whisper-server",
                        QFile::permissions(server + "/whisper-server") | QFileDevice::ExeOwner);
  QFile::copy(QStringLiteral(PV_FAKES_DIR "/vad_server/ggml-silero-v6.2.0.bin"), server + "/ggml-silero-v6.2.0.bin");
  StandInEngine made;
  made.model = root.filePath("ggml-small-q8_0.bin");
  {
    QFile file(made.model);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(made.model));
    file.write("model");
  }
  pv::AudioEngineConfig config;
  config.base_dir = root.filePath("program");
  config.runtime_layout.server_dir = server;
  config.runtime_layout.transcription_model_path = made.model;
  made.engine = std::make_unique<pv::AudioEngine>(config);
  made.engine->local_compute_mode.set("cpu");
  return made;
}

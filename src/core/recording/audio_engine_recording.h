#pragma once
// The audio engine and the history service behind the recording
// controller's small interfaces.
#include "core/recording/recording_ports.h"

namespace pv {

class AudioEngine;
class HistoryService;

class AudioEngineRecording : public RecordingEngine {
 public:
  explicit AudioEngineRecording(AudioEngine& engine) : _engine(engine) {}
  bool is_recording() const override;
  void set_recording(bool val, std::int64_t session_id, const QString& source, bool translation_allowed,
                     std::optional<LocalModelCheck> local_model_requirement) override;
  void abort_recording() override;
  std::exception_ptr local_runtime_error() const override;
  bool uses_remote_transcription() const override;
  QString system_audio_device_id() const override;
  QString system_audio_device_name() const override;
  bool report_error(const QString& message) override;

 private:
  AudioEngine& _engine;
};

class HistoryServiceWriter : public LiveHistoryWriter {
 public:
  explicit HistoryServiceWriter(HistoryService& service) : _service(service) {}
  bool record_transcription_async(const Json& payload, int retention_days, Callback callback) override;
  bool record_usage_saving_async(const Json& payload, Callback callback) override;
  bool record_delivery_async(const QString& item_id, bool typed, const QString& reason) override;

 private:
  HistoryService& _service;
};

}  // namespace pv

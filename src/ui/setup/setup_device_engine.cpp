/*
 * Forwards the setup window's device calls to the audio engine through a small adapter, which
 * keeps only a reference, so the engine must outlive it.
 */
#include "core/engine/audio_engine.h"
#include "ui/setup/setup_window_host.h"

namespace pv {
namespace {

class EngineAdapter : public SetupDeviceEngine {
 public:
  explicit EngineAdapter(AudioEngine& engine) : _engine(engine) {}
  bool request_audio_device_query(std::function<void()> callback) override {
    return _engine.request_audio_device_query(std::move(callback));
  }
  bool is_capture_backend_busy() override { return _engine.is_capture_backend_busy(); }
  bool is_recording() override { return _engine.recording_active(); }
  QMetaObject::Connection connect_capture_finished(QObject* context, std::function<void()> slot) override {
    // Queued, so the slot runs later in the event loop of context's thread; the connection ends
    // when context is destroyed.
    return QObject::connect(&_engine, &AudioEngine::capture_finished, context, std::move(slot), Qt::QueuedConnection);
  }

 private:
  AudioEngine& _engine;
};

}  // namespace

std::unique_ptr<SetupDeviceEngine> make_setup_device_engine(AudioEngine& engine) {
  return std::make_unique<EngineAdapter>(engine);
}

}  // namespace pv

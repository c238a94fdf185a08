#pragma once
// Scripted stand-ins for the native audio facilities (PortAudio and the
// sound server's loopback), installed as the native-audio providers.
// Everything is thread-safe: the engine thread
// reads while the test thread scripts.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/audio/audio_backend.h"
#include "core/audio/loopback_facility.h"
#include "core/common/json.h"

namespace pv::testing {

// 640 frames of one repeated 16-bit sample.
QByteArray pcm_chunk(qint16 value, int frames = 640);

class FakeAudioBackend : public AudioBackend {
 public:
  // A host API list with the capture host API at `index` among `count`.
  static Json host_api_list(int capture_index = 0, int count = 1, int default_input = 0);
  static Json device_record(const QString& name, int hostapi = 0, int channels = 1, double rate = 44100.0);

  void set_host_apis(Json apis);
  void set_devices(Json devices);
  // The device list that the next initialize() reads.
  void set_devices_after_initialize(Json devices);
  // Runs inside open_input_stream before a stream is made; may throw.
  void set_open_hook(std::function<void(const InputStreamParameters&)> hook);
  // Produces what each read returns; default: 640 frames of silence after a
  // short pause (the pace of a real device).
  void set_reader(std::function<InputChunk(int device, int frames)> reader);
  // Produces what each read returns from the read's own wait and stop
  // token, as a real source that blocks does; takes the place of the reader.
  using WaitingReader = std::function<InputChunk(int device, int frames, std::chrono::milliseconds wait,
                                                 std::stop_token stop)>;
  void set_waiting_reader(WaitingReader reader);
  void set_available(std::function<long(int device)> available);
  void set_device_query_fails(bool fails);
  void set_initialize_error(std::string message);
  // Runs at the start of every initialize(), outside the backend's lock; may
  // block, as a library start that waits on a lock does.
  void set_initialize_hook(std::function<void()> hook);
  void set_terminate_error(std::string message);
  void set_host_error(std::optional<HostError> error);

  int initialize_calls() const { return _initialize_calls.load(); }
  int terminate_calls() const { return _terminate_calls.load(); }
  int open_calls() const { return _open_calls.load(); }
  int open_streams() const { return _open_streams.load(); }
  std::vector<int> opened_devices() const;

  bool is_initialized() const override { return _initialized.load(); }
  void initialize() override;
  void terminate() override;
  Json host_apis() override;
  Json devices() override;
  Json device(int index) override;
  std::unique_ptr<AudioInputStream> open_input_stream(const InputStreamParameters& parameters) override;
  std::optional<HostError> last_host_error() override;

 private:
  friend class FakeInputStream;
  mutable std::mutex _lock;
  Json _host_apis = host_api_list();
  Json _devices = Json::array();
  Json _devices_after_initialize;
  std::function<void(const InputStreamParameters&)> _open_hook;
  std::function<InputChunk(int, int)> _reader;
  WaitingReader _waiting_reader;
  std::function<long(int)> _available;
  bool _device_query_fails = false;
  std::string _initialize_error;
  std::function<void()> _initialize_hook;
  std::string _terminate_error;
  std::optional<HostError> _host_error;
  std::vector<int> _opened_devices;
  std::atomic<bool> _initialized{false};
  std::atomic<int> _initialize_calls{0};
  std::atomic<int> _terminate_calls{0};
  std::atomic<int> _open_calls{0};
  std::atomic<int> _open_streams{0};
};

class FakeLoopbackFacility : public LoopbackFacility {
 public:
  void set_speakers(std::vector<Speaker> speakers);
  // Empty id: asking for the default speaker fails.
  void set_default_speaker(Speaker speaker);
  void set_enumeration_fails(bool fails);
  void set_open_fails(bool fails);
  void set_channels(int channels);
  // The server's microphones; none (the default): no server to ask.
  void set_input_sources(std::optional<std::vector<InputSource>> sources);
  // The server is there but answers nothing: asking for its microphones
  // fails as unresponsive, as the real one does at its deadline.
  void set_stalled(bool stalled);
  // Produces each recorded block; default: silence after a short pause.
  void set_recorder(std::function<FloatBlock(int frames, int channels)> record);

  int open_recorders() const { return _open_recorders.load(); }
  int recorders_opened() const { return _recorders_opened.load(); }
  // (id, name) of every loopback source lookup.
  std::vector<std::pair<QString, QString>> source_lookups() const;

  std::vector<Speaker> all_speakers() override;
  Speaker default_speaker() override;
  LoopbackSource loopback_source(const QString& id, const QString& name) override;
  std::unique_ptr<LoopbackRecorder> open_recorder(const LoopbackSource& source, int samplerate, int blocksize) override;
  std::optional<std::vector<InputSource>> input_sources() override;

 private:
  friend class FakeLoopbackRecorder;
  mutable std::mutex _lock;
  std::vector<Speaker> _speakers;
  Speaker _default;
  bool _enumeration_fails = false;
  bool _open_fails = false;
  int _channels = 2;
  std::optional<std::vector<InputSource>> _input_sources;
  bool _stalled = false;
  std::function<FloatBlock(int, int)> _record;
  std::vector<std::pair<QString, QString>> _lookups;
  std::atomic<int> _open_recorders{0};
  std::atomic<int> _recorders_opened{0};
};

// Installs the two fakes as the native-audio providers for its lifetime.
class ScopedFakeAudio {
 public:
  ScopedFakeAudio();
  ~ScopedFakeAudio();
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
  std::shared_ptr<FakeLoopbackFacility> loopback = std::make_shared<FakeLoopbackFacility>();
  // Make entering the owner scope fail with this message.
  void fail_apartment(std::string message);

 private:
  std::shared_ptr<std::string> _apartment_error = std::make_shared<std::string>();
};

}  // namespace pv::testing

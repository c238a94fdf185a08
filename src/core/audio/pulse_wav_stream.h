#pragma once
// Plays the samples of a PCM WAV file through the sound server on a thread
// of its own (made at the first play, joined by the destructor), reading
// the file as it goes. A speed other than 1 plays the samples faster or
// slower, pitch and all, as a tape would (and as Qt 6.4's FFmpeg player
// does, so a recording sounds alike whichever player takes it). Every wait on the server has a
// deadline and gives way to a newer command, so a silent or stalled server
// costs a report, never the caller's time.
#include <QString>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/audio/wav_header.h"

struct pa_mainloop;

namespace pv {

class PulseWavStream {
 public:
  // How long the server may take to answer a step, or to take more samples.
  static constexpr auto SERVER_ANSWER_TIMEOUT = std::chrono::seconds(2);

  // An open file and where its samples lie; the file is closed with the last
  // holder.
  struct Source {
    Source(int fd, const wav_header::Layout& layout) : fd(fd), layout(layout) {}
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    const int fd;
    const wav_header::Layout layout;
  };

  // What the stream should do now. A new segment number starts over from
  // from_frame; the same one carries on.
  struct Command {
    std::shared_ptr<const Source> source;
    std::uint64_t segment = 0;
    std::int64_t from_frame = 0;
    double speed = 1.0;
    bool playing = false;
    // Not playing: stay connected to the server for a quick resume.
    bool stay_connected = false;
  };

  struct Report {
    enum class What { position, ended, failed };
    What what = What::position;
    std::uint64_t segment = 0;
    std::int64_t frame = 0;  // the source frame heard last
    QString error;           // for failed: why, in words
  };
  // Called on the stream's thread.
  using Reporter = std::function<void(const Report&)>;

  explicit PulseWavStream(Reporter reporter);
  ~PulseWavStream();
  PulseWavStream(const PulseWavStream&) = delete;
  PulseWavStream& operator=(const PulseWavStream&) = delete;

  // Any thread; returns at once.
  void command(Command command);

 private:
  class Session;
  void _run();
  // The newest command, and whether it differs from `seen`.
  bool _changed_since(std::uint64_t seen);

  Reporter _reporter;
  // _lock guards everything below it.
  mutable std::mutex _lock;
  std::condition_variable _wake;
  Command _command;
  std::uint64_t _version = 0;  // counts commands
  bool _stopping = false;
  pa_mainloop* _loop_in_use = nullptr;
  std::unique_ptr<QThread> _thread;
};

}  // namespace pv

#pragma once
// Short sounds through the sound server, one at a time, on a thread of the
// player's own (made at a sound, ended a while after the last). Every wait on the server has a
// deadline and gives way to a newer sound or the player's end, so a stalled
// server costs the sound, never a caller's time: play returns at once and
// the destructor joins within a fraction of a second.
#include <QByteArray>
#include <QString>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct pa_mainloop;

namespace pv {

class PulsePlayback {
 public:
  // How long a silent server may keep one sound from starting.
  static constexpr auto SERVER_ANSWER_TIMEOUT = std::chrono::seconds(2);
  // How long the worker waits for another sound before it ends; the next
  // sound starts another (a fraction of a millisecond).
  static constexpr auto WORKER_IDLE_END = std::chrono::seconds(2);

  PulsePlayback() = default;
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // Any thread. Plays the PCM WAV file at path (a ":/" resource too), read
  // at each play and not kept; a newer sound cuts off the one still sounding.
  void play(const QString& path);

  // Sounds that reached the server's output in full, and those given up
  // (unreadable file, no server, no answer in time, or cut off).
  int sounds_played() const;
  int sounds_missed() const;

 private:
  struct Sound {
    QByteArray pcm;
    int rate = 0;
    int channels = 0;
    int sample_bytes = 0;
  };

  void _run();
  std::unique_ptr<const Sound> _load(const QString& path);
  bool _play_one(const Sound& sound);
  bool _interrupted();

  // _lock guards everything below it.
  mutable std::mutex _lock;
  std::condition_variable _wake;
  QString _next;
  bool _has_next = false;
  bool _stopping = false;
  pa_mainloop* _loop_in_use = nullptr;
  int _played = 0;
  int _missed = 0;
  // The worker, and whether it has ended for want of sounds.
  std::unique_ptr<QThread> _thread;
  bool _thread_ended = false;
};

}  // namespace pv

#pragma once
// Ogg Opus segment files made while a cloud recording still runs: every PCM
// chunk the capture writes is also streamed into one media converter child
// per segment, so that at the end only the last one or two segments remain
// to be closed before the upload starts. Segment i owns the frames
// [i*F, (i+1)*F) and its file holds [max(0, i*F - H), (i+1)*F + H), so
// neighbouring files share 2*H frames around every boundary.
//
// Failures never reach the capture: they end live encoding (traced), and
// finish() then returns no plan, after which the caller cuts and encodes the
// WAV file itself.
//
// Threads: the capture thread calls feed and end_input; the transcription
// worker calls finish and close; the worker thread "ParlovanceOpus" runs the
// converters. `_process_lock` guards the converter table and makes the
// cancel test, a converter's start and its registration one step.
#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/cloud/cloud_transcription_service.h"
#include "core/common/error.h"
#include "core/common/json.h"

class QThread;

namespace pv {

class ChildProcess;

// Why the worker gave up: "invalid_pcm_chunk", "encoding_cancelled",
// "converter_write_failed", "converter_wait_timeout" or
// "audio_encoding_failed" (with "parlovance_diagnostics" when the converter
// ended with an error).
PV_DECLARE_ERROR(LiveEncodingError);

namespace cloud_live_encoder {

inline constexpr int LIVE_CAPTURE_SEGMENT_SECONDS = cloud_transcription_service::CLOUD_SEGMENT_SECONDS;
inline constexpr double LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS = 1.5;
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr const char* SEGMENT_DIR_PREFIX = "parlovance-segments-";
inline constexpr std::size_t QUEUE_CAPACITY = 128;

}  // namespace cloud_live_encoder

// Seams of the encoder; the defaults are what the program uses.
struct CloudLiveEncoderOptions {
  // The converter executable; empty means the media converter lookup.
  std::function<QString()> converter_path;
  // Bounded waits: a converter's end after its input closed, the worker's
  // end in finish, and the worker's and a killed converter's end on close.
  double complete_wait_seconds = 3.0;
  double finish_wait_seconds = 5.0;
  double stop_wait_seconds = 2.0;
};

class CloudLiveEncoder {
 public:
  using Options = CloudLiveEncoderOptions;

  // Creates the segment folder beside wav_path and starts the worker. Throws
  // pv::Error("segment_folder_unavailable") when the folder cannot be made.
  explicit CloudLiveEncoder(const QString& wav_path,
                            double segment_seconds = cloud_live_encoder::LIVE_CAPTURE_SEGMENT_SECONDS,
                            double overlap_seconds = cloud_live_encoder::LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS,
                            Options options = {});
  // Closes the encoder and joins the worker.
  ~CloudLiveEncoder();
  CloudLiveEncoder(const CloudLiveEncoder&) = delete;
  CloudLiveEncoder& operator=(const CloudLiveEncoder&) = delete;

  // Hands over one chunk of 16-bit mono 16 kHz PCM. Never blocks: when the
  // worker is 128 chunks behind, live encoding is abandoned instead.
  void feed(const QByteArray& pcm) noexcept;
  // No more chunks will come.
  void end_input() noexcept;
  // Waits for the encoding to end and returns {"cleanup_dir",
  // "duration_seconds", "segments"} when every one of expected_frames was
  // encoded; otherwise nothing, and the encoder is closed.
  std::optional<Json> finish(std::int64_t expected_frames) noexcept;
  // Stops everything and removes the segment folder (left in place when the
  // worker does not end in time). Any time, any number of times.
  void close() noexcept;

  const QString& directory() const { return _directory; }
  std::int64_t segment_frames() const { return _segment_frames; }
  std::int64_t half_overlap() const { return _half_overlap; }

 private:
  void _run();
  void _write(const QByteArray& pcm);
  ChildProcess& _open(std::int64_t index);
  void _complete(std::int64_t index, std::int64_t end_frame);
  void _stop_converters() noexcept;
  QString _segment_path(std::int64_t index) const;
  bool _take(QByteArray& chunk);

  const std::int64_t _segment_frames;  // F
  const std::int64_t _half_overlap;    // H
  const Options _options;
  QString _directory;

  std::mutex _queue_lock;  // guards _queue
  std::condition_variable _queue_ready;
  std::deque<QByteArray> _queue;
  std::atomic<bool> _input_done{false};
  std::atomic<bool> _cancelled{false};
  std::atomic<bool> _failed{false};

  std::mutex _process_lock;  // guards _processes
  std::map<std::int64_t, std::unique_ptr<ChildProcess>> _processes;

  // Written by the worker only; read by finish after the worker has ended.
  Json _segments = Json::array();
  std::int64_t _frames = 0;
  std::atomic<std::int64_t> _submitted_frames{0};  // written by feed only

  std::unique_ptr<QThread> _worker;
};

}  // namespace pv

#include "core/cloud/cloud_live_encoder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/common/thread_name.h"
#include "core/diagnostics/diag_trace.h"
#include "core/media/audio_file_segments.h"
#include "core/media/audio_file_support.h"
#include "platform/process.h"

namespace pv {
namespace {

using namespace cloud_live_encoder;
using cloud_transcription_service::MAX_CLOUD_AUDIO_BYTES;

constexpr const char* WORKER_THREAD_NAME = "ParlovanceOpus";
constexpr auto QUEUE_POLL = std::chrono::milliseconds(20);

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Nearest integer, ties to even.
std::int64_t round_even(double x) { return static_cast<std::int64_t>(std::nearbyint(x)); }

double seconds_of(std::int64_t frames) { return static_cast<double>(frames) / SAMPLE_RATE; }

void trace_fallback(const Json& payload, const std::exception* error = nullptr) noexcept {
  diag_trace::trace_event("cloud_transcription", "live_encoding_fallback", payload, error);
}

}  // namespace

CloudLiveEncoder::CloudLiveEncoder(const QString& wav_path, double segment_seconds, double overlap_seconds,
                                   Options options)
    : _segment_frames(std::max<std::int64_t>(1, round_even(segment_seconds * SAMPLE_RATE))),
      _half_overlap(std::clamp<std::int64_t>(round_even(overlap_seconds * SAMPLE_RATE / 2), 0, _segment_frames / 2)),
      _options(std::move(options)) {
  QTemporaryDir folder(QDir(QFileInfo(wav_path).absolutePath()).filePath(QString(SEGMENT_DIR_PREFIX) + "XXXXXX"));
  if (!folder.isValid())
    throw Error("segment_folder_unavailable",
                "Cannot create the segment folder: " + folder.errorString().toStdString());
  folder.setAutoRemove(false);
  _directory = folder.path();
  audio_file_support::_claim_scratch_folder(_directory);

  _worker.reset(QThread::create([this] { _run(); }));
  _worker->start();
}

CloudLiveEncoder::~CloudLiveEncoder() {
  close();
  // Nothing the worker touches may go away before it has ended.
  _worker->wait();
}

QString CloudLiveEncoder::_segment_path(std::int64_t index) const {
  return QDir(_directory).filePath(QStringLiteral("cloud-%1.ogg").arg(index, 4, 10, QChar('0')));
}

void CloudLiveEncoder::feed(const QByteArray& pcm) noexcept {
  if (_cancelled || _input_done) return;
  try {
    {
      std::lock_guard lock(_queue_lock);
      if (_queue.size() < QUEUE_CAPACITY) {
        _queue.push_back(pcm);
        _submitted_frames += pcm.size() / 2;
        _queue_ready.notify_one();
        return;
      }
    }
    // The capture must never wait on encoding: give up live encoding instead.
    _failed = true;
    _cancelled = true;
    _queue_ready.notify_all();
    trace_fallback(Json{{"code", "encoder_backlog"}});
  } catch (...) {
    _failed = true;
    _cancelled = true;
  }
}

void CloudLiveEncoder::end_input() noexcept {
  _input_done = true;
  _queue_ready.notify_all();
}

bool CloudLiveEncoder::_take(QByteArray& chunk) {
  std::unique_lock lock(_queue_lock);
  _queue_ready.wait_for(lock, QUEUE_POLL, [this] { return !_queue.empty() || _cancelled || _input_done; });
  if (_queue.empty()) return false;
  chunk = std::move(_queue.front());
  _queue.pop_front();
  return true;
}

void CloudLiveEncoder::_run() {
  thread_name::set_current_thread_name(QString::fromLatin1(WORKER_THREAD_NAME));
  try {
    while (!_cancelled) {
      QByteArray chunk;
      if (!_take(chunk)) {
        if (_input_done) break;
        continue;
      }
      _write(chunk);
    }
    if (!_cancelled) {
      std::vector<std::int64_t> open;
      {
        std::lock_guard lock(_process_lock);
        for (const auto& [index, child] : _processes) open.push_back(index);
      }
      for (const std::int64_t index : open) _complete(index, _frames);
    }
  } catch (const std::exception& e) {
    _failed = true;
    _cancelled = true;
    trace_fallback(Json{{"code", "live_encoding_failed"}, {"error_type", error_class_name(e)}}, &e);
  } catch (...) {
    _failed = true;
    _cancelled = true;
    trace_fallback(Json{{"code", "live_encoding_failed"}, {"error_type", "unknown"}});
  }
  _stop_converters();
}

void CloudLiveEncoder::_stop_converters() noexcept {
  std::lock_guard lock(_process_lock);
  for (auto& [index, child] : _processes) {
    try {
      if (!child->poll()) child->kill();
      if (child->wait_for(_options.stop_wait_seconds)) child->close_stdin();
    } catch (...) {
    }
  }
  // Destroying a child reaps it (and ends its process group if it lives on).
  _processes.clear();
}

void CloudLiveEncoder::_write(const QByteArray& pcm) {
  if (pcm.size() % 2 != 0) throw LiveEncodingError("invalid_pcm_chunk", "Invalid PCM16 capture chunk");
  const std::int64_t F = _segment_frames;
  const std::int64_t H = _half_overlap;
  const std::int64_t start = _frames;
  const std::int64_t end = start + pcm.size() / 2;
  const std::int64_t first = std::max<std::int64_t>(0, floor_div(start - H, F));
  const std::int64_t last = floor_div(end + H - 1, F);
  for (std::int64_t i = first; i <= last; ++i) {
    const std::int64_t a = std::max(start, i * F - H);
    const std::int64_t b = std::min(end, (i + 1) * F + H);
    if (b <= a) continue;
    ChildProcess* child = nullptr;
    {
      std::lock_guard lock(_process_lock);
      if (auto it = _processes.find(i); it != _processes.end()) child = it->second.get();
    }
    if (child == nullptr) child = &_open(i);
    const QByteArray slice = QByteArray::fromRawData(pcm.constData() + 2 * (a - start), 2 * (b - a));
    if (!child->write_stdin(slice))
      throw LiveEncodingError("converter_write_failed", "The media converter stopped taking audio");
    if (b == (i + 1) * F + H) _complete(i, b);
  }
  _frames = end;
}

ChildProcess& CloudLiveEncoder::_open(std::int64_t index) {
  const QString converter =
      _options.converter_path ? _options.converter_path() : audio_file_support::get_media_converter_path();
  const QStringList argv =
      cloud_transcription_service::_ogg_opus_command(converter, QStringLiteral("pipe:0"), _segment_path(index), true);
  std::lock_guard lock(_process_lock);
  // Tested under the lock that close() takes after setting it: a converter
  // is either registered before close kills the running ones, or never started.
  if (_cancelled) throw LiveEncodingError("encoding_cancelled", "encoding_cancelled");
  auto child = std::make_unique<ChildProcess>();
  ChildProcess::Options options;
  options.stdin_pipe = true;
  options.capture_stdout = false;
  options.capture_stderr = false;
  child->start(argv, options);
  ChildProcess& started = *child;
  _processes.emplace(index, std::move(child));
  return started;
}

void CloudLiveEncoder::_complete(std::int64_t index, std::int64_t end_frame) {
  ChildProcess* child = nullptr;
  {
    std::lock_guard lock(_process_lock);
    child = _processes.at(index).get();
  }
  child->close_stdin();
  const std::optional<int> status = child->wait_for(_options.complete_wait_seconds);
  if (!status)
    throw LiveEncodingError("converter_wait_timeout", "The media converter did not finish the segment in time");
  if (*status != 0) {
    LiveEncodingError error("audio_encoding_failed", "audio_encoding_failed");
    error.attributes()["parlovance_diagnostics"] =
        Json{{"returncode", *status}, {"phase", "encode"}, {"backend", "ffmpeg"}};
    throw error;
  }
  std::unique_ptr<ChildProcess> ended;
  {
    std::lock_guard lock(_process_lock);
    auto it = _processes.find(index);
    ended = std::move(it->second);
    _processes.erase(it);
  }
  ended.reset();

  const QFileInfo file(_segment_path(index));
  if (!file.exists()) throw std::system_error(ENOENT, std::generic_category(), "segment file missing");
  if (file.size() <= 0 || file.size() > MAX_CLOUD_AUDIO_BYTES)
    throw LiveEncodingError("audio_encoding_failed", "audio_encoding_failed");

  const std::int64_t F = _segment_frames;
  const std::int64_t owned_start = index * F;
  // Only lead-in audio of a span the capture never reached: no segment.
  if (owned_start >= end_frame) return;
  Json record = Json::object();
  record["index"] = index;
  record["path"] = file.filePath();
  record["start_seconds"] = seconds_of(std::max<std::int64_t>(0, owned_start - _half_overlap));
  record["end_seconds"] = seconds_of(end_frame);
  record["owned_start_seconds"] = seconds_of(owned_start);
  record["owned_end_seconds"] = seconds_of(std::min(end_frame, (index + 1) * F));
  _segments.push_back(std::move(record));
}

std::optional<Json> CloudLiveEncoder::finish(std::int64_t expected_frames) noexcept {
  end_input();
  if (_cancelled) {
    close();
    return std::nullopt;
  }
  const bool ended = _worker->wait(QDeadlineTimer(static_cast<qint64>(_options.finish_wait_seconds * 1000)));
  if (!ended || _failed || _cancelled || _frames != expected_frames || _frames != _submitted_frames) {
    close();
    return std::nullopt;
  }
  try {
    Json segments = _segments;
    std::stable_sort(segments.begin(), segments.end(), [](const Json& a, const Json& b) {
      return a["index"].get<std::int64_t>() < b["index"].get<std::int64_t>();
    });
    Json plan = Json::object();
    plan["cleanup_dir"] = _directory;
    plan["duration_seconds"] = seconds_of(_frames);
    plan["segments"] = std::move(segments);
    return plan;
  } catch (...) {
    close();
    return std::nullopt;
  }
}

void CloudLiveEncoder::close() noexcept {
  _cancelled = true;
  _input_done = true;
  _queue_ready.notify_all();
  {
    std::lock_guard lock(_process_lock);
    for (auto& [index, child] : _processes) {
      try {
        if (!child->poll()) child->kill();
      } catch (...) {
      }
    }
  }
  if (!_worker->wait(QDeadlineTimer(static_cast<qint64>(_options.stop_wait_seconds * 1000)))) return;
  try {
    audio_file_segments::cleanup_audio_segment_plan(Json{{"cleanup_dir", _directory}});
  } catch (...) {
  }
}

}  // namespace pv

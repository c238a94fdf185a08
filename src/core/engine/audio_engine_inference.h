#pragma once
// The inference side of the audio engine, module level: the constants that
// other subsystems read, the two errors of recognition requests, and the
// stateless helpers of the request paths (read time-out, resource-error
// reader, suspend test, transcript text helpers). The engine's own inference
// methods live in audio_engine_inference*.cpp as members of AudioEngine.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <exception>
#include <source_location>
#include <string>

#include "core/cloud/cloud_live_encoder.h"
#include "core/cloud/cloud_transcription_service.h"
#include "core/common/error.h"
#include "core/common/json.h"

namespace pv {

// A failed request to the local recognition server. code defaults to
// "local_transcription_failed", phase to "request"; an empty message takes
// the code as given. The diagnostics record, when one is attached, sits in
// attributes()["parlovance_diagnostics"].
class LocalWhisperInferenceError : public Error {
 public:
  LocalWhisperInferenceError(const std::string& code, const std::string& phase = {}, const std::string& message = {},
                             bool user_notified = false, std::exception_ptr cause = nullptr,
                             std::source_location where = std::source_location::current());
  std::string class_name() const override { return "LocalWhisperInferenceError"; }

  const std::string& phase() const noexcept { return _phase; }
  bool user_notified() const noexcept { return _user_notified; }

 private:
  std::string _phase;
  bool _user_notified;
};

// A local audio-file request gave way to live dictation or a pause; the job
// retries the segment.
class AudioFileTranscriptionPreempted : public Error {
 public:
  explicit AudioFileTranscriptionPreempted(std::exception_ptr cause = nullptr,
                                           std::source_location where = std::source_location::current())
      : Error("audio_file_transcription_preempted", {}, Json::object(), std::move(cause), where) {}
  std::string class_name() const override { return "AudioFileTranscriptionPreempted"; }
};

namespace audio_engine_inference {

inline constexpr int LOCAL_WHISPER_CONNECT_TIMEOUT_SECONDS = 3;
inline constexpr int LOCAL_WHISPER_SEGMENT_SECONDS = 60;
inline constexpr int LOCAL_WHISPER_RECOVERY_TIMEOUT_SECONDS = 30;
inline constexpr int LOCAL_WHISPER_SEGMENT_ATTEMPTS = 2;
// Live segments are cut exactly as the cloud live encoder cuts them.
using cloud_live_encoder::LIVE_CAPTURE_SEGMENT_OVERLAP_SECONDS;
using cloud_live_encoder::LIVE_CAPTURE_SEGMENT_SECONDS;
// Time-out of every remote live segment request, seconds.
inline constexpr int REMOTE_LIVE_REQUEST_TIMEOUT_SECONDS = 330;

// Resource error code of the local server -> interface text key, in order.
struct ResourceErrorTextKey {
  const char* code;
  const char* text_key;
};
inline constexpr std::array<ResourceErrorTextKey, 10> LOCAL_MODEL_ERROR_TRANSLATION_KEYS{{
    {"whisper_server_exited", "local_server_start_failed"},
    {"local_server_processor_unsupported", "local_server_processor_unsupported"},
    {"local_server_library_missing", "local_server_library_missing"},
    {"local_server_missing", "local_engine_unavailable"},
    {"local_server_unresponsive", "local_server_unresponsive"},
    {"local_model_too_slow", "local_model_too_slow"},
    {"gpu_out_of_memory", "local_model_memory_insufficient"},
    {"out_of_memory", "local_model_memory_insufficient"},
    {"local_audio_processing_failed", "local_audio_processing_failed"},
    {"local_audio_unreadable", "local_audio_unreadable"},
}};

// The interface text key of a resource error code; "" for any other code.
QString local_model_error_translation_key(const QString& code);

// What follows "local_choice_" in the text key of the local transcription
// choice of that kind ("cpu" or "model") for the failure code behind it: a
// request that ran out of time and a server that went away each say what
// happened ("model_timeout", "model_stopped").
QString local_choice_text_ending(const QString& kind, const QString& code);

// The code a failure carries as its own ("" for a failure without one: a
// plain pv::Error stands for a run-time failure that has none).
QString error_code_of(const std::exception_ptr& failure);
// The same, as a failure's own text: first 240 characters of what().
QString error_text_of(const std::exception& failure);

// Calls visit with the failure as a std::exception (null for none or for
// anything else), for the trace calls that take one.
template <class Visit>
void with_exception(const std::exception_ptr& failure, Visit&& visit) {
  if (!failure) {
    visit(static_cast<const std::exception*>(nullptr));
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    visit(&e);
  } catch (...) {
    visit(static_cast<const std::exception*>(nullptr));
  }
}

// The diagnostics attached to a failure (pv::Error attributes), {} when none.
Json failure_diagnostics(const std::exception_ptr& failure);
// Attaches a diagnostics record to a pv::Error failure; others are left alone.
void attach_failure_diagnostics(const std::exception_ptr& failure, const Json& diagnostics);
// The diagnostics of a local request failure as its callers read them: from
// the error itself when it carries them, else from its cause.
Json recovery_diagnostics(const LocalWhisperInferenceError& error);

// Read time-out of a local request in whole seconds: dictation max(30,
// ceil(3 x duration)), otherwise max(60, ceil(5 x duration)). Throws when
// the file is not a readable WAV.
int local_transcription_read_timeout(const QString& wav_path, bool dictation);
// A caller's read time-out in whole seconds, at least floor and held within
// int (an infinite or huge one included); none when absent or NaN, so that
// the file's own time-out applies.
std::optional<int> given_read_timeout(std::optional<double> seconds, int floor);

// The resource error code of a 503 answer whose JSON object names a known
// code in "error"; "" otherwise.
QString _local_resource_error_code(int status_code, const QByteArray& body);

// A read time-out that ran out while the machine slept: code
// "local_transcription_timeout" and an awake time shorter than the read
// time-out of the diagnostics.
bool local_timeout_after_suspend(const QString& code, const Json& diagnostics);

// ---- transcript text helpers ----

// True when the text holds at least one letter or numeric character.
bool _is_meaningful_transcript(const QString& text);
// The cleaned "text", else "transcription", else that of a nested "result"
// map; "" when none holds text.
QString _extract_transcription_text(const Json& payload);
// Segment texts joined word by word, dropping the longest case-insensitive
// overlap (up to 24 words) between the text so far and each next part.
QString _join_live_text_parts(const QStringList& parts);

}  // namespace audio_engine_inference
}  // namespace pv

#pragma once
// Media files made ready for recognition: a chosen audio or video file is
// checked and turned into a 16 kHz mono 16-bit PCM WAV, in place when it
// already is one, otherwise through the media probe and converter (builds of
// FFmpeg) into a new conversion folder. Also where the converter and the
// probe live: the runtime package may ship its own builds in "runtime/media"
// under the program folder; on Linux the system's ffmpeg and ffprobe on PATH
// serve otherwise.
//
// No state and no lock: every function may run on several workers at once.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/common/error.h"

namespace pv {

// Every expected failure of the media checks; what() is one fixed English
// sentence (some end in a detail), which callers map to message keys.
class AudioFileSupportError : public Error {
 public:
  explicit AudioFileSupportError(const std::string& message, std::exception_ptr cause = nullptr,
                                 std::source_location where = std::source_location::current())
      : Error("audio_file_support_error", message, Json::object(), std::move(cause), where) {}
  std::string class_name() const override { return "AudioFileSupportError"; }
};

// A child program ran past its time limit and was killed.
PV_DECLARE_ERROR(SubprocessTimeoutError);
// The caller's cancel test turned true while a child program ran; the child
// was killed.
PV_DECLARE_ERROR(MediaConversionCancelled);

}  // namespace pv

namespace pv::audio_file_support {

inline constexpr const char* CONVERTER_EXE_NAME = "parlovance-media-converter.exe";
inline constexpr const char* PROBE_EXE_NAME = "parlovance-media-probe.exe";
inline constexpr const char* CONVERSION_DIR_PREFIX = "parlovance-audio-";
inline constexpr const char* PREPARED_WAV_NAME = "prepared.wav";
inline constexpr int PROBE_TIMEOUT_SECONDS = 30;
inline constexpr int CONVERTER_TIMEOUT_SECONDS = 300;

inline const QStringList SUPPORTED_AUDIO_EXTENSIONS = {".wav",  ".mp3",  ".m4a", ".aac",  ".flac", ".ogg",
                                                       ".opus", ".webm", ".wma", ".aiff", ".alac"};
inline const QStringList SUPPORTED_VIDEO_EXTENSIONS = {".mp4", ".mov", ".mkv", ".avi", ".webm"};
// The audio list followed by the video list, repeats dropped: 15 entries.
inline const QStringList SUPPORTED_MEDIA_EXTENSIONS = {".wav",  ".mp3",  ".m4a",  ".aac", ".flac",
                                                       ".ogg",  ".opus", ".webm", ".wma", ".aiff",
                                                       ".alac", ".mp4",  ".mov",  ".mkv", ".avi"};
// The very same list, under the name the file pickers use.
inline const QStringList& WHISPER_NATIVE_EXTENSIONS = SUPPORTED_MEDIA_EXTENSIONS;
inline constexpr const char* WHISPER_NATIVE_FILTER_LABEL =
    "Media files (*.wav *.mp3 *.m4a *.aac *.flac *.ogg *.opus *.webm *.wma *.aiff *.alac *.mp4 *.mov *.mkv "
    "*.avi);;All files (*)";

// What preparation hands to its caller, who passes it back to
// cleanup_prepared_audio when done. The source file is never touched.
struct PreparedAudio {
  QString source_path;       // the given path, trimmed
  QString prepared_path;     // the source itself, or "prepared.wav" in cleanup_dir
  QString cleanup_dir;       // "" when used in place
  QString source_extension;  // lower case with its dot
  bool used_ffmpeg = false;
  bool ffmpeg_available = false;
};

// Result of a child program that ended on its own.
struct CompletedProcess {
  int returncode = 0;
  QString stdout_text;  // UTF-8 with U+FFFD for bad bytes, line breaks as LF
  QString stderr_text;
};

// Returns true when the work should stop; polled while a child program runs.
using CancelTest = std::function<bool()>;

// Full path of the converter: the runtime package's when present, else
// "ffmpeg" found on PATH, else the (missing) runtime package path. Callers
// test that the file exists.
QString get_media_converter_path();
// The same for the probe ("ffprobe").
QString get_media_probe_path();

// Checks the file and returns a prepared record, converting when needed.
// Throws AudioFileSupportError for every expected failure; folder-creation,
// WAV-reading (WavFileError, WavEndOfFileError), process-start
// (std::system_error), time-out and cancellation errors pass unchanged. The
// conversion folder is gone before any failure leaves.
PreparedAudio prepare_audio_file_for_whisper(const std::optional<QString>& file_path, const CancelTest& cancelled = {});
// Removes the conversion folder of a prepared record; never fails.
void cleanup_prepared_audio(const std::optional<PreparedAudio>& prepared);

// ---- steps, exposed for tests ----

// The one scratch folder "temp_audio" (local data folder; the program folder
// may be read-only), created when missing. Live-capture WAVs, conversion
// folders and segment folders all live here, so the history media's stale
// sweep finds leftover segment folders.
QString _temp_audio_root();
// Removes a folder with everything in it, ignoring every error; a link to a
// folder is left alone. Gives up this process's claim on it.
void _remove_folder_quietly(const QString& path);

// Scratch folders (conversion and segment folders) a process works in carry
// a claim: a lock that the kernel gives back when the process ends, however
// it ends. A resumed job prepares its audio again and keeps nothing of them.
inline constexpr const char* SCRATCH_CLAIM_NAME = ".in-use";
// A folder without a claim is taken as abandoned once it is this old (made
// before claims existed, or its claim could not be made).
inline constexpr int UNCLAIMED_SCRATCH_SECONDS = 3600;
// Claims dir for this process until _remove_folder_quietly removes it; never
// fails (an unclaimed folder only falls to the age rule).
void _claim_scratch_folder(const QString& dir);
// True when no running process holds dir's claim; a folder without one
// counts once it is unclaimed_seconds old.
bool scratch_folder_abandoned(const QString& dir, std::int64_t unclaimed_seconds = UNCLAIMED_SCRATCH_SECONDS);
// (trimmed path, lower-case extension) or AudioFileSupportError.
std::pair<QString, QString> _validate_source_path(const std::optional<QString>& file_path);
// A 16 kHz mono 16-bit PCM WAV whose header can be taken as it is.
bool _is_clean_whisper_wav(const QString& source_path);
void _validate_prepared_wav(const QString& path);
// Runs argv without a shell in its own process group. The limit is the
// whole part of timeout_seconds (0 means 120), at least 1 s.
CompletedProcess _run_hidden_subprocess(const QStringList& command, double timeout_seconds = 120,
                                        const CancelTest& cancelled = {});
// Number of audio streams the probe lists; nullopt when it cannot tell.
std::optional<int> _probe_audio_stream_count(const QString& source_path, const CancelTest& cancelled = {});
// First non-blank line, trimmed, cut to 220 characters.
QString _first_error_line(const QString& stderr_text);
QString _conversion_error_message(const QString& stderr_text);
// Converts into temp_dir and returns the prepared WAV's path.
QString _convert_with_local_ffmpeg(const QString& source_path, const QString& temp_dir,
                                   const CancelTest& cancelled = {});

}  // namespace pv::audio_file_support

#pragma once
// Recordings of history items: the scratch folder of live-capture WAV files
// (naming, the managed-path test, the guarded delete, the stale sweep) and
// the two measurements of a 16-bit PCM WAV (waveform bars, speech frames).
// Free functions without state or locks; safe on any thread.
#include <QString>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::history_media {

inline constexpr const char* LIVE_CAPTURE_TEMP_PREFIX = "parlovance-live-";
inline constexpr const char* LIVE_SEGMENT_TEMP_PREFIX = "parlovance-segments-";
inline constexpr std::int64_t STALE_HISTORY_TEMP_SECONDS = 86400;

inline constexpr int HISTORY_WAVEFORM_BAR_COUNT = 72;
inline constexpr int HISTORY_WAVEFORM_MAX_SAMPLES_PER_BAR = 4096;
inline constexpr int HISTORY_WAVEFORM_READ_FRAMES = 8192;
inline constexpr std::int64_t MAX_HISTORY_AUDIO_BYTES = 1073741824;

// ---- live-capture temporary recordings ----

// The shared scratch folder "temp_audio" (created when missing). It lives in
// the local per-user data folder: the program folder may be read-only here.
// Other subsystems put their scratch entries here too.
QString _live_capture_temp_root();
// A new, empty, uniquely named "parlovance-live-*.wav" in the scratch folder.
QString create_live_capture_wav_path();
// The normalised absolute path when path names a live-capture WAV inside the
// scratch folder, else "".
QString managed_live_capture_path(const QString& path);
// Removes a managed live-capture WAV; true when it is gone (also when it was
// missing). Anything else is left alone and gives false.
bool delete_live_capture_wav(const QString& path);
// Removes live-capture WAVs modified at or before now minus max_age_seconds,
// and the conversion and segment folders that no running process holds (an
// unclaimed one once it is that old, at most an hour); returns how many
// entries went.
int cleanup_stale_live_capture_wavs(std::int64_t max_age_seconds = STALE_HISTORY_TEMP_SECONDS);

// ---- measurements ----

struct WaveformBars {
  double duration_seconds = 0.0;  // >= 0, 3 decimals
  std::vector<double> bars;       // each in [0, 1], 4 decimals
};

// Duration and bar levels of a 16-bit PCM WAV of 44 bytes to 1 GiB. Throws
// HistoryValueError "invalid_history_audio_size", "invalid_history_audio_format"
// or "unsupported_history_audio_format". A bar_count of 0 means 72.
WaveformBars inspect_history_wav_path(const QString& wav_path, int bar_count = HISTORY_WAVEFORM_BAR_COUNT);
WaveformBars _inspect_history_wav_source(const QString& source, int bar_count);

// One flag per complete analysis frame: loud enough to count as speech.
// Reader errors pass unchanged; a WAV that is not 16-bit PCM gives
// "unsupported_history_audio_format".
std::vector<bool> history_speech_frames(const QString& wav_path, double frame_seconds = 0.01);

// The percentile rule: linear interpolation between the sorted neighbours.
double _percentile(std::vector<double> values, double fraction);
// Inner runs of `value` shorter than max_frames become the opposite.
void _fill_short_runs(std::vector<bool>& mask, bool value, int max_frames);

// Copies source into the file at target (created with mode, or emptied) in
// blocks of chunk_bytes, calling before_block (which may throw to stop)
// before each block; syncs the file to stable storage when asked. Throws
// HistoryFileError(code) on a file-system failure.
void copy_file_in_blocks(const QString& source, const QString& target, qint64 chunk_bytes, bool sync,
                         const std::function<void()>& before_block, const char* code, unsigned mode = 0644);

// The bars as the JSON list stored with an item.
Json bars_json(const std::vector<double>& bars);

}  // namespace pv::history_media

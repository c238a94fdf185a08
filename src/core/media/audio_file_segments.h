#pragma once
// Long recordings recognised in segments: a prepared WAV is cut into
// overlapping segment files at quiet points (a plan); each segment's
// recognition result is moved into the recording's time and cut to the span
// its segment owns; the results are merged without looping repeats; and the
// finished segments are described in a checkpoint from which an interrupted
// job resumes.
//
// Plans, segment entries, results and checkpoints are JSON records (their
// keys and order are fixed below). No state and no lock: the functions may
// run on several worker threads at once; none changes its inputs.
//
// Plan: {"schema_version", "duration_seconds", "source_signature",
//        "segment_seconds", "overlap_seconds", "cleanup_dir", "segments"}
//   (the controller adds "transcription_context").
// Segment entry: {"index", "path", "start_seconds", "end_seconds",
//                 "owned_start_seconds", "owned_end_seconds"}
// Normalised result: {"index", "text", "language", "segments",
//   "owned_start_seconds", "owned_end_seconds"[, "original_text",
//   "original_segments"]}
// Merged result: {"text", "language", "segments", "duration"[,
//   "original_text", "original_segments"]}
// Checkpoint: {"transcription_context", "schema_version", "duration_seconds",
//   "source_signature", "segment_count", "segment_seconds",
//   "overlap_seconds", "completed"}
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/common/clock.h"
#include "core/common/json.h"

namespace pv {
class WavReader;
}

namespace pv::audio_file_segments {

inline constexpr double AUDIO_SEGMENT_CUT_SEARCH_SECONDS = 5.0;
inline constexpr double AUDIO_SEGMENT_CUT_WINDOW_SECONDS = 0.2;
inline constexpr double REMOTE_SEGMENT_RETRY_DELAY_SECONDS = 10.0;
inline constexpr int AUDIO_FILE_SEGMENT_SECONDS = 120;
inline constexpr double AUDIO_FILE_SEGMENT_OVERLAP_SECONDS = 1.5;
inline constexpr int AUDIO_FILE_SEGMENT_SCHEMA_VERSION = 4;
inline constexpr double MIN_SEGMENT_SECONDS = 60.0;
inline constexpr double MAX_OVERLAP_SECONDS = 5.0;
inline constexpr int LOOP_MIN_REPEATS = 3;
inline constexpr const char* SEGMENT_DIR_PREFIX = "parlovance-segments-";

// ---- inspection, cut points and small shared services ----

struct WavInspection {
  int channels = 0;
  int sample_width = 0;
  int frame_rate = 0;
  std::int64_t frame_count = 0;
  double duration_seconds = 0.0;
};

// Waits about 10 s before a failed remote segment is sent again; false as
// soon as cancelled() turns true (tested every 0.1 s, first before sleeping).
bool wait_before_remote_segment_retry(const std::function<bool()>& cancelled);
// The same wait on a given clock and sleep, for tests.
bool _wait_before_retry(const std::function<bool()>& cancelled, const Clock& clock,
                        const std::function<void(double seconds)>& sleep);
// "m:ss" or "h:mm:ss" of whole seconds; never fails.
QString format_clock(const Json& seconds);
// The shared scratch folder in which segment folders are made (created).
QString _segment_temp_root();
// Header of a prepared WAV; AudioFileSupportError unless 16 kHz mono 16-bit
// PCM with at least one frame. An end-of-file failure of the header reader
// passes unchanged.
WavInspection _inspect_prepared_wav(const QString& file_path);
// SHA-256 of the file's bytes, 64 lower-case hex digits.
QString _prepared_audio_signature(const QString& file_path);
// Centre of the quietest 0.2 s window within 5 s of nominal_frame; the
// nearest such centre, the earlier on a tie. Moves the reader's position.
std::int64_t _quietest_cut_frame(WavReader& source, int frame_rate, std::int64_t nominal_frame);

// ---- plans ----

// Cuts the prepared WAV into ceil(duration / S) segments (S at least 60 s,
// 0 meaning 120; overlap held in 0..5 s) written to a new segment folder.
// A one-segment plan names the prepared WAV itself and makes no folder. The
// folder is removed again when anything fails.
Json build_audio_segment_plan(const std::optional<QString>& prepared_path,
                              double segment_seconds = AUDIO_FILE_SEGMENT_SECONDS,
                              double overlap_seconds = AUDIO_FILE_SEGMENT_OVERLAP_SECONDS);

// Encoded upload size of a WAV in bytes; negative counts as 0.
using MeasureEncodedBytes = std::function<std::int64_t(const QString& wav_path)>;

// The plan with the fewest segments whose every segment stays within
// max_encoded_bytes; measure is called only for files larger than the limit.
Json build_size_bounded_audio_segment_plan(const std::optional<QString>& prepared_path, std::int64_t max_encoded_bytes,
                                           const MeasureEncodedBytes& measure,
                                           double overlap_seconds = AUDIO_FILE_SEGMENT_OVERLAP_SECONDS);
// Removes the plan's segment folder; never fails, never touches the prepared
// WAV of a one-segment plan.
void cleanup_audio_segment_plan(const Json& plan);

// ---- results ----

// One segment's payload in the recording's time, kept to the span the plan
// segment owns (midpoint rule), times rounded to 3 decimals.
Json normalize_audio_segment_result(const Json& payload, const Json& segment);
// A word moved by start_offset ("start"/"end" only when present).
Json _absolute_word(const Json& word, double start_offset);

// Text key under which two timed segments repeat each other ("" never does).
QString _loop_key(const Json& segment);
// Runs of 3 or more neighbours with one non-empty key keep only their first.
Json drop_repeated_segments(const Json& segments);
// One transcript from normalised results in any order.
Json merge_audio_segment_results(const Json& results, const Json& duration_seconds);

// ---- checkpoints ----

Json build_audio_segment_checkpoint(const Json& plan, const Json& completed);
// Whether the checkpoint's completed results may be reused for the plan.
bool checkpoint_matches_plan(const Json& checkpoint, const Json& plan);

}  // namespace pv::audio_file_segments

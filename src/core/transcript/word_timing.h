#pragma once
// Word timing of transcripts: timed words from recogniser word or token
// lists, reconciliation of timings with a segment's final text, subtitle
// cues, and retiming of words onto the detected speech of a recording.
//
// A timed word is a map {"text", "start", "end"}: non-empty display text
// (a word with its attached punctuation, or a CJK token) and seconds rounded
// to 3 decimals, never negative, end not before start. A subtitle cue has the
// same keys. Every function is pure and may run on any thread.
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv::word_timing {

// A lead of the word times over the segment start of at least this much
// moves the words forward onto the segment.
inline constexpr double VAD_TIMELINE_SHIFT_SECONDS = 0.5;
// Longest word when times come from DTW onsets.
inline constexpr double DTW_MAX_WORD_SECONDS = 1.0;

inline constexpr int SUBTITLE_LINE_WIDTH = 42;
inline constexpr int SUBTITLE_MAX_LINES = 2;
inline constexpr int SUBTITLE_MAX_CHARACTERS = SUBTITLE_LINE_WIDTH * SUBTITLE_MAX_LINES;
inline constexpr double SUBTITLE_SILENCE_GAP_SECONDS = 0.25;
inline constexpr double SUBTITLE_MAX_DURATION_SECONDS = 7.0;

inline constexpr double SPEECH_FRAME_SECONDS = 0.01;

// Timed words of one segment from raw word or token entries (maps with
// "text" or "word", "start", "end", optional "t_dtw" in hundredths of a
// second), clamped into [segment_start, segment_end]; bounds 0 and 0 mean no
// upper clamp. Non-map entries and control tokens are skipped.
Json extract_timed_words(const Json& raw_words, double segment_start = 0.0, double segment_end = 0.0);

// Timed words that spell the segment's text: the recogniser's timings when
// they spell the same text (ignoring case, spacing and punctuation), else the
// span spread over the text's display units in proportion to their length.
Json reconcile_timed_words(const QString& text, double start, double end, const Json& raw_words = Json());
// The same, handing back raw_words themselves when they already are the
// result (as stored words read again are).
Json reconcile_timed_words(const QString& text, double start, double end, Json&& raw_words);

// A timed word as plain values.
struct TimedWord {
  QString text;
  double start = 0.0;
  double end = 0.0;
};
// reconcile_timed_words as values, for callers that want no JSON maps.
std::vector<TimedWord> reconciled_words(const QString& text, double start, double end, const Json& raw_words = Json());

// Subtitle cues of a transcript's normalised segments: words of all segments
// in time order, grouped until a pause, a sentence end, or the character or
// duration limit.
Json build_smart_subtitle_segments(const Json& segments);

// A time value read as non-negative seconds; fallback when it is not a
// finite number (numeric text counts).
double seconds(const Json& value, double fallback = 0.0);
// The value as display text: line breaks and white-space runs become one
// space, ends trimmed; a blank value gives "".
QString clean_text(const Json& value);
// Display text of parts: one space between parts, none before attached
// punctuation, after opening brackets, before apostrophes or between CJK.
QString join_text_parts(const QStringList& parts);
// Syllable estimate of a word, at least 1.
int syllable_weight(const QString& text);

}  // namespace pv::word_timing

namespace pv {

// The voiced/silent mask of one recording, one flag per frame; answers how
// much of a span is voiced and which voiced runs it holds. Immutable.
class SpeechTimeline {
 public:
  SpeechTimeline() : SpeechTimeline(std::vector<std::uint8_t>{}) {}
  // Each value that tests true marks a voiced frame.
  template <std::ranges::input_range R>
  explicit SpeechTimeline(const R& frames, double frame_seconds = word_timing::SPEECH_FRAME_SECONDS)
      : _frame_seconds(frame_seconds) {
    for (const auto& f : frames) _frames.push_back(static_cast<bool>(f) ? 1 : 0);
    _build_prefix_counts();
  }
  SpeechTimeline(std::initializer_list<int> frames, double frame_seconds = word_timing::SPEECH_FRAME_SECONDS)
      : SpeechTimeline(std::vector<int>(frames), frame_seconds) {}

  double frame_seconds() const { return _frame_seconds; }
  std::size_t length() const { return _frames.size(); }

  // Voiced seconds in [start, end); 0 for a reversed span. Throws pv::Error
  // for a zero frame length or a time that gives no finite frame index.
  double voiced_seconds(double start, double end) const;
  // The voiced runs (start, end seconds) inside the span, cut at its edges.
  std::vector<std::pair<double, double>> runs(double start, double end) const;

 private:
  void _build_prefix_counts();
  std::size_t _index(double seconds) const;

  double _frame_seconds;
  std::vector<std::uint8_t> _frames;
  std::vector<std::uint32_t> _voiced;  // _voiced[k] = voiced frames before frame k
};

}  // namespace pv

namespace pv::word_timing {

// Copies of one segment's timed words moved onto the voiced runs of the
// recording inside [segment_start, segment_end]: plausible timings (when
// trusted) are trimmed to speech, the others spread over the voiced runs
// between them by syllable weight. Other keys are kept. Throws pv::Error for
// a word without numeric "start"/"end" (the caller's list stays unchanged).
Json retime_words_on_speech(const Json& words, double segment_start, double segment_end, const SpeechTimeline& speech,
                            bool trusted = true);

}  // namespace pv::word_timing

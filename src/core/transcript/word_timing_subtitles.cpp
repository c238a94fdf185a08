// Regrouping a transcript's words into subtitle cues.
#include <algorithm>

#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"
#include "core/transcript/word_timing_detail.h"

namespace pv::word_timing {
namespace detail {
namespace {

bool is_sentence_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == 0x2026 || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

// Quotes and brackets that may follow the final punctuation mark; ends_sentence skips them.
bool is_sentence_closer(char32_t c) {
  return c == U'"' || c == U'\'' || c == 0x201D || c == 0x2019 || c == 0x00BB || c == 0xFF09 || c == U')' || c == U']';
}

// The cue being filled: its words and its display text, joined as words
// arrive so that each projected length costs no more than the new word.
class CueBuilder {
 public:
  explicit CueBuilder(Json& out) : _out(out) {}

  bool empty() const { return _count == 0; }
  // Meaningful only while the cue is not empty, since flush() leaves the old times in place.
  double first_start() const { return _first_start; }
  double last_end() const { return _last_end; }

  // Counts code points, not UTF-8 bytes, and includes the joining space when one is needed.
  size_t projected_length(const Unit& w) const {
    if (_text.empty() || w.text.empty()) return _text.size() + w.text.size();
    return _text.size() + (needs_space(_text.back(), w.text.front()) ? 1 : 0) + w.text.size();
  }

  // Tracks two ends because a word can finish before an earlier one. After 0-2.0 and 1.0-1.5,
  // _last_end is 1.5 for measuring the next gap, while _max_end is 2.0 for the cue itself.
  void add(const Unit& w) {
    if (_count == 0) {
      _first_start = w.start;
      _max_end = w.end;
    }
    _max_end = std::max(_max_end, w.end);
    _last_end = w.end;
    append_joined(_text, w.text);
    ++_count;
  }

  // Does nothing on an empty cue, so callers may flush freely. Words that add up to no text are
  // dropped without a cue.
  void flush() {
    if (_count == 0) return;
    if (!_text.empty()) {
      Json cue = Json::object();
      cue["text"] = transcript_values::encode_utf8(_text);
      cue["start"] = transcript_values::round3(_first_start);
      cue["end"] = transcript_values::round3(std::max(_first_start, _max_end));
      _out.push_back(std::move(cue));
    }
    _text.clear();
    _count = 0;
  }

 private:
  Json& _out;
  std::u32string _text;
  size_t _count = 0;
  double _first_start = 0.0;
  double _max_end = 0.0;
  double _last_end = 0.0;
};

}  // namespace

// For `left.")` the bracket and the quote are skipped and the full stop is found. Empty text, or
// closers alone, gives false.
bool ends_sentence(std::u32string_view text) {
  text = transcript_values::trim(text);
  size_t i = text.size();
  while (i > 0 && is_sentence_closer(text[i - 1])) --i;
  return i > 0 && is_sentence_terminator(text[i - 1]);
}

}  // namespace detail

// Flattens the segments into one time-ordered word list, then fills cues greedily, so a cue can
// span a segment boundary.
Json build_smart_subtitle_segments(const Json& segments) {
  using detail::Unit;
  Json cues = Json::array();
  if (!segments.is_array()) return cues;

  std::vector<Unit> words;
  for (const Json& segment : segments) {
    if (!segment.is_object()) continue;
    const auto text_it = segment.find("text");
    const std::u32string text = text_it == segment.end() ? std::u32string() : detail::clean_text(*text_it);
    if (text.empty()) continue;
    const auto start_it = segment.find("start");
    const double start = start_it == segment.end() ? 0.0 : detail::seconds(*start_it, 0.0);
    const auto end_it = segment.find("end");
    // A missing end becomes the start, and an end before the start is raised to it, so durations
    // are not negative.
    const double end = std::max(start, end_it == segment.end() ? start : detail::seconds(*end_it, start));
    const auto words_it = segment.find("words");
    detail::Units units = detail::reconcile(text, start, end, words_it == segment.end() ? Json() : *words_it);
    for (Unit& u : units) words.push_back(std::move(u));
  }
  // Stable: equal starts keep segment order, then word order. Transcripts
  // are nearly always in order already.
  const auto by_start = [](const Unit& a, const Unit& b) { return a.start < b.start; };
  if (!std::is_sorted(words.begin(), words.end(), by_start)) {
    std::stable_sort(words.begin(), words.end(), by_start);
  }

  detail::CueBuilder cue(cues);
  for (const Unit& w : words) {
    // The limits are tested before the word is added, so the word that would break one opens the
    // next cue. A single word beyond the limits still gets a cue, because an empty cue is not
    // tested.
    if (!cue.empty()) {
      const double gap = w.start - cue.last_end();
      const double duration = w.end - cue.first_start();
      if (gap >= SUBTITLE_SILENCE_GAP_SECONDS ||
          cue.projected_length(w) > static_cast<size_t>(SUBTITLE_MAX_CHARACTERS) ||
          duration > SUBTITLE_MAX_DURATION_SECONDS) {
        cue.flush();
      }
    }
    cue.add(w);
    if (detail::ends_sentence(w.text)) cue.flush();
  }
  // Emits the last words when they do not end a sentence.
  cue.flush();
  return cues;
}

}  // namespace pv::word_timing

// The speech timeline of a recording and moving words onto its voiced runs.
#include <algorithm>
#include <cmath>

#include "core/common/error.h"
#include "core/transcript/transcript_values.h"
#include "core/transcript/word_timing.h"
#include "core/transcript/word_timing_detail.h"

namespace pv {

// Makes _voiced[k] the number of voiced frames before frame k, with one entry more than _frames,
// so a range of frames is counted by one subtraction. Frames 0,1,1,0 give 0,0,1,2,2. The counts go
// stale when _frames changes, and they are frame counts only while the entries are 0 or 1.
void SpeechTimeline::_build_prefix_counts() {
  _voiced.resize(_frames.size() + 1);
  _voiced[0] = 0;
  for (std::size_t k = 0; k < _frames.size(); ++k) _voiced[k + 1] = _voiced[k] + _frames[k];
}

// Rounds a time to the nearest frame boundary and clamps it to 0.._frames.size(). With 0.25 s
// frames, 0.625 s is position 2.5 and gives 2. The upper limit is a valid index into _voiced but
// lies one past the end of _frames.
std::size_t SpeechTimeline::_index(double seconds) const {
  if (_frame_seconds == 0.0) {
    throw Error("speech_timeline_zero_frame", "speech timeline frame length is zero");
  }
  const double position = std::nearbyint(seconds / _frame_seconds);  // ties to even
  // Must come before the comparisons: NaN fails both of them and would reach the integer cast,
  // which is undefined for it.
  if (!std::isfinite(position)) {
    throw Error("speech_timeline_bad_time", "speech timeline time is not a finite number",
                Json{{"seconds", std::isnan(seconds) ? Json("nan") : Json(seconds)}});
  }
  if (position <= 0.0) return 0;
  if (position >= static_cast<double>(_frames.size())) return _frames.size();
  return static_cast<std::size_t>(position);
}

// Subtracts two prefix counts, so the cost does not depend on the length of the range. With 0.25 s
// frames 0,1,1,0, the range 0.25 to 1.0 gives (2 - 0) * 0.25 = 0.5. An empty or reversed range
// gives 0.
double SpeechTimeline::voiced_seconds(double start, double end) const {
  const std::size_t a = _index(start);
  const std::size_t b = _index(end);
  if (b <= a) return 0.0;
  return static_cast<double>(_voiced[b] - _voiced[a]) * _frame_seconds;
}

// Returns the voiced stretches in ascending order, with at least one unvoiced frame between
// neighbours. A stretch that crosses a limit is cut there, on the frame boundary chosen by _index,
// so its times can differ slightly from the limits asked for.
std::vector<std::pair<double, double>> SpeechTimeline::runs(double start, double end) const {
  std::vector<std::pair<double, double>> out;
  std::size_t i = _index(start);
  const std::size_t last = _index(end);
  while (i < last) {
    if (!_frames[i]) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    while (i < last && _frames[i]) ++i;
    out.emplace_back(static_cast<double>(first) * _frame_seconds, static_cast<double>(i) * _frame_seconds);
  }
  return out;
}

}  // namespace pv

namespace pv::word_timing {
namespace {

using Runs = std::vector<std::pair<double, double>>;
using transcript_values::round3;

constexpr double FIRST_START_LEAD_SECONDS = 1.0;
// Wider than SAME_INSTANT_SECONDS, so the binary search only narrows the candidates and the exact
// distance test decides.
constexpr double STACK_WINDOW_SECONDS = 0.012;
constexpr double SAME_INSTANT_SECONDS = 0.011;
constexpr int STACKED_MIN_COUNT = 3;
constexpr double MIN_PLAUSIBLE_SECONDS = 0.04;
constexpr double OVERLAP_TOLERANCE_SECONDS = 0.05;
constexpr double MIN_VOICED_SHARE = 0.3;

// Throws instead of substituting a default, so callers get finite numbers; a NaN among the starts
// would break the ordering that std::sort needs.
double time_of(const Json& word, const char* key) {
  const auto it = word.find(key);
  if (it == word.end()) {
    throw Error("invalid_timed_word", std::string("timed word has no \"") + key + "\"");
  }
  if (!it->is_number() || !std::isfinite(it->get<double>())) {
    throw Error("invalid_timed_word", std::string("timed word \"") + key + "\" is not a finite number");
  }
  return it->get<double>();
}

int weight_of(const Json& word) {
  const auto it = word.find("text");
  if (it == word.end()) throw Error("invalid_timed_word", "timed word has no \"text\"");
  return detail::syllable_weight(transcript_values::decode_utf8(transcript_values::to_text(*it)));
}

// Number of word starts at the same instant as `start` (its own included).
int same_instant_count(const std::vector<double>& starts, double start) {
  // Needs `starts` in ascending order. For 1.000, 1.005 and 1.010 each word counts 3, which
  // reaches STACKED_MIN_COUNT and makes all three implausible.
  const auto lo = std::lower_bound(starts.begin(), starts.end(), start - STACK_WINDOW_SECONDS);
  const auto hi = std::upper_bound(lo, starts.end(), start + STACK_WINDOW_SECONDS);
  return static_cast<int>(
      std::count_if(lo, hi, [start](double s) { return std::fabs(s - start) < SAME_INSTANT_SECONDS; }));
}

// Spreads a group of words over the islands of [span_start, span_end] by
// syllable weight: each word goes to the island holding the middle of its
// weight on the concatenated voiced time, then each island is filled back to
// back in proportion to the weights it received.
void spread_group(Json& words, std::size_t first, std::size_t end, double span_start, double span_end,
                  const SpeechTimeline& speech) {
  std::vector<int> weights;
  double total = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    weights.push_back(weight_of(words[i]));
    total += weights.back();
  }
  Runs islands = speech.runs(span_start, span_end);
  double voiced_total = 0.0;
  for (const auto& [s, e] : islands) voiced_total += e - s;
  // With no more than one frame of voice the whole span becomes the only island. This also
  // guarantees that islands[0] exists below.
  if (voiced_total <= speech.frame_seconds()) {
    islands.assign(1, {span_start, span_end});
    voiced_total = std::max(span_end - span_start, 0.0);
  }

  std::vector<std::vector<std::size_t>> groups(islands.size());
  double elapsed = 0.0;
  std::size_t current = 0;
  double island_limit = islands[0].second - islands[0].first;
  for (std::size_t m = 0; m < weights.size(); ++m) {
    const double w = weights[m];
    // Weights 1, 1, 2 over islands 0-1 and 3-4 have 2 s of voice and midpoints 0.25, 0.75 and 1.5.
    // The first two words share island 0-1 and the third gets 3-4.
    const double midpoint = (elapsed + w / 2.0) / total * voiced_total;
    // The island index only moves forward, which keeps the words in order; the size check holds
    // late words in the last island.
    while (current + 1 < islands.size() && midpoint > island_limit) {
      ++current;
      island_limit += islands[current].second - islands[current].first;
    }
    groups[current].push_back(m);
    elapsed += w;
  }

  for (std::size_t k = 0; k < islands.size(); ++k) {
    const auto [island_start, island_end] = islands[k];
    double group_total = 0.0;
    for (std::size_t m : groups[k]) group_total += weights[m];
    // Avoids dividing by zero for an island that received no weight.
    if (group_total == 0.0) group_total = 1.0;
    double done = 0.0;
    for (std::size_t m : groups[k]) {
      const double s = island_start + (island_end - island_start) * done / group_total;
      // Advancing between the two formulas makes the end of one word the start of the next in the
      // same island.
      done += weights[m];
      const double e = island_start + (island_end - island_start) * done / group_total;
      Json& word = words[first + m];
      word["start"] = round3(s);
      word["end"] = round3(std::max(s, e));
    }
  }
}

}  // namespace

// Keeps believable timings and redistributes the other words in the gaps between them. When
// `trusted` is false no word is believed, so all are spread by weight. Without speech in the
// segment the words come back unchanged.
Json retime_words_on_speech(const Json& words, double segment_start, double segment_end, const SpeechTimeline& speech,
                            bool trusted) {
  Json out = Json::array();
  if (words.is_array()) out = words;
  if (out.empty()) return out;
  const Runs islands = speech.length() > 0 ? speech.runs(segment_start, segment_end) : Runs{};
  if (islands.empty()) return out;

  const std::size_t n = out.size();
  const double frame = speech.frame_seconds();
  std::vector<double> starts;
  starts.reserve(n);
  for (const Json& w : out) starts.push_back(time_of(w, "start"));
  // Sorted copy of the incoming starts, taken before the first pass overwrites them, so trimming
  // one word cannot alter the stack count of another.
  std::sort(starts.begin(), starts.end());

  // First pass: keep plausible timings, trimmed to the speech inside them.
  std::vector<bool> plausible(n, false);
  // Lets the first word begin early: for a segment starting at 10.0 the limit is 9.0, less the
  // 0.05 overlap tolerance.
  double last_end = segment_start - FIRST_START_LEAD_SECONDS;
  for (std::size_t i = 0; i < n; ++i) {
    Json& word = out[i];
    const double start = time_of(word, "start");
    const double end = time_of(word, "end");
    const double duration = end - start;
    bool ok = trusted && duration >= MIN_PLAUSIBLE_SECONDS && same_instant_count(starts, start) < STACKED_MIN_COUNT &&
              start >= last_end - OVERLAP_TOLERANCE_SECONDS &&
              speech.voiced_seconds(start, end) / std::max(duration, frame) >= MIN_VOICED_SHARE;
    Runs own;
    if (ok) {
      own = speech.runs(start, end);
      ok = !own.empty();
    }
    plausible[i] = ok;
    if (!ok) continue;
    // Only the outer silence is cut; pauses between the word's own runs stay inside it. The next
    // word is compared with this trimmed end.
    word["start"] = round3(own.front().first);
    word["end"] = round3(own.back().second);
    last_end = word["end"].get<double>();
  }

  // Second pass: spread every run of implausible words over the speech
  // between its plausible neighbours.
  double previous_end = islands.front().first;
  const double right = islands.back().second;
  for (std::size_t index = 0; index < n;) {
    if (plausible[index]) {
      // Plausible words may overlap slightly, so the maximum keeps this edge from moving
      // backwards.
      previous_end = std::max(previous_end, out[index]["end"].get<double>());
      ++index;
      continue;
    }
    std::size_t run_end = index;
    while (run_end < n && !plausible[run_end]) ++run_end;
    const double boundary = run_end < n ? out[run_end]["start"].get<double>() : right;
    const double span_start = previous_end;
    // If the next plausible word starts before previous_end, the span gets zero length instead of
    // a negative one, and the group collapses onto that instant.
    const double span_end = std::max(previous_end, boundary);
    spread_group(out, index, run_end, span_start, span_end, speech);
    previous_end = span_end;
    index = run_end;
  }
  return out;
}

}  // namespace pv::word_timing

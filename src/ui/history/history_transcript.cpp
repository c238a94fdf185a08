/*
 * Times the words of a history record and paints them on one scrolling line that shows how far
 * playback has got. The constructor picks the text, takes word times from the segments and has
 * _align_words tie them to offsets in that text; when that fails, the whole text is timed over the
 * recording's duration. For each paint, layout_at asks _reading_span which word a playback time
 * falls on, then turns its offsets into x positions inside a cached layout of part of the text.
 * These calls share state: _reading_span sets the active word that layout_at reads, and layout_at
 * sets the highlight that paint draws.
 */
#include "ui/history/history_transcript.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "core/common/loose_value.h"
#include "core/transcript/word_timing.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"

namespace pv {

namespace history_transcript {

QString _plain_text(const Json& value) { return _plain_text(loose_value::text_form(value)); }

// A space is written only when a further visible character follows, so trailing white space never
// reaches out, and leading white space is dropped because out is still empty. "  a \n b " gives "a
// b".
QString _plain_text(const QString& raw) {
  QString out;
  out.reserve(raw.size());
  bool pending_space = false;
  for (const QChar c : raw) {
    if (c.isSpace()) {
      pending_space = !out.isEmpty();
      continue;
    }
    if (pending_space) out.append(QLatin1Char(' '));
    pending_space = false;
    out.append(c);
  }
  return out;
}

void paint_transcript_edges(QPainter& painter, const QRectF& rect, bool scrolled, const QColor& surface) {
  // The fade is 18 pixels wide from a width of 144 up and an eighth of the width below that: 80
  // pixels give 10.
  const double edge = std::min(18.0, rect.width() / 8.0);
  // Fading to the same colour with alpha 0 keeps the hue; a gradient towards plain transparent
  // black would darken the edge.
  QColor transparent(surface);
  transparent.setAlpha(0);
  if (scrolled) {
    QLinearGradient left(rect.topLeft(), rect.topLeft() + QPointF(edge, 0.0));
    left.setColorAt(0.0, surface);
    left.setColorAt(1.0, transparent);
    painter.fillRect(QRectF(rect.left(), rect.top(), edge, rect.height()), QBrush(left));
  }
  QLinearGradient right(rect.topRight() - QPointF(edge, 0.0), rect.topRight());
  right.setColorAt(0.0, transparent);
  right.setColorAt(1.0, surface);
  painter.fillRect(QRectF(rect.right() - edge, rect.top(), edge, rect.height()), QBrush(right));
}

}  // namespace history_transcript

using history_transcript::_plain_text;

namespace {

// Returns a reference into record, or to one shared null for a missing key or a record that is no
// object. The record must outlive the result, so don't pass a temporary.
const Json& member(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object()) return none;
  const auto found = record.find(key);
  return found == record.end() ? none : *found;
}

// Empty values and values without a number count as 0, so a missing time reads as the start of the
// recording.
double number(const Json& value) {
  if (loose_value::tests_empty(value)) return 0.0;
  return loose_value::float_reading(value).value_or(0.0);
}

bool is_space(char32_t c) { return QChar::isSpace(static_cast<uint>(c)); }

std::vector<HistoryTranscriptLine::TimedWord> timed_words(const Json& list) {
  std::vector<HistoryTranscriptLine::TimedWord> words;
  if (!list.is_array()) return words;
  for (const Json& item : list) {
    HistoryTranscriptLine::TimedWord word;
    word.text = loose_value::member_text(item, "text");
    word.start = number(member(item, "start"));
    word.end = number(member(item, "end"));
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<HistoryTranscriptLine::TimedWord> timed_words(std::vector<word_timing::TimedWord> list) {
  std::vector<HistoryTranscriptLine::TimedWord> words;
  words.reserve(list.size());
  for (word_timing::TimedWord& item : list) words.push_back({std::move(item.text), item.start, item.end, {}});
  return words;
}

Json retimed(const Json& words, double start, double end, const SpeechTimeline& speech, bool trusted) {
  try {
    return word_timing::retime_words_on_speech(words, start, end, speech, trusted);
  } catch (const std::exception&) {
    return words;  // timings that cannot be retimed keep their own times
  }
}

// With one element per code point, offsets into the text count a character outside the basic plane
// once, where QString would count it twice.
std::u32string to_u32(const QString& text) {
  const QList<uint> ucs4 = text.toUcs4();
  return std::u32string(ucs4.begin(), ucs4.end());
}

QString from_u32(std::u32string_view text) {
  return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The text is original_text when that has visible characters, else text, else excerpt. The
// segments must come from the matching field, since _align_words accepts only words that cover the
// chosen text completely.
HistoryTranscriptLine::HistoryTranscriptLine(const Json& record, const SpeechTimeline* speech) {
  const QString recognised = _plain_text(member(record, "original_text"));
  if (!recognised.isEmpty()) {
    text = recognised;
  } else {
    text = _plain_text(member(record, "text"));
    if (text.isEmpty()) text = _plain_text(member(record, "excerpt"));
  }
  _code_points = to_u32(text);
  const Json& segments_value = member(record, recognised.isEmpty() ? "segments" : "original_segments");
  static const Json no_segments = Json::array();
  const Json& segments = segments_value.is_array() ? segments_value : no_segments;
  double duration = number(member(record, "duration_seconds"));
  // A missing, negative or non-finite duration becomes 0, which later keeps the waveform
  // correction, and its division by _duration, switched off.
  if (!std::isfinite(duration) || duration <= 0.0) duration = 0.0;

  bool any_speaker = false;
  QStringList joined;
  for (const Json& segment : segments) {
    const QString speaker = loose_value::member_text(segment, "speaker");
    const QString segment_text = loose_value::member_text(segment, "text");
    if (!speaker.isEmpty()) {
      any_speaker = true;
      joined << speaker + QStringLiteral(": ") + segment_text;
    } else {
      joined << segment_text;
    }
  }
  // The text may carry the speakers' names itself, as in "Speaker 1: hello Speaker 2: hi". That is
  // so when the segments joined with their names give exactly this text; each segment's first word
  // then gets its name as a prefix, which _align_words has to step over.
  const bool labeled_segments = any_speaker && text == _plain_text(joined.join(QLatin1Char(' ')));

  std::vector<TimedWord> words;
  for (const Json& segment : segments) {
    const Json& raw_words = member(segment, "words");
    const double start = number(member(segment, "start"));
    const double end = number(member(segment, "end"));
    const QString segment_text = loose_value::member_text(segment, "text");
    std::vector<TimedWord> timed;
    if (speech) {
      const bool trusted = raw_words.is_array() && !raw_words.empty();
      timed = timed_words(retimed(word_timing::reconcile_timed_words(segment_text, start, end, raw_words), start, end,
                                  *speech, trusted));
    } else {
      timed = timed_words(word_timing::reconciled_words(segment_text, start, end, raw_words));
    }
    const QString speaker = loose_value::member_text(segment, "speaker");
    if (labeled_segments && !speaker.isEmpty() && !timed.empty())
      timed.front().display_prefix = _plain_text(speaker) + QStringLiteral(": ");
    for (TimedWord& word : timed) words.push_back(std::move(word));
  }
  _spans = _align_words(words);

  // Decided before the fallback below fills _spans. The times count as a mere estimate over the
  // whole recording when no segment words fitted the text, or when a single segment without word
  // timings runs from 0 to at least the duration.
  bool estimated_full_timeline = _spans.empty();
  if (!estimated_full_timeline && segments.size() == 1) {
    const Json& only = segments.front();
    const Json& raw_words = member(only, "words");
    const bool no_words = !raw_words.is_array() || raw_words.empty();
    estimated_full_timeline =
        no_words && number(member(only, "start")) <= 0.0 && number(member(only, "end")) >= duration;
  }

  // Spans whose last end is 0 hold no usable times, so they are replaced just like missing ones,
  // with the whole text timed from 0 to the duration.
  if (_spans.empty() || _spans.back().end <= 0.0) {
    if (speech)
      _spans = _align_words(
          timed_words(retimed(word_timing::reconcile_timed_words(text, 0.0, duration), 0.0, duration, *speech, false)));
    else
      _spans = _align_words(timed_words(word_timing::reconciled_words(text, 0.0, duration)));
  }

  // _starts runs parallel to _spans and ascends, because _align_words never lets a word begin
  // before the previous one ends. The binary search in _reading_span needs that order.
  for (const WordSpan& span : _spans) _starts.push_back(span.begin);
  _duration = duration;

  // Estimated times ignore pauses, so the waveform levels are summed into a running total of
  // activity. A level up to 0.16 adds nothing, 0.23 adds half and 0.30 or more adds 1: levels
  // 0.16, 0.30, 0.23 give 0, 0, 1, 1.5. The list has one entry more than there are levels.
  if (estimated_full_timeline && duration > 0.0 && !speech) {
    const Json& levels = member(record, "waveform");
    _activity.push_back(0.0);
    if (levels.is_array()) {
      for (const Json& level : levels) {
        const double value = number(level);
        const double active = std::min(1.0, std::max(0.0, (value - 0.16) / 0.14));
        _activity.push_back(_activity.back() + active);
      }
    }
    // A recording without any activity drops the correction, since _reading_span divides by the
    // last total.
    if (_activity.back() <= 0.0) _activity.clear();
  }
}

// All or nothing: the words must cover the text in order with only white space between them,
// otherwise the result is empty and the caller falls back. Partial spans would leave stretches of
// text that no playback time reaches.
std::vector<HistoryTranscriptLine::WordSpan> HistoryTranscriptLine::_align_words(
    const std::vector<TimedWord>& words) const {
  std::vector<WordSpan> spans;
  std::size_t cursor = 0;
  double previous_end = 0.0;
  const std::u32string& all = _code_points;
  for (const TimedWord& word : words) {
    if (!word.display_prefix.isEmpty()) {
      while (cursor < all.size() && is_space(all[cursor])) ++cursor;
      const std::u32string prefix = to_u32(word.display_prefix);
      if (all.compare(cursor, prefix.size(), prefix) != 0) return {};
      cursor += prefix.size();
    }
    const std::u32string label = to_u32(_plain_text(word.text));
    // An empty label would be found at the cursor at once and give a span without characters.
    if (label.empty()) return {};
    const std::size_t found = all.find(label, cursor);
    if (found == std::u32string::npos) return {};
    // find may land further on, inside another word: looking for "at" in "a cat" skips "a c".
    // Visible characters in the gap mean that the words and the text disagree.
    for (std::size_t i = cursor; i < found; ++i)
      if (!is_space(all[i])) return {};
    cursor = found + label.size();
    // Overlapping or reversed times are pushed forward. After a word ending at 1.4, one timed 1.2
    // to 1.1 becomes 1.4 to 1.4, a span of no length.
    const double begin = std::max(previous_end, word.start);
    const double end = std::max(begin, word.end);
    spans.push_back({begin, end, static_cast<int>(found), static_cast<int>(cursor)});
    previous_end = end;
  }
  for (std::size_t i = cursor; i < all.size(); ++i)
    if (!is_space(all[i])) return {};
  return spans;
}

// An empty range counts as only space, so words that touch each other are treated as neighbours.
bool HistoryTranscriptLine::_only_space(int from, int to) const {
  for (int i = std::max(0, from); i < to && i < static_cast<int>(_code_points.size()); ++i)
    if (!is_space(_code_points[static_cast<std::size_t>(i)])) return false;
  return true;
}

// Finds the last word that has begun by this time and how far it has been read. Before the first
// word, or without spans, it returns a zero span. It also sets or clears _active_word, so
// layout_at has to call it before looking at that.
HistoryTranscriptLine::ReadingSpan HistoryTranscriptLine::_reading_span(double seconds) {
  _active_word.reset();
  if (!_activity.empty()) {
    const int n = static_cast<int>(_activity.size()) - 1;
    // Maps playback time to the share of activity heard so far. With a duration of 3 and totals 0,
    // 0, 1, 1.5, second 1.5 lies halfway between 0 and 1; the activity of 0.5 out of 1.5 then
    // gives second 1.0. Capping index at n - 1 keeps the entry after it in range at the very end.
    const double sample = std::max(0.0, std::min(static_cast<double>(n), seconds / _duration * n));
    const int index = std::min(static_cast<int>(sample), n - 1);
    const double a0 = _activity[static_cast<std::size_t>(index)];
    const double a1 = _activity[static_cast<std::size_t>(index) + 1];
    const double activity = a0 + (a1 - a0) * (sample - index);
    seconds = _duration * activity / _activity.back();
  }
  const auto after = std::upper_bound(_starts.begin(), _starts.end(), std::max(0.0, seconds));
  const int index = static_cast<int>(after - _starts.begin()) - 1;
  if (index < 0) return {};
  const WordSpan& span = _spans[static_cast<std::size_t>(index)];
  int last = span.last;
  // A word is active only between its begin and its end, not in the pause after it. Its highlight
  // starts at half strength and is full after 0.03 seconds.
  if (span.begin <= seconds && seconds < span.end)
    _active_word = ActiveWord{index, std::min(1.0, 0.5 + (seconds - span.begin) / 0.06)};
  // Taking in the white space up to the next word lets the read edge move on without a jump. It
  // stops at the word's own end when a speaker's name stands in between.
  if (index + 1 < static_cast<int>(_spans.size())) {
    const WordSpan& next = _spans[static_cast<std::size_t>(index) + 1];
    if (_only_space(span.last, next.first)) last = next.first;
  }
  // A word without length counts as fully read, which also avoids dividing by zero.
  const double fraction =
      span.end > span.begin ? std::min(1.0, std::max(0.0, (seconds - span.begin) / (span.end - span.begin))) : 1.0;
  return {fraction, span.first, last};
}

// Takes a code point offset within the chunk, not within the text. It is clamped to the offset
// table, which has one entry more than the chunk has characters, so the chunk's end is a valid
// position.
double HistoryTranscriptLine::_x_at(int chunk_offset) const {
  const int bounded = std::clamp(chunk_offset, 0, static_cast<int>(_utf16_offsets.size()) - 1);
  return _line.cursorToX(_utf16_offsets[static_cast<std::size_t>(bounded)]);
}

// Only a chunk around the reading is laid out, and it is kept until the font or context changes or
// the reading comes within margin of a chunk end that is not the text's end. With width 600 at
// character 1000 of a long text, the chunk is 400 to 2200 and is rebuilt below 700 or above 1900.
HistoryTranscriptLine::Layout HistoryTranscriptLine::layout_at(double seconds, const QFont& font, double width) {
  ReadingSpan span = _reading_span(seconds);
  _highlight_bounds.reset();
  const double character = span.first + (span.last - span.first) * span.fraction;
  const int context = std::clamp(static_cast<int>(width), 256, 2048);
  const int margin = context / 2;
  const int length = static_cast<int>(_code_points.size());
  const bool rebuild = !_layout || !_font || font != *_font || context != _context ||
                       (_chunk_start > 0 && character < _chunk_start + margin) ||
                       (_chunk_end < length && character > _chunk_end - margin);
  if (rebuild) {
    const int at = static_cast<int>(character);
    _chunk_start = std::max(0, at - context);
    _chunk_end = std::min(length, at + 2 * context);
    const std::u32string_view chunk(_code_points.data() + _chunk_start,
                                    static_cast<std::size_t>(_chunk_end - _chunk_start));
    _utf16_offsets.assign(1, 0);
    // Gives the UTF-16 position of each code point: a plain letter, a character above U+FFFF and
    // another letter give 0, 1, 3, 4.
    for (const char32_t c : chunk) _utf16_offsets.push_back(_utf16_offsets.back() + (c > 0xFFFF ? 2 : 1));
    _layout = std::make_unique<QTextLayout>(from_u32(chunk), font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    _layout->setTextOption(option);
    _layout->setCacheEnabled(true);
    _layout->beginLayout();
    _line = _layout->createLine();
    // Without wrapping and with a width far beyond the chunk's, the text stays on the single line
    // that _x_at measures.
    if (_line.isValid()) _line.setLineWidth(1000000);
    _layout->endLayout();
    _font = font;
    _context = context;
  }
  if (!_line.isValid()) return {_layout.get(), 0.0, 0.0};

  int first = span.first;
  int last = span.last;
  double fraction = span.fraction;
  const int entries = static_cast<int>(_utf16_offsets.size());
  if (first >= _chunk_start && last <= _chunk_end) {
    first -= _chunk_start;
    last -= _chunk_start;
  } else {
    // A word that reaches beyond the chunk has no x for one of its ends, so the exact character
    // position is used instead: 950.5 in a chunk from 400 becomes offsets 550 to 551 at fraction
    // 0.5.
    const double local = std::max(0.0, character - _chunk_start);
    first = std::min(static_cast<int>(local), entries - 1);
    last = std::min(first + 1, entries - 1);
    fraction = local - first;
  }
  const double first_x = _x_at(first);
  const double last_x = _x_at(last);
  const double read_x = first_x + (last_x - first_x) * fraction;

  if (_active_word) {
    const int index = _active_word->index;
    const WordSpan& word = _spans[static_cast<std::size_t>(index)];
    if (_chunk_start <= word.first && word.first < word.last && word.last <= _chunk_end) {
      const double word_left = _x_at(word.first - _chunk_start);
      const double word_right = std::max(word_left, _x_at(word.last - _chunk_start));
      int first_index = index;
      int last_index = index;
      // The highlight takes in up to two words on each side of the active one and stops early
      // where visible text, such as a speaker's name, lies between them.
      for (int previous = index - 1; previous >= std::max(0, index - 2); --previous) {
        if (!_only_space(_spans[static_cast<std::size_t>(previous)].last,
                         _spans[static_cast<std::size_t>(first_index)].first))
          break;
        first_index = previous;
      }
      for (int following = index + 1; following <= index + 2 && following < static_cast<int>(_spans.size());
           ++following) {
        if (!_only_space(_spans[static_cast<std::size_t>(last_index)].last,
                         _spans[static_cast<std::size_t>(following)].first))
          break;
        last_index = following;
      }
      const int highlight_first = std::max(_chunk_start, _spans[static_cast<std::size_t>(first_index)].first);
      const int highlight_last = std::min(_chunk_end, _spans[static_cast<std::size_t>(last_index)].last);
      const double left = _x_at(highlight_first - _chunk_start);
      const double right = _x_at(highlight_last - _chunk_start);
      // The ends are put in order because x can fall as the offset grows in right-to-left text.
      _highlight_bounds =
          HighlightBounds{std::min(left, right), std::max(left, right), _active_word->opacity, word_right};
    }
  }
  // Keeps the reading at 65% of the width, without scrolling before the start or more than 3
  // pixels past the end. At width 400 and a text of 1000, read_x 200 gives 0, 500 gives 240 and
  // 900 gives 603.
  const double offset = std::max(0.0, std::min(read_x - 0.65 * width, _line.naturalTextWidth() + 3.0 - width));
  return {_layout.get(), read_x, offset};
}

// The text is drawn twice, first whole in the unread colour, then in the accent colour clipped to
// the part already read. The highlight goes beneath both and the edge fades go over them, so the
// order of the steps matters.
void HistoryTranscriptLine::paint(QPainter& painter, const QRectF& rect, const QFont& font, double seconds,
                                  const QColor& surface) {
  const Layout laid = layout_at(seconds, font, rect.width());
  double read_x = laid.read_x;
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  const double layout_height = laid.layout ? laid.layout->boundingRect().height() : 0.0;
  const QPointF origin(rect.left() - laid.offset, rect.top() + (rect.height() - layout_height) / 2.0);
  if (_highlight_bounds) {
    QColor background = theme::theme_qcolor(QStringLiteral("accent_tint"));
    background.setAlphaF(static_cast<float>(background.alphaF() * _highlight_bounds->opacity));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(origin.x() + _highlight_bounds->left - 3.0, rect.top() + 1.0,
                                   _highlight_bounds->right - _highlight_bounds->left + 6.0, rect.height() - 2.0),
                            3.0, 3.0);
    // The active word takes the accent colour as a whole, not letter by letter.
    read_x = std::max(read_x, _highlight_bounds->word_right);
  }
  if (laid.layout) {
    // The line scrolls with the reading; the whole text is what a copy takes.
    if (painted_text::has_listener())
      painted_text::report_elided(painted_text::painted_widget(painter), laid.layout->text(), QFontMetrics(font), rect,
                                  QStringLiteral("copied text"));
    painter.setPen(theme::theme_qcolor(QStringLiteral("text_secondary")));
    laid.layout->draw(&painter, origin);
    // The inner save and restore confine the narrow clip to the second pass; the fades afterwards
    // need the full rectangle.
    painter.save();
    painter.setClipRect(QRectF(rect.left(), rect.top(), std::max(0.0, read_x - laid.offset), rect.height()),
                        Qt::IntersectClip);
    painter.setPen(theme::theme_qcolor(QStringLiteral("accent")));
    laid.layout->draw(&painter, origin);
    painter.restore();
  }
  history_transcript::paint_transcript_edges(painter, rect, laid.offset > 0.0, surface);
  painter.restore();
}

}  // namespace pv

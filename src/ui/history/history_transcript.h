#pragma once
// The timed transcript line of the selected history card: the record's text
// with each display word timed (stored word timings, else an even spread,
// moved onto speech when the recording's timeline is known), the reading
// span for a playback position, and the one-line painting that marks what
// has been heard and scrolls with it. Offsets into the text count code
// points; they become UTF-16 positions only for the text layout. UI thread.
#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QTextLayout>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/common/json.h"

class QPainter;

namespace pv {

class SpeechTimeline;

namespace history_transcript {

// White-space runs become one space, ends trimmed; "" for an empty value.
QString _plain_text(const Json& value);
QString _plain_text(const QString& value);

// Fades the right end of rect into surface, and the left end when scrolled.
void paint_transcript_edges(QPainter& painter, const QRectF& rect, bool scrolled, const QColor& surface);

}  // namespace history_transcript

class HistoryTranscriptLine {
 public:
  struct WordSpan {
    double begin = 0.0;
    double end = 0.0;
    int first = 0;  // code points into text
    int last = 0;
  };
  struct TimedWord {
    QString text;
    double start = 0.0;
    double end = 0.0;
    QString display_prefix;  // "Speaker: " before the word, or ""
  };
  struct ReadingSpan {
    double fraction = 0.0;
    int first = 0;
    int last = 0;
    bool operator==(const ReadingSpan&) const = default;
  };
  struct ActiveWord {
    int index = 0;
    double opacity = 0.0;
  };
  struct HighlightBounds {
    double left = 0.0;
    double right = 0.0;
    double opacity = 0.0;
    double word_right = 0.0;
  };
  struct Layout {
    QTextLayout* layout = nullptr;
    double read_x = 0.0;
    double offset = 0.0;
  };

  explicit HistoryTranscriptLine(const Json& record, const SpeechTimeline* speech = nullptr);

  std::vector<WordSpan> _align_words(const std::vector<TimedWord>& words) const;
  ReadingSpan _reading_span(double seconds);
  Layout layout_at(double seconds, const QFont& font, double width);
  void paint(QPainter& painter, const QRectF& rect, const QFont& font, double seconds, const QColor& surface);

  QString text;
  std::vector<WordSpan> _spans;
  std::vector<double> _starts;
  std::vector<double> _activity;
  double _duration = 0.0;
  std::unique_ptr<QTextLayout> _layout;
  std::optional<QFont> _font;
  int _chunk_start = 0;
  int _chunk_end = 0;
  int _context = 0;
  std::vector<int> _utf16_offsets;
  std::optional<ActiveWord> _active_word;
  std::optional<HighlightBounds> _highlight_bounds;
  QTextLine _line;

 private:
  double _x_at(int chunk_offset) const;
  bool _only_space(int from, int to) const;

  std::u32string _code_points;
};

}  // namespace pv

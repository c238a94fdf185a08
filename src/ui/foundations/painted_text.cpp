/*
 * Passes each drawn text, with its widget, its room and the size it needs, to a single listener
 * shared by the whole process. The listener is called directly, before the report function
 * returns. An empty text is not reported, and nothing is measured while no listener is set.
 */
#include "painted_text.h"

#include <QPainter>
#include <QWidget>

namespace pv::painted_text {
namespace {

// Built at first use, so it is ready whenever a caller comes. An empty function stands for no
// listener, so setting one turns reporting off.
Listener& listener() {
  static Listener current;
  return current;
}

}  // namespace

void set_listener(Listener next) { listener() = std::move(next); }

bool has_listener() { return static_cast<bool>(listener()); }

void report(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
            bool elided_on_purpose) {
  if (elided_on_purpose) {
    report_elided(widget, text, metrics, room, QStringLiteral("tool tip"));
    return;
  }
  if (!listener() || text.isEmpty()) return;
  // toAlignedRect rounds outwards: a room from 0 to 80.4 becomes 81 pixels wide, so a text needing
  // 81 still fits.
  listener()(Report{widget, text, room.toAlignedRect(), metrics.horizontalAdvance(text), 0, false, {}});
}

void report_inactive(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room) {
  if (!listener() || text.isEmpty()) return;
  Report report{widget, text, room.toAlignedRect(), metrics.horizontalAdvance(text), 0, false, {}};
  report.inactive = true;
  listener()(report);
}

void report_elided(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
                   const QString& shown_whole_in) {
  if (!listener() || text.isEmpty()) return;
  listener()(Report{widget, text, room.toAlignedRect(), metrics.horizontalAdvance(text), 0, true, shown_whole_in});
}

void report_chosen_name(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room) {
  if (!listener() || text.isEmpty()) return;
  Report chosen{widget, text, room.toAlignedRect(), metrics.horizontalAdvance(text), 0, false, {}};
  chosen.chosen_name = true;
  listener()(chosen);
}

void report_wrapped(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
                    int flags) {
  if (!listener() || text.isEmpty()) return;
  const QRect aligned = room.toAlignedRect();
  // Wrapped at the room's width but free to grow past its height: three lines of 16 pixels in a
  // room 20 high need about 48.
  const QRect needed = metrics.boundingRect(aligned, flags | Qt::TextWordWrap, text);
  listener()(Report{widget, text, aligned, needed.width(), needed.height(), false, {}});
}

const QWidget* painted_widget(const QPainter& painter) { return dynamic_cast<const QWidget*>(painter.device()); }

}  // namespace pv::painted_text

#pragma once
// Painters that draw text themselves (chips, cards, delegates) report each
// text and the room they give it here, so a checker can tell cut text from
// text that fits. Without a listener a report costs one branch.
#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <functional>

class QPainter;
class QWidget;

namespace pv::painted_text {

struct Report {
  const QWidget* widget = nullptr;
  QString text;
  QRect room;
  int needed_width = 0;
  // For wrapped text: the height its lines need; 0 for one line.
  int needed_height = 0;
  // The painter elides on purpose and shows the full text elsewhere.
  bool elided_on_purpose = false;
  // Where the user reads an elided text whole ("tool tip").
  QString shown_whole_in;
  // A name the user chooses by (a model, device, language): never elided.
  bool chosen_name = false;
  // Drawn muted on purpose: the part it labels cannot be used now.
  bool inactive = false;
};

using Listener = std::function<void(const Report&)>;

// Interface thread only.
void set_listener(Listener listener);
bool has_listener();
// A one-line text; elided_on_purpose means the widget's tool tip holds it.
void report(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
            bool elided_on_purpose = false);
// A one-line text the painter elides on purpose, read whole in shown_whole_in.
void report_elided(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
                   const QString& shown_whole_in);
// A one-line text of a part the user cannot use now, drawn muted.
void report_inactive(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room);
// A name the user chooses by, shown whole or reported cut even when the
// painter elides it with a tool tip.
void report_chosen_name(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room);
// A text drawn with Qt::TextWordWrap and flags into room.
void report_wrapped(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
                    int flags);
// The widget a painter draws on, or nullptr for an image or pixmap.
const QWidget* painted_widget(const QPainter& painter);

}  // namespace pv::painted_text

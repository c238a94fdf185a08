#pragma once
// Painters that draw text themselves (chips, cards, delegates) report each
// text and the room they give it here, so a checker can tell cut text from
// text that fits. Without a listener a report costs one branch.
#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <functional>

class QWidget;

namespace pv::painted_text {

struct Report {
  const QWidget* widget = nullptr;
  QString text;
  QRect room;
  int needed_width = 0;
  // The painter elides on purpose and shows the full text elsewhere.
  bool elided_on_purpose = false;
};

using Listener = std::function<void(const Report&)>;

// Interface thread only.
void set_listener(Listener listener);
bool has_listener();
void report(const QWidget* widget, const QString& text, const QFontMetrics& metrics, const QRectF& room,
            bool elided_on_purpose = false);

}  // namespace pv::painted_text

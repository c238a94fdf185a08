/*
 * Draws a line edit's text with an ellipsis while it is unfocused and too long, and leaves
 * painting to QLineEdit otherwise. One width test, text_is_cut, steers both painting and tooltip.
 */
#include "ui/kit/elided_line_edit.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace pv {
namespace {

// QLineEdit keeps this much free on either side of its text.
constexpr int TEXT_SIDE_MARGIN = 2;

}  // namespace

ElidedLineEdit::ElidedLineEdit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
  connect(this, &QLineEdit::textChanged, this, [this] { _sync_tool_tip(); });
  // The base constructor set the text before the connection existed, so the first sync is made by
  // hand.
  _sync_tool_tip();
}

// Takes the style's content area less the text margins and side margins. Measuring and drawing
// share it, so they agree on when text is cut.
QRect ElidedLineEdit::_text_room() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  return style()
      ->subElementRect(QStyle::SE_LineEditContents, &option, this)
      .marginsRemoved(textMargins())
      .adjusted(TEXT_SIDE_MARGIN, 0, -TEXT_SIDE_MARGIN, 0);
}

bool ElidedLineEdit::text_is_cut() const {
  return fontMetrics().horizontalAdvance(displayText()) > _text_room().width();
}

void ElidedLineEdit::paintEvent(QPaintEvent* event) {
  if (hasFocus() || !text_is_cut()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  // Only the text is replaced: frame and background still come from the style.
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
  const QRect room = _text_room();
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(displayText(), Qt::ElideRight, room.width()));
}

void ElidedLineEdit::resizeEvent(QResizeEvent* event) {
  QLineEdit::resizeEvent(event);
  _sync_tool_tip();
}

void ElidedLineEdit::changeEvent(QEvent* event) {
  QLineEdit::changeEvent(event);
  // A stylesheet's font or padding changes the room.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _sync_tool_tip();
}

void ElidedLineEdit::_sync_tool_tip() {
  const QString tip = text_is_cut() ? displayText() : QString();
  // Skips the tooltip change event when nothing differs.
  if (toolTip() != tip) setToolTip(tip);
}

}  // namespace pv

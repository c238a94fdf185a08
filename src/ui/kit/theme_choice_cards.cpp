/*
 * Draws the miniature application windows of the theme choice and the checkable cards that hold
 * them. A preview's geometry is computed from its rectangle alone, and the same drawing routine
 * runs with the light or the dark palette, or with both, one clipped over the other. The card is
 * an ordinary button whose preview and title let the mouse through, so its look follows from the
 * hover and checked rules of its style sheet.
 */
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

constexpr qreal PREVIEW_RADIUS = 7.0;

QColor color_of(const theme::ColorTable& colors, const char* token) {
  return theme::parse_color_text(colors.value(QString::fromLatin1(token)));
}

// Every light token with the dark ones laid over it.
theme::ColorTable dark_preview_palette() {
  theme::ColorTable colors = theme::LIGHT_UI_COLORS();
  for (const auto& [name, value] : theme::DARK_UI_COLORS()) colors.set(name, value);
  return colors;
}

}  // namespace

_ThemePreview::_ThemePreview(const QString& kind, QWidget* parent) : QWidget(parent), _kind(kind) {
  setFixedHeight(96);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Presses belong to the card beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Everything is derived from rect. For 199 x 95 at (0.5, 0.5), the sidebar is 47.76 rounded to 48,
// the content starts at (48.5, 10.5) and measures 143 x 77, and the button spans y 66.5 to 78.5, 9
// above the content's bottom.
WindowMiniature _ThemePreview::_window_miniature(const QRectF& rect) {
  WindowMiniature shapes;
  const qreal sidebar = std::nearbyint(rect.width() * 0.24);
  shapes.content = QRectF(rect.left() + sidebar, rect.top() + 10, rect.width() - sidebar - 8, rect.height() - 18);
  for (int index = 0; index < 5; ++index)
    shapes.sidebar_entries << QRectF(rect.left() + 8, rect.top() + 13 + 13 * index, sidebar - 16, 4);
  const QRectF& content = shapes.content;
  shapes.text_lines << QRectF(content.left() + 9, content.top() + 10, content.width() - 18, 6)
                    << QRectF(content.left() + 9, content.top() + 23, content.width() * 0.6, 6);
  shapes.button = QRectF(content.left() + 9, content.top() + content.height() - 21, 42, 12);
  return shapes;
}

// Paints from back to front, so the order matters. The window itself has square corners; the
// caller's clip path rounds them.
void _ThemePreview::_draw_window(QPainter& painter, const QRectF& rect, const theme::ColorTable& colors) {
  const WindowMiniature shapes = _window_miniature(rect);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_of(colors, "surface_app"));
  painter.drawRect(rect);
  painter.setBrush(color_of(colors, "surface_card_soft"));
  painter.drawRoundedRect(shapes.content, 4, 4);
  painter.setBrush(color_of(colors, "text_disabled"));
  for (const QRectF& entry : shapes.sidebar_entries) painter.drawRoundedRect(entry, 2, 2);
  painter.setBrush(color_of(colors, "border_input"));
  for (const QRectF& line : shapes.text_lines) painter.drawRoundedRect(line, 3, 3);
  painter.setBrush(color_of(colors, "accent"));
  painter.drawRoundedRect(shapes.button, 4, 4);
}

void _ThemePreview::paintEvent(QPaintEvent*) {
  const theme::ColorTable& light = theme::LIGHT_UI_COLORS();
  const theme::ColorTable dark = dark_preview_palette();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset keeps the 1 px outline drawn at the end inside the widget.
  const QRectF rect = QRectF(this->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath outline;
  outline.addRoundedRect(rect, PREVIEW_RADIUS, PREVIEW_RADIUS);
  painter.setClipPath(outline);
  _draw_window(painter, rect, _kind == QLatin1String("dark") ? dark : light);
  if (_kind == QLatin1String("system")) {
    // The light window is already painted whole; the dark one covers what lies right of a slanted
    // edge. On a widget 200 wide the centre is x 100, so the edge runs from 118 at the top to 82
    // at the bottom.
    QPainterPath half;
    half.moveTo(rect.center().x() + 18, rect.top());
    half.lineTo(rect.topRight());
    half.lineTo(rect.bottomRight());
    half.lineTo(rect.center().x() - 18, rect.bottom());
    half.closeSubpath();
    // Intersecting with the outline keeps the dark part's right corners rounded, since setClipPath
    // replaces the earlier clip.
    painter.setClipPath(outline.intersected(half));
    _draw_window(painter, rect, dark);
  }
  // The clip follows the middle of the outline's stroke and would cut off its outer half.
  painter.setClipping(false);
  painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_input")), 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect, PREVIEW_RADIUS, PREVIEW_RADIUS);
}

ThemeChoiceCard::ThemeChoiceCard(const QString& kind, const QString& title, QWidget* parent) : QPushButton(parent) {
  setObjectName(QStringLiteral("ThemeChoiceCard"));
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(title);
  setFixedHeight(144);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(0);
  // Adding to the layout makes the card the parent and owner of the preview and, below, the label.
  layout->addWidget(new _ThemePreview(kind));
  auto* label = new QLabel(title);
  label->setObjectName(QStringLiteral("ThemeChoiceTitle"));
  label->setAlignment(Qt::AlignCenter);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The title takes the height left over: 144 less 20 of margins and 96 of preview is 28.
  layout->addWidget(label, 1);
  // The checked rule follows the hover rule at equal specificity, so a chosen card keeps its
  // accent border under the mouse.
  setStyleSheet(theme::themed_stylesheet(QStringLiteral(
      "QPushButton#ThemeChoiceCard {background:@surface_page@;border:1px solid @border_page@;border-radius:10px;}"
      "QPushButton#ThemeChoiceCard:hover {border-color:@accent_border_soft@;}"
      "QPushButton#ThemeChoiceCard:checked {border:2px solid @accent@;}"
      "QLabel {background:transparent;border:none;}"
      "QLabel#ThemeChoiceTitle {color:@text_primary@;font-weight:700;font-size:13px;}")));
}

}  // namespace pv

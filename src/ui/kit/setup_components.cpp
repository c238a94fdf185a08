/*
 * Builds page icon labels, a field that shows a hotkey as a row of chips, and a close button that
 * paints its own cross. In the hotkey field, changes to tokens, placeholder or width go through
 * _rebuild, which lays the row out anew, while capture, invalid and hover changes go through
 * _refresh_style. The field records no keys itself: a left press emits clicked, and the tokens
 * come in through set_tokens. The close button's mouse handlers name a state, which _apply_visual
 * turns into a stylesheet and the cross colour that paintEvent uses.
 */
#include "ui/kit/setup_components.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <cmath>

#include "ui/foundations/theme.h"

namespace pv::setup_components {

// The label is returned without a parent, so the caller has to place it in a layout or give it
// one. An empty color_token selects the ink icon instead of a tinted one.
QLabel* create_page_icon_label(const QString& icon_name, int size, const QString& object_name,
                               const QString& color_token) {
  auto* label = new QLabel();
  label->setObjectName(object_name);
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  const QString path = theme::assets_dir() + QStringLiteral("/navigation/") + icon_name;
  const QIcon icon = color_token.isEmpty() ? theme::ink_icon(path) : theme::themed_icon(path, color_token);
  label->setPixmap(icon.pixmap(size, size));
  return label;
}

}  // namespace pv::setup_components

namespace pv {

using namespace setup_components;

namespace {

// The names between @ signs are filled in by themed_stylesheet; field_border, chip_background and
// chip_text come from _refresh_style. The rule for an invalid field has more attribute selectors
// than the plain hover rule and so wins over it, which keeps the danger colours under the pointer
// unless a capture is running.
const char* const FIELD_STYLESHEET =
    "QWidget#HotkeyCaptureField {background-color: @transparent@; border: none;}"
    "QWidget#HotkeyCaptureField QLabel#HotkeyChip {border-color: @field_border@; "
    "background-color: @chip_background@; color: @chip_text@;}"
    "QWidget#HotkeyCaptureField[settingsHovered=\"true\"] QLabel#HotkeyChip {border-color: @accent_border_soft@; "
    "background-color: @button_light_hover@;}"
    "QWidget#HotkeyCaptureField[settingsHovered=\"true\"][captureActive=\"false\"][invalid=\"true\"] "
    "QLabel#HotkeyChip {border-color: @danger@; background-color: @danger@; color: @text_on_accent@;}"
    "QLabel#HotkeyFieldPlaceholder {color: @text_menu_subtitle@; font-size: 13px; font-weight: 600;}"
    "QWidget#HotkeyCaptureField[captureActive=\"true\"] QLabel#HotkeyFieldPlaceholder {color: @accent@; "
    "font-size: 21px; font-weight: 800;}";

}  // namespace

HotkeyCaptureField::HotkeyCaptureField(const QString& placeholder_text, QWidget* parent, bool inline_)
    : QWidget(parent), _inline(inline_), _placeholder_text(placeholder_text.trimmed()) {
  setObjectName(QStringLiteral("HotkeyCaptureField"));
  setProperty("captureActive", false);
  setProperty("invalid", false);
  setProperty("settingsHovered", false);
  setAttribute(Qt::WA_StyledBackground);
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(46);
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
  _layout = new QHBoxLayout(this);
  _layout->setContentsMargins(12, 8, 12, 8);
  _layout->setSpacing(0);
  _layout->addStretch(1);
  _refresh_style();
  _rebuild();
}

// The 24 is the pair of 12-pixel side margins that _rebuild gives a placeholder when not inline: a
// width of 200 leaves 176 for the text. The fixed width must be set before _rebuild, which reads
// maximumWidth() to limit the chips. With zero or less, the placeholder keeps its natural width.
void HotkeyCaptureField::set_uniform_width(int width) {
  const int resolved = std::max(0, width);
  _placeholder_content_width = std::max(0, resolved - 24);
  if (resolved > 0) setFixedWidth(resolved);
  _rebuild();
}

void HotkeyCaptureField::set_placeholder_text(const QString& text) {
  _placeholder_text = text.trimmed();
  _rebuild();
}

// Blank tokens are dropped, so a list holding nothing else shows the placeholder, and _rebuild can
// rely on each token having text.
void HotkeyCaptureField::set_tokens(const QStringList& tokens) {
  _tokens.clear();
  for (const QString& token : tokens) {
    if (!token.trimmed().isEmpty()) _tokens << token.trimmed();
  }
  _rebuild();
}

// The state is held twice: the property is what the stylesheet selectors test, the member is what
// _refresh_style reads. Both must be set before the refresh.
void HotkeyCaptureField::set_capture_active(bool active) {
  _active = active;
  setProperty("captureActive", _active);
  _refresh_style();
}

void HotkeyCaptureField::set_invalid(bool invalid) {
  _invalid = invalid;
  setProperty("invalid", _invalid);
  _refresh_style();
}

void HotkeyCaptureField::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit clicked();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void HotkeyCaptureField::enterEvent(QEnterEvent* event) {
  _set_hovered(true);
  QWidget::enterEvent(event);
}

void HotkeyCaptureField::leaveEvent(QEvent* event) {
  _set_hovered(false);
  QWidget::leaveEvent(event);
}

void HotkeyCaptureField::_set_hovered(bool hovered) {
  if (property("settingsHovered").toBool() == hovered) return;
  setProperty("settingsHovered", hovered);
  _refresh_style();
}

// An active capture outranks the invalid state, so a field being recorded again shows the accent
// border, not the danger colours. Setting the stylesheet also repolishes the field and its labels,
// which makes the selectors see the new property values.
void HotkeyCaptureField::_refresh_style() {
  QString border = "border_page_alt", background = "surface_page", text = "text_secondary";
  if (_active) {
    border = "accent";
  } else if (_invalid) {
    border = background = "danger";
    text = "text_on_accent";
  }
  setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(FIELD_STYLESHEET),
                                         {{"field_border", theme::theme_color(border)},
                                          {"chip_background", theme::theme_color(background)},
                                          {"chip_text", theme::theme_color(text)}}));
}

// Deleting a layout item does not delete its widget, so the labels are released separately. They
// go through deleteLater, which leaves them alive until control returns to the event loop.
void HotkeyCaptureField::_clear_layout() {
  while (_layout->count() > 0) {
    QLayoutItem* item = _layout->takeAt(0);
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
}

void HotkeyCaptureField::_rebuild() {
  _clear_layout();
  // Chips get no side margins, because the chip width below shares out the field's whole width.
  const int horizontal = _tokens.isEmpty() && !_inline ? 12 : 0;
  const int vertical = _inline ? 4 : 8;
  _layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
  // The leading stretch alone pushes the content to the right when inline; otherwise a second
  // stretch at the end centres it.
  _layout->addStretch(1);
  if (_tokens.isEmpty()) {
    auto* label = new QLabel(_placeholder_text, this);
    label->setObjectName(QStringLiteral("HotkeyFieldPlaceholder"));
    label->setAlignment(_inline ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignHCenter | Qt::AlignVCenter);
    if (_placeholder_content_width > 0) label->setFixedWidth(_placeholder_content_width);
    _layout->addWidget(label, 0, Qt::AlignCenter);
    if (!_inline) _layout->addStretch(1);
    return;
  }
  const int n = static_cast<int>(_tokens.size());
  const int separators = (n - 1) * HOTKEY_SEPARATOR_SLOT_WIDTH;
  // The token list is not empty here, so n is at least 1. With a fixed width of 200, three tokens
  // and, say, 20-pixel separator slots, each chip may take (200 - 40) / 3 = 53 pixels. Without a
  // fixed width, Qt's very large default maximum leaves the chips practically unlimited.
  const int max_chip_width = (maximumWidth() - separators) / n;
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      auto* plus = new QLabel(QStringLiteral("+"), this);
      plus->setObjectName(QStringLiteral("HotkeySequenceSeparator"));
      plus->setAlignment(Qt::AlignCenter);
      plus->setFixedSize(HOTKEY_SEPARATOR_SLOT_WIDTH, HOTKEY_CHIP_HEIGHT);
      _layout->addWidget(plus, 0, Qt::AlignCenter);
    }
    auto* chip = new QLabel(this);
    chip->setObjectName(QStringLiteral("HotkeyChip"));
    chip->setAlignment(Qt::AlignCenter);
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Applies the stylesheet before the text is measured; otherwise the metrics could belong to a
    // different font from the one drawn.
    chip->ensurePolished();
    const QString text = _tokens[i].toUpper();
    const int natural = std::max(HOTKEY_CHIP_WIDTH + 16, chip->fontMetrics().horizontalAdvance(text) + 4);
    const int width = std::min(natural, max_chip_width);
    chip->setFixedSize(width, HOTKEY_CHIP_HEIGHT);
    // Takes off the same 4 pixels that were added to the natural width, so text is cut just when
    // the chip was narrowed to its limit. The tool tip then carries the whole token.
    const QString shown = chip->fontMetrics().elidedText(text, Qt::ElideRight, width - 4);
    chip->setText(shown);
    if (shown != text) chip->setToolTip(text);
    _layout->addWidget(chip, 0, Qt::AlignCenter);
  }
  if (!_inline) _layout->addStretch(1);
}

ThemedCloseButton::ThemedCloseButton(const QString& object_name, bool enabled_button, QWidget* parent)
    : QPushButton(parent) {
  setObjectName(object_name);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(30, 30);
  setCursor(enabled_button ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setEnabled(enabled_button);
  ThemedCloseButton::_apply_visual(enabled_button ? QStringLiteral("normal") : QStringLiteral("disabled"));
}

// The defaults serve "normal" and any name not matched below. The cross colour is stored rather
// than put in the stylesheet, since paintEvent draws the cross itself.
void ThemedCloseButton::_apply_visual(const QString& state) {
  const char* background = "surface_soft";
  const char* border = "border_soft";
  const char* cross = "text_tertiary";
  if (state == QLatin1String("disabled")) {
    cross = "icon_muted";
  } else if (state == QLatin1String("hover")) {
    background = border = "danger_hover";
    cross = "surface_icon_white";
  } else if (state == QLatin1String("pressed")) {
    background = border = "danger_pressed";
    cross = "surface_icon_white";
  }
  setStyleSheet(
      theme::themed_stylesheet(QStringLiteral("QPushButton {background-color: @bg@; border: 1px solid @border@; "
                                              "border-radius: @control_radius@; padding: 0px;}"),
                               {{"bg", theme::theme_color(background)}, {"border", theme::theme_color(border)}}));
  _icon_color = theme::theme_color(cross);
  update();
}

void ThemedCloseButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Checked at paint time, so a button disabled later gets the muted cross without another
  // _apply_visual call.
  const QColor color = isEnabled() ? QColor(_icon_color) : theme::theme_qcolor(QStringLiteral("icon_muted"));
  painter.setPen(QPen(color, 1.7, Qt::SolidLine, Qt::RoundCap));
  // QRectF gives the true middle: 15, 15 for the 30-pixel button, where QRect::center() would
  // round to 14, 14. The strokes run from 11 to 19 on both axes.
  const QPointF c = QRectF(rect()).center();
  painter.drawLine(QPointF(c.x() - 4, c.y() - 4), QPointF(c.x() + 4, c.y() + 4));
  painter.drawLine(QPointF(c.x() + 4, c.y() - 4), QPointF(c.x() - 4, c.y() + 4));
}

void ThemedCloseButton::enterEvent(QEnterEvent* event) {
  if (isEnabled()) _apply_visual(QStringLiteral("hover"));
  QPushButton::enterEvent(event);
}

void ThemedCloseButton::leaveEvent(QEvent* event) {
  if (isEnabled()) _apply_visual(QStringLiteral("normal"));
  QPushButton::leaveEvent(event);
}

void ThemedCloseButton::mousePressEvent(QMouseEvent* event) {
  if (isEnabled() && event->button() == Qt::LeftButton) _apply_visual(QStringLiteral("pressed"));
  QPushButton::mousePressEvent(event);
}

void ThemedCloseButton::mouseReleaseEvent(QMouseEvent* event) {
  // The base handler goes first and may emit clicked. A slot may disable the button there, so
  // isEnabled() is read afterwards.
  QPushButton::mouseReleaseEvent(event);
  if (!isEnabled()) return;
  // A release outside the button returns it to normal, as the pointer is no longer over it.
  _apply_visual(rect().contains(event->position().toPoint()) ? QStringLiteral("hover") : QStringLiteral("normal"));
}

}  // namespace pv

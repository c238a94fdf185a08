/*
 * Shows a hotkey as a row of key chips joined by plus signs, or a placeholder when there are no
 * keys, and signals left clicks. Changes of content (tokens, placeholder, uniform width) discard
 * the child widgets and build the row anew in _rebuild. Changes of state (capture, invalid, hover)
 * keep the widgets, set a dynamic property and regenerate the stylesheet in _refresh_style. It
 * captures no keys itself: the names to show come in through set_tokens.
 */
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <cmath>

#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"

namespace pv {

using namespace setup_components;

namespace {

// Chip colours that depend on the state come from the extra tokens; size,
// border width, radius and font come from the host window's chip rule.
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
    "font-size: 21px; font-weight: 800;}"
    "QLabel#HotkeySequenceSeparator {color: @text_muted_soft@; font-size: 12px; font-weight: 700;}";

// Smallest natural chip width.
constexpr int MIN_CHIP_WIDTH = HOTKEY_CHIP_WIDTH + 16;
// The placeholder's two side margins.
constexpr int PLACEHOLDER_MARGINS = 24;

}  // namespace

HotkeyCaptureField::HotkeyCaptureField(const QString& placeholder_text, QWidget* parent, bool inline_)
    : QWidget(parent), _inline(inline_), _placeholder_text(placeholder_text.trimmed()) {
  setObjectName(QStringLiteral("HotkeyCaptureField"));
  // The stylesheet selects on these three properties, so they get their values before it is first
  // applied.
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
  // Replaces the margins and the stretch set above with those that fit the inline mode and the
  // content.
  _rebuild();
}

// Gives one width that holds the longest placeholder and at least two minimum chips with their
// separator. A widest text of 150.2 px counts as 151 + 24 = 175 px, unless the chips need more.
int HotkeyCaptureField::uniform_width_for_placeholders(const QStringList& placeholder_texts,
                                                       const QWidget* reference_widget) {
  QFont font = reference_widget ? reference_widget->font() : QFont();
  // Size and weight repeat the stylesheet's rule for the idle placeholder, 13 px at 600; a change
  // there has to be made here too.
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  const QFontMetricsF metrics(font);
  qreal content_width = 0.0;
  for (const QString& text : placeholder_texts)
    content_width = std::max(content_width, metrics.horizontalAdvance(text));
  const int two_chip_width = 2 * MIN_CHIP_WIDTH + HOTKEY_SEPARATOR_SLOT_WIDTH;
  return std::max(two_chip_width, static_cast<int>(std::ceil(content_width)) + PLACEHOLDER_MARGINS);
}

void HotkeyCaptureField::set_uniform_width(int width) {
  const int resolved = std::max(0, width);
  // The label gets the width less the side margins: 200 leaves 176 px.
  _placeholder_content_width = std::max(0, resolved - PLACEHOLDER_MARGINS);
  if (resolved > 0) _uniform_width = resolved;
  _rebuild();
}

void HotkeyCaptureField::set_placeholder_text(const QString& text) {
  _placeholder_text = text.trimmed();
  _rebuild();
}

// Blank tokens are dropped, so a list of blanks alone shows the placeholder. The tokens keep their
// case here; _rebuild raises it for display.
void HotkeyCaptureField::set_tokens(const QStringList& tokens) {
  _tokens.clear();
  for (const QString& token : tokens) {
    const QString trimmed = token.trimmed();
    if (!trimmed.isEmpty()) _tokens << trimmed;
  }
  _rebuild();
}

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

bool HotkeyCaptureField::contains_global_pos(const QPoint& global_pos) const {
  // The rectangle is moved to screen coordinates, to match the given point.
  return rect().translated(mapToGlobal(QPoint(0, 0))).contains(global_pos);
}

void HotkeyCaptureField::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Reported on press, without waiting for the release.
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
  // An unchanged hover state returns early, which saves building and applying the stylesheet
  // again.
  if (property("settingsHovered").toBool() == hovered) return;
  setProperty("settingsHovered", hovered);
  _refresh_style();
}

// Capture takes precedence over invalid, so a field that is both gets the accent border and not
// the danger colours. Applying the stylesheet also re-evaluates the property selectors, which is
// why callers set their property first.
void HotkeyCaptureField::_refresh_style() {
  QString border = QStringLiteral("border_page_alt");
  QString background = QStringLiteral("surface_page");
  QString text = QStringLiteral("text_secondary");
  if (_active) {
    border = QStringLiteral("accent");
  } else if (_invalid) {
    border = background = QStringLiteral("danger");
    text = QStringLiteral("text_on_accent");
  }
  setStyleSheet(theme::themed_stylesheet(QString::fromLatin1(FIELD_STYLESHEET),
                                         {{QStringLiteral("field_border"), theme::theme_color(border)},
                                          {QStringLiteral("chip_background"), theme::theme_color(background)},
                                          {QStringLiteral("chip_text"), theme::theme_color(text)}}));
}

// takeAt hands over ownership of the item, so it is deleted here. The item does not own its
// widget; that goes through deleteLater, which keeps it valid until control is back in the event
// loop.
void HotkeyCaptureField::_clear_layout() {
  while (_layout->count() > 0) {
    QLayoutItem* item = _layout->takeAt(0);
    if (QWidget* widget = item->widget()) {
      // Hidden at once so the old content never shows beside the new.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
}

void HotkeyCaptureField::_rebuild() {
  _clear_layout();
  // Only a placeholder outside inline mode gets side margins; 12 px on both sides make up
  // PLACEHOLDER_MARGINS.
  const int horizontal = _tokens.isEmpty() && !_inline ? 12 : 0;
  const int vertical = _inline ? 4 : 8;
  _layout->setContentsMargins(horizontal, vertical, horizontal, vertical);
  // Alone, this stretch pushes the content to the right, as inline mode wants; with a second one
  // at the end the content is centred.
  _layout->addStretch(1);
  if (_tokens.isEmpty()) {
    auto* label = new QLabel(_placeholder_text, this);
    label->setObjectName(QStringLiteral("HotkeyFieldPlaceholder"));
    label->setAlignment(_inline ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignHCenter | Qt::AlignVCenter);
    if (_placeholder_content_width > 0) label->setFixedWidth(_placeholder_content_width);
    _layout->addWidget(label, 0, Qt::AlignCenter);
    if (!_inline) _layout->addStretch(1);
    // Also brings a field that chips had widened back to its uniform width.
    if (_uniform_width > 0) setFixedWidth(_uniform_width);
    return;
  }
  const int n = static_cast<int>(_tokens.size());
  // A key is read by its name: chips keep their natural width and the field
  // grows past its uniform width to hold them.
  int chips_width = (n - 1) * HOTKEY_SEPARATOR_SLOT_WIDTH + horizontal * 2;
  for (int i = 0; i < n; ++i) {
    // Separators go before each chip but the first, so n chips have n - 1 of them, as chips_width
    // assumes.
    if (i > 0) {
      auto* plus = new QLabel(QStringLiteral("+"), this);
      plus->setObjectName(QStringLiteral("HotkeySequenceSeparator"));
      plus->setAlignment(Qt::AlignCenter);
      plus->setFixedSize(HOTKEY_SEPARATOR_SLOT_WIDTH, HOTKEY_CHIP_HEIGHT);
      _layout->addWidget(plus, 0, Qt::AlignCenter);
    }
    auto* chip = new ElidedTextLabel(QString(), this);
    chip->setObjectName(QStringLiteral("HotkeyChip"));
    chip->setAlignment(Qt::AlignCenter);
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Applies the stylesheet's font first; otherwise the text would be measured in the wrong one.
    chip->ensurePolished();
    const QString text = _tokens[i].toUpper();
    const int natural = std::max(MIN_CHIP_WIDTH, chip->fontMetrics().horizontalAdvance(text) + 4);
    // The final width is set before the text, so the label already has its full room when the text
    // arrives.
    chip->setFixedSize(natural, HOTKEY_CHIP_HEIGHT);
    chip->set_full_text(text);
    _layout->addWidget(chip, 0, Qt::AlignCenter);
    chips_width += natural;
  }
  if (!_inline) _layout->addStretch(1);
  // Without a uniform width the field is not fixed here, and the layout's own size hint applies.
  if (_uniform_width > 0) setFixedWidth(std::max(_uniform_width, chips_width));
}

}  // namespace pv

/*
 * Paints the closed state of three kinds of combo box by hand and adjusts how two of them open
 * their popups. The paintEvent overrides share one function, which chooses a flat, centred or
 * plain content area, elides the text into it, keeps the tooltip in step and draws icon and text.
 * For the flat look, the width functions and the painter build on the same constants, so they must
 * change together or values get cut.
 */
#include <QAbstractItemView>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <cmath>

#include "core/diagnostics/diag_trace.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_widgets.h"

namespace pv {

namespace setup_widgets {

// Adds up what the painter later takes away again, plus 2 px to spare. A 16 px icon and 40 px of
// text need 16 + 5 + 40 = 61 px before the gap, chevron and padding; the 5 px spacing counts only
// when both icon and text exist.
int _flat_combo_content_width(const QComboBox& combo, const QFontMetrics& metrics, int index) {
  const QString text = combo.itemText(index);
  const int icon_width = combo.itemIcon(index).isNull() ? 0 : combo.iconSize().width();
  const int spacing = icon_width != 0 && !text.isEmpty() ? 5 : 0;
  return icon_width + spacing + metrics.horizontalAdvance(text) + FLAT_COMBO_CHEVRON_GAP + FLAT_COMBO_CHEVRON_WIDTH +
         FLAT_COMBO_PADDING + FLAT_COMBO_RIGHT_PADDING + 2;
}

// Zero when the combo has no items.
int _flat_combo_widest_content(const QComboBox& combo, const QFontMetrics& metrics) {
  int widest = 0;
  for (int i = 0; i < combo.count(); ++i) widest = std::max(widest, _flat_combo_content_width(combo, metrics, i));
  return widest;
}

// Right-aligned and vertically centred in the combo, never wider than it and at most 28 px high. A
// 200 x 40 combo with 120 px of content gives x 80, y 6, width 120 and height 28.
QRect _flat_combo_value_rect(const QComboBox& combo, const QFontMetrics& metrics) {
  const int content_width = _flat_combo_content_width(combo, metrics, combo.currentIndex());
  const int width = std::min(std::max(1, combo.width()), content_width);
  const int height = std::min(28, std::max(1, combo.height()));
  return QRect(combo.width() - width, (combo.height() - height) / 2, width, height);
}

void _paint_combo_current_value(RoundedComboBox& combo, bool centered, int centered_inset) {
  QStyleOptionComboBox option;
  combo.init_style_option(&option);
  QStylePainter painter(&combo);
  // The style draws the control first; the value is then painted over it.
  painter.drawComplexControl(QStyle::CC_ComboBox, option);

  const bool flat_value = combo.property("flatValue").toBool();
  const QFontMetrics metrics = painter.fontMetrics();
  QRect content_rect;
  if (flat_value) {
    const QRect value_rect = _flat_combo_value_rect(combo, metrics);
    painter.setRenderHint(QPainter::Antialiasing);
    // An open popup keeps the highlight even when the pointer has left; a disabled combo gets
    // none.
    const bool highlighted =
        combo.isEnabled() && (combo.property("settingsHovered").toBool() || combo.view()->isVisible());
    if (highlighted) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(theme::theme_qcolor(QStringLiteral("button_light_hover")));
      painter.drawRoundedRect(QRectF(value_rect), setup_card_metrics::CONTROL_CORNER_RADIUS,
                              setup_card_metrics::CONTROL_CORNER_RADIUS);
    }
    // QRect::right() is one less than the true edge, hence the + 1: for x 80 and width 120 it
    // returns 199, and the padding is counted from 200.
    const double chevron_right = value_rect.right() - FLAT_COMBO_RIGHT_PADDING + 1;
    const double chevron_y = value_rect.center().y() + 1;
    const QColor chevron_color = theme::theme_qcolor(combo.isEnabled() ? QStringLiteral("text_secondary")
                                                                       : QStringLiteral("text_disabled_soft"));
    painter.setPen(QPen(chevron_color, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const QPointF chevron[] = {
        {chevron_right - FLAT_COMBO_CHEVRON_WIDTH, chevron_y - 2},
        {chevron_right - FLAT_COMBO_CHEVRON_WIDTH / 2.0, chevron_y + 2},
        {chevron_right, chevron_y - 2},
    };
    painter.drawPolyline(chevron, 3);
    content_rect = value_rect.adjusted(
        FLAT_COMBO_PADDING, 0, -(FLAT_COMBO_RIGHT_PADDING + FLAT_COMBO_CHEVRON_WIDTH + FLAT_COMBO_CHEVRON_GAP), 0);
  } else if (centered) {
    content_rect = combo.rect().adjusted(centered_inset, 0, -centered_inset, 0);
  } else {
    content_rect = combo.rect().adjusted(9, 0, -14, 0);
  }

  const QString text = combo.currentText();
  const QIcon icon = combo.itemIcon(combo.currentIndex());
  const QSize icon_size = combo.iconSize();
  const bool has_icon = !icon.isNull();
  const int icon_width = has_icon ? icon_size.width() : 0;
  const int icon_height = has_icon ? icon_size.height() : 0;
  const int spacing = has_icon && !text.isEmpty() ? 5 : 0;
  // Clamped because a narrow combo can have less room than its icon and spacing take.
  const int available_text_width = std::max(0, content_rect.width() - icon_width - spacing);
  const QString display_text = metrics.elidedText(text, Qt::ElideRight, available_text_width);
  // Measures the shown text rather than the full one, so an elided value is still centred
  // correctly.
  const int text_width = metrics.horizontalAdvance(display_text);
  // An elided value shows whole in the tool tip, unless the combo has its own.
  const bool elided = display_text != text;
  // The elidedValueTip property marks a tooltip that was set here. A tooltip without the mark
  // belongs to someone else and is left alone; once the text fits again, the marked one is
  // cleared.
  const bool own_tip = !combo.toolTip().isEmpty() && !combo.property("elidedValueTip").toBool();
  // Comparing first keeps a repaint from setting the same tooltip again.
  if (!own_tip && combo.toolTip() != (elided ? text : QString())) {
    combo.setToolTip(elided ? text : QString());
    combo.setProperty("elidedValueTip", elided);
  }
  // A combo's value is what the user picks by: it has to read whole.
  painted_text::report_chosen_name(&combo, text, metrics, QRect(0, 0, available_text_width, content_rect.height()));
  const int group_width = icon_width + spacing + text_width;
  int x = content_rect.left();
  if (centered) x += std::max(0, (content_rect.width() - group_width) / 2);
  if (has_icon) {
    // The text's baseline when centred in the row. With a height of 28, a font height of 16 and an
    // ascent of 12 it is 6 + 12 = 18; capitals of 10 px and a 16 px icon then put the icon's top
    // at 18 - 5 - 8 = 5.
    const double baseline = content_rect.top() + (content_rect.height() - metrics.height()) / 2.0 + metrics.ascent();
    // Centred on the middle of the capitals; nearbyint rounds halves to even.
    const int icon_y = static_cast<int>(std::nearbyint(baseline - metrics.capHeight() / 2.0 - icon_height / 2.0));
    icon.paint(&painter, QRect(x, icon_y, icon_width, icon_height));
    x += icon_width + spacing;
  }
  const QColor text_color = flat_value && !combo.isEnabled() ? theme::theme_qcolor(QStringLiteral("text_disabled_soft"))
                                                             : option.palette.color(QPalette::Text);
  painter.setPen(text_color);
  painter.drawText(QRect(x, content_rect.top(), std::max(1, text_width + 1), content_rect.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, display_text);
}

}  // namespace setup_widgets

void CenteredComboBox::paintEvent(QPaintEvent*) { setup_widgets::_paint_combo_current_value(*this, true); }

void LanguageIconComboBox::paintEvent(QPaintEvent*) {
  setup_widgets::_paint_combo_current_value(*this, property("centeredText").toBool());
}

void LanguageIconComboBox::_configure_popup_menu(RoundedMenu* menu) { menu->setProperty("languageIcons", true); }

// Lifts the visible item limit to the whole list. Done at each opening because the count may have
// changed, and kept at 1 or more for an empty combo.
void LanguageIconComboBox::showPopup() {
  setMaxVisibleItems(std::max(1, count()));
  RoundedComboBox::showPopup();
}

RefreshOnOpenComboBox::RefreshOnOpenComboBox(std::function<void()> refresh_callback, QWidget* parent,
                                             bool wheel_selection, int centered_inset)
    : RoundedComboBox(parent, wheel_selection),
      _refresh_callback(std::move(refresh_callback)),
      _centered_inset(centered_inset) {}

void RefreshOnOpenComboBox::paintEvent(QPaintEvent*) {
  setup_widgets::_paint_combo_current_value(*this, property("centeredText").toBool(), _centered_inset);
}

// The refresh runs before the base class prepares the popup, so items it changes are already in
// place. After a failure the popup is still prepared, with whatever the combo then holds.
void RefreshOnOpenComboBox::_prepare_popup() {
  if (_refresh_callback) {
    // Runs inside the combo's own event handling: a failure stops here.
    try {
      _refresh_callback();
    } catch (const std::exception& e) {
      diag_trace::trace_event("setup_window", "audio_devices.popup_refresh_failed", Json{{"error", e.what()}}, &e);
    } catch (...) {
      // Covers thrown values that do not derive from std::exception and so carry no message.
      diag_trace::trace_event("setup_window", "audio_devices.popup_refresh_failed", Json{{"error", "unknown failure"}});
    }
  }
  RoundedComboBox::_prepare_popup();
}

}  // namespace pv

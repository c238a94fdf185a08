#include "ui/overlay/overlay_combo_box.h"

#include <QAction>
#include <QEnterEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

#include "ui/foundations/theme.h"
#include "ui/overlay/overlay_geometry.h"
#include "ui/overlay/overlay_window.h"

namespace pv {

OverlayMenu::OverlayMenu(QWidget* parent) : QMenu(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  setStyleSheet(theme::dropdown_menu_stylesheet());
}

void OverlayMenu::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_dropdown")), 1.0));
    painter.setBrush(theme::theme_qcolor(QStringLiteral("surface_dropdown")));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), CORNER_RADIUS, CORNER_RADIUS);
  }
  QMenu::paintEvent(event);
}

OverlayComboBox::OverlayComboBox(OverlayWindow* overlay) : _overlay(overlay) {
  setFocusPolicy(Qt::NoFocus);
  setProperty("settingsHovered", false);
  setCursor(Qt::PointingHandCursor);
}

void OverlayComboBox::wheelEvent(QWheelEvent* event) { event->ignore(); }

void OverlayComboBox::_set_hovered(bool hovered) {
  if (property("settingsHovered").toBool() == hovered) return;
  setProperty("settingsHovered", hovered);
  style()->unpolish(this);
  style()->polish(this);
  update();
}

void OverlayComboBox::enterEvent(QEnterEvent* event) {
  if (property("settingsHover").toBool() && isEnabled()) _set_hovered(true);
  QComboBox::enterEvent(event);
}

void OverlayComboBox::leaveEvent(QEvent* event) {
  if (property("settingsHover").toBool()) _set_hovered(false);
  QComboBox::leaveEvent(event);
}

void OverlayComboBox::paintEvent(QPaintEvent*) {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  const int icon_width = option.currentIcon.isNull() ? 0 : option.iconSize.width() + 4;
  option.currentText =
      option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, std::max(0, field.width() - icon_width));
  QStylePainter painter(this);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void OverlayComboBox::showPopup() {
  if (!isEnabled() || count() == 0) return;
  if (_popup_menu) {
    if (_popup_menu->isVisible()) {
      _popup_menu->hide();
      return;
    }
    _popup_menu = nullptr;
  }
  auto* menu = new OverlayMenu(this);
  menu->setObjectName(QStringLiteral("ComboDropdownMenu"));
  _configure_popup_menu(menu);
  menu->setMinimumWidth(width());
  for (int i = 0; i < count(); ++i) {
    if (itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator")) {
      menu->addSeparator();
      continue;
    }
    QAction* action = itemIcon(i).isNull() ? menu->addAction(itemText(i)) : menu->addAction(itemIcon(i), itemText(i));
    action->setEnabled(model()->flags(model()->index(i, modelColumn())) & Qt::ItemIsEnabled);
    action->setToolTip(itemData(i, Qt::ToolTipRole).toString());
    // The entry's text may be elided later, so the pick carries the original.
    const QVariant value = itemData(i);
    const QString text = itemText(i);
    connect(action, &QAction::triggered, this, [this, value, text] { _select_popup_item(value, text); });
  }
  _popup_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] { _on_popup_menu_hidden(menu); });
  _show_popup_menu(menu);
}

void OverlayComboBox::hidePopup() {
  if (_popup_menu)
    _popup_menu->close();
  else
    QComboBox::hidePopup();
}

void OverlayComboBox::_on_popup_menu_hidden(QMenu* menu) {
  if (_popup_menu == menu) _popup_menu = nullptr;
  menu->deleteLater();
}

void OverlayComboBox::_configure_popup_menu(QMenu* menu) {
  for (OverlayComboBox* other : {_overlay->translation_combo, _overlay->mode_combo})
    if (other && other != this && other->_popup_menu) other->hidePopup();
  menu->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::WindowDoesNotAcceptFocus);
  menu->setAttribute(Qt::WA_ShowWithoutActivating);
  menu->setProperty("overlayDropdown", true);
  if (property("languageIcons").toBool()) menu->setProperty("languageIcons", true);
  menu->setFont(font());
  menu->setStyleSheet(menu->styleSheet() +
                      theme::themed_stylesheet(QStringLiteral("QMenu[overlayDropdown=\"true\"] {padding:3px;"
                                                              "icon-size:@icon_size@px;}"
                                                              "QMenu[overlayDropdown=\"true\"]::item {padding:3px 9px;"
                                                              "min-width:0;min-height:@icon_size@px;}"),
                                               {{QStringLiteral("icon_size"), QUICK_MENU_ICON_SIZE}}));
  menu->installEventFilter(_overlay);
}

void OverlayComboBox::_show_popup_menu(QMenu* menu) {
  QMenu* quick_menu = _overlay->quick_menu;
  const QRect parent_rect = quick_menu->frameGeometry();
  const int width = QUICK_SUBMENU_WIDTH;
  menu->setFixedWidth(width);
  if (menu->sizeHint().width() > width) {
    const int icon_space = property("languageIcons").toBool() ? QUICK_MENU_ICON_SIZE + 8 : 0;
    const int text_width = width - 30 - icon_space;
    const QFontMetrics metrics(menu->font());
    for (QAction* action : menu->actions()) {
      const QString label = action->text();
      const QString shortened = metrics.elidedText(label, Qt::ElideRight, text_width);
      if (shortened == label) continue;
      action->setText(shortened);
      action->setToolTip(label);
      menu->setToolTipsVisible(true);
    }
  }
  const int height = menu->sizeHint().height();
  std::optional<QRect> available;
  if (QScreen* screen = quick_menu->screen()) available = screen->availableGeometry();
  const QPoint at =
      overlay_geometry::popup_position(parent_rect, mapToGlobal(QPoint(0, 0)).y(), QSize(width, height), available);
  menu->popup(at);
}

void OverlayComboBox::_select_popup_item(const QVariant& value, const QString& text) {
  int index = -1;
  for (int i = 0; i < count() && index < 0; ++i)
    if (itemData(i) == value && itemText(i) == text) index = i;
  if (index < 0) index = findText(text, Qt::MatchExactly);
  if (index >= 0) {
    setCurrentIndex(index);
    emit activated(index);
    emit textActivated(itemText(index));
  }
  hidePopup();
}

}  // namespace pv

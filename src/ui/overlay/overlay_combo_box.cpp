#include "ui/overlay/overlay_combo_box.h"

#include <QAction>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include "ui/foundations/theme.h"
#include "ui/overlay/overlay_geometry.h"
#include "ui/overlay/overlay_window.h"

namespace pv {

OverlayComboBox::OverlayComboBox(OverlayWindow* overlay) : RoundedComboBox(nullptr, false), _overlay(overlay) {
  setFocusPolicy(Qt::NoFocus);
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

void OverlayComboBox::_configure_popup_menu(RoundedMenu* menu) {
  for (OverlayComboBox* other : {_overlay->translation_combo, _overlay->mode_combo})
    if (other && other != this && other->popup_menu()) other->hidePopup();
  menu->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint | Qt::WindowStaysOnTopHint |
                       Qt::WindowDoesNotAcceptFocus);
  menu->setAttribute(Qt::WA_ShowWithoutActivating);
  menu->set_translucency_probe([overlay = _overlay] { return overlay->_composited; });
  menu->setProperty("overlayDropdown", true);
  if (property("languageIcons").toBool()) {
    menu->setProperty("languageIcons", true);
    // A list of flags shows the tick beside the flag, as a list without
    // flags shows it in its own column.
    menu->setProperty("tickBesideIcons", true);
  }
  menu->setFont(font());
  menu->setStyleSheet(menu->styleSheet() +
                      theme::themed_stylesheet(QStringLiteral("QMenu[overlayDropdown=\"true\"] {padding:3px;"
                                                              "icon-size:@icon_size@px;}"
                                                              "QMenu[overlayDropdown=\"true\"]::item {padding:3px 9px;"
                                                              "min-width:0;min-height:@icon_size@px;}"
                                                              // Room for the tick left of a flag.
                                                              "QMenu[overlayDropdown=\"true\"][tickBesideIcons=\"true\"]"
                                                              "::item {padding-left:@tick_room@px;}"
                                                              "QMenu[overlayDropdown=\"true\"][tickBesideIcons=\"true\"]"
                                                              "::icon {position:relative;left:@tick_slot@px;}"),
                                               {{QStringLiteral("icon_size"), QUICK_MENU_ICON_SIZE},
                                                {QStringLiteral("tick_room"), 9 + RoundedMenu::TICK_ROOM},
                                                {QStringLiteral("tick_slot"), RoundedMenu::TICK_ROOM}}));
  menu->installEventFilter(_overlay);
}

void OverlayComboBox::_show_popup_menu(RoundedMenu* menu) {
  QMenu* quick_menu = _overlay->quick_menu;
  const QRect parent_rect = quick_menu->frameGeometry();
  // The list is as wide as its longest entry: a name picked from it is
  // never shortened.
  // The chosen entry carries a tick, as the quick menu shows only its name.
  for (QAction* action : menu->actions()) {
    if (action->isSeparator() || action->text() != currentText()) continue;
    action->setCheckable(true);
    action->setChecked(true);
    break;
  }
  const int width = std::max(QUICK_SUBMENU_WIDTH, menu->sizeHint().width());
  menu->setFixedWidth(width);
  const int height = menu->sizeHint().height();
  std::optional<QRect> available;
  if (QScreen* screen = quick_menu->screen()) available = screen->availableGeometry();
  const QPoint at =
      overlay_geometry::popup_position(parent_rect, mapToGlobal(QPoint(0, 0)).y(), QSize(width, height), available);
  menu->popup(at);
}

void OverlayComboBox::_select_popup_item(const QVariant& value, const QString& text) {
  RoundedComboBox::_select_popup_item(value, text);
  hidePopup();
}

}  // namespace pv

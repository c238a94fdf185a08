#include <QApplication>
#include <QGraphicsEffect>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleOptionMenuItem>
#include <algorithm>

#include "ui/foundations/screen_changes.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/setup_widgets.h"

namespace pv {
namespace {

// Lets QMenu scroll its items instead of growing past the screen.
class _ScrollableMenuStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

namespace setup_widgets {

PopupFit fit_popup(const QRect& available_geometry, const QRect& geometry, int minimum_width) {
  const QRect area = available_geometry.adjusted(8, 8, -8, -8);
  PopupFit fit;
  fit.minimum_width = std::min(minimum_width, area.width());
  fit.maximum_width = area.width();
  fit.maximum_height = area.height();
  // Lowering the limits shrinks the menu as Qt would; the left and top edges
  // win when it is still larger than the area.
  const int width = std::min(geometry.width(), fit.maximum_width);
  const int height = std::min(geometry.height(), fit.maximum_height);
  const int x = std::max(area.left(), std::min(geometry.x(), area.right() - width + 1));
  const int y = std::max(area.top(), std::min(geometry.y(), area.bottom() - height + 1));
  fit.geometry = QRect(x, y, width, height);
  return fit;
}

void disable_transient_popup_animations(QApplication* app) {
  if (!app) return;
  app->setEffectEnabled(Qt::UI_AnimateCombo, false);
  app->setEffectEnabled(Qt::UI_AnimateMenu, false);
  app->setEffectEnabled(Qt::UI_FadeMenu, false);
}

void _remove_popup_graphics_effect(QWidget* widget) {
  if (widget && widget->graphicsEffect()) widget->setGraphicsEffect(nullptr);
}

}  // namespace setup_widgets

RoundedMenu::RoundedMenu(QWidget* parent) : QMenu(parent) { _init(); }

RoundedMenu::RoundedMenu(const QString& title, QWidget* parent) : QMenu(title, parent) { _init(); }

void RoundedMenu::_init() {
  auto* style = new _ScrollableMenuStyle();
  style->setParent(this);
  setStyle(style);
  _screen_monitor = new ScreenChangeMonitor(this, [this] { _fit_popup(); });
  _rounded_mask = new RoundedWindowMask(this, CORNER_RADIUS, QStringLiteral("border_dropdown"));
  // A press outside closes the menu and is not replayed on what lies beneath.
  setAttribute(Qt::WA_NoMouseReplay);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  setStyleSheet(theme::dropdown_menu_stylesheet());
}

void RoundedMenu::set_translucency_probe(std::function<bool()> probe) {
  _rounded_mask->set_translucency_probe(std::move(probe));
}

void RoundedMenu::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_dropdown")), 1.0));
    painter.setBrush(theme::theme_qcolor(QStringLiteral("surface_dropdown")));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), CORNER_RADIUS, CORNER_RADIUS);
  }
  QMenu::paintEvent(event);
  if (property("tickBesideIcons").toBool()) _paint_ticks_beside_icons();
}

void RoundedMenu::_paint_ticks_beside_icons() {
  // The style draws an entry's icon in place of its check: the tick goes in
  // the room left of the icon, drawn as the style draws it for entries
  // without one, so every menu marks its chosen entry the same way.
  QPainter painter(this);
  for (QAction* action : actions()) {
    if (!action->isVisible() || !action->isChecked()) continue;
    const QRect item = actionGeometry(action);
    if (item.isEmpty()) continue;
    QStyleOptionMenuItem option;
    initStyleOption(&option, action);
    option.icon = QIcon();
    option.state |= QStyle::State_On;
    // In the menu's text colour, as the style ticks an entry without icon.
    const QColor ink = theme::theme_qcolor(QStringLiteral("text_secondary"));
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
      option.palette.setColor(role, ink);
    const int side = std::min(item.height(), TICK_SLOT_WIDTH);
    option.rect = QRect(item.left() + TICK_SLOT_INSET, item.top() + (item.height() - side) / 2, side, side);
    style()->drawPrimitive(QStyle::PE_IndicatorMenuCheckMark, &option, &painter, this);
  }
}

void RoundedMenu::showEvent(QShowEvent* event) {
  ensurePolished();
  // An entry without an icon gets an empty one: the style would draw its
  // own check there, apart from the ticks beside the icons.
  if (property("tickBesideIcons").toBool())
    for (QAction* action : actions())
      if (action->isCheckable() && action->icon().isNull()) {
        QPixmap empty(16, 16);
        empty.fill(Qt::transparent);
        action->setIcon(QIcon(empty));
      }
  // A platform effect would paint the translucent corners opaque.
  setup_widgets::_remove_popup_graphics_effect(this);
  QMenu::showEvent(event);
}

void RoundedMenu::_fit_popup() {
  QScreen* screen = this->screen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const setup_widgets::PopupFit limits = setup_widgets::fit_popup(available, geometry(), minimumWidth());
  setMinimumWidth(limits.minimum_width);
  setMaximumWidth(limits.maximum_width);
  setMaximumHeight(limits.maximum_height);
  move(setup_widgets::fit_popup(available, geometry(), minimumWidth()).geometry.topLeft());
}

}  // namespace pv

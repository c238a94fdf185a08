/*
 * Gives a popup menu its own rounded panel on a frameless, translucent window and leaves the items
 * to QMenu. Style, flags and colours are set once in the constructor; each show clears a graphics
 * effect first, and the screen monitor's callback then limits size and position.
 */
#include "ui/kit/setup_widgets.h"

#include <QGraphicsEffect>
#include <QPainter>
#include <QProxyStyle>
#include <QScreen>

#include "ui/foundations/screen_changes.h"
#include "ui/foundations/theme.h"

namespace pv {
namespace {

class _ScrollableMenuStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_Menu_Scrollable) return 1;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

RoundedMenu::RoundedMenu(QWidget* parent) : QMenu(parent) {
  auto* style = new _ScrollableMenuStyle();
  // setStyle takes no ownership, so the menu is made the parent that deletes the style.
  style->setParent(this);
  setStyle(style);
  _screen_monitor = new ScreenChangeMonitor(this, [this] { _fit_popup(); });
  setAttribute(Qt::WA_NoMouseReplay);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
  setStyleSheet(theme::dropdown_menu_stylesheet());
}

void RoundedMenu::paintEvent(QPaintEvent* event) {
  {
    // The block ends this painter before QMenu opens its own on the same widget.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(theme::theme_qcolor(QStringLiteral("border_dropdown")), 1.0));
    painter.setBrush(theme::theme_qcolor(QStringLiteral("surface_dropdown")));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), CORNER_RADIUS, CORNER_RADIUS);
  }
  QMenu::paintEvent(event);
}

void RoundedMenu::showEvent(QShowEvent* event) {
  ensurePolished();
  // A platform fade effect would draw the translucent corners opaque.
  if (graphicsEffect()) setGraphicsEffect(nullptr);
  QMenu::showEvent(event);
}

void RoundedMenu::_fit_popup() {
  QScreen* screen = this->screen();
  if (!screen) return;
  const QRect area = screen->availableGeometry().adjusted(8, 8, -8, -8);
  setMinimumWidth(std::min(minimumWidth(), area.width()));
  setMaximumWidth(area.width());
  setMaximumHeight(area.height());
  const QRect g = geometry();
  // QRect::right() is left + width - 1, hence the + 1: with area.right() 1911, a menu 300 wide may
  // start at 1612 at most. The outer max lets the left and top edges win.
  move(std::max(area.left(), std::min(g.x(), area.right() - g.width() + 1)),
       std::max(area.top(), std::min(g.y(), area.bottom() - g.height() + 1)));
}

}  // namespace pv

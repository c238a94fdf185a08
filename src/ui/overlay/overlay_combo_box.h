#pragma once
// The quick menu's drop-down: never takes the focus, ignores the wheel,
// paints its current text elided and opens its list as an always-on-top tool
// window beside the quick menu, 132 px wide and inside the screen.
#include <QComboBox>
#include <QMenu>
#include <QPointer>
#include <QVariant>

class QMenu;

namespace pv {

class OverlayWindow;

// A frameless menu window that paints its own rounded panel, so that it
// looks the same with and without a compositing manager.
class OverlayMenu : public QMenu {
  Q_OBJECT

 public:
  static constexpr double CORNER_RADIUS = 8.0;
  explicit OverlayMenu(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class OverlayComboBox : public QComboBox {
  Q_OBJECT
  friend class OverlayTestAccess;

 public:
  explicit OverlayComboBox(OverlayWindow* overlay);

  void showPopup() override;
  void hidePopup() override;
  // The open list, or null.
  QMenu* popup_menu() const { return _popup_menu; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _configure_popup_menu(QMenu* menu);
  void _show_popup_menu(QMenu* menu);
  // Makes the item with this data and text current and reports the pick.
  void _select_popup_item(const QVariant& value, const QString& text);
  void _on_popup_menu_hidden(QMenu* menu);
  void _set_hovered(bool hovered);

  OverlayWindow* _overlay;
  QPointer<QMenu> _popup_menu;
};

}  // namespace pv

#pragma once
// The quick menu's drop-down: never takes the focus, ignores the wheel,
// paints its current text elided and opens its list as an always-on-top tool
// window beside the quick menu, 132 px wide and inside the screen.
#include "ui/kit/setup_widgets.h"

namespace pv {

class OverlayWindow;

class OverlayComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  explicit OverlayComboBox(OverlayWindow* overlay);

  void _configure_popup_menu(RoundedMenu* menu) override;
  void _show_popup_menu(RoundedMenu* menu) override;
  // The base's pick, then the list closes.
  void _select_popup_item(const QVariant& value, const QString& text) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OverlayWindow* _overlay;
};

}  // namespace pv

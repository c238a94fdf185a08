#pragma once
// Shared controls of the setup interface: the rounded popup menu and the
// combo boxes whose popups are such menus.
#include <QComboBox>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QVariant>
#include <functional>

#include "ui/foundations/setup_card_metrics.h"

class QApplication;
class QStyleOptionComboBox;

namespace pv {

class ScreenChangeMonitor;

// A frameless, translucent QMenu that paints a rounded panel under its items,
// scrolls when taller than the screen and keeps itself inside the screen's
// available area (8 px in from each edge).
class RoundedMenu : public QMenu {
  Q_OBJECT

 public:
  static constexpr double CORNER_RADIUS = setup_card_metrics::WINDOW_CORNER_RADIUS;
  explicit RoundedMenu(QWidget* parent = nullptr);
  explicit RoundedMenu(const QString& title, QWidget* parent = nullptr);

  // Pulls the menu back inside its screen; run by the screen monitor one
  // event-loop turn after each show or screen change.
  void _fit_popup();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _init();

  ScreenChangeMonitor* _screen_monitor = nullptr;
};

// The combo box of the setup pages: its drop-down is a fresh RoundedMenu
// ("ComboDropdownMenu") built from the model at each opening, 4 px below the
// box. Subclasses replace the popup steps.
class RoundedComboBox : public QComboBox {
  Q_OBJECT

 public:
  // With wheel_selection false a wheel turn scrolls the page instead of
  // changing the choice.
  explicit RoundedComboBox(QWidget* parent = nullptr, bool wheel_selection = true);

  void showPopup() override;
  void hidePopup() override;

  // The open popup menu, or nullptr.
  RoundedMenu* popup_menu() const { return _popup_menu; }
  // The style option exactly as QComboBox fills it for painting.
  void init_style_option(QStyleOptionComboBox* option) const { initStyleOption(option); }

  // Popup steps, in the order showPopup runs them.
  virtual void _prepare_popup() {}
  virtual void _configure_popup_menu(RoundedMenu*) {}
  virtual void _show_popup_menu(RoundedMenu* menu);
  // Makes the row matching value and text current and emits activated and
  // textActivated; nothing when no single row matches.
  virtual void _select_popup_item(const QVariant& value, const QString& text);
  virtual void _on_popup_menu_hidden(RoundedMenu* menu);

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

  void _sync_dropdown_cursor();
  void _set_settings_hovered(bool hovered);

  QPointer<RoundedMenu> _popup_menu;
  bool _wheel_selection;
};

// Always paints its value centred.
class CenteredComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  using RoundedComboBox::RoundedComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Languages with their flag icons; the popup shows every language at once.
class LanguageIconComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  using RoundedComboBox::RoundedComboBox;
  void showPopup() override;
  void _configure_popup_menu(RoundedMenu* menu) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Runs its refresh callable before every popup request (a failure is traced
// and otherwise ignored), so the popup shows what is current.
class RefreshOnOpenComboBox : public RoundedComboBox {
  Q_OBJECT

 public:
  explicit RefreshOnOpenComboBox(std::function<void()> refresh_callback = {}, QWidget* parent = nullptr,
                                 bool wheel_selection = true, int centered_inset = 4);
  void _prepare_popup() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> _refresh_callback;
  int _centered_inset;
};

namespace setup_widgets {

inline constexpr int FLAT_COMBO_PADDING = 8;
inline constexpr int FLAT_COMBO_RIGHT_PADDING = 4;
inline constexpr int FLAT_COMBO_CHEVRON_WIDTH = 8;
inline constexpr int FLAT_COMBO_CHEVRON_GAP = 6;

// Size limits and place of a popup menu fitted into a screen's available
// area, 8 px in from every edge.
struct PopupFit {
  int minimum_width = 0;
  int maximum_width = 0;
  int maximum_height = 0;
  QRect geometry;
};
PopupFit fit_popup(const QRect& available_geometry, const QRect& geometry, int minimum_width);

// Switches Qt's combo and menu slide and fade effects off for the run.
void disable_transient_popup_animations(QApplication* app);
// Drops a graphics effect from a popup before it shows.
void _remove_popup_graphics_effect(QWidget* widget);

// The flat value chip of a combo: hugs the current value at the right edge.
QRect _flat_combo_value_rect(const QComboBox& combo, const QFontMetrics& metrics);
// Paints the closed combo: the style's frame, then the value (icon and
// elided text), as a flat chip with a chevron when flatValue is set.
void _paint_combo_current_value(RoundedComboBox& combo, bool centered, int centered_inset = 4);

}  // namespace setup_widgets

}  // namespace pv

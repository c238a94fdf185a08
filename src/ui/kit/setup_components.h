#pragma once
// Setup-interface controls shared by several windows: the hotkey capture
// field with its key chips, the painted close button and the page icon label.
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

class QHBoxLayout;

namespace pv::setup_components {

inline constexpr int HOTKEY_CHIP_WIDTH = 38;
inline constexpr int HOTKEY_CHIP_HEIGHT = 24;
inline constexpr int HOTKEY_SEPARATOR_SLOT_WIDTH = 18;

// A size x size label showing a navigation icon, tinted with the token when
// one is given, else in the ink treatment.
QLabel* create_page_icon_label(const QString& icon_name, int size, const QString& object_name,
                               const QString& color_token = {});

}  // namespace pv::setup_components

namespace pv {

// Shows a hotkey as key chips joined by "+", or a placeholder while it has
// none. It records nothing itself: a left press emits clicked.
class HotkeyCaptureField : public QWidget {
  Q_OBJECT

 public:
  explicit HotkeyCaptureField(const QString& placeholder_text = {}, QWidget* parent = nullptr, bool inline_ = false);

  void set_uniform_width(int width);
  void set_placeholder_text(const QString& text);
  void set_tokens(const QStringList& tokens);
  void set_capture_active(bool active);
  void set_invalid(bool invalid);
  const QStringList& tokens() const { return _tokens; }
  const QString& placeholder_text() const { return _placeholder_text; }

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _set_hovered(bool hovered);
  void _refresh_style();
  void _clear_layout();
  void _rebuild();

  bool _inline;
  QStringList _tokens;
  bool _active = false;
  bool _invalid = false;
  QString _placeholder_text;
  int _placeholder_content_width = 0;
  QHBoxLayout* _layout;
};

// A 30 x 30 push button painting a close cross; derived buttons replace
// _apply_visual and paintEvent.
class ThemedCloseButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ThemedCloseButton(const QString& object_name, bool enabled_button = true, QWidget* parent = nullptr);
  virtual void _apply_visual(const QString& state);

  QString _icon_color;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace pv

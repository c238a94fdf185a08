#pragma once
// Shared controls of the setup interface: page header and labels, the hotkey
// capture field with its key chips, the model catalogue button and the
// painted close button.
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <optional>

class QHBoxLayout;

namespace pv::setup_components {

inline constexpr int HOTKEY_CHIP_WIDTH = 38;
inline constexpr int HOTKEY_CHIP_HEIGHT = 24;
inline constexpr int HOTKEY_SEPARATOR_SLOT_WIDTH = 18;

inline constexpr int PAGE_HEADER_ICON_SIZE = 22;
inline constexpr int PAGE_HEADER_GAP = 10;

// A size x size label showing a file of the navigation icon folder, tinted
// with the token when one is given (even an empty one), else in the
// palette's ink treatment. A missing file leaves an empty square.
QLabel* create_page_icon_label(const QString& icon_name, int size, const QString& object_name,
                               const std::optional<QString>& color_token = std::nullopt);

}  // namespace pv::setup_components

namespace pv {

// The sidebar's push button: a fixed preferred height of 52 px.
class NavigationButton : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override;
};

// A one-line label that cuts its text at the right with an ellipsis to fit
// its width, with the whole text as tooltip only while cut (kept plain when
// the label's format is plain text). Change the text through set_full_text
// only. With word wrap on, it wraps the whole text instead.
class ElidedTextLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedTextLabel(const QString& text = {}, QWidget* parent = nullptr);
  void set_full_text(const QString& text);
  const QString& full_text() const { return _full_text; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _sync_text();

  QString _full_text;
};

// A page's title row: icon, title, title actions, then a stretch.
class PageHeader : public QWidget {
  Q_OBJECT

 public:
  PageHeader(const QString& title_text, const QString& icon_name, QWidget* parent = nullptr);
  // Places the widget after the title and earlier actions.
  void add_title_action(QWidget* widget);

  QLabel* icon_label;
  QLabel* title_label;
};

// Shows a hotkey as key chips joined by "+", or a placeholder while it has
// none. It records nothing itself: a left press emits clicked.
class HotkeyCaptureField : public QWidget {
  Q_OBJECT

 public:
  explicit HotkeyCaptureField(const QString& placeholder_text = {}, QWidget* parent = nullptr, bool inline_ = false);

  // A width that fits the widest text as placeholder and never less than two
  // chips and a separator.
  static int uniform_width_for_placeholders(const QStringList& placeholder_texts, const QWidget* reference_widget);
  // Fixes the field's width (0 or less keeps the current limits); chips
  // that need more widen it.
  void set_uniform_width(int width);
  int uniform_width() const { return _uniform_width; }
  void set_placeholder_text(const QString& text);
  // Blank tokens are dropped; chips show the others in capitals.
  void set_tokens(const QStringList& tokens);
  void set_capture_active(bool active);
  void set_invalid(bool invalid);
  bool contains_global_pos(const QPoint& global_pos) const;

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
  int _uniform_width = 0;
  QHBoxLayout* _layout;
};

// A framed two-line choice button (catalogue title over model name, both in
// capitals). Press or Space/Return/Enter emits selected; its owner switches
// the selected look.
class ModelCatalogButton : public QFrame {
  Q_OBJECT

 public:
  ModelCatalogButton(const QString& key, const QString& title, const QString& model_name = {},
                     QWidget* parent = nullptr);
  void set_selected(bool selected);
  void set_model_name(const QString& value);

  const QString key;
  QLabel* title_label;
  QLabel* model_label;

 signals:
  void selected(const QString& key);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// A 30 x 30 push button painting a close cross; derived buttons replace
// _apply_visual and paintEvent and apply their first state again at the end
// of their constructor.
class ThemedCloseButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ThemedCloseButton(const QString& object_name, bool enabled_button = true, QWidget* parent = nullptr);
  // "normal", "hover", "pressed" or "disabled"; any other text is "normal".
  virtual void _apply_visual(const QString& state);

  // Colour text of the cross for the state last applied.
  QString _icon_color;

  // Its fixed size: with no text, asking the style would lay out a
  // stand-in text and load a font for it.
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace pv

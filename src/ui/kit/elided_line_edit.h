#pragma once
// A line edit for a long text the user reads and copies rather than types:
// without focus it cuts its text at the right with an ellipsis, with the whole
// text as tooltip only while cut; with focus it is a plain line edit again,
// so the text can be scrolled through and selected.
#include <QLineEdit>

namespace pv {

class ElidedLineEdit : public QLineEdit {
 public:
  explicit ElidedLineEdit(const QString& text = {}, QWidget* parent = nullptr);
  // The text is wider than the room the line edit draws it in.
  bool text_is_cut() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRect _text_room() const;
  void _sync_tool_tip();
};

}  // namespace pv

#pragma once
// The small square action button of list rows and page headers: play,
// pause, copy, edit, add, delete, download, a greyed-out download, or a
// progress ring while an operation runs. It paints itself completely, so
// no stylesheet changes its look. Callers listen to clicked().
#include <QPixmap>
#include <QPushButton>
#include <QString>

namespace pv {

class MediaActionButton : public QPushButton {
  Q_OBJECT

 public:
  explicit MediaActionButton(QWidget* parent = nullptr, const QString& action_kind = {},
                             const QString& accessible_name = {});

  // Sets kind and progress (truncated, clamped to 0..100), the enabled
  // state and cursor that follow the kind, and repaints. Names stay.
  void set_state(const QString& action_kind, double progress = 0);

  const QString& action_kind() const { return _action_kind; }
  int progress() const { return _progress; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _action_kind;
  int _progress = 0;
  QPixmap _download_pixmap;
};

}  // namespace pv

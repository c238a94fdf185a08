#pragma once
// The painted buttons of the recognition model list: the square download,
// install and delete button with its progress ring (also the setup
// window's update button), and the round selection button with its
// activation spinner. Owners decide enabled state, cursor and tool tip.
#include <QIcon>
#include <QPushButton>
#include <QString>

namespace pv {

class IconActionButton : public QPushButton {
  Q_OBJECT

 public:
  explicit IconActionButton(QWidget* parent = nullptr);

  // Replaces kind, progress (clamped to 0..1), busy and the accessible name
  // together; does nothing when none of them changes. While busy the
  // accessible name carries the percentage.
  void set_action_state(const QString& action_kind, double progress = 0.0, bool busy = false,
                        const QString& accessible_name = {});
  const QString& action_kind() const { return _action_kind; }
  double progress() const { return _progress; }
  bool busy() const { return _busy; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _action_kind;
  double _progress = 0.0;
  bool _busy = false;
  QIcon _download_icon;
  QIcon _install_icon;
};

class _ModelSelectionButton : public QPushButton {
  Q_OBJECT

 public:
  explicit _ModelSelectionButton(QWidget* parent = nullptr);

  void set_activating(bool activating);
  // Keeps the angle modulo 360; repaints only while activating.
  void set_activation_angle(double angle);
  bool activating() const { return _activating; }
  double activation_angle() const { return _activation_angle; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _activating = false;
  double _activation_angle = 0.0;
};

}  // namespace pv

#pragma once
// Painted controls of the settings and model tabs: the round check box and
// slider handle, the transcription mode card, the local compute selector and
// the two-click confirm button; and the short form of a GPU adapter name.
// Colours are palette tokens read at every paint.
#include <QCheckBox>
#include <QFrame>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <functional>

class QLabel;
class QTimer;

namespace pv {

// Adapter name without its maker prefix, at most 48 characters.
QString format_gpu_display_name(const QString& value);
// A software Vulkan device's name without its details in brackets.
QString software_device_short_name(const QString& device_name);

class CircularIndicatorCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class CircularHandleSlider : public QSlider {
  Q_OBJECT

 public:
  using QSlider::QSlider;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// One transcription source as a 52 px card: a round check box (selected),
// an icon and the title; a press on the card body only browses.
class TranscriptionModeCard : public QFrame {
  Q_OBJECT

 public:
  TranscriptionModeCard(const QString& mode, const QString& title, const QString& icon_path,
                        const QString& checkbox_stylesheet, QWidget* parent = nullptr);
  // Shows the card as chosen or not; emits nothing.
  void set_selected(bool selected);

  QString mode;
  CircularIndicatorCheckBox* radio = nullptr;
  QLabel* title_label = nullptr;

 signals:
  void selected(const QString& mode);
  void browsed(const QString& mode);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// CPU (with a thread-count slider) or GPU. Holds no state: the owner applies
// checks, range, value and texts after every change.
class LocalComputeSelector : public QFrame {
  Q_OBJECT

 public:
  static constexpr int LOCAL_CPU_THREADS_VALUE_WIDTH = 84;

  LocalComputeSelector(const std::function<QString(const QString&)>& translate, const QString& selection_stylesheet,
                       std::function<void(const QString&)> mode_selected,
                       std::function<void(int)> cpu_threads_previewed, std::function<void()> cpu_threads_changed,
                       QWidget* parent = nullptr);

  QFrame* cpu_panel = nullptr;
  CircularIndicatorCheckBox* cpu_check = nullptr;
  CircularHandleSlider* cpu_threads_slider = nullptr;
  QLabel* cpu_threads_label = nullptr;
  QFrame* gpu_panel = nullptr;
  CircularIndicatorCheckBox* gpu_check = nullptr;
  QLabel* gpu_status_label = nullptr;
};

// First click arms (shows the confirmation text), a second click within
// 5 s confirms; otherwise it disarms by itself.
class ConfirmActionButton : public QPushButton {
  Q_OBJECT

 public:
  static constexpr int DISARM_MS = 5000;

  ConfirmActionButton(const QString& text, const QString& confirm_text, const QString& object_name,
                      QWidget* parent = nullptr);
  void disarm();
  bool armed() const { return property("armed").toBool(); }
  QTimer* disarm_timer() const { return _disarm_timer; }
  // Test seam: the disarm delay.
  void set_disarm_interval_ms(int ms);

 signals:
  void confirmed();

 private:
  void _on_clicked();
  void _set_armed(bool armed);

  QString _text;
  QString _confirm_text;
  QTimer* _disarm_timer = nullptr;
};

}  // namespace pv

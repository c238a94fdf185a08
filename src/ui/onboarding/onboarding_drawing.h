#pragma once
// The small toolkit the first-run wizard draws and animates with: numbers,
// easings and colours, widget factories, key chips, the staggered entrance of
// a widget, value animations, the spoken-language rows, and the two widgets of
// the top bar. GUI thread only.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "ui/kit/setup_components.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPainter;
class QPauseAnimation;
class QPropertyAnimation;
class QPushButton;
class QSequentialAnimationGroup;

namespace pv::onboarding {

inline constexpr const char* LOGO_ORANGE = "#B55C32";

double clamp(double value, double low = 0.0, double high = 1.0);
double ease_out_cubic(double t);
double ease_out_back(double t, double overshoot = 1.70158);

// A palette token as a colour ("logo_orange" is the fixed brand orange); an
// alpha factor scales the colour's own alpha.
QColor qcolor(const QString& token, std::optional<double> alpha = std::nullopt);
// Linear blend of every channel, alpha included; t clamped to 0..1.
QColor mix(const QColor& a, const QColor& b, double t);

QLabel* text_label(const QString& text, const QString& object_name, Qt::Alignment align = Qt::AlignCenter,
                   bool wrap = true);
// A navigation icon tinted with the accent colour, size x size.
QLabel* icon_label(const QString& icon_name, int size);
QPushButton* primary_button(const QString& text);
void keep_size_when_hidden(QWidget* widget);

QFont chip_font();
std::vector<double> chip_widths(const QStringList& tokens);
// Key chips joined by "+" slots, lit by `active`; the x after the last chip.
double draw_chips(QPainter& painter, const QStringList& tokens, double left, double center_y, double active = 0.0);

// Fades the widget in from (dx, dy) off its resting place after `delay` ms.
// A call during a running entrance first puts the widget back where that
// entrance started, so the resting place never drifts.
void animate_in(QWidget* widget, int delay, int dx = 0, int dy = 0, int duration = 420);
QVariantAnimation* float_animation(QObject* parent, std::function<void(double)> on_value, int duration,
                                   QEasingCurve curve = QEasingCurve::OutCubic);
void restart(QVariantAnimation* animation, double start, double end);

struct LanguageOption {
  QString code;
  QString label;
  QIcon icon;
};
// "auto" first, then the translation targets with their flags.
std::vector<LanguageOption> language_options(const std::function<QString(const QString&)>& translate);

// A widget's entrance objects, made by its first animate_in and owned by
// the widget; `home` is its resting place while an entrance runs.
struct Intro {
  QGraphicsOpacityEffect* effect = nullptr;
  QPropertyAnimation* fade = nullptr;
  QPropertyAnimation* slide = nullptr;
  QPauseAnimation* pause = nullptr;
  QSequentialAnimationGroup* sequence = nullptr;
  std::optional<QPoint> home;
};
// nullptr before the widget's first entrance.
Intro* intro_of(QWidget* widget);

}  // namespace pv::onboarding

namespace pv {

// The painted back arrow of the wizard's top bar.
class BackButton : public ThemedCloseButton {
  Q_OBJECT

 public:
  explicit BackButton(const QString& object_name, bool enabled_button = true, QWidget* parent = nullptr);
  void _apply_visual(const QString& state) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Segments that fill up to the current step; fades with `visible`.
class StepProgress : public QWidget {
  Q_OBJECT

 public:
  static constexpr int SEGMENT = 32;
  static constexpr int GAP = 6;
  static constexpr int HEIGHT = 4;

  explicit StepProgress(int count = 3);
  void animate_to(double value, bool visible);
  void _set_value(double value);
  void _set_visible(double value);

  int count;
  double value = 0.0;
  double visible_amount = 0.0;
  QVariantAnimation* value_animation;
  QVariantAnimation* visible_animation;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace pv

/*
 * Builds the shared painting, label, button and animation helpers of the first-run wizard, and its
 * two custom-painted top-bar widgets. Colours go through qcolor and mix, so theme tokens, alpha
 * factors and blends are handled in one place. An entrance keeps its effect and animations in a
 * record parented to the widget; animate_in makes that record once and reuses it on later calls.
 * StepProgress is driven by float_animation and restart: each tick stores a number and asks for a
 * repaint, and paintEvent draws from the stored numbers alone.
 */
#include "ui/onboarding/onboarding_drawing.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QStyleOption>
#include <algorithm>

#include "core/catalog/translation_languages.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"

namespace pv::onboarding {
namespace {

using setup_card_metrics::CONTROL_CORNER_RADIUS;
using namespace setup_components;

// Holds a widget's intro record as a child, so it goes with the widget.
class IntroHolder : public QObject {
 public:
  explicit IntroHolder(QWidget* widget) : QObject(widget) { setObjectName(QStringLiteral("_intro")); }
  Intro intro;
};

}  // namespace

double clamp(double value, double low, double high) {
  // Written so that a NaN value yields high, as min(high, NaN) keeps high.
  const double m = value < high ? value : high;
  // The low bound is applied last, so it wins if low is above high.
  return m > low ? m : low;
}

// Fast at first, then settling: t = 0.5 already gives 1 - 0.125 = 0.875. The input is not clamped,
// so callers pass 0..1.
double ease_out_cubic(double t) { return 1.0 - (1.0 - t) * (1.0 - t) * (1.0 - t); }

// Runs from 0 to 1 but passes 1 on the way: with the default overshoot, t = 0.5 gives about 1.088.
// Code that uses the result as a share or an opacity has to allow for values above 1.
double ease_out_back(double t, double overshoot) {
  const double u = t - 1.0;
  return u * u * ((overshoot + 1.0) * u + overshoot) + 1.0;
}

QColor qcolor(const QString& token, std::optional<double> alpha) {
  QColor color =
      token == QLatin1String("logo_orange") ? QColor(QString::fromLatin1(LOGO_ORANGE)) : theme::theme_qcolor(token);
  // The factor multiplies the token's own alpha: 0.5 on a colour with alpha 0.4 gives 0.2, so a
  // translucent token never becomes more opaque.
  if (alpha) color.setAlphaF(static_cast<float>(clamp(*alpha) * color.alphaF()));
  return color;
}

QColor mix(const QColor& a, const QColor& b, double t) {
  // An overshooting amount such as 1.09 stops at b instead of pushing channels beyond it.
  t = clamp(t);
  auto lerp = [t](double x, double y) { return static_cast<float>(x + (y - x) * t); };
  return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                          lerp(a.alphaF(), b.alphaF()));
}

// The label has no parent yet; the caller's layout or parent widget has to take ownership.
QLabel* text_label(const QString& text, const QString& object_name, Qt::Alignment align, bool wrap) {
  auto* label = new QLabel(text);
  label->setObjectName(object_name);
  label->setAlignment(align);
  label->setWordWrap(wrap);
  return label;
}

QLabel* icon_label(const QString& icon_name, int size) {
  return create_page_icon_label(icon_name, size, QStringLiteral("OnboardingIcon"), QStringLiteral("accent"));
}

QPushButton* primary_button(const QString& text) {
  auto* button = new QPushButton(text);
  button->setObjectName(QStringLiteral("AssistantPrimaryButton"));
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  button->setFixedHeight(setup_card_metrics::MEDIA_ROW_CONTROL_SIZE);
  button->setMinimumWidth(160);
  return button;
}

void keep_size_when_hidden(QWidget* widget) {
  // sizePolicy returns a copy, so the changed policy must be set back. With it, hiding the widget
  // leaves its place in the layout empty and its neighbours do not jump.
  QSizePolicy policy = widget->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  widget->setSizePolicy(policy);
}

QFont chip_font() {
  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(11);
  font.setWeight(QFont::ExtraBold);
  return font;
}

// Measures with the same font and upper-casing that draw_chips paints with; change both together
// or labels stop fitting. The widths leave out the "+" slots, so a centred row must add one
// HOTKEY_SEPARATOR_SLOT_WIDTH between neighbouring chips.
std::vector<double> chip_widths(const QStringList& tokens) {
  const QFontMetricsF metrics(chip_font());
  std::vector<double> widths;
  for (const QString& token : tokens) {
    widths.push_back(std::max(HOTKEY_CHIP_WIDTH + 16.0, metrics.horizontalAdvance(token.toUpper()) + 4.0));
  }
  return widths;
}

// Leaves its own font, pen and brush set on the painter. An empty token list draws nothing and
// returns left.
double draw_chips(QPainter& painter, const QStringList& tokens, double left, double center_y, double active) {
  double x = left;
  const double top = center_y - HOTKEY_CHIP_HEIGHT / 2.0;
  painter.setFont(chip_font());
  const std::vector<double> widths = chip_widths(tokens);
  for (int i = 0; i < tokens.size(); ++i) {
    if (i != 0) {
      painter.setPen(qcolor(QStringLiteral("text_muted_soft")));
      const QRectF slot(x, top, HOTKEY_SEPARATOR_SLOT_WIDTH, HOTKEY_CHIP_HEIGHT);
      painter.drawText(slot, Qt::AlignCenter, QStringLiteral("+"));
      if (painted_text::has_listener())
        painted_text::report(painted_text::painted_widget(painter), QStringLiteral("+"), painter.fontMetrics(), slot);
      x += HOTKEY_SEPARATOR_SLOT_WIDTH;
    }
    // The half-pixel inset keeps the 1-pixel outline inside the chip's slot: a chip 40 wide at x =
    // 10 gets a rectangle from 10.5 to 49.5, whose stroke covers 10 to 50.
    const QRectF chip(x + 0.5, top + 0.5, widths[i] - 1.0, HOTKEY_CHIP_HEIGHT - 1.0);
    painter.setPen(QPen(mix(qcolor("border_page"), qcolor("accent"), active), 1));
    painter.setBrush(mix(qcolor("surface_page"), qcolor("accent"), active));
    painter.drawRoundedRect(chip, CONTROL_CORNER_RADIUS, CONTROL_CORNER_RADIUS);
    painter.setPen(mix(qcolor("text_secondary"), qcolor("text_on_accent"), active));
    const QString label = tokens[i].toUpper();
    painter.drawText(chip, Qt::AlignCenter, label);
    if (painted_text::has_listener())
      painted_text::report(painted_text::painted_widget(painter), label, painter.fontMetrics(), chip);
    x += widths[i];
  }
  return x;
}

Intro* intro_of(QWidget* widget) {
  // Not findChild: the holder has no meta-object of its own to cast by.
  for (QObject* child : widget->children())
    if (auto* holder = dynamic_cast<IntroHolder*>(child)) return &holder->intro;
  return nullptr;
}

// The resting place is read from the widget's current position, so the layout must have placed the
// widget before this is called.
void animate_in(QWidget* widget, int delay, int dx, int dy, int duration) {
  Intro* intro = intro_of(widget);
  if (!intro) {
    auto* holder = new IntroHolder(widget);
    intro = &holder->intro;
    intro->effect = new QGraphicsOpacityEffect(widget);
    // A widget holds a single graphics effect, so this replaces one set earlier, and the record
    // relies on this one staying installed.
    widget->setGraphicsEffect(intro->effect);
    // Created without a parent: the groups take ownership when the animations are added, and the
    // outer group belongs to the widget.
    intro->fade = new QPropertyAnimation(intro->effect, "opacity");
    intro->slide = new QPropertyAnimation(widget, "pos");
    intro->fade->setEasingCurve(QEasingCurve::OutCubic);
    intro->slide->setEasingCurve(QEasingCurve::OutCubic);
    auto* together = new QParallelAnimationGroup();
    together->addAnimation(intro->fade);
    together->addAnimation(intro->slide);
    intro->sequence = new QSequentialAnimationGroup(widget);
    intro->pause = intro->sequence->addPause(0);
    intro->sequence->addAnimation(together);
    // finished comes only when the sequence reaches its end, not on stop, so an interrupted
    // entrance still has its home for the next call to restore.
    QObject::connect(intro->sequence, &QAbstractAnimation::finished, holder, [intro] { intro->home.reset(); });
  }
  if (intro->sequence->state() == QAbstractAnimation::Running) {
    intro->sequence->stop();
    if (intro->home) widget->move(*intro->home);
  }
  const QPoint home = widget->pos();
  intro->home = home;
  // Nothing writes the opacity during the pause, so without this the widget would stay visible
  // until the delay ended and then blink out.
  intro->effect->setOpacity(0.0);
  intro->pause->setDuration(delay);
  intro->fade->setDuration(duration);
  intro->fade->setStartValue(0.0);
  intro->fade->setEndValue(1.0);
  intro->slide->setDuration(duration);
  intro->slide->setStartValue(home + QPoint(dx, dy));
  intro->slide->setEndValue(home);
  widget->move(home + QPoint(dx, dy));
  intro->sequence->start();
}

// The parent owns the animation and is also the connection's context, so it must not be null, and
// on_value is no longer called once it is destroyed. Start and end values are left to restart.
QVariantAnimation* float_animation(QObject* parent, std::function<void(double)> on_value, int duration,
                                   QEasingCurve curve) {
  auto* animation = new QVariantAnimation(parent);
  animation->setDuration(duration);
  animation->setEasingCurve(curve);
  QObject::connect(animation, &QVariantAnimation::valueChanged, parent,
                   [on_value = std::move(on_value)](const QVariant& value) { on_value(value.toDouble()); });
  return animation;
}

void restart(QVariantAnimation* animation, double start, double end) {
  // start does nothing on a running animation, so it has to be stopped first to begin again from
  // time zero.
  animation->stop();
  animation->setStartValue(start);
  animation->setEndValue(end);
  animation->start();
}

std::vector<LanguageOption> language_options(const std::function<QString(const QString&)>& translate) {
  const QString assets = theme::assets_dir();
  std::vector<LanguageOption> options = {
      {QStringLiteral("auto"), translate(QStringLiteral("spoken_language_auto")),
       theme::themed_icon(assets + "/navigation/translation.svg", QStringLiteral("accent"))}};
  for (const auto& row : translation_languages::localized_translation_targets(translate)) {
    options.push_back({row.code, row.label, QIcon(assets + "/flags/" + row.flag_asset)});
  }
  return options;
}

}  // namespace pv::onboarding

namespace pv {

using namespace onboarding;

// A virtual call made during the base's construction reaches the base's version, so the state is
// applied again here.
BackButton::BackButton(const QString& object_name, bool enabled_button, QWidget* parent)
    : ThemedCloseButton(object_name, enabled_button, parent) {
  // The base's constructor ran its own visual; ours replaces it now.
  _apply_visual(enabled_button ? QStringLiteral("normal") : QStringLiteral("disabled"));
}

void BackButton::_apply_visual(const QString& state) {
  const char* background = state == QLatin1String("hover")     ? "button_light_hover"
                           : state == QLatin1String("pressed") ? "button_light_pressed"
                                                               : "surface_soft";
  setStyleSheet(
      theme::themed_stylesheet(QStringLiteral("QPushButton { background-color: @bg@; border: 1px solid @border_soft@; "
                                              "border-radius: @control_radius@; padding: 0px; }"),
                               {{QStringLiteral("bg"), theme::theme_color(QString::fromLatin1(background))}}));
  const bool lit = state == QLatin1String("hover") || state == QLatin1String("pressed");
  // The style sheet does not reach the hand-painted arrow, so its colour is kept for paintEvent.
  // States other than hover and pressed, "disabled" included, share the resting look.
  _icon_color = theme::theme_color(lit ? QStringLiteral("text_primary") : QStringLiteral("text_tertiary"));
  update();
}

void BackButton::paintEvent(QPaintEvent* event) {
  // Names QPushButton directly, so a paintEvent of ThemedCloseButton is bypassed; the styled
  // background must come first, as the arrow is drawn over it.
  QPushButton::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(_icon_color), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c = QRectF(rect()).center();
  const QPointF tip(c.x() - 4.5, c.y());
  painter.drawLine(tip, QPointF(c.x() + 4.5, c.y()));
  const QPointF head[] = {{c.x() - 0.5, c.y() - 4.0}, tip, {c.x() - 0.5, c.y() + 4.0}};
  painter.drawPolyline(head, 3);
}

StepProgress::StepProgress(int count) : count(count) {
  // Gaps lie only between segments: three segments take 3 * 32 + 2 * 6 = 108 pixels.
  setFixedSize(count * SEGMENT + (count - 1) * GAP, HEIGHT);
  value_animation = float_animation(
      this, [this](double v) { _set_value(v); }, 420);
  visible_animation = float_animation(
      this, [this](double v) { _set_visible(v); }, 260);
}

// The target counts filled segments, so 2 fills the first two. Both animations start from the
// amounts now shown, so a call in mid-flight continues without a jump.
void StepProgress::animate_to(double target, bool visible) {
  restart(value_animation, value, target);
  restart(visible_animation, visible_amount, visible ? 1.0 : 0.0);
}

void StepProgress::_set_value(double v) {
  value = v;
  update();
}

void StepProgress::_set_visible(double v) {
  visible_amount = v;
  update();
}

void StepProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(visible_amount);
  painter.setPen(Qt::NoPen);
  const double radius = HEIGHT / 2.0;
  for (int i = 0; i < count; ++i) {
    const double x = i * (SEGMENT + GAP);
    painter.setBrush(qcolor(QStringLiteral("border_muted")));
    painter.drawRoundedRect(QRectF(x, 0, SEGMENT, HEIGHT), radius, radius);
    // Each segment takes its own share of value: at 1.5 the first is full, the second gets 0.5, or
    // 16 pixels, and the third clamps from -0.5 to 0 and shows only its track.
    const double fill = clamp(value - i);
    if (fill > 0) {
      painter.setBrush(qcolor(QStringLiteral("accent")));
      painter.drawRoundedRect(QRectF(x, 0, SEGMENT * fill, HEIGHT), radius, radius);
    }
  }
}

}  // namespace pv

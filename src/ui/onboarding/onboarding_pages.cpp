/*
 * Swaps the wizard's pages and draws their moving parts. PageStack shows one page at a time:
 * show_page pictures the old page for the Snapshot, hides it, lays out the new one and calls its
 * enter(), which starts the entrance of the page's widgets. Choice pages read the window's answers
 * in refresh() and write them in _choose(), so refresh() has to run before a page is shown for its
 * cards and button to match. Logo, cards and trigger demos paint themselves from stored values
 * that an animation or timer moves, asking for a repaint at each step.
 */
#include "ui/onboarding/onboarding_pages.h"

#include <QEnterEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "core/input/hotkey_utils.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/onboarding/onboarding_drawing.h"
#include "ui/onboarding/qt_onboarding_window.h"

namespace pv {

using namespace onboarding;
using namespace setup_components;
using setup_card_metrics::CONTROL_CORNER_RADIUS;

// --- snapshot and stack -------------------------------------------------------

Snapshot::Snapshot(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  animation = float_animation(
      this, [this](double v) { _set_t(v); }, 200, QEasingCurve::InCubic);
  connect(animation, &QAbstractAnimation::finished, this, &QWidget::hide);
  hide();
}

// The size is taken from the parent on each run because PageStack::resizeEvent resizes its pages
// but not the snapshot. At t = 0.5 the picture stands 15 px aside at half opacity.
void Snapshot::play(const QPixmap& picture, int new_direction) {
  pixmap = picture;
  direction = new_direction;
  setGeometry(parentWidget()->rect());
  show();
  raise();
  restart(animation, 0.0, 1.0);
}

void Snapshot::_set_t(double value) {
  t = value;
  update();
}

void Snapshot::paintEvent(QPaintEvent*) {
  if (!pixmap) return;
  QPainter painter(this);
  painter.setOpacity(1.0 - t);
  painter.drawPixmap(QPointF(-30.0 * direction * t, 0.0), *pixmap);
}

PageStack::PageStack() { snapshot = new Snapshot(this); }

void PageStack::add(Page* page) {
  page->setParent(this);
  page->hide();
  pages.push_back(page);
}

void PageStack::resizeEvent(QResizeEvent* event) {
  for (Page* page : pages) page->setGeometry(rect());
  QWidget::resizeEvent(event);
}

void PageStack::show_page(Page* page, int direction) {
  if (current && current != page) {
    // The picture comes from the top-level window rather than the page, so it holds the background
    // painted behind the page too. It must be taken before the old page is hidden. An earlier
    // snapshot that is still fading becomes part of it.
    QWidget* top = window();
    const QRect area(mapTo(top, QPoint(0, 0)), size());
    snapshot->play(top->grab(area), direction);
    current->hide();
  }
  current = page;
  page->setGeometry(rect());
  page->show();
  // The layouts are worked through at once, the outer one first because it sizes the column that
  // root divides. Otherwise widgets could get their places only after enter() had begun to move
  // them.
  page->outer->invalidate();
  page->outer->activate();
  page->root->invalidate();
  page->root->activate();
  snapshot->raise();
  page->enter(direction);
}

// --- page base ----------------------------------------------------------------

Page::Page(QtOnboardingWindow* window) : assistant(window), t(window->t) {
  column = new QWidget();
  column->setFixedWidth(CONTENT_WIDTH);
  root = new QVBoxLayout(column);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(column, 0, Qt::AlignHCenter);
}

// With expand the widget takes the spare height, because its factor of 1 beats the zero below it.
// Without it the empty stretch takes that height and the widget stays above.
void Page::add_content(QWidget* widget, bool expand) {
  root->addWidget(widget, expand ? 1 : 0);
  root->addStretch(0);
}

QLabel* Page::add_title(const QString& title) {
  QLabel* label = text_label(title, QStringLiteral("PageTitle"));
  root->addWidget(label);
  root->addSpacing(SECTION_GAP);
  staged.push_back(label);
  return label;
}

QPushButton* Page::add_continue(const QString& text, std::function<void()> action) {
  QPushButton* button = primary_button(text);
  if (action) {
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
  } else {
    QtOnboardingWindow* window = assistant;
    connect(button, &QPushButton::clicked, window, [window] { window->next(); });
  }
  root->addSpacing(SECTION_GAP);
  root->addWidget(button, 0, Qt::AlignHCenter);
  staged.push_back(button);
  return button;
}

// Widgets enter in the order they were staged, with delays of 60, 120, 180 ms and so on. The
// sideways offset changes sign with direction, so going back mirrors going forward.
void Page::enter(int direction) {
  for (size_t i = 0; i < staged.size(); ++i) {
    animate_in(staged[i], 60 + 60 * static_cast<int>(i), 24 * direction);
  }
}

// --- welcome ------------------------------------------------------------------

AnimatedLogo::AnimatedLogo(int size) : logo_size(size) {
  setFixedSize(size, size);
  // The animation runs linearly because paintEvent cuts its 900 ms into overlapping parts and
  // eases them separately. progress starts at 1.0, so a logo that was never played paints in its
  // finished state.
  intro = float_animation(
      this, [this](double v) { _set_progress(v); }, 900, QEasingCurve::Linear);
  // Settled, the logo is drawn once and stays on screen: its pictures are
  // made again for a repaint rather than kept while the welcome waits.
  connect(intro, &QAbstractAnimation::finished, this, [this] {
    cache.reset();
    glow_cache.reset();
  });
}

void AnimatedLogo::play() { restart(intro, 0.0, 1.0); }

void AnimatedLogo::_set_progress(double value) {
  progress = value;
  update();
}

// The picture is made in device pixels and marked with the ratio so that it draws at logo_size: 92
// at a ratio of 1.5 gives 138 pixels a side. A new ratio makes the cache miss; a new source alone
// does not.
QPixmap AnimatedLogo::_logo_pixmap() {
  const double ratio = devicePixelRatioF();
  if (!cache || cache->devicePixelRatio() != ratio) {
    const int side = static_cast<int>(logo_size * ratio);
    // The logo file is read at the drawn size: the original is not kept.
    QPixmap scaled = source.isNull() ? theme::fitted_pixmap(theme::logo_path(theme::assets_dir()), side, side)
                                     : source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    cache = scaled;
  }
  return *cache;
}

QPixmap AnimatedLogo::_glow_pixmap() {
  // Drawn once and faded in as a picture: a gradient painted at another
  // opacity each frame would fill the painter's gradient cache, which the
  // program keeps to its end.
  const double ratio = devicePixelRatioF();
  const QColor color = qcolor(QStringLiteral("logo_orange"), 0.2);
  if (!glow_cache || glow_cache->devicePixelRatio() != ratio || glow_color != color) {
    const double s = logo_size;
    // For a 92 px logo the dot lies near (20.2, 45.6) and the glow's radius is also about 20.2, so
    // the glow just reaches the left edge without being cut.
    const QPointF dot(DOT[0] * s, DOT[1] * s);
    const double glow_radius = 0.22 * s;
    QPixmap glow(static_cast<int>(logo_size * ratio), static_cast<int>(logo_size * ratio));
    glow.setDevicePixelRatio(ratio);
    glow.fill(Qt::transparent);
    QPainter painter(&glow);
    painter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient gradient(dot, glow_radius);
    gradient.setColorAt(0.0, color);
    gradient.setColorAt(1.0, qcolor(QStringLiteral("logo_orange"), 0.0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(dot, glow_radius, glow_radius);
    glow_cache = glow;
    glow_color = color;
  }
  return *glow_cache;
}

void AnimatedLogo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const double s = logo_size;
  const double p = progress;
  const QPointF dot(DOT[0] * s, DOT[1] * s);
  // Each part has its own share of p: the dot fades in until 0.12 and pops until 0.25, and each
  // ring takes 0.25 from its start. At p = 0.45 the first ring is complete, the second has used a
  // fifth of its time and the third has not begun. The last ends near 0.85, about 765 ms in.
  const double appear = clamp(p / 0.12);
  const double dot_scale = ease_out_back(clamp(p / 0.25));
  double waves[3];
  const double starts[3] = {0.2, 0.4, 0.6};
  for (int i = 0; i < 3; ++i) waves[i] = ease_out_cubic(clamp((p - starts[i]) / 0.25));

  const bool settled = intro->state() != QAbstractAnimation::Running;
  painter.setOpacity(clamp(p / 0.3));
  painter.drawPixmap(QPointF(0, 0), _glow_pixmap());
  painter.setOpacity(1.0);

  // This copy keeps the picture for the drawing below after the settled branch drops the caches.
  // The drop is needed here besides the finished handler, since a repaint after the intro fills
  // them again.
  const QPixmap pixmap = _logo_pixmap();
  if (settled) {
    cache.reset();
    glow_cache.reset();
  }
  // Once every band shows alike, the picture is drawn once: four antialiased
  // ring clips would leave faint seams where their edges meet.
  if (dot_scale == 1.0 && std::all_of(waves, waves + 3, [](double wave) { return wave == 1.0; })) {
    QPainterPath clip;
    clip.addEllipse(dot, BANDS[3][1] * s, BANDS[3][1] * s);
    painter.setClipPath(clip);
    painter.setOpacity(appear);
    painter.drawPixmap(QPointF(0, 0), pixmap);
    return;
  }
  for (int index = 0; index < 4; ++index) {
    const double inner = BANDS[index][0];
    const double outer = BANDS[index][1];
    QPainterPath clip;
    // Two circles in one path leave a ring, since QPainterPath fills by the odd-even rule. The
    // innermost band has no hole and stays a disc.
    clip.addEllipse(dot, outer * s, outer * s);
    if (inner > 0) clip.addEllipse(dot, inner * s, inner * s);
    painter.save();
    painter.setClipPath(clip);
    // The dot grows about its own centre. The clip was set before the scaling and does not scale
    // with it, so when the easing overshoots, the picture swells inside the band without spilling
    // over.
    if (index == 0) {
      painter.setOpacity(appear);
      painter.translate(dot);
      painter.scale(dot_scale, dot_scale);
      painter.translate(-dot);
    } else {
      // A ring waits at 13 % of the logo's opacity and rises only once its wave passes that. Band
      // 1 follows waves[0], as the dot has no wave.
      painter.setOpacity(appear * std::max(GHOST, waves[index - 1]));
    }
    painter.drawPixmap(QPointF(0, 0), pixmap);
    painter.restore();
  }
}

WelcomePage::WelcomePage(QtOnboardingWindow* window) : Page(window) {
  logo = new AnimatedLogo(LOGO_SIZE);
  name = text_label(QStringLiteral("Parlovance"), QStringLiteral("BrandName"), Qt::AlignCenter, false);
  description = text_label(t(QStringLiteral("onboarding_tagline")), QStringLiteral("WelcomeTagline"));
  start = primary_button(t(QStringLiteral("onboarding_start")));
  start->setObjectName(QStringLiteral("WelcomeStartButton"));
  start->setFixedHeight(40);
  start->setMinimumWidth(200);
  connect(start, &QPushButton::clicked, window, [window] { window->next(); });

  root->addStretch(1);
  auto* brand = new QWidget();
  auto* brand_layout = new QHBoxLayout(brand);
  brand_layout->setContentsMargins(0, 0, 0, 0);
  brand_layout->setSpacing(14);
  brand_layout->addStretch(1);
  brand_layout->addWidget(logo, 0, Qt::AlignVCenter);
  brand_layout->addWidget(name, 0, Qt::AlignVCenter);
  brand_layout->addStretch(1);
  root->addWidget(brand);
  root->addSpacing(6);
  root->addWidget(description);
  root->addSpacing(36);
  root->addWidget(start, 0, Qt::AlignHCenter);
  root->addStretch(1);
}

// The direction is ignored, so coming back to the welcome plays the same entrance as the first
// visit, logo included.
void WelcomePage::enter(int) {
  logo->play();
  animate_in(name, 120, -10);
  animate_in(description, 280, 0, 10);
  animate_in(start, 420, 0, 10);
}

// --- choice cards -------------------------------------------------------------

ChoiceCard::ChoiceCard(const QString& title, const QString& description, CardIllustration* illustration,
                       const QIcon& icon, bool compact)
    : compact(compact), illustration(illustration) {
  setCursor(Qt::PointingHandCursor);
  hover_animation = float_animation(
      this, [this](double v) { _set_hover(v); }, 140);
  selected_animation = float_animation(
      this, [this](double v) { _set_selected(v); }, 300, QEasingCurve::Linear);
  // The compact row lays out neither description nor illustration. Its 26 px right margin leaves
  // room for the check badge, which paintEvent centres 14 px in from the border with a settled
  // radius of 8 px.
  if (compact) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 0, 26, 0);
    layout->setSpacing(10);
    setFixedHeight(38);
    if (!icon.isNull()) {
      auto* flag = new QLabel();
      flag->setPixmap(icon.pixmap(QSize(18, 13)));
      layout->addWidget(flag);
    }
    layout->addWidget(text_label(title, QStringLiteral("OptionLabel"), Qt::AlignLeft | Qt::AlignVCenter, false));
    layout->addStretch(1);
    return;
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(0);
  layout->addStretch(1);
  if (illustration) {
    layout->addWidget(illustration);
    layout->addSpacing(20);
  }
  layout->addWidget(text_label(title, QStringLiteral("SettingsSectionTitle")));
  layout->addSpacing(6);
  QLabel* about = text_label(description, QStringLiteral("MenuItemSubtitle"), Qt::AlignHCenter | Qt::AlignTop);
  about->setFixedHeight(34);
  layout->addWidget(about);
  layout->addStretch(1);
}

void ChoiceCard::enterEvent(QEnterEvent* event) {
  restart(hover_animation, hover, 1.0);
  if (illustration) illustration->set_active(true);
  QWidget::enterEvent(event);
}

void ChoiceCard::leaveEvent(QEvent* event) {
  restart(hover_animation, hover, 0.0);
  if (illustration) illustration->set_active(false);
  QWidget::leaveEvent(event);
}

void ChoiceCard::mousePressEvent(QMouseEvent* event) {
  // Presses stay with the card, so they never start the window drag.
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  pressed = true;
  update();
}

// A click needs press and release on the card. Qt keeps sending mouse events to the widget that
// was pressed, so a release outside arrives here too and the bounds check drops it: a card 160 px
// wide accepts x from 0 to 159.
void ChoiceCard::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const bool was_pressed = pressed;
  pressed = false;
  update();
  const QPoint at = event->position().toPoint();
  if (was_pressed && at.x() >= 0 && at.y() >= 0 && at.x() <= width() - 1 && at.y() <= height() - 1) emit clicked();
}

// An animated call with the same value does nothing, so unaffected cards stay still in _choose.
// The immediate form goes through even then: it stops a running animation first, which would
// otherwise overwrite the value on its next tick.
void ChoiceCard::set_selected(bool value, bool animate) {
  if (value == is_selected && animate) return;
  is_selected = value;
  if (animate) {
    restart(selected_animation, selected, value ? 1.0 : 0.0);
  } else {
    selected_animation->stop();
    _set_selected(value ? 1.0 : 0.0);
  }
}

void ChoiceCard::_set_hover(double value) {
  hover = value;
  update();
}

void ChoiceCard::_set_selected(double value) {
  selected = value;
  update();
}

void ChoiceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double border = 1.0 + 0.5 * selected;
  const QRectF shape = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
  const QColor background =
      pressed ? qcolor(QStringLiteral("button_light_pressed"))
              : mix(qcolor(QStringLiteral("surface_page_alt")), qcolor(QStringLiteral("surface_page")), hover);
  const QColor edge =
      mix(mix(qcolor(QStringLiteral("border_page_alt")), qcolor(QStringLiteral("accent_border_soft")), hover),
          qcolor(QStringLiteral("accent")), selected);
  painter.setPen(QPen(edge, border));
  painter.setBrush(background);
  painter.drawRoundedRect(shape, CONTROL_CORNER_RADIUS, CONTROL_CORNER_RADIUS);

  const double badge = selected > 0 ? ease_out_back(selected) : 0.0;
  if (badge <= 0) return;
  const QPointF centre =
      compact ? QPointF(shape.right() - 14, shape.center().y()) : QPointF(shape.right() - 16, shape.top() + 16);
  painter.translate(centre);
  // The settled badge has a radius of 8 px. ease_out_back passes 1 on the way, so the badge swells
  // for a moment first.
  painter.scale(badge * 0.8, badge * 0.8);
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolor(QStringLiteral("accent")));
  painter.drawEllipse(QPointF(0, 0), 10, 10);
  painter.setPen(QPen(qcolor(QStringLiteral("text_on_accent")), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  const QPointF check[] = {{-4.5, 0.2}, {-1.3, 3.4}, {4.6, -3.2}};
  painter.drawPolyline(check, 3);
}

// --- choice pages -------------------------------------------------------------

ChoicePage::ChoicePage(QtOnboardingWindow* window, const QString& answer_key, const QString& title,
                       ChoiceOptions options_in, int columns, bool last)
    : Page(window), answer_key(answer_key), options(std::move(options_in)) {
  // There must be at least one option, since the layout below looks at the first card, and columns
  // must be above zero. Cards are staged between the title and the button, so they enter in that
  // order.
  add_title(title);
  auto* grid_host = new QWidget();
  auto* grid = new QGridLayout(grid_host);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(8);
  for (size_t i = 0; i < options.size(); ++i) {
    const auto& [value, card] = options[i];
    grid->addWidget(card, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    connect(card, &ChoiceCard::clicked, this, [this, value = value] { _choose(value); });
  }
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
  add_content(grid_host, !options.front().second->compact);
  for (const auto& option : options) staged.push_back(option.second);
  if (last) {
    continue_button = add_continue(t(QStringLiteral("onboarding_finish")), [window] { window->finish(); });
  } else {
    continue_button = add_continue(t(QStringLiteral("onboarding_continue")));
  }
}

// Without an answer, or with a null one, no card is selected and the button is disabled. The test
// of present also matters for an option with an empty value, because a null QString compares equal
// to an empty one. Cards change without animation, since the page is about to appear.
void ChoicePage::refresh() {
  const auto it = assistant->answers.find(answer_key.toStdString());
  const bool present = it != assistant->answers.end() && !it->is_null();
  const QString current = present && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
  for (const auto& [value, card] : options) card->set_selected(present && value == current, false);
  continue_button->setEnabled(present);
}

void ChoicePage::_choose(const QString& value) {
  assistant->answers[answer_key.toStdString()] = value.toStdString();
  for (const auto& [option, card] : options) card->set_selected(option == value);
  continue_button->setEnabled(true);
}

void ChoicePage::enter(int direction) {
  // Pages with more than two cards use shorter gaps: with ten staged widgets the last starts at
  // 240 ms, where steps of 60 would hold it until 600.
  const int step = options.size() > 2 ? 20 : 60;
  for (size_t i = 0; i < staged.size(); ++i) {
    animate_in(staged[i], 60 + static_cast<int>(i) * step, 24 * direction);
  }
}

namespace {

ChoiceOptions language_cards(QtOnboardingWindow* window) {
  ChoiceOptions options;
  for (const auto& option : language_options(window->t)) {
    options.emplace_back(option.code, new ChoiceCard(option.label, QString(), nullptr, option.icon, true));
  }
  return options;
}

}  // namespace

LanguagePage::LanguagePage(QtOnboardingWindow* window)
    : ChoicePage(window, QStringLiteral("spoken_language"), window->t(QStringLiteral("onboarding_language_title")),
                 language_cards(window), 3, true) {}

// --- trigger demo -------------------------------------------------------------

TriggerDemo::TriggerDemo(const QString& mode) : mode(mode) {
  // The clock runs from construction because paintEvent reads it even before the demo is first
  // woken.
  clock.start();
  timer = new QTimer(this);
  timer->setInterval(16);
  connect(timer, &QTimer::timeout, this, &TriggerDemo::_tick);
  setFixedHeight(40);
}

// In a cycle of 3200 ms, hold presses and records together from 256 to 2112 ms. Toggle presses
// twice, from 256 to 480 and from 1920 to 2144 ms, and records from the first press to the start
// of the second. At 4000 ms, 800 ms into the second cycle, hold gives (true, true) and toggle
// (false, true).
std::pair<bool, bool> TriggerDemo::_state(qint64 now) const {
  if (!active) return {false, false};
  const double t = static_cast<double>(now % PERIOD_MS) / PERIOD_MS;
  if (mode == QLatin1String("hold")) {
    const bool on = 0.08 <= t && t < 0.66;
    return {on, on};
  }
  return {(0.08 <= t && t < 0.15) || (0.6 <= t && t < 0.67), 0.08 <= t && t < 0.6};
}

void TriggerDemo::_tick() {
  const auto [pressed, recording] = _state(clock.elapsed());
  press += ((pressed ? 1.0 : 0.0) - press) * 0.4;
  level += ((recording ? 1.0 : 0.0) - level) * 0.16;
  // set_active(false) leaves the timer running so that both values can fade here. From 1.0 the
  // bars need 27 ticks, about 430 ms, as each tick keeps 84 % of the level.
  if (!active && press < 0.01 && level < 0.01) {
    press = 0.0;
    level = 0.0;
    timer->stop();
  }
  update();
}

void TriggerDemo::set_active(bool value) {
  if (active == value) return;
  active = value;
  if (value) {
    clock.restart();
    timer->start();
  }
}

// A hidden demo has no fade to show, so everything is reset at once. active must be cleared too,
// or set_active(true) would return early on the next visit and the demo would stand still.
void TriggerDemo::hideEvent(QHideEvent* event) {
  active = false;
  timer->stop();
  level = 0.0;
  press = 0.0;
  QWidget::hideEvent(event);
}

void TriggerDemo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double now = static_cast<double>(clock.elapsed());
  const double spacing = setup_card_metrics::WAVEFORM_BAR_SPACING * 2;
  const double bar_width = setup_card_metrics::WAVEFORM_BAR_WIDTH * 2;
  const double wave_width = spacing * (BARS - 1) + bar_width;
  double chips_width = 0;
  for (double w : chip_widths(tokens)) chips_width += w;
  // No chips take no room: the group stays centred without a hotkey.
  chips_width += HOTKEY_SEPARATOR_SLOT_WIDTH * std::max<qsizetype>(0, tokens.size() - 1);
  const double left = (width() - chips_width - 14 - wave_width) / 2;
  const double end = draw_chips(painter, tokens, left, height() / 2.0, press);
  painter.setPen(Qt::NoPen);
  painter.setBrush(mix(qcolor(QStringLiteral("icon_muted")), qcolor(QStringLiteral("accent")), level));
  for (int i = 0; i < BARS; ++i) {
    // Two sines of different speed keep the bars out of step, with wave between 0.3 and 1. At rest
    // a bar is 4 px high, at full level at most 24, which fits the fixed height of 40.
    const double wave = 0.3 + 0.7 * std::abs(std::sin(now * 0.006 + i * 1.3) * std::sin(now * 0.0023 + i * 0.7));
    const double half = 2 + 10 * level * wave;
    const double x = end + 14 + i * spacing;
    painter.drawRoundedRect(QRectF(x, height() / 2.0 - half, bar_width, 2 * half), bar_width / 2, bar_width / 2);
  }
}

// --- trigger-mode page --------------------------------------------------------

namespace {

std::vector<std::pair<QString, TriggerDemo*>> make_demos() {
  return {{QStringLiteral("hold"), new TriggerDemo(QStringLiteral("hold"))},
          {QStringLiteral("toggle"), new TriggerDemo(QStringLiteral("toggle"))}};
}

ChoiceOptions trigger_cards(QtOnboardingWindow* window, const std::vector<std::pair<QString, TriggerDemo*>>& demos) {
  const auto& t = window->t;
  return {
      {QStringLiteral("hold"), new ChoiceCard(t(QStringLiteral("shortcut_ptt_title")),
                                              t(QStringLiteral("onboarding_hold_description")), demos[0].second)},
      {QStringLiteral("toggle"), new ChoiceCard(t(QStringLiteral("shortcut_toggle_title")),
                                                t(QStringLiteral("onboarding_toggle_description")), demos[1].second)}};
}

}  // namespace

ActivationPage::ActivationPage(QtOnboardingWindow* window) : ActivationPage(window, make_demos()) {}

// The cards are made from `made` before it is moved into demos, because the base class is
// initialised ahead of the members.
ActivationPage::ActivationPage(QtOnboardingWindow* window, std::vector<std::pair<QString, TriggerDemo*>> made)
    : ChoicePage(window, QStringLiteral("dictation_trigger_mode"),
                 window->t(QStringLiteral("onboarding_trigger_title")), trigger_cards(window, made), 2),
      demos(std::move(made)) {}

void ActivationPage::refresh() {
  ChoicePage::refresh();
  const Json hotkey = assistant->answers.value("press_to_talk_hotkey", Json::array());
  // The tokens are read anew on each refresh, so a hotkey changed in the answers since the last
  // visit shows here.
  for (auto& [mode, demo] : demos) demo->tokens = hotkey_utils::hotkey_display_tokens(hotkey);
}

}  // namespace pv

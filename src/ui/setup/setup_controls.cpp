/*
 * Paints round indicators and handles over what the Qt style draws, and assembles the source card,
 * the compute selector and the confirm button. User actions leave through signals or callbacks.
 * The owner answers by pushing the resulting state back in, which the card and the selector do not
 * work out for themselves. The "selected" and "armed" looks are dynamic properties, so each change
 * of them is followed by repolish.
 */
#include "ui/setup/setup_controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QTimer>

#include "ui/foundations/theme.h"

namespace pv {
namespace {

QColor token(const char* name) { return theme::theme_qcolor(QString::fromLatin1(name)); }

void repolish(QWidget* widget) {
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace

QString format_gpu_display_name(const QString& value) {
  QString text = value.trimmed();
  // The longer prefix of a maker comes first because the loop stops at the first match. With
  // "NVIDIA " in front, "NVIDIA GeForce RTX 4070" would become "GeForce RTX 4070" instead of "RTX
  // 4070".
  static const char* const PREFIXES[] = {"NVIDIA GeForce ", "NVIDIA ", "AMD Radeon ", "AMD "};
  for (const char* prefix : PREFIXES) {
    const QString p = QString::fromLatin1(prefix);
    // Lower case serves only the comparison; the cut is made in the original text, so "nvidia
    // geforce RTX 4070" also gives "RTX 4070". The prefixes end in a space and the text is
    // trimmed, so a bare "AMD" does not match and a match always leaves some name.
    if (text.toLower().startsWith(p.toLower())) {
      text = text.mid(p.size()).trimmed();
      break;
    }
  }
  return text.left(48);
}

QString software_device_short_name(const QString& device_name) {
  // "llvmpipe (LLVM 15.0.6, 256 bits)" is llvmpipe to a user.
  const QString name = device_name.trimmed();
  // In the example the bracket part starts at index 8, which leaves the 8 characters of
  // "llvmpipe". Without a bracket indexOf gives -1 and the whole name is kept, up to 32
  // characters.
  const qsizetype detail = name.indexOf(QStringLiteral(" ("));
  return (detail > 0 ? name.left(detail) : name).left(32);
}

// The base class paints first, label included, and the circle then covers its indicator. In the
// reverse order the style would draw over the circle.
void CircularIndicatorCheckBox::paintEvent(QPaintEvent* event) {
  QCheckBox::paintEvent(event);
  QStyleOptionButton option;
  initStyleOption(&option);
  const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  // One pixel less on each side keeps the antialiased outline inside the indicator: a 20 px
  // indicator gives an 18 px circle. An indicator of 2 px or less leaves nothing to draw.
  const QRectF circle = QRectF(indicator).adjusted(1, 1, -1, -1);
  if (circle.width() <= 0 || circle.height() <= 0) return;
  const bool enabled = isEnabled();
  const bool hovered = enabled && underMouse();
  // A disabled box counts as unchecked here, so it shows the muted circle without a tick even if
  // isChecked() is true.
  const bool checked = enabled && isChecked();
  QColor fill, outline;
  if (!enabled) {
    fill = token("surface_muted");
    outline = token("border_soft");
  } else if (checked) {
    fill = token(hovered ? "accent_hover" : "accent");
    outline = token("accent_pressed");
  } else if (hovered) {
    fill = token("surface_toggle_hover");
    outline = token("border_toggle_hover");
  } else {
    fill = token("surface_white");
    outline = token("border_toggle");
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(outline, 1.0));
  painter.setBrush(fill);
  painter.drawEllipse(circle);
  if (!checked) return;
  painter.setPen(QPen(token("text_on_accent"), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const double l = circle.left();
  const double t = circle.top();
  // The tick uses fixed pixel offsets that do not scale with the circle. It spans 4.2 to 13.8
  // across, with its middle at 9, which centres it in an 18 px circle. Another indicator size
  // needs other offsets.
  painter.drawLine(QPointF(l + 4.2, t + 8.9), QPointF(l + 7.4, t + 12.0));
  painter.drawLine(QPointF(l + 7.4, t + 12.0), QPointF(l + 13.8, t + 5.8));
}

void CircularHandleSlider::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  QStyleOptionSlider option;
  initStyleOption(&option);
  // The style supplies the handle's rectangle for the current position, so the circle follows the
  // slider without any arithmetic here.
  const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
  const QRectF circle = QRectF(handle).adjusted(1, 1, -1, -1);
  if (circle.width() <= 0 || circle.height() <= 0) return;
  const bool enabled = isEnabled();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(token(enabled ? "accent_pressed" : "border_soft"), 1.0));
  painter.setBrush(token(enabled ? "surface_white" : "surface_muted"));
  painter.drawEllipse(circle);
}

TranscriptionModeCard::TranscriptionModeCard(const QString& mode_value, const QString& title, const QString& icon_path,
                                             const QString& checkbox_stylesheet, QWidget* parent)
    : QFrame(parent), mode(mode_value.isEmpty() ? QStringLiteral("local") : mode_value) {
  setObjectName(QStringLiteral("TranscriptionModeOption"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(52);
  // Equal shares of the row, but never narrower than the source's name.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 6, 10, 6);
  layout->setSpacing(8);
  radio = new CircularIndicatorCheckBox(this);
  radio->setObjectName(QStringLiteral("SettingsToggle"));
  radio->setStyleSheet(checkbox_stylesheet);
  // The card itself refuses focus, so keyboard users reach the source through this check box.
  radio->setFocusPolicy(Qt::StrongFocus);
  radio->setCursor(Qt::PointingHandCursor);
  // clicked comes from user clicks and not from setChecked(), so set_selected cannot loop back
  // into this signal. A click on a checked box unchecks it and still emits, and the owner has to
  // call set_selected to restore the mark.
  connect(radio, &QCheckBox::clicked, this, [this](bool) { emit selected(mode); });
  layout->addWidget(radio, 0, Qt::AlignVCenter);
  auto* icon = new QLabel(this);
  icon->setFixedSize(20, 20);
  icon->setPixmap(theme::ink_icon(icon_path).pixmap(20, 20));
  // Presses on the icon fall through to the card and count as browsing.
  icon->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  layout->addWidget(icon, 0, Qt::AlignVCenter);
  title_label = new QLabel(title.toUpper(), this);
  title_label->setObjectName(QStringLiteral("TranscriptionModeTitle"));
  layout->addWidget(title_label, 1, Qt::AlignVCenter);
}

void TranscriptionModeCard::set_selected(bool value) {
  radio->setChecked(value);
  setProperty("selected", value);
  repolish(this);
}

// Leaves the check mark alone. A press that the check box takes does not arrive here, so choosing
// a source does not also browse it.
void TranscriptionModeCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit browsed(mode);
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

LocalComputeSelector::LocalComputeSelector(const std::function<QString(const QString&)>& translate,
                                           const QString& selection_stylesheet,
                                           std::function<void(const QString&)> mode_selected,
                                           std::function<void(int)> cpu_threads_previewed,
                                           std::function<void()> cpu_threads_changed, QWidget* parent)
    : QFrame(parent) {
  setObjectName(QStringLiteral("LocalComputePanel"));
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(48);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto make_panel = [this] {
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("LocalComputeChoice"));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    auto* panel_layout = new QHBoxLayout(panel);
    panel_layout->setContentsMargins(14, 6, 14, 6);
    panel_layout->setSpacing(12);
    return std::pair{panel, panel_layout};
  };
  // Without a translate function the key itself becomes the label.
  auto make_check = [&](QWidget* panel, const QString& key) {
    auto* check = new CircularIndicatorCheckBox(translate ? translate(key) : key, panel);
    check->setObjectName(QStringLiteral("SettingsToggle"));
    check->setStyleSheet(selection_stylesheet);
    check->setCursor(Qt::PointingHandCursor);
    // The slider gives way first: the name stays whole.
    check->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    return check;
  };

  auto [cpu, cpu_layout] = make_panel();
  cpu_panel = cpu;
  cpu_check = make_check(cpu, QStringLiteral("local_compute_cpu"));
  // Reports the mode and not the new check state, as the click may just have unchecked the active
  // choice. The owner sets both boxes afterwards.
  connect(cpu_check, &QCheckBox::clicked, this, [mode_selected](bool) {
    if (mode_selected) mode_selected(QStringLiteral("cpu"));
  });
  cpu_layout->addWidget(cpu_check, 0, Qt::AlignVCenter);
  cpu_threads_slider = new CircularHandleSlider(Qt::Horizontal, cpu);
  cpu_threads_slider->setObjectName(QStringLiteral("LocalCpuThreadsSlider"));
  cpu_threads_slider->setFixedHeight(20);
  // Without tracking, valueChanged stays silent during a drag and sliderMoved delivers the passing
  // values. The preview is connected to both, so it also follows keyboard steps. A setValue() by
  // the owner that changes the value runs the preview too.
  cpu_threads_slider->setTracking(false);
  cpu_threads_slider->setMinimumWidth(48);
  auto preview = [cpu_threads_previewed](int value) {
    if (cpu_threads_previewed) cpu_threads_previewed(value);
  };
  connect(cpu_threads_slider, &QSlider::valueChanged, this, preview);
  connect(cpu_threads_slider, &QSlider::sliderMoved, this, preview);
  connect(cpu_threads_slider, &QSlider::sliderReleased, this, [cpu_threads_changed] {
    if (cpu_threads_changed) cpu_threads_changed();
  });
  cpu_layout->addWidget(cpu_threads_slider, 1, Qt::AlignVCenter);
  cpu_threads_label = new QLabel(cpu);
  cpu_threads_label->setObjectName(QStringLiteral("LocalCpuThreadsValue"));
  cpu_threads_label->setAlignment(Qt::AlignCenter);
  // At least the usual width, wider for a longer text ("8 / 16 núcleos").
  cpu_threads_label->setMinimumWidth(LOCAL_CPU_THREADS_VALUE_WIDTH);
  cpu_threads_label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  cpu_layout->addWidget(cpu_threads_label, 0, Qt::AlignVCenter);
  // The panels share the width 3 to 2, giving the CPU side more room for its slider.
  layout->addWidget(cpu_panel, 3);

  auto [gpu, gpu_layout] = make_panel();
  gpu_panel = gpu;
  gpu_check = make_check(gpu, QStringLiteral("local_compute_gpu"));
  connect(gpu_check, &QCheckBox::clicked, this, [mode_selected](bool) {
    if (mode_selected) mode_selected(QStringLiteral("gpu"));
  });
  gpu_layout->addWidget(gpu_check, 0, Qt::AlignVCenter);
  gpu_layout->addStretch(1);
  gpu_status_label = new QLabel(gpu);
  gpu_status_label->setObjectName(QStringLiteral("LocalComputeStatus"));
  gpu_layout->addWidget(gpu_status_label, 0, Qt::AlignVCenter);
  layout->addWidget(gpu_panel, 2);
}

ConfirmActionButton::ConfirmActionButton(const QString& text, const QString& confirm_text, const QString& object_name,
                                         QWidget* parent)
    : QPushButton(text, parent), _text(text), _confirm_text(confirm_text) {
  setObjectName(object_name);
  setCursor(Qt::PointingHandCursor);
  // The property is the only record of the armed state: armed() reads it and a stylesheet can
  // select on it.
  setProperty("armed", false);
  _disarm_timer = new QTimer(this);
  _disarm_timer->setSingleShot(true);
  _disarm_timer->setInterval(DISARM_MS);
  connect(_disarm_timer, &QTimer::timeout, this, &ConfirmActionButton::disarm);
  connect(this, &QPushButton::clicked, this, &ConfirmActionButton::_on_clicked);
}

void ConfirmActionButton::_on_clicked() {
  if (armed()) {
    // Disarming comes before the signal, so slots find the button at rest with its timer stopped,
    // and no member is touched after they return.
    disarm();
    emit confirmed();
    return;
  }
  _set_armed(true);
  _disarm_timer->start();
}

// On an armed button this restarts the countdown with the new delay, as QTimer does for a running
// timer.
void ConfirmActionButton::set_disarm_interval_ms(int ms) { _disarm_timer->setInterval(ms); }

// Also the timer's slot. Calling it on a button that is not armed just sets the normal text again.
void ConfirmActionButton::disarm() {
  _disarm_timer->stop();
  _set_armed(false);
}

// Both texts date from construction, so a setText() from outside lasts only until the next change
// of state.
void ConfirmActionButton::_set_armed(bool value) {
  setProperty("armed", value);
  setText(value ? _confirm_text : _text);
  repolish(this);
}

}  // namespace pv

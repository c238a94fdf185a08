#include "ui/modes/dictation_mode_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "core/catalog/dictation_modes.h"
#include "core/common/text_utils.h"
#include "core/shell/desktop_apps.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/app_picker/application_icon_strip.h"
#include "ui/app_picker/application_picker.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/foundations/window_shape.h"
#include "ui/kit/code_point_limit.h"
#include "ui/kit/setup_components.h"

namespace pv {
namespace {

constexpr int FIELD_HEIGHT = 42;
constexpr int PROMPT_HEIGHT = 150;
constexpr int BUTTON_MIN_WIDTH = 104;
constexpr int BUTTON_TEXT_PADDING = 34;

QLabel* field_label(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("AssistantDialogFieldLabel"));
  return label;
}

QLabel* field_error(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("AssistantDialogFieldError"));
  label->setWordWrap(true);
  label->hide();
  return label;
}

// Drawn over the owning window, below the dialog: without a compositor a
// frameless window casts no shadow, so the page behind is dimmed instead.
class DialogScrim : public QWidget {
 public:
  explicit DialogScrim(QWidget* host) : QWidget(host) {
    setObjectName(QStringLiteral("DialogScrim"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, theme::is_dark_theme() ? 120 : 56));
    painter.drawRoundedRect(QRectF(rect()), setup_card_metrics::WINDOW_CORNER_RADIUS,
                            setup_card_metrics::WINDOW_CORNER_RADIUS);
  }
};

void size_button(QPushButton* button) {
  const int width =
      std::max(BUTTON_MIN_WIDTH, button->fontMetrics().horizontalAdvance(button->text()) + BUTTON_TEXT_PADDING);
  button->setFixedSize(width, FIELD_HEIGHT);
}

}  // namespace

AssistantDialogHeader::AssistantDialogHeader(QDialog* dialog, QWidget* parent) : QFrame(parent), _dialog(dialog) {
  setObjectName(QStringLiteral("AssistantDialogHeader"));
}

void AssistantDialogHeader::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _dialog) {
    if (QWindow* window = _dialog->windowHandle(); window && window->startSystemMove()) {
      event->accept();
      return;
    }
  }
  QFrame::mousePressEvent(event);
}

LimitedPromptEdit::LimitedPromptEdit(int limit_, QWidget* parent) : QPlainTextEdit(parent), limit(std::max(1, limit_)) {
  connect(this, &QPlainTextEdit::textChanged, this, &LimitedPromptEdit::_enforce_limit);
}

void LimitedPromptEdit::_enforce_limit() {
  const QString text = toPlainText();
  if (text_utils::code_point_count(text) <= limit) return;
  const QString cut = text_utils::left_code_points(text, limit);
  const int position = std::min<int>(textCursor().position(), static_cast<int>(cut.size()));
  {
    const QSignalBlocker blocker(this);
    setPlainText(cut);
    QTextCursor cursor(document());
    cursor.setPosition(position);
    setTextCursor(cursor);
  }
  emit textChanged();
}

DictationModeDialog::DictationModeDialog(const DictationModeDialogArgs& args)
    : QDialog(args.parent), _t(args.translate), _allow_empty(args.allow_empty) {
  setObjectName(QStringLiteral("DictationModeDialog"));
  const QString title_text = args.title_text.isEmpty() ? _t(QStringLiteral("association_add")) : args.title_text;
  setWindowTitle(title_text);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);

  constexpr int kMargin = 8;
  // Without a compositor the translucent margin and corners would show black.
  new RoundedWindowMask(this, setup_card_metrics::WINDOW_CORNER_RADIUS, QStringLiteral("border_app"), kMargin);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  surface = new QFrame;
  surface->setObjectName(QStringLiteral("AssistantDialogSurface"));
  surface->setAttribute(Qt::WA_StyledBackground);
  outer->addWidget(surface);
  auto* surface_layout = new QVBoxLayout(surface);
  surface_layout->setContentsMargins(22, 14, 22, 20);
  surface_layout->setSpacing(10);

  header = new AssistantDialogHeader(this, surface);
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 2);
  header_layout->setSpacing(10);
  header_layout->addWidget(setup_components::create_page_icon_label(QStringLiteral("assistant.png"), 26,
                                                                    QStringLiteral("AssistantDialogIcon")));
  title = new QLabel(title_text);
  title->setObjectName(QStringLiteral("AssistantDialogTitle"));
  header_layout->addWidget(title, 1);
  close_button = new ThemedCloseButton(QStringLiteral("AssistantDialogCloseButton"));
  close_button->setFixedSize(30, 30);
  close_button->setFocusPolicy(Qt::NoFocus);
  header_layout->addWidget(close_button);
  surface_layout->addWidget(header);

  form_scroll = new QScrollArea;
  form_scroll->setFrameShape(QFrame::NoFrame);
  form_scroll->setProperty("listSurface", true);
  form_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  form_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  form_scroll->setWidgetResizable(true);
  auto* form = new QWidget;
  form->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* form_layout = new QVBoxLayout(form);
  form_layout->setContentsMargins(0, 0, 0, 0);
  form_layout->setSpacing(10);

  form_layout->addWidget(field_label(_t(QStringLiteral("assistant_mode_name_label"))));
  name_input = new QLineEdit;
  name_input->setObjectName(QStringLiteral("DictationModeNameInput"));
  name_input->setText(args.name);
  code_point_limit::limit_line_edit(name_input, dictation_modes::MAX_DICTATION_MODE_NAME_CHARS);
  name_input->setPlaceholderText(_t(QStringLiteral("assistant_mode_name_placeholder")));
  name_input->setFixedHeight(FIELD_HEIGHT);
  form_layout->addWidget(name_input);
  name_error = field_error(_t(QStringLiteral("assistant_mode_name_required")));
  form_layout->addWidget(name_error);
  _field_errors[name_input] = name_error;

  form_layout->addWidget(field_label(_t(QStringLiteral("assistant_mode_prompt_label"))));
  prompt_input = new LimitedPromptEdit(dictation_modes::MAX_DICTATION_MODE_PROMPT_CHARS);
  prompt_input->setObjectName(QStringLiteral("DictationModePromptInput"));
  prompt_input->setPlaceholderText(_t(QStringLiteral("assistant_mode_prompt_placeholder")));
  prompt_input->setPlainText(args.prompt);
  prompt_input->setFixedHeight(PROMPT_HEIGHT);
  form_layout->addWidget(prompt_input);
  prompt_error = field_error(_t(QStringLiteral("assistant_mode_prompt_required")));
  form_layout->addWidget(prompt_error);
  _field_errors[prompt_input] = prompt_error;

  auto* prompt_footer = new QHBoxLayout;
  selected_applications =
      new ApplicationIconStrip(args.applications, args.catalog, _t, nullptr, std::nullopt,
                               [this](const QString& app_id) { app_picker->remove_application(app_id); });
  selected_applications->setObjectName(QStringLiteral("SelectedApplications"));
  prompt_footer->addWidget(selected_applications, 1);
  counter = new QLabel;
  counter->setObjectName(QStringLiteral("AssistantPromptCounter"));
  counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  prompt_footer->addWidget(counter);
  form_layout->addLayout(prompt_footer);
  connect(prompt_input, &QPlainTextEdit::textChanged, this, &DictationModeDialog::_refresh_counter);
  _refresh_counter();

  form_layout->addWidget(field_label(_t(QStringLiteral("association_applications"))));
  app_picker = new ApplicationPicker(args.applications, args.unavailable_keys, args.catalog, _t, this);
  form_layout->addWidget(app_picker);
  connect(app_picker, &ApplicationPicker::selectionChanged, this, &DictationModeDialog::_refresh_selected_applications);
  if (args.catalog)
    connect(args.catalog, &ApplicationCatalog::changed, this, &DictationModeDialog::_refresh_selected_applications);

  form_scroll->setWidget(form);
  surface_layout->addWidget(form_scroll, 1);
  connect(name_input, &QLineEdit::textChanged, this, &DictationModeDialog::_clear_required_errors);
  connect(prompt_input, &QPlainTextEdit::textChanged, this, &DictationModeDialog::_clear_required_errors);
  connect(app_picker, &ApplicationPicker::selectionChanged, this, [this] { _set_invalid(app_picker->list, false); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel = new QPushButton(_t(QStringLiteral("assistant_mode_cancel")));
  cancel->setObjectName(QStringLiteral("SoftActionButton"));
  size_button(cancel);
  cancel->setCursor(Qt::PointingHandCursor);
  save = new QPushButton(_t(QStringLiteral("assistant_mode_save")));
  save->setObjectName(QStringLiteral("AssistantPrimaryButton"));
  size_button(save);
  save->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  surface_layout->addLayout(buttons);
  connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(save, &QPushButton::clicked, this, &DictationModeDialog::_accept_if_valid);

  setStyleSheet(theme::soft_action_button_stylesheet());
}

DictationModeDialog::~DictationModeDialog() { delete _scrim.data(); }

QString DictationModeDialog::name_value() const { return text_utils::split_whitespace(name_input->text()).join(u' '); }

QString DictationModeDialog::prompt_value() const { return text_utils::trimmed(prompt_input->toPlainText()); }

void DictationModeDialog::_refresh_counter() {
  counter->setText(QString::number(text_utils::code_point_count(prompt_input->toPlainText())) + QStringLiteral(" / ") +
                   QString::number(dictation_modes::MAX_DICTATION_MODE_PROMPT_CHARS));
}

void DictationModeDialog::_refresh_selected_applications() {
  selected_applications->set_applications(app_picker->applications());
}

void DictationModeDialog::_set_invalid(QWidget* field, bool invalid) {
  if (const auto error = _field_errors.find(field); error != _field_errors.end()) error->second->setVisible(invalid);
  const QVariant current = field->property("invalid");
  if (current.isValid() && current.toBool() == invalid) return;
  field->setProperty("invalid", invalid);
  field->style()->unpolish(field);
  field->style()->polish(field);
  field->update();
}

void DictationModeDialog::_clear_required_errors() {
  if (!name_value().isEmpty() && name_input->property("invalid").toBool()) _set_invalid(name_input, false);
  if (!prompt_value().isEmpty() && prompt_input->property("invalid").toBool()) _set_invalid(prompt_input, false);
}

void DictationModeDialog::_accept_if_valid() {
  const bool missing_name = name_value().isEmpty();
  const bool missing_prompt = prompt_value().isEmpty();
  _set_invalid(name_input, missing_name);
  _set_invalid(prompt_input, missing_prompt);
  if (missing_name || missing_prompt) {
    QWidget* field = missing_name ? static_cast<QWidget*>(name_input) : prompt_input;
    field->setFocus(Qt::OtherFocusReason);
    form_scroll->ensureWidgetVisible(field);
    return;
  }
  const Json apps = app_picker->applications();
  bool invalid = !_allow_empty && apps.empty();
  for (const Json& app : apps)
    for (const QString& key : desktop_apps::application_keys(app))
      if (app_picker->unavailable_keys.count(key)) invalid = true;
  _set_invalid(app_picker->list, invalid);
  if (invalid) {
    app_picker->list->setFocus(Qt::OtherFocusReason);
    form_scroll->ensureWidgetVisible(app_picker);
    return;
  }
  accept();
}

void DictationModeDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
  if (host) {
    if (!_scrim) {
      _scrim = new DialogScrim(host);
      host->installEventFilter(this);
    }
    _scrim->setGeometry(host->rect());
    _scrim->raise();
    _scrim->show();
  }
  if (_initial_geometry_prepared) return;
  _initial_geometry_prepared = true;
  const QScreen* screen = this->screen();
  if (!screen) return;
  QRect available = screen->availableGeometry();
  // The dialog stays inside the window it belongs to; its form scrolls.
  if (host) available = available.intersected(host->frameGeometry());
  available.adjust(SCREEN_INSET, SCREEN_INSET, -SCREEN_INSET, -SCREEN_INSET);
  const int natural =
      layout()->sizeHint().height() - form_scroll->sizeHint().height() + form_scroll->widget()->sizeHint().height();
  resize(std::min(MAX_WIDTH, available.width()), std::min(natural, available.height()));
  QPoint at = host ? host->frameGeometry().center() - QPoint(width() / 2, height() / 2) : pos();
  move(std::max(available.left(), std::min(at.x(), available.right() - width() + 1)),
       std::max(available.top(), std::min(at.y(), available.bottom() - height() + 1)));
}

void DictationModeDialog::hideEvent(QHideEvent* event) {
  if (_scrim) _scrim->hide();
  QDialog::hideEvent(event);
}

bool DictationModeDialog::eventFilter(QObject* watched, QEvent* event) {
  if (_scrim && watched == _scrim->parentWidget() && event->type() == QEvent::Resize)
    _scrim->setGeometry(_scrim->parentWidget()->rect());
  return QDialog::eventFilter(watched, event);
}

}  // namespace pv

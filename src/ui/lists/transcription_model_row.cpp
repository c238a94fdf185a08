// The row of the recognition model lists.
#include "ui/lists/transcription_model_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QImage>
#include <QPixmap>
#include <QPixmapCache>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "ui/foundations/size_text.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/lists/list_painting.h"
#include "ui/lists/model_buttons.h"
#include "ui/lists/model_rating_indicator.h"

namespace pv {
namespace {

constexpr int BRAND_MARK_SIZE = 24;
constexpr int TITLE_HEIGHT = 21;
constexpr int META_WIDTH = 64;
constexpr int META_HEIGHT = 18;
constexpr int ERROR_HEIGHT = 16;

double as_real(const QVariant& value) {
  const double real = value.toDouble();
  return std::isfinite(real) ? real : 0.0;
}

// A missing score or 0 shows as the middle of the scale.
int rating_value(const QVariant& value) {
  const double real = as_real(value);
  if (real == 0.0) return 50;
  return static_cast<int>(std::clamp(std::trunc(real), 0.0, 100.0));
}

// The brand image at the screen's pixel ratio, recoloured in the accent:
// read and recoloured once for all the rows that show it.
QPixmap brand_mark(const QString& path) {
  const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  const QRgb accent = theme::theme_qcolor(QStringLiteral("accent")).rgb();
  const QString key = QStringLiteral("pv-brand-mark:%1:%2:%3").arg(path).arg(ratio).arg(accent, 0, 16);
  QPixmap cached;
  if (QPixmapCache::find(key, &cached)) return cached;
  const QImage source(path);
  if (source.isNull()) return {};
  const int side = static_cast<int>(std::ceil(BRAND_MARK_SIZE * ratio));
  QImage image =
      source.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return {};
  // Every pixel takes the accent and keeps its alpha. Done by hand: a
  // source-in fill left colours above alpha at the edges under scaling 2.
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = (accent & RGB_MASK) | (static_cast<QRgb>(qAlpha(line[x])) << 24);
  }
  image.setDevicePixelRatio(ratio);
  const QPixmap mark = QPixmap::fromImage(image);
  QPixmapCache::insert(key, mark);
  return mark;
}

QWidget* transparent_group(const char* name, QHBoxLayout*& layout, int spacing) {
  auto* group = new QWidget;
  group->setObjectName(QLatin1String(name));
  layout = new QHBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return group;
}

}  // namespace

_TranscriptionModelRow::_TranscriptionModelRow(const ModelRowLabels& labels, QWidget* parent, const QString& brand_icon,
                                               bool show_actions, bool show_meta)
    : QWidget(parent), _labels(labels) {
  setObjectName(QStringLiteral("ModelTableRow"));
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(MODEL_ROW_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 6, 10, 6);
  layout->setSpacing(8);

  selection_button = new _ModelSelectionButton;
  connect(selection_button, &QPushButton::clicked, this, [this] { emit selectionRequested(); });
  layout->addWidget(selection_button, 0, Qt::AlignVCenter);

  auto* brand = new QLabel;
  brand->setFixedSize(BRAND_MARK_SIZE, BRAND_MARK_SIZE);
  brand->setAlignment(Qt::AlignCenter);
  const QPixmap mark = brand_mark(brand_icon);
  if (!mark.isNull()) brand->setPixmap(mark);
  layout->addWidget(brand, 0, Qt::AlignVCenter);

  // The title with a failed download's error below it, and the size beside
  // them, centred in the row as the ratings are.
  auto* info = new QWidget;
  _info = info;
  info->setObjectName(QStringLiteral("ModelRowInfo"));
  info->installEventFilter(this);
  auto* info_layout = new QHBoxLayout(info);
  info_layout->setContentsMargins(0, 0, 0, 0);
  info_layout->setSpacing(8);
  auto* text = new QWidget;
  text->setObjectName(QStringLiteral("ModelRowText"));
  auto* text_column = new QVBoxLayout(text);
  text_column->setContentsMargins(0, 0, 0, 0);
  text_column->setSpacing(0);
  title_label = new ElidedTextLabel;
  title_label->setObjectName(QStringLiteral("ModelTableTitle"));
  title_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The model's name is what the user chooses by: it wraps, never cut.
  title_label->setWordWrap(true);
  title_label->setMinimumHeight(TITLE_HEIGHT);
  title_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  text_column->addWidget(title_label);
  // A failure, or why a model offers no download, is read whole: each wraps
  // rather than being cut, and shows only when it has something to say.
  const auto line_below = [text_column](const QString& name) {
    auto* line = new ElidedTextLabel;
    line->setObjectName(name);
    line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    line->setWordWrap(true);
    line->setMinimumHeight(ERROR_HEIGHT);
    line->hide();
    text_column->addWidget(line);
    return line;
  };
  error_label = line_below(QStringLiteral("ModelTableError"));
  note_label = line_below(QStringLiteral("ModelTableNote"));
  // Their wrapped lines set their heights, not the one-line guess of a
  // fixed policy.
  for (QLabel* wrapped :
       {static_cast<QLabel*>(title_label), static_cast<QLabel*>(error_label), static_cast<QLabel*>(note_label)}) {
    QSizePolicy policy = wrapped->sizePolicy();
    policy.setVerticalPolicy(QSizePolicy::Minimum);
    wrapped->setSizePolicy(policy);
  }
  info_layout->addWidget(text, 1, Qt::AlignVCenter);
  meta_label = new QLabel;
  meta_label->setObjectName(QStringLiteral("ModelTableMeta"));
  meta_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  meta_label->setFixedSize(META_WIDTH, META_HEIGHT);
  info_layout->addWidget(meta_label, 0, Qt::AlignVCenter);
  meta_label->setVisible(show_meta);
  layout->addWidget(info, 1);

  QHBoxLayout* metrics_layout = nullptr;
  QWidget* metrics = transparent_group("ModelMetricsGroup", metrics_layout, 6);
  auto [speed_cell, speed] = _create_spec_cell(label("speed"));
  auto [accuracy_cell, accuracy] = _create_spec_cell(label("accuracy"));
  speed_value = speed;
  accuracy_value = accuracy;
  metrics_layout->addWidget(speed_cell, 0, Qt::AlignVCenter);
  metrics_layout->addWidget(accuracy_cell, 0, Qt::AlignVCenter);
  layout->addWidget(metrics, 0, Qt::AlignVCenter);

  QHBoxLayout* actions_layout = nullptr;
  QWidget* actions = transparent_group("ModelActionsGroup", actions_layout, 8);
  download_button = new IconActionButton;
  download_button->set_action_state(QStringLiteral("download"), 0.0, false, label("download"));
  connect(download_button, &QPushButton::clicked, this, [this] { emit downloadRequested(); });
  delete_button = new IconActionButton;
  delete_button->set_action_state(QStringLiteral("delete"), 0.0, false, label("delete"));
  connect(delete_button, &QPushButton::clicked, this, [this] { emit deleteRequested(); });
  QSizePolicy download_policy = download_button->sizePolicy();
  download_policy.setRetainSizeWhenHidden(true);
  download_button->setSizePolicy(download_policy);
  actions_layout->addWidget(download_button, 0, Qt::AlignVCenter);
  actions_layout->addWidget(delete_button, 0, Qt::AlignVCenter);
  layout->addWidget(actions, 0, Qt::AlignVCenter);
  actions->setVisible(show_actions);

  refresh();
}

std::pair<QWidget*, _ModelRatingIndicator*> _TranscriptionModelRow::_create_spec_cell(const QString& label_text) {
  QHBoxLayout* layout = nullptr;
  QWidget* cell = transparent_group("ModelSpecCell", layout, 4);
  cell->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* caption = new QLabel(label_text);
  caption->setObjectName(QStringLiteral("ModelSpecLabel"));
  caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(caption, 0);
  auto* indicator = new _ModelRatingIndicator;
  layout->addWidget(indicator, 0, Qt::AlignVCenter);
  return {cell, indicator};
}

void _TranscriptionModelRow::set_data(int role, const QVariant& value) {
  const auto found = _data.constFind(role);
  if ((found == _data.cend() ? QVariant() : *found) == value) return;
  _data.insert(role, value);
  refresh();
}

bool _TranscriptionModelRow::set_data_batch(const ModelRoleValues& values) {
  bool changed = false;
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    const auto found = _data.constFind(it.key());
    if ((found == _data.cend() ? QVariant() : *found) == it.value()) continue;
    _data.insert(it.key(), it.value());
    changed = true;
  }
  if (changed) refresh();
  return changed;
}

void _TranscriptionModelRow::set_activation_angle(double angle) { selection_button->set_activation_angle(angle); }

void _TranscriptionModelRow::_repolish(QWidget* widget) {
  // One not polished yet takes its properties' style when it is.
  if (!widget->testAttribute(Qt::WA_WState_Polished)) return;
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

void _TranscriptionModelRow::refresh() {
  const bool installed = role_flag(_data.value(MODEL_INSTALLED_ROLE));
  const bool active = role_flag(_data.value(MODEL_ACTIVE_ROLE));
  const bool activating = role_flag(_data.value(MODEL_ACTIVATING_ROLE)) && selection_allowed;
  const bool downloading = role_flag(_data.value(MODEL_DOWNLOADING_ROLE));
  const bool deleting = role_flag(_data.value(MODEL_DELETING_ROLE));
  const bool deletable = role_flag(_data.value(MODEL_DELETABLE_ROLE));

  const QString title_text = _data.value(Qt::DisplayRole).toString();
  if (title_label->full_text() != title_text) title_label->set_full_text(title_text);

  QString meta_text = _data.value(MODEL_SIZE_TEXT_ROLE).toString().trimmed();
  if (meta_text.isEmpty()) {
    const double mib = std::max(0.0, as_real(_data.value(MODEL_SIZE_MIB_ROLE)));
    // The list's creator gives the units of the interface language and sets
    // the list's locale; without them the sizes read in English.
    const auto unit = [this](const QString& key) {
      const QString text = _labels.value(key);
      if (!text.isEmpty()) return text;
      return key == QLatin1String("size_gigabytes") ? QStringLiteral("{size} GB") : QStringLiteral("{size} MB");
    };
    meta_text = size_text::format_bytes(std::llround(mib * 1048576.0), unit, locale());
  }
  if (meta_label->text() != meta_text) meta_label->setText(meta_text);

  speed_value->set_rating(rating_value(_data.value(MODEL_SPEED_RATING_ROLE)));
  accuracy_value->set_rating(rating_value(_data.value(MODEL_ACCURACY_RATING_ROLE)));

  selection_button->set_activating(activating);
  if (selection_button->isChecked() != active) selection_button->setChecked(active);
  const QString selection_name = active ? label("in_use") : label("use");
  selection_button->setAccessibleName(selection_name);
  selection_button->setToolTip(selection_name);

  const bool selection_enabled = selection_allowed && installed && !active && !activating && !downloading && !deleting;
  if (_selection_enabled_state != selection_enabled) {
    _selection_enabled_state = selection_enabled;
    selection_button->setEnabled(selection_enabled);
  }
  selection_button->setCursor(selection_button->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);

  // A failed download says so until the next attempt clears the role; an
  // installed model that does not run says why.
  const QString error_text =
      _data.value(installed ? MODEL_START_ERROR_ROLE : MODEL_DOWNLOAD_ERROR_ROLE).toString().trimmed();
  if (error_label->full_text() != error_text) {
    error_label->set_full_text(error_text);
    error_label->setToolTip(error_text);
    error_label->setAccessibleName(error_text);
  }
  error_label->setVisible(!error_text.isEmpty() && !downloading);
  // Only a file the build can fetch and verify is offered; the row keeps
  // the button's place so the columns of every row stay aligned, and says
  // why there is none.
  const QVariant downloadable = _data.value(MODEL_DOWNLOADABLE_ROLE);
  const bool offers_download = !downloadable.isValid() || role_flag(downloadable) || downloading;
  const QString download_text = downloading ? _data.value(MODEL_DOWNLOAD_TEXT_ROLE).toString().trimmed() : QString();
  const QString note_text = !download_text.isEmpty() ? download_text
                            : installed               ? _data.value(MODEL_MEASURED_SPEED_ROLE).toString().trimmed()
                            : offers_download         ? QString()
                                                      : label("not_downloadable");
  if (note_label->full_text() != note_text) {
    note_label->set_full_text(note_text);
    note_label->setAccessibleName(note_text);
  }
  note_label->setVisible(!note_text.isEmpty() && error_label->isHidden());
  _fit_height();

  download_button->set_action_state(QStringLiteral("download"), as_real(_data.value(MODEL_PROGRESS_ROLE)), downloading,
                                    label("download"));
  // An installed model has nothing to download: no greyed button stands in
  // for it (its place is kept, so the columns stay aligned).
  download_button->setVisible(offers_download && !installed);
  const bool download_enabled = !installed && !downloading && !deleting;
  if (_download_enabled_state != download_enabled) {
    _download_enabled_state = download_enabled;
    download_button->setEnabled(download_enabled);
    _repolish(download_button);
  }
  download_button->setCursor(download_button->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);

  delete_button->set_action_state(QStringLiteral("delete"), as_real(_data.value(MODEL_DELETE_PROGRESS_ROLE)), deleting,
                                  label("delete"));
  const bool delete_enabled = installed && deletable && !deleting && !downloading;
  if (_delete_enabled_state != delete_enabled) {
    _delete_enabled_state = delete_enabled;
    delete_button->setEnabled(delete_enabled);
    _repolish(delete_button);
  }
  delete_button->setCursor(delete_button->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void _TranscriptionModelRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _fit_height();
}

bool _TranscriptionModelRow::eventFilter(QObject* watched, QEvent* event) {
  // After the layout pass that placed the column, so that the taller row is
  // laid out again.
  if (watched == _info && event->type() == QEvent::Resize)
    QMetaObject::invokeMethod(this, &_TranscriptionModelRow::_fit_height, Qt::QueuedConnection);
  return QWidget::eventFilter(watched, event);
}

void _TranscriptionModelRow::_fit_height() {
  if (!_info || _info->width() <= 0) return;
  const QMargins margins = layout()->contentsMargins();
  const int needed =
      std::max(MODEL_ROW_HEIGHT, _info->heightForWidth(_info->width()) + margins.top() + margins.bottom());
  if (needed == height()) return;
  setFixedHeight(needed);
  emit heightChanged();
}

}  // namespace pv

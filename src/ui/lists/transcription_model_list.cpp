// The sectioned model list of the model tab.
#include "ui/lists/transcription_model_list.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <algorithm>
#include <cmath>

#include "ui/lists/list_painting.h"
#include "ui/lists/model_buttons.h"

namespace pv {
namespace {

constexpr int SPINNER_INTERVAL_MS = 16;
constexpr double SPINNER_STEP_DEGREES = 4.5;

QVariant stored(const ModelRoleValues& data, int role) {
  const auto found = data.constFind(role);
  return found == data.cend() ? QVariant() : *found;
}

}  // namespace

TranscriptionModelList::TranscriptionModelList(const QString& speed_header, const QString& accuracy_header,
                                               const QString& empty_text, const ModelRowLabels& action_labels,
                                               QWidget* parent, const ModelListOptions& options)
    : QWidget(parent) {
  setObjectName(QStringLiteral("TranscriptionModelList"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  _labels.insert(QStringLiteral("speed"), speed_header);
  _labels.insert(QStringLiteral("accuracy"), accuracy_header);
  for (auto it = action_labels.cbegin(); it != action_labels.cend(); ++it) _labels.insert(it.key(), it.value());
  _brand_icon =
      QFileInfo(QDir(list_painting::list_assets_dir()).filePath(QStringLiteral("models/") + options.brand_icon))
          .absoluteFilePath();
  _show_actions = options.show_actions;
  _show_meta = options.show_meta;

  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(MODEL_SECTION_SPACING);
  _empty_label = new QLabel(empty_text);
  _empty_label->setObjectName(QStringLiteral("TranscriptionModelListEmpty"));
  _empty_label->setAlignment(Qt::AlignCenter);
  _empty_label->setFixedHeight(MODEL_ROW_HEIGHT);
  _layout->addWidget(_empty_label);

  _activation_timer.setTimerType(Qt::PreciseTimer);
  _activation_timer.setInterval(SPINNER_INTERVAL_MS);
  connect(&_activation_timer, &QTimer::timeout, this, &TranscriptionModelList::_advance_activation_spinner);
  _sync_height();
}

QVariant TranscriptionModelList::itemData(int row, int role) const {
  if (row < 0 || row >= count()) return {};
  return stored(_entries[static_cast<size_t>(row)].data, role);
}

void TranscriptionModelList::setItemData(int row, const QVariant& value, int role) {
  setItemDataBatch(row, ModelRoleValues{{role, value}});
}

bool TranscriptionModelList::setItemDataBatch(int row, const ModelRoleValues& values) {
  if (row < 0 || row >= count()) return false;
  Entry& entry = _entries[static_cast<size_t>(row)];
  ModelRoleValues changes;
  for (auto it = values.cbegin(); it != values.cend(); ++it)
    if (stored(entry.data, it.key()) != it.value()) changes.insert(it.key(), it.value());
  if (changes.isEmpty()) return false;
  for (auto it = changes.cbegin(); it != changes.cend(); ++it) entry.data.insert(it.key(), it.value());
  if (entry.card) entry.card->set_data_batch(changes);
  if (changes.contains(MODEL_ACTIVATING_ROLE)) _sync_activation_animation();
  return true;
}

int TranscriptionModelList::findData(const QVariant& value, int role) const {
  for (int row = 0; row < count(); ++row)
    if (itemData(row, role) == value) return row;
  return -1;
}

QVariant TranscriptionModelList::currentData(int role) const {
  if (_current_index < 0) return {};
  return itemData(_current_index, role);
}

void TranscriptionModelList::setCurrentIndex(int row) {
  if (row < 0 || row >= count() || _entries[static_cast<size_t>(row)].section) return;
  if (row == _current_index) return;
  _current_index = row;
  emit currentIndexChanged(row);
}

void TranscriptionModelList::clear() {
  _release_descendant_focus();
  _activation_timer.stop();
  _activation_angle = 0.0;
  for (const Section& section : _sections) {
    _layout->removeWidget(section.widget);
    section.widget->hide();
    section.widget->deleteLater();
  }
  _entries.clear();
  _sections.clear();
  _current_section = -1;
  _current_index = -1;
  _sync_height();
}

void TranscriptionModelList::addSection(const QString& text) {
  Section section;
  section.widget = new QWidget;
  auto* layout = new QVBoxLayout(section.widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(MODEL_SECTION_CONTENT_GAP);
  auto* title = new QLabel(text.toUpper());
  title->setObjectName(QStringLiteral("TranscriptionModelSectionTitle"));
  title->setFixedHeight(MODEL_SECTION_HEADER_HEIGHT);
  layout->addWidget(title);
  section.table = new QWidget;
  section.table->setObjectName(QStringLiteral("ModelTable"));
  section.table->setAttribute(Qt::WA_StyledBackground);
  section.rows = new QVBoxLayout(section.table);
  section.rows->setContentsMargins(0, 0, 0, 0);
  section.rows->setSpacing(0);
  layout->addWidget(section.table);
  _sections.push_back(section);
  _current_section = static_cast<int>(_sections.size()) - 1;
  // The empty-list label stays the last item.
  _layout->insertWidget(_layout->count() - 1, section.widget);

  Entry header;
  header.section = true;
  header.data.insert(Qt::DisplayRole, text);
  header.data.insert(MODEL_SECTION_ROLE, true);
  _entries.push_back(header);
  _sync_height();
}

void TranscriptionModelList::addItem(const QString& text, const QVariant& user_data) {
  if (_current_section < 0) addSection(QString());
  auto* card = new _TranscriptionModelRow(_labels, nullptr, _brand_icon, _show_actions, _show_meta);
  card->selection_allowed = _selection_allowed;
  Entry entry;
  entry.data.insert(Qt::DisplayRole, text);
  entry.data.insert(Qt::UserRole, user_data);
  entry.card = card;
  _entries.push_back(entry);

  auto* divider = new QWidget;
  divider->setObjectName(QStringLiteral("ModelTableDivider"));
  divider->setFixedHeight(MODEL_ROW_DIVIDER_HEIGHT);
  Section& section = _sections[static_cast<size_t>(_current_section)];
  section.rows->addWidget(card);
  section.rows->addWidget(divider);
  ++section.count;

  card->set_data(Qt::DisplayRole, text);
  card->set_data(Qt::UserRole, user_data);
  // The row is the context: a row that clear() took away and that still
  // awaits deletion finds no entry and its requests are dropped.
  connect(card, &_TranscriptionModelRow::selectionRequested, card, [this, card] { _request_selection(card); });
  connect(card, &_TranscriptionModelRow::downloadRequested, card, [this, card] { _request_model_action(card, true); });
  connect(card, &_TranscriptionModelRow::deleteRequested, card, [this, card] { _request_model_action(card, false); });
  connect(card, &_TranscriptionModelRow::heightChanged, this, [this] { _sync_height(); });
  _sync_height();
}

void TranscriptionModelList::set_selection_enabled(bool enabled) {
  _selection_allowed = enabled;
  for (const Entry& entry : _entries) {
    if (!entry.card) continue;
    entry.card->selection_allowed = enabled;
    entry.card->refresh();
  }
}

int TranscriptionModelList::_entry_index(const _TranscriptionModelRow* card) const {
  for (size_t row = 0; row < _entries.size(); ++row)
    if (_entries[row].card == card) return static_cast<int>(row);
  return -1;
}

void TranscriptionModelList::_request_selection(const _TranscriptionModelRow* card) {
  if (!_selection_allowed) return;
  const int row = _entry_index(card);
  if (row < 0) return;
  if (!role_flag(stored(_entries[static_cast<size_t>(row)].data, MODEL_INSTALLED_ROLE))) return;
  _release_descendant_focus();
  if (row == _current_index)
    emit currentIndexChanged(row);
  else
    setCurrentIndex(row);
}

void TranscriptionModelList::_request_model_action(const _TranscriptionModelRow* card, bool download) {
  const int row = _entry_index(card);
  if (row < 0) return;
  const ModelRoleValues& data = _entries[static_cast<size_t>(row)].data;
  QString model_id = stored(data, MODEL_ID_ROLE).toString();
  if (model_id.isEmpty()) model_id = stored(data, Qt::UserRole).toString();
  if (model_id.isEmpty()) return;
  _release_descendant_focus();
  if (download)
    emit downloadRequested(model_id);
  else
    emit deleteRequested(model_id);
}

void TranscriptionModelList::_release_descendant_focus() {
  QWidget* focused = QApplication::focusWidget();
  if (focused && isAncestorOf(focused)) focused->clearFocus();
}

void TranscriptionModelList::_sync_height() {
  int rows = 0;
  for (const Entry& entry : _entries)
    if (!entry.section) ++rows;
  int total = 0;
  for (const Section& section : _sections) {
    const int n = section.count;
    // Rows are MODEL_ROW_HEIGHT unless a wrapped name needs more.
    int rows_height = 0;
    for (int i = 0; i < section.rows->count(); ++i)
      if (QWidget* widget = section.rows->itemAt(i)->widget()) rows_height += widget->minimumHeight();
    const int height = MODEL_SECTION_HEADER_HEIGHT + (n > 0 ? MODEL_SECTION_CONTENT_GAP : 0) + rows_height;
    section.widget->setFixedHeight(height);
    total += height;
  }
  if (_sections.size() >= 2) total += static_cast<int>(_sections.size() - 1) * MODEL_SECTION_SPACING;
  _empty_label->setVisible(rows == 0);
  const int height = std::max(MODEL_ROW_HEIGHT, total);
  if (height == this->height() && minimumHeight() == height && maximumHeight() == height) return;
  setFixedHeight(height);
  emit heightChanged();
}

bool TranscriptionModelList::_activating_row_on_screen() const {
  for (const Entry& entry : _entries) {
    if (entry.section || !entry.card) continue;
    if (role_flag(stored(entry.data, MODEL_ACTIVATING_ROLE)) &&
        !entry.card->selection_button->visibleRegion().isEmpty())
      return true;
  }
  return false;
}

void TranscriptionModelList::_advance_activation_spinner() {
  _activation_angle = std::fmod(_activation_angle + SPINNER_STEP_DEGREES, 360.0);
  for (const Entry& entry : _entries) {
    if (!entry.card || !role_flag(stored(entry.data, MODEL_ACTIVATING_ROLE))) continue;
    if (entry.card->selection_button->visibleRegion().isEmpty()) continue;
    entry.card->set_activation_angle(_activation_angle);
  }
}

void TranscriptionModelList::_sync_activation_animation() {
  const QWidget* top = window();
  const bool run = isVisible() && !(top && top->isMinimized()) && _activating_row_on_screen();
  if (run) {
    if (!_activation_timer.isActive()) _activation_timer.start();
    return;
  }
  _activation_timer.stop();
  _activation_angle = 0.0;
  for (const Entry& entry : _entries)
    if (entry.card) entry.card->set_activation_angle(0.0);
}

void TranscriptionModelList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Again at every show, so ancestors gained by re-parenting are watched.
  for (QWidget* ancestor = parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
    ancestor->installEventFilter(this);
    if (ancestor->isWindow()) break;
  }
  _sync_activation_animation();
}

void TranscriptionModelList::hideEvent(QHideEvent* event) {
  _activation_timer.stop();
  QWidget::hideEvent(event);
}

void TranscriptionModelList::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _sync_activation_animation();
}

bool TranscriptionModelList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Move || event->type() == QEvent::Resize) _sync_activation_animation();
  return QWidget::eventFilter(watched, event);
}

}  // namespace pv

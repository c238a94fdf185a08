/*
 * Shows a searchable list of applications in which a click anywhere on an enabled row checks or
 * unchecks it. The selection lives in selected, not in the rows: _rebuild derives the rows from it
 * and the catalogue whenever the catalogue changes. A check change goes the other way, from the
 * delegate's setData through itemChanged to _selection_changed, which updates selected and emits
 * selectionChanged. The search only hides rows, so a checked row that is filtered out stays
 * selected.
 */
#include "ui/app_picker/application_picker.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

#include "core/common/json.h"
#include "core/common/text_utils.h"
#include "core/shell/desktop_apps.h"
#include "ui/app_picker/application_catalog.h"
#include "ui/foundations/painted_text.h"
#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/setup/setup_controls.h"

namespace pv {
namespace {

constexpr int ROW_INSET = 8;
constexpr int INDICATOR_OFFSET = 4;
constexpr int INDICATOR_SIZE = 20;
// Counted from the inset row edge: the indicator ends at 4 + 20 = 24, which leaves 8 px before the
// item's content.
constexpr int TEXT_SHIFT = 32;

QString app_id(const Json& app) { return json::string_or(app, "id"); }

}  // namespace

ApplicationCheckDelegate::ApplicationCheckDelegate(QWidget* parent) : QStyledItemDelegate(parent) {
  // One hidden check box serves all rows: paint() puts it into the row's state and copies its
  // picture.
  checkbox = new CircularIndicatorCheckBox(parent);
  checkbox->setObjectName(QStringLiteral("AssistantModeCheck"));
  checkbox->setFixedSize(INDICATOR_SIZE, INDICATOR_SIZE);
  checkbox->hide();
}

void ApplicationCheckDelegate::paint(QPainter* painter, const QStyleOptionViewItem& view_option,
                                     const QModelIndex& index) const {
  QStyleOptionViewItem option(view_option);
  initStyleOption(&option, index);
  option.rect.adjust(ROW_INSET, 0, -ROW_INSET, 0);
  // Kept before the rectangle is shifted for the text, so the outline encloses the indicator too.
  const QRectF row(option.rect);
  const bool outlined = option.checkState == Qt::Checked;

  checkbox->setEnabled(option.state.testFlag(QStyle::State_Enabled));
  checkbox->setChecked(option.checkState == Qt::Checked);
  // The hidden box receives no mouse of its own, so the row's hover state is lent to it through
  // this attribute.
  checkbox->setAttribute(Qt::WA_UnderMouse, option.state.testFlag(QStyle::State_MouseOver));
  const QPoint indicator(option.rect.left() + INDICATOR_OFFSET, option.rect.center().y() - INDICATOR_SIZE / 2);

  // Removed so that the style adds no highlight, focus frame or check mark of its own. It must
  // follow the lines above, which still read these states for the check box.
  option.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
  option.features &= ~QStyleOptionViewItem::HasCheckIndicator;
  option.rect.setLeft(option.rect.left() + TEXT_SHIFT);
  const QWidget* widget = option.widget ? option.widget : qobject_cast<const QWidget*>(parent());
  painter->save();
  widget->style()->drawControl(QStyle::CE_ItemViewItem, &option, painter, widget);
  painter->restore();
  if (painted_text::has_listener()) {
    // The style draws the name inside its text rectangle less a focus margin on each side.
    const int margin = widget->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect room = widget->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, widget);
    painted_text::report_chosen_name(widget, option.text, QFontMetrics(option.font), room.adjusted(margin, 0, -margin, 0));
  }
  // Drawn after the item so that the item's background cannot cover it.
  painter->drawPixmap(indicator, checkbox->grab());

  if (outlined) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    const double radius = setup_card_metrics::CONTROL_CORNER_RADIUS;
    // The 2 px pen centred 1.5 px inside covers 0.5 to 2.5 px from the edge. The 1 px pen, another
    // 0.5 px in, covers 1.5 to 2.5 and so recolours the inner half.
    QRectF outer = row.adjusted(1.5, 1.5, -1.5, -1.5);
    painter->setPen(QPen(theme::theme_qcolor(QStringLiteral("accent_border_soft")), 2));
    painter->drawRoundedRect(outer, radius, radius);
    painter->setPen(QPen(theme::theme_qcolor(QStringLiteral("accent_border_hover")), 1));
    painter->drawRoundedRect(outer.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter->restore();
  }
}

bool ApplicationCheckDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) {
  if (!(index.flags() & Qt::ItemIsEnabled)) return false;
  // Handled here instead of in the base class, which toggles only on a hit on the style's check
  // mark area. setData then makes the list emit itemChanged.
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    const auto current = static_cast<Qt::CheckState>(index.data(Qt::CheckStateRole).toInt());
    const Qt::CheckState next = current == Qt::Checked ? Qt::Unchecked : Qt::Checked;
    return model->setData(index, static_cast<int>(next), Qt::CheckStateRole);
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

ApplicationPicker::ApplicationPicker(const Json& apps, std::set<QString> unavailable_keys_,
                                     ApplicationCatalog* catalog_, std::function<QString(const QString&)> translate,
                                     QWidget* parent)
    : QWidget(parent), catalog(catalog_), t(std::move(translate)), unavailable_keys(std::move(unavailable_keys_)) {
  // Filled before the first rebuild so that these rows start out checked. Of two records with the
  // same id the later one stays, in the place of the first.
  if (apps.is_array())
    for (const Json& app : apps) _select(app_id(app), app);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* search_row = new QHBoxLayout;
  search = new QLineEdit;
  search->setPlaceholderText(t(QStringLiteral("association_search")));
  search->setObjectName(QStringLiteral("DictationModeNameInput"));
  connect(search, &QLineEdit::textChanged, this, [this] { _filter(); });
  search_row->addWidget(search, 1);
  layout->addLayout(search_row);

  list = new QListWidget;
  list->setObjectName(QStringLiteral("ApplicationPickerList"));
  list->setProperty("listSurface", true);
  list->setMouseTracking(true);
  list->setItemDelegate(new ApplicationCheckDelegate(list));
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setIconSize(QSize(24, 24));
  list->setFixedHeight(LIST_HEIGHT);
  connect(list, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) { _selection_changed(item); });
  layout->addWidget(list);

  status = new QLabel;
  status->setWordWrap(true);
  layout->addWidget(status);

  // Fires when a load starts and again when it ends, so the loading text and the result both
  // arrive through _rebuild.
  if (catalog) connect(catalog, &ApplicationCatalog::changed, this, [this] { _rebuild(); });
  // Needs list, search and status, so it stays behind their creation.
  _rebuild();
}

bool ApplicationPicker::_is_selected(const QString& id) const {
  return std::any_of(selected.begin(), selected.end(), [&](const auto& entry) { return entry.first == id; });
}

// A known id gets the new record in its old place and a new id goes to the end, so applications()
// keeps the order of selection.
void ApplicationPicker::_select(const QString& id, const Json& app) {
  for (auto& entry : selected)
    if (entry.first == id) {
      entry.second = app;
      return;
    }
  selected.emplace_back(id, app);
}

void ApplicationPicker::_unselect(const QString& id) {
  std::erase_if(selected, [&](const auto& entry) { return entry.first == id; });
}

// A single shared key is enough to count as used.
bool ApplicationPicker::_used_elsewhere(const Json& app) const {
  for (const QString& key : desktop_apps::application_keys(app))
    if (unavailable_keys.count(key)) return true;
  return false;
}

Json ApplicationPicker::applications() const {
  Json result = Json::array();
  for (const auto& [id, app] : selected) result.push_back(app);
  return result;
}

void ApplicationPicker::remove_application(const QString& id) {
  // Searches hidden rows as well, so a removal works whatever the search text is. An id without a
  // row changes nothing.
  for (int row = 0; row < list->count(); ++row) {
    QListWidgetItem* item = list->item(row);
    if (item->data(Qt::UserRole).toString() != id) continue;
    // The change travels through itemChanged like a click.
    if (item->checkState() != Qt::Unchecked) item->setCheckState(Qt::Unchecked);
    return;
  }
}

void ApplicationPicker::_rebuild() {
  // Silences the list until the function returns, so a rebuild is never taken for a change of the
  // selection.
  const QSignalBlocker blocker(list);
  list->clear();
  std::vector<QString> order;
  std::map<QString, Json> merged;
  // Selected records go in first and catalogue records replace them under the same id. Only the
  // rows get the newer record; selected keeps its own until the row is checked again.
  auto merge = [&](const QString& id, const Json& app) {
    if (!merged.count(id)) order.push_back(id);
    merged[id] = app;
  };
  for (const auto& [id, app] : selected) merge(id, app);
  _records.clear();
  std::set<QString> installed;
  if (catalog)
    for (const Json& app : catalog->apps) {
      merge(app_id(app), app);
      installed.insert(app_id(app));
    }
  struct Row {
    QString folded;
    // Points into merged, whose map nodes stay where they are; nothing may be erased from it while
    // the rows are in use.
    const Json* app;
  };
  std::vector<Row> rows;
  rows.reserve(order.size());
  for (const QString& id : order) {
    const Json& app = merged[id];
    rows.push_back({text_utils::casefold(json::string_or(app, "name")), &app});
  }
  // Equal names keep the merge order, with selected applications ahead of the others.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.folded < b.folded; });
  const bool loading = catalog && catalog->loading;
  for (const Row& row : rows) {
    const Json& app = *row.app;
    const QString id = app_id(app);
    _records[id] = app;
    auto* item = new QListWidgetItem(json::string_or(app, "name"));
    if (catalog) item->setIcon(catalog->icon(app, this));
    item->setData(Qt::UserRole, id);
    // Stored with the row so that the filter need not fold every name at each keystroke.
    item->setData(FoldedNameRole, row.folded);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    const bool checked = _is_selected(id);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    // A checked row stays enabled even when its application is used elsewhere; otherwise it could
    // not be unchecked.
    if (!checked && _used_elsewhere(app)) {
      item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
      item->setToolTip(t(QStringLiteral("association_already_used")));
    } else if (!installed.count(id) && !loading) {
      // Reached only by selected records that the catalogue does not list. During a load the hint
      // is held back, as the list may still bring them.
      item->setToolTip(t(QStringLiteral("association_unavailable")));
    }
    list->addItem(item);
  }
  QString text;
  // The loading text appears only while there are no rows at all; with rows to show, a running
  // load is silent.
  if (loading && merged.empty())
    text = t(QStringLiteral("association_loading"));
  else if (catalog && !catalog->error.isEmpty())
    text = t(catalog->error);
  status->setText(text);
  status->setVisible(!text.isEmpty());
  // New rows start out visible, so the current search has to be applied again.
  _filter();
}

void ApplicationPicker::_filter() {
  // Folded like the stored names, so case does not matter. The text may match anywhere in the
  // name, and an empty query shows every row.
  const QString query = text_utils::casefold(text_utils::trimmed(search->text()));
  for (int row = 0; row < list->count(); ++row) {
    QListWidgetItem* item = list->item(row);
    item->setHidden(!item->data(FoldedNameRole).toString().contains(query));
  }
}

void ApplicationPicker::_selection_changed(QListWidgetItem* item) {
  const QString id = item->data(Qt::UserRole).toString();
  const auto found = _records.find(id);
  if (found == _records.end()) return;
  const Json app = found->second;
  if (item->checkState() == Qt::Checked) {
    _select(id, app);
  } else {
    // The row may then be disabled, as a rebuild would do. That change calls this method again
    // from within; the nested pass finds nothing left to remove and ends there because the row is
    // no longer enabled.
    _unselect(id);
    // The flag change comes back through itemChanged once more.
    if ((item->flags() & Qt::ItemIsEnabled) && _used_elsewhere(app)) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
  }
  // Emitted by the nested pass as well, so listeners hear it twice when unchecking also disables
  // the row.
  emit selectionChanged();
}

}  // namespace pv

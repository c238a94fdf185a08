#pragma once
// The searchable check list in which a dictation mode's applications are
// chosen: the catalogue's applications and the mode's own saved ones, sorted
// by folded name; applications of other modes listed but disabled.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/common/json.h"

namespace pv {

class ApplicationCatalog;
class CircularIndicatorCheckBox;

// Paints a row with one hidden round check box and a two-tone outline when
// checked; a left release anywhere in an enabled row toggles it.
class ApplicationCheckDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  explicit ApplicationCheckDelegate(QWidget* parent);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  CircularIndicatorCheckBox* checkbox;
};

class ApplicationPicker : public QWidget {
  Q_OBJECT

 public:
  static constexpr int LIST_HEIGHT = 160;
  // Item data role of the folded name the search compares with.
  static constexpr int FoldedNameRole = Qt::UserRole + 1;

  ApplicationPicker(const Json& apps, std::set<QString> unavailable_keys, ApplicationCatalog* catalog,
                    std::function<QString(const QString&)> translate, QWidget* parent = nullptr);

  // The checked records: the mode's own in their order, then those checked
  // here in the order of checking.
  Json applications() const;
  // Unchecks the first row with this id; nothing when there is none.
  void remove_application(const QString& app_id);

  void _rebuild();
  void _filter();
  void _selection_changed(QListWidgetItem* item);

  ApplicationCatalog* catalog;
  std::function<QString(const QString&)> t;
  // Insertion-ordered id -> record.
  std::vector<std::pair<QString, Json>> selected;
  const std::set<QString> unavailable_keys;
  QLineEdit* search;
  QListWidget* list;
  QLabel* status;

 signals:
  void selectionChanged();

 private:
  bool _is_selected(const QString& id) const;
  void _select(const QString& id, const Json& app);
  void _unselect(const QString& id);
  bool _used_elsewhere(const Json& app) const;

  // The record of each row's id (Qt::UserRole holds the id).
  std::map<QString, Json> _records;
};

}  // namespace pv

/*
 * A combo box that replaces Qt's list popup with a RoundedMenu built anew from the current rows
 * each time it opens. A picked entry travels from the action's triggered signal to
 * _select_popup_item, which finds its row again and emits the signals a native pick would.
 * _popup_menu holds the open menu and is cleared when that menu hides, which is also when the menu
 * is queued for deletion. Hover and cursor state are kept apart from the popup.
 */
#include <QStyle>
#include <QWheelEvent>

#include "ui/kit/setup_widgets.h"

namespace pv {

RoundedComboBox::RoundedComboBox(QWidget* parent, bool wheel_selection)
    : QComboBox(parent), _wheel_selection(wheel_selection) {
  setProperty("settingsHovered", false);
  _sync_dropdown_cursor();
}

// With the flatValue property set, the hint grows to the widest content, so the box need not
// resize as the selection changes. It never falls below Qt's own hint.
QSize RoundedComboBox::sizeHint() const {
  QSize hint = QComboBox::sizeHint();
  if (property("flatValue").toBool())
    hint.setWidth(std::max(hint.width(), setup_widgets::_flat_combo_widest_content(*this, fontMetrics())));
  return hint;
}

QSize RoundedComboBox::minimumSizeHint() const {
  QSize hint = QComboBox::minimumSizeHint();
  if (property("flatValue").toBool())
    hint.setWidth(std::max(hint.width(), setup_widgets::_flat_combo_widest_content(*this, fontMetrics())));
  return hint;
}

// _prepare_popup runs before the row count is tested, so rows it adds or removes are already
// counted.
void RoundedComboBox::showPopup() {
  _prepare_popup();
  if (!isEnabled() || count() <= 0) return;
  if (_popup_menu) {
    // A second request while open closes the popup.
    if (_popup_menu->isVisible()) {
      _popup_menu->hide();
      return;
    }
  }
  auto* menu = new RoundedMenu(this);
  menu->setObjectName(QStringLiteral("ComboDropdownMenu"));
  _configure_popup_menu(menu);
  menu->setMinimumWidth(width());
  const QAbstractItemModel* items = model();
  const QModelIndex root = rootModelIndex();
  const int column = modelColumn();
  for (int row = 0; row < count(); ++row) {
    if (itemData(row, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator")) {
      menu->addSeparator();
      continue;
    }
    const QModelIndex index = items->index(row, column, root);
    const QIcon icon = itemIcon(row);
    const QString text = itemText(row);
    QAction* action = icon.isNull() ? menu->addAction(text) : menu->addAction(icon, text);
    action->setEnabled(items->flags(index).testFlag(Qt::ItemIsEnabled));
    action->setToolTip(itemData(row, Qt::ToolTipRole).toString());
    // A snapshot: the pick is resolved against the rows as they are then.
    const QVariant value = itemData(row);
    connect(action, &QAction::triggered, this, [this, value, text] { _select_popup_item(value, text); });
  }
  _popup_menu = menu;
  connect(menu, &QMenu::aboutToHide, this, [this, menu] { _on_popup_menu_hidden(menu); });
  _show_popup_menu(menu);
}

void RoundedComboBox::_show_popup_menu(RoundedMenu* menu) { menu->popup(mapToGlobal(QPoint(0, height() + 4))); }

// Finds the picked row by data and text, then by text alone if that does not give exactly one row.
// Two "Auto" rows with data 1 and 2 are told apart by the data. If a lone "Auto" row changed its
// data from 1 to 3 while the menu was open, the text still finds it.
void RoundedComboBox::_select_popup_item(const QVariant& value, const QString& text) {
  QList<int> rows;
  for (int row = 0; row < count(); ++row) {
    if (itemData(row) == value && itemText(row) == text) rows << row;
  }
  if (rows.size() != 1) {
    rows.clear();
    for (int row = 0; row < count(); ++row) {
      if (itemText(row) == text) rows << row;
    }
  }
  // No match, or several rows with the same text, leaves the selection as it was and emits
  // nothing.
  if (rows.size() != 1) return;
  const int row = rows.front();
  setCurrentIndex(row);
  // Emitted even when the row was already current, where setCurrentIndex reports no change.
  emit activated(row);
  emit textActivated(itemText(row));
}

void RoundedComboBox::hidePopup() {
  if (_popup_menu) {
    _popup_menu->close();
    return;
  }
  QComboBox::hidePopup();
}

void RoundedComboBox::_on_popup_menu_hidden(RoundedMenu* menu) {
  // The comparison keeps a late hide of an older menu from clearing the pointer to a newer one.
  if (_popup_menu == menu) _popup_menu = nullptr;
  // Deferred, so the picked action's triggered still arrives.
  menu->deleteLater();
}

void RoundedComboBox::wheelEvent(QWheelEvent* event) {
  if (_wheel_selection) {
    QComboBox::wheelEvent(event);
    return;
  }
  // Left to the parent, so the page scrolls.
  event->ignore();
}

void RoundedComboBox::enterEvent(QEnterEvent* event) {
  _set_settings_hovered(true);
  QComboBox::enterEvent(event);
}

void RoundedComboBox::leaveEvent(QEvent* event) {
  _set_settings_hovered(false);
  QComboBox::leaveEvent(event);
}

void RoundedComboBox::changeEvent(QEvent* event) {
  // Also reached when a parent disables the box, unlike a setEnabled
  // override.
  if (event->type() == QEvent::EnabledChange) _sync_dropdown_cursor();
  QComboBox::changeEvent(event);
}

void RoundedComboBox::_sync_dropdown_cursor() { setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor); }

// Works only for boxes that opt in through the settingsHover property. The unchanged case returns
// early to spare a repolish, which is needed after a real change for property selectors to take
// effect.
void RoundedComboBox::_set_settings_hovered(bool hovered) {
  if (!property("settingsHover").toBool()) return;
  const bool active = hovered && isEnabled();
  if (property("settingsHovered").toBool() == active) return;
  setProperty("settingsHovered", active);
  style()->unpolish(this);
  style()->polish(this);
  update();
}

}  // namespace pv

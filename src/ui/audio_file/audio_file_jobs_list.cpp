/*
 * Turns mouse and drag events over the job cards into signals that carry job ids. A press on a
 * control is remembered by job id and kind, and the signal goes out on release only if the pointer
 * is still on the same control of the same job. Hover and press state live here and the delegate
 * reads them back when it paints, so a change of state is followed by a repaint request. The list
 * does not change jobs itself; it asks through its signals. File drags are checked against the
 * allowed extensions and announced separately.
 */
#include "ui/audio_file/audio_file_jobs_list.h"

#include <QDragEnterEvent>
#include <QMouseEvent>
#include <cmath>

#include "ui/audio_file/audio_file_job_delegate.h"
#include "ui/audio_file/audio_file_jobs_widget.h"

namespace pv {

namespace {
// The id is kept in the item's user role; no item gives an empty id.
QString job_id_of(const QListWidgetItem* item) { return item ? item->data(Qt::UserRole).toString() : QString(); }
}  // namespace

AudioFileJobsList::AudioFileJobsList(QWidget* parent) : QListWidget(parent) {
  // The list must be the parent: the delegate finds hover and press state by casting its parent to
  // this class.
  _delegate = new AudioFileJobDelegate(this);
  setItemDelegate(_delegate);
  // Without tracking, Qt sends move events only while a button is held, and hover would never
  // show.
  setMouseTracking(true);
  setDropIndicatorShown(false);
  setAutoScroll(false);
  setCursor(Qt::ArrowCursor);
  set_file_drops_enabled(true);
}

void AudioFileJobsList::set_file_drops_enabled(bool enabled) {
  _file_drops_enabled = enabled;
  // Once drops are off no further drag event may arrive to end the highlight, so it is ended here.
  if (!enabled) _set_external_drop_active(false);
  setAcceptDrops(enabled);
  viewport()->setAcceptDrops(enabled);
  setDragEnabled(false);
  setDragDropMode(enabled ? QAbstractItemView::DropOnly : QAbstractItemView::NoDragDrop);
  setAutoScroll(false);
}

void AudioFileJobsList::set_allowed_extensions(const QStringList& extensions) {
  // Replaces the earlier list; the entries are kept in lower case.
  _allowed_extensions.clear();
  for (const QString& extension : extensions) _allowed_extensions << extension.toLower();
}

QString AudioFileJobsList::pressed_action_kind(const QString& job_id) const {
  // Other rows get an empty kind. Id and kind are set and cleared together, so an empty id never
  // finds a leftover kind.
  return _pressed_action_job_id == job_id ? _pressed_action_kind : QString();
}

QString AudioFileJobsList::pressed_option_kind(const QString& job_id) const {
  return _pressed_option_job_id == job_id ? _pressed_option_kind : QString();
}

QString AudioFileJobsList::hovered_option_kind(const QString& job_id) const {
  return _hovered_option_job_id == job_id ? _hovered_option_kind : QString();
}

int AudioFileJobsList::_row_for_job_id(const QString& job_id) const {
  for (int row = 0; row < count(); ++row)
    if (job_id_of(item(row)) == job_id) return row;
  // _update_row() ignores -1, so repainting a job that has left the list since it was hovered does
  // nothing.
  return -1;
}

void AudioFileJobsList::_update_row(int row) {
  if (row < 0 || row >= count()) return;
  viewport()->update(visualItemRect(item(row)));
}

void AudioFileJobsList::_update_job(const QString& job_id) {
  // Empty means that nothing was hovered before or is hovered now; searching for it could hit a
  // row that has no id.
  if (job_id.isEmpty()) return;
  _update_row(_row_for_job_id(job_id));
}

void AudioFileJobsList::_update_pointer_state(const QPoint& point) {
  // These start empty and at most one job is filled in. The three setters below run in every case,
  // so moving from one control to another clears the old hover as well.
  QString option_job, option_kind, action_job, remove_job;
  Qt::CursorShape cursor = Qt::ArrowCursor;
  if (QListWidgetItem* hit = itemAt(point)) {
    const QString job_id = job_id_of(hit);
    const QModelIndex index = indexFromItem(hit);
    const QRectF rect(visualItemRect(hit));
    const QPointF at(point);
    // Chip, action, then remove: the same order as in mousePressEvent(), so the control that
    // lights up is the one a press will take.
    const QString option = _delegate->option_kind_at(index, rect, at);
    if (!option.isEmpty()) {
      option_job = job_id;
      option_kind = option;
      cursor = Qt::PointingHandCursor;
    } else if (const QString action = _delegate->action_at(index, rect, at); !action.isEmpty()) {
      cursor = Qt::PointingHandCursor;
      // Play and pause change the cursor but have no hover look; only the download button is
      // marked.
      if (action == QLatin1String("download")) action_job = job_id;
    } else if (_delegate->remove_rect(rect).contains(at)) {
      remove_job = job_id;
      cursor = Qt::PointingHandCursor;
    }
  }
  _set_hovered_option(option_job, option_kind);
  _set_hovered_action_job_id(action_job);
  _set_hovered_remove_job_id(remove_job);
  setCursor(cursor);
}

void AudioFileJobsList::_set_hovered_option(const QString& job_id, const QString& option_kind) {
  const QString kind = job_id.isEmpty() ? QString() : option_kind;
  // Mouse moves arrive in quick succession, so an unchanged hover returns before any row is
  // searched for or repainted.
  if (job_id == _hovered_option_job_id && kind == _hovered_option_kind) return;
  const QString previous = _hovered_option_job_id;
  _hovered_option_job_id = job_id;
  _hovered_option_kind = kind;
  _update_job(previous);
  _update_job(job_id);
}

void AudioFileJobsList::_set_hovered_action_job_id(const QString& job_id) {
  if (job_id == _hovered_action_job_id) return;
  // Both rows need a repaint: the one that loses the hover and the one that gains it.
  const QString previous = std::exchange(_hovered_action_job_id, job_id);
  _update_job(previous);
  _update_job(job_id);
}

void AudioFileJobsList::_set_hovered_remove_job_id(const QString& job_id) {
  if (job_id == _hovered_remove_job_id) return;
  const QString previous = std::exchange(_hovered_remove_job_id, job_id);
  _update_job(previous);
  _update_job(job_id);
}

void AudioFileJobsList::_set_external_drop_active(bool active) {
  // Drag moves repeat while the pointer is over the list; listeners hear only of real changes.
  if (active == _external_drop_active) return;
  _external_drop_active = active;
  emit externalDropActiveChanged(active);
}

void AudioFileJobsList::mousePressEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  QListWidgetItem* hit = event->button() == Qt::LeftButton ? itemAt(point) : nullptr;
  if (!hit) {
    QListWidget::mousePressEvent(event);
    return;
  }
  // A press on a control does not reach the base class, which would otherwise select the row, so
  // the row is made current here.
  setCurrentItem(hit);
  const QString job_id = job_id_of(hit);
  const QModelIndex index = indexFromItem(hit);
  const QRectF rect(visualRect(index));
  const QString action = _delegate->action_at(index, rect, point);
  const QString option = _delegate->option_kind_at(index, rect, point);
  bool armed = true;
  if (!option.isEmpty()) {
    _pressed_option_job_id = job_id;
    _pressed_option_kind = option;
  } else if (!action.isEmpty()) {
    _pressed_action_job_id = job_id;
    _pressed_action_kind = action;
  } else if (_delegate->remove_rect(rect).contains(QPointF(point))) {
    _pressed_remove_job_id = job_id;
  } else {
    armed = false;
  }
  // A press on the bare part of a card is left to the ordinary list handling.
  if (!armed) {
    QListWidget::mousePressEvent(event);
    return;
  }
  viewport()->update(visualRect(index));
  event->accept();
}

void AudioFileJobsList::mouseMoveEvent(QMouseEvent* event) {
  // Hover is frozen while the left button is down; the release brings it up to date.
  if (!event->buttons().testFlag(Qt::LeftButton)) _update_pointer_state(event->position().toPoint());
  QListWidget::mouseMoveEvent(event);
}

QListWidgetItem* AudioFileJobsList::_item_of_job_at(const QPoint& point, const QString& job_id) const {
  QListWidgetItem* hit = itemAt(point);
  // Compared by id and not by row, since the list may have been refilled or reordered between
  // press and release.
  return hit && job_id_of(hit) == job_id ? hit : nullptr;
}

void AudioFileJobsList::mouseReleaseEvent(QMouseEvent* event) {
  const QPoint point = event->position().toPoint();
  const bool left = event->button() == Qt::LeftButton;
  if (left && !_pressed_option_job_id.isEmpty()) {
    // Copied because the members are cleared before the signal goes out. A slot that opens a menu
    // or rebuilds the list then finds no press still pending.
    const QString job_id = _pressed_option_job_id;
    const QString kind = _pressed_option_kind;
    bool should_open = false;
    QPoint anchor;
    if (QListWidgetItem* hit = _item_of_job_at(point, job_id)) {
      const QModelIndex index = indexFromItem(hit);
      const QRectF rect(visualRect(index));
      should_open = _delegate->option_kind_at(index, rect, point) == kind;
      // The popup's anchor is the chip's left edge, 4 px below its bottom, in screen coordinates.
      const QRectF chip = _delegate->format_option_rect(rect);
      // Nearest pixel, ties to even.
      anchor = viewport()->mapToGlobal(
          QPoint(static_cast<int>(std::nearbyint(chip.left())), static_cast<int>(std::nearbyint(chip.bottom() + 4.0))));
    }
    _pressed_option_job_id.clear();
    _pressed_option_kind.clear();
    viewport()->update();
    if (should_open) emit optionRequested(job_id, kind, anchor);
    // Comes after the signal, as its slots may have changed the rows under the pointer.
    _update_pointer_state(point);
    event->accept();
    return;
  }
  if (left && !_pressed_action_job_id.isEmpty()) {
    const QString job_id = _pressed_action_job_id;
    const QString kind = _pressed_action_kind;
    bool should_run = false;
    if (QListWidgetItem* hit = _item_of_job_at(point, job_id)) {
      const QModelIndex index = indexFromItem(hit);
      // The kind is worked out again from the job's present status. If "play" was pressed and the
      // job has meanwhile moved on so that the button means "pause", the kinds differ and nothing
      // is sent.
      should_run = _delegate->action_at(index, QRectF(visualRect(index)), point) == kind;
    }
    _pressed_action_job_id.clear();
    _pressed_action_kind.clear();
    viewport()->update();
    if (should_run) emit actionRequested(job_id, kind);
    _update_pointer_state(point);
    event->accept();
    return;
  }
  if (left && !_pressed_remove_job_id.isEmpty()) {
    const QString job_id = _pressed_remove_job_id;
    bool should_remove = false;
    // Letting go beside the button, or on another job's row, cancels the removal.
    if (QListWidgetItem* hit = _item_of_job_at(point, job_id))
      should_remove = _delegate->remove_rect(QRectF(visualRect(indexFromItem(hit)))).contains(QPointF(point));
    _pressed_remove_job_id.clear();
    viewport()->update();
    if (should_remove) emit removeRequested(job_id);
    _update_pointer_state(point);
    event->accept();
    return;
  }
  _update_pointer_state(point);
  QListWidget::mouseReleaseEvent(event);
}

void AudioFileJobsList::leaveEvent(QEvent* event) {
  // No move event follows once the pointer is outside, so the hover marks have to be cleared here.
  _set_hovered_option({}, {});
  _set_hovered_action_job_id({});
  _set_hovered_remove_job_id({});
  setCursor(Qt::ArrowCursor);
  QListWidget::leaveEvent(event);
}

void AudioFileJobsList::focusOutEvent(QFocusEvent* event) {
  // Losing the focus drops a pending press; a release that comes later finds no id and sends no
  // request.
  _pressed_remove_job_id.clear();
  _pressed_action_job_id.clear();
  _pressed_action_kind.clear();
  _pressed_option_job_id.clear();
  _pressed_option_kind.clear();
  viewport()->update();
  QListWidget::focusOutEvent(event);
}

void AudioFileJobsList::_drag_over(QDropEvent* event) {
  // Enter and move share this test, so the highlight and the answer to the drag source always
  // agree.
  const bool acceptable =
      _file_drops_enabled &&
      !audio_file_jobs_widget::_local_files_from_drop_event(event, _allowed_extensions, false).isEmpty();
  _set_external_drop_active(acceptable);
  audio_file_jobs_widget::answer_drag(event, acceptable);
}

void AudioFileJobsList::dragEnterEvent(QDragEnterEvent* event) { _drag_over(event); }

void AudioFileJobsList::dragMoveEvent(QDragMoveEvent* event) { _drag_over(event); }

void AudioFileJobsList::dragLeaveEvent(QDragLeaveEvent* event) {
  _set_external_drop_active(false);
  QListWidget::dragLeaveEvent(event);
}

void AudioFileJobsList::dropEvent(QDropEvent* event) {
  // A drop is not followed by a leave event, so the highlight is ended here, whether or not the
  // files are taken.
  _set_external_drop_active(false);
  const QStringList files = _file_drops_enabled
                                ? audio_file_jobs_widget::_local_files_from_drop_event(event, _allowed_extensions)
                                : QStringList();
  // With drops disabled or no fitting file the list is empty: no signal is sent and the drag is
  // answered as refused.
  if (!files.isEmpty()) emit filesDropped(files);
  audio_file_jobs_widget::answer_drag(event, !files.isEmpty());
}

}  // namespace pv

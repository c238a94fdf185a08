/*
 * Presents a click-and-drop area for local files that shows either a plus sign or the text of the
 * current selection, and reports what the user does through signals. Text comes in through
 * set_texts or set_selected_file_text; both end in _apply_selected_file_text, which stores the
 * full text, fits it to the width and switches between plus and subtitle. Drag events reduce the
 * offered URLs to local paths and mirror their state in the dragOver property, which takes visual
 * effect after a repolish. Extensions are judged as a drag enters, while existence on disk is
 * checked at the drop.
 */
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QResizeEvent>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/kit/setup_widgets.h"

namespace pv {

// Reparents the child and places it by hand instead of through a layout, so that a negative offset
// can move it above the top edge. The child needs its final height before it is passed in.
_VerticalOffsetContainer::_VerticalOffsetContainer(QWidget* child, int offset_y)
    : QWidget(nullptr), _child(child), _offset_y(offset_y) {
  child->setParent(this);
  // The child's height now; later changes of the child are not followed.
  setFixedHeight(child->height());
  setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
}

QSize _VerticalOffsetContainer::sizeHint() const { return QSize(std::max(1, _child->sizeHint().width()), height()); }

QSize _VerticalOffsetContainer::minimumSizeHint() const { return sizeHint(); }

// With offset -12 and height 66 the child spans -12 to 54; the part above 0 is clipped by this
// widget.
void _VerticalOffsetContainer::resizeEvent(QResizeEvent* event) {
  _child->setGeometry(0, _offset_y, width(), height());
  QWidget::resizeEvent(event);
}

AudioFileDropZone::AudioFileDropZone(const QString& title_text, const QString& subtitle_text) : QWidget(nullptr) {
  setObjectName(QStringLiteral("AudioDropZone"));
  // A QWidget subclass paints a stylesheet background only with this attribute set.
  setAttribute(Qt::WA_StyledBackground);
  setAcceptDrops(true);
  setCursor(Qt::PointingHandCursor);
  setProperty("dragOver", false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(26, 20, 26, 20);
  layout->setSpacing(8);
  // This stretch and the one after the labels share the spare height, which keeps the group
  // vertically centred.
  layout->addStretch(1);

  title_label = new QLabel();
  title_label->setObjectName(QStringLiteral("AudioDropTitle"));
  title_label->setAlignment(Qt::AlignCenter);
  title_label->setFixedHeight(40);
  title_label->setCursor(Qt::PointingHandCursor);

  plus_label = new QLabel(QStringLiteral("+"));
  plus_label->setObjectName(QStringLiteral("AudioDropPlus"));
  plus_label->setAlignment(Qt::AlignCenter);
  // 2 px above the line box hold the top of the 54 px glyph's stroke.
  plus_label->setContentsMargins(0, 2, 0, 12);
  plus_label->setFixedHeight(66);
  plus_label->setCursor(Qt::PointingHandCursor);

  // The plus glyph sits low in its line box: drawn 12 px higher.
  plus_slot = new _VerticalOffsetContainer(plus_label, -12);
  plus_slot->setCursor(Qt::PointingHandCursor);

  subtitle_label = new QLabel();
  subtitle_label->setObjectName(QStringLiteral("AudioDropSubtitle"));
  subtitle_label->setAlignment(Qt::AlignCenter);
  subtitle_label->setWordWrap(false);
  subtitle_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  subtitle_label->setCursor(Qt::PointingHandCursor);

  layout->addWidget(title_label, 0, Qt::AlignHCenter);
  layout->addWidget(plus_slot, 0, Qt::AlignHCenter);
  layout->addWidget(subtitle_label, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  // Has to come last, because it writes to the labels and to plus_slot created above.
  set_texts(title_text, subtitle_text);
}

// The subtitle and the selected file share one label, so a later set_selected_file_text replaces
// the subtitle given here.
void AudioFileDropZone::set_texts(const QString& title_text, const QString& subtitle_text) {
  title_label->setText(title_text.trimmed());
  _apply_selected_file_text(subtitle_text.trimmed());
}

void AudioFileDropZone::set_selected_file_text(const QString& value) { _apply_selected_file_text(value.trimmed()); }

// The full text is kept apart from the label's, which may hold a shortened form; a later resize
// must start from the whole. Empty text shows the plus, other text hides it.
void AudioFileDropZone::_apply_selected_file_text(const QString& subtitle) {
  _selected_file_text = subtitle;
  subtitle_label->setText(subtitle);
  subtitle_label->setToolTip(QString());
  _fit_subtitle();
  const bool has_file = !subtitle.isEmpty();
  subtitle_label->setVisible(has_file);
  plus_slot->setVisible(!has_file);
  plus_label->setVisible(!has_file);
}

void AudioFileDropZone::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _fit_subtitle();
}

void AudioFileDropZone::_fit_subtitle() {
  if (_selected_file_text.isEmpty() || width() <= 0) return;
  // The stylesheet's font has to be applied before the text is measured.
  subtitle_label->ensurePolished();
  const QFontMetrics metrics(subtitle_label->font());
  const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
  // The label's padding and frame: its hint less its text.
  const int chrome = subtitle_label->sizeHint().width() - metrics.horizontalAdvance(subtitle_label->text());
  // A 300 px wide zone with 26 px margins on both sides and 4 px of chrome leaves 244 px for the
  // text.
  const int room = width() - margins.left() - margins.right() - chrome;
  // Cutting in the middle keeps the start and the end of a file name readable. Working from the
  // stored text lets a widened zone show more again.
  const QString shown = metrics.elidedText(_selected_file_text, Qt::ElideMiddle, std::max(1, room));
  if (subtitle_label->text() != shown) subtitle_label->setText(shown);
  subtitle_label->setToolTip(shown != _selected_file_text ? _selected_file_text : QString());
}

// Brings entries to lower case with a leading dot, the form _is_supported_local_file compares
// with: "WAV" and " .wav " both become ".wav". Blank entries are dropped, and an empty result
// allows every extension.
void AudioFileDropZone::set_allowed_extensions(const QStringList& extensions) {
  QStringList normalised;
  for (const QString& entry : extensions) {
    QString extension = entry.trimmed().toLower();
    if (extension.isEmpty()) continue;
    if (!extension.startsWith(u'.')) extension.prepend(u'.');
    normalised << extension;
  }
  _allowed_extensions = normalised;
}

bool AudioFileDropZone::_is_supported_local_file(const QString& file_path) const {
  const QString path = file_path.trimmed();
  if (path.isEmpty()) return false;
  if (_allowed_extensions.isEmpty()) return true;
  return _allowed_extensions.contains(setup_widgets::_split_extension(path).second.toLower());
}

QStringList AudioFileDropZone::_extract_local_files(const QDropEvent* event, bool check_exists) {
  QStringList paths;
  const QMimeData* data = event ? event->mimeData() : nullptr;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile().trimmed();
    if (path.isEmpty()) continue;
    // isFile also drops folders, not just missing paths.
    if (check_exists && !QFileInfo(path).isFile()) continue;
    paths << path;
  }
  return paths;
}

void AudioFileDropZone::dragEnterEvent(QDragEnterEvent* event) {
  if (!_interaction_enabled) {
    _set_drag_over(false);
    event->ignore();
    return;
  }
  // Extensions only: the drag must answer at once, without the disk.
  const QStringList paths = _extract_local_files(event, false);
  if (paths.isEmpty()) {
    event->ignore();
    return;
  }
  // One supported path among several is enough to accept the drag.
  const bool supported =
      std::any_of(paths.begin(), paths.end(), [this](const QString& path) { return _is_supported_local_file(path); });
  _set_drag_over(supported);
  if (supported) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void AudioFileDropZone::dragLeaveEvent(QDragLeaveEvent* event) {
  _set_drag_over(false);
  QWidget::dragLeaveEvent(event);
}

void AudioFileDropZone::dropEvent(QDropEvent* event) {
  const QStringList paths = _extract_local_files(event, true);
  // Cleared before the early return, so an ignored drop does not leave the highlight on.
  _set_drag_over(false);
  if (paths.isEmpty()) {
    event->ignore();
    return;
  }
  // Both signals fire for each accepted drop, the full list first; a receiver connected to both
  // gets the first path twice.
  emit files_dropped(paths);
  emit file_dropped(paths.front());
  event->acceptProposedAction();
}

void AudioFileDropZone::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing the button outside the zone cancels the click.
  if (_interaction_enabled && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit clicked();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void AudioFileDropZone::_set_drag_over(bool active) {
  setProperty("dragOver", active);
  _refresh_visual_state();
}

void AudioFileDropZone::set_interaction_enabled(bool enabled) {
  _interaction_enabled = enabled;
  setAcceptDrops(enabled);
  if (!enabled) {
    setProperty("dragOver", false);
    _refresh_visual_state();
  }
}

// Stylesheet selectors on a dynamic property are not evaluated again when it changes; unpolish
// followed by polish applies the rules anew.
void AudioFileDropZone::_refresh_visual_state() {
  style()->unpolish(this);
  style()->polish(this);
  update();
}

}  // namespace pv

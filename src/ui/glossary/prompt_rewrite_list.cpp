/*
 * Shows source and target pairs as rows of a list, with edit and delete buttons that are painted
 * rather than being widgets. The model hands the texts out through roles, and the delegate derives
 * the places of texts and buttons from the option's rectangle. Painting, hit testing and tool tips
 * share those rectangle functions, so what is drawn and what reacts stay in step. The view turns
 * mouse movement into the delegate's hover state and repaints the rows concerned. A completed
 * click ends in a signal carrying the row; the delegate itself leaves the model unchanged.
 */
#include "ui/glossary/prompt_rewrite_list.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

#include "ui/foundations/painted_text.h"
#include "ui/foundations/theme.h"
#include "ui/lists/list_painting.h"

namespace pv {
namespace {

constexpr int P = PROMPT_REWRITE_TABLE_HORIZONTAL_PADDING;
constexpr int I = PROMPT_REWRITE_TABLE_INNER_SPACING;
constexpr int G = PROMPT_REWRITE_ACTION_GAP;
constexpr int S = PROMPT_REWRITE_DELETE_BUTTON_SIZE;
constexpr int F = PROMPT_REWRITE_FIELD_WIDTH;
constexpr int E = 14;  // the "=" column
constexpr double GLYPH_INSET = 6.0;
// These two strings are the result of action_at, part of the hovered and pressed state, and the
// icon names given to paint_action_icon, so a change has to suit all three.
constexpr const char* EDIT = "edit";
constexpr const char* DELETE = "delete";

// The type is compared before the cast, so the cast is reached only for the mouse event types the
// callers pass.
bool is_left_mouse(const QEvent* event, QEvent::Type type) {
  return event->type() == type && static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
}

}  // namespace

// ---- model ----

PromptRewriteListModel::PromptRewriteListModel(std::shared_ptr<GlossaryEntries> entries, QObject* parent)
    : QAbstractListModel(parent), _entries(entries ? std::move(entries) : std::make_shared<GlossaryEntries>()) {}

int PromptRewriteListModel::rowCount(const QModelIndex& parent) const {
  // Entries have no children; a list model must report zero rows under a valid parent.
  return parent.isValid() ? 0 : static_cast<int>(_entries->size());
}

QVariant PromptRewriteListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const GlossaryEntry& entry = (*_entries)[index.row()];
  if (role == SourceRole) return entry.source;
  if (role == TargetRole) return entry.target;
  if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
    return entry.source + QStringLiteral(" = ") + entry.target;
  return {};
}

QHash<int, QByteArray> PromptRewriteListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names[SourceRole] = "source";
  names[TargetRole] = "target";
  return names;
}

// Shares the caller's list rather than copying it, so the edits below change that same list.
// Whoever else holds the pointer and changes it directly leaves the views without notice. Null
// becomes a new empty list, which keeps _entries from ever being null.
void PromptRewriteListModel::reset_entries(std::shared_ptr<GlossaryEntries> entries) {
  beginResetModel();
  _entries = entries ? std::move(entries) : std::make_shared<GlossaryEntries>();
  endResetModel();
}

void PromptRewriteListModel::insert_entry(int row, const GlossaryEntry& entry) {
  // Out of range rows are clamped rather than refused: with 3 entries, -1 inserts at 0 and 9
  // appends at 3.
  const int target = std::max(0, std::min(row, rowCount()));
  // Views must hear of the insertion before the list changes and again afterwards, or their
  // indexes no longer match the rows.
  beginInsertRows(QModelIndex(), target, target);
  _entries->insert(_entries->begin() + target, entry);
  endInsertRows();
}

bool PromptRewriteListModel::update_entry(int row, const GlossaryEntry& entry) {
  if (row < 0 || row >= rowCount()) return false;
  (*_entries)[row] = entry;
  const QModelIndex changed = index(row, 0);
  // Both display roles are built from source and target, so they change along with them.
  emit dataChanged(changed, changed, {Qt::DisplayRole, Qt::AccessibleTextRole, SourceRole, TargetRole});
  return true;
}

// Unlike insert_entry, a row out of range is refused with false and no signal is sent.
bool PromptRewriteListModel::remove_entry(int row) {
  if (row < 0 || row >= rowCount()) return false;
  beginRemoveRows(QModelIndex(), row, row);
  _entries->erase(_entries->begin() + row);
  endRemoveRows();
  return true;
}

// ---- delegate ----

PromptRewriteListDelegate::PromptRewriteListDelegate(QObject* parent, const QString& edit_text,
                                                     const QString& delete_text)
    : QStyledItemDelegate(parent), _edit_text(edit_text), _delete_text(delete_text) {}

QRect PromptRewriteListDelegate::delete_button_rect(const QStyleOptionViewItem& option) {
  const QRect row = _row_rect(option);
  // QRect::right() is the last pixel inside, hence the + 1. If P were 10 and S 30, a row ending at
  // x = 299 would put the button at 260 to 289, leaving 10 pixels free.
  return QRect(row.right() - P - S + 1, row.center().y() - S / 2, S, S);
}

QRect PromptRewriteListDelegate::edit_button_rect(const QStyleOptionViewItem& option) {
  const QRect remove = delete_button_rect(option);
  // Placed from the delete button, so the two move together with G free pixels between them.
  return QRect(remove.left() - G - S, remove.top(), S, S);
}

QString PromptRewriteListDelegate::action_at(const QStyleOptionViewItem& option, const QPoint& point) {
  if (edit_button_rect(option).contains(point)) return QString::fromLatin1(EDIT);
  if (delete_button_rect(option).contains(point)) return QString::fromLatin1(DELETE);
  return {};
}

std::array<QRect, 3> PromptRewriteListDelegate::_text_rects(const QStyleOptionViewItem& option) {
  const QRect row = _row_rect(option);
  const int content_left = row.left() + P;
  const int content_right = edit_button_rect(option).left() - I;
  // What both texts may share once the equals column and its two gaps are taken off. Say the
  // content runs from 10 to 210, with I = 8 and F = 100: 170 pixels are available, source gets 100
  // from x = 10, equals starts at 118, and target gets the remaining 70 from 140. In a narrow row
  // source is served first and target may shrink to width 0, never below.
  const int available = std::max(0, content_right - content_left - E - 2 * I);
  const QRect source(content_left, row.top(), std::min(F, available), row.height());
  const QRect equals(source.right() + 1 + I, row.top(), E, row.height());
  const QRect target(equals.right() + 1 + I, row.top(), std::max(0, content_right - equals.right() - 1 - I),
                     row.height());
  return {source, equals, target};
}

QFont PromptRewriteListDelegate::_font(const QFont& base, int pixel_size, QFont::Weight weight) {
  QFont font(base);
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  return font;
}

QSize PromptRewriteListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // The width can be 0 because a one-column list stretches its rows to the viewport. The height
  // must stay the same for all rows, as the view sets uniform item sizes.
  return QSize(0, PROMPT_REWRITE_ROW_HEIGHT);
}

void PromptRewriteListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  // The view uses one painter for all rows, so pen, font and render hint are put back at the end.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect row = option.rect;
  // The separator belongs between rows, so the last one goes without.
  if (index.model() && index.row() < index.model()->rowCount() - 1) {
    painter->setPen(QPen(theme::theme_qcolor(QStringLiteral("border_page_alt")), 1));
    painter->drawLine(row.left() + P, row.bottom(), row.right() - P, row.bottom());
  }
  const auto [source_rect, equals_rect, target_rect] = _text_rects(option);
  const QString source = index.data(PromptRewriteListModel::SourceRole).toString();
  const QString target = index.data(PromptRewriteListModel::TargetRole).toString();

  const QFont text_font = _font(option.font, 14, QFont::Bold);
  painter->setFont(text_font);
  painter->setPen(theme::theme_qcolor(QStringLiteral("text_primary_alt")));
  const QFontMetrics metrics(text_font);
  const QWidget* device = painted_text::painted_widget(*painter);
  // A text too wide for its column ends in an ellipsis; helpEvent offers it in full over the same
  // rectangle.
  painter->drawText(source_rect, Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(source, Qt::ElideRight, source_rect.width()));
  painted_text::report_elided(device, source, metrics, source_rect, QStringLiteral("tool tip"));
  const QFont equals_font = _font(option.font, 16, QFont::ExtraBold);
  painter->setFont(equals_font);
  painter->setPen(theme::theme_qcolor(QStringLiteral("text_muted_soft")));
  painter->drawText(equals_rect, Qt::AlignCenter, QStringLiteral("="));
  if (painted_text::has_listener())
    painted_text::report(device, QStringLiteral("="), QFontMetrics(equals_font), equals_rect);
  painter->setFont(text_font);
  painter->setPen(theme::theme_qcolor(QStringLiteral("text_primary_alt")));
  painter->drawText(target_rect, Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(target, Qt::ElideRight, target_rect.width()));
  painted_text::report_elided(device, target, metrics, target_rect, QStringLiteral("tool tip"));

  for (const auto& [kind, rect] : {std::pair{QString::fromLatin1(EDIT), edit_button_rect(option)},
                                   std::pair{QString::fromLatin1(DELETE), delete_button_rect(option)}}) {
    // Idle state holds row -1, which equals no painted row, so plain comparison is enough to pick
    // the look.
    const RewriteAction self{index.row(), kind};
    list_painting::paint_action_button_surface(*painter, QRectF(rect), _hovered_action == self,
                                               _pressed_action == self);
    list_painting::paint_action_icon(*painter,
                                     QRectF(rect).adjusted(GLYPH_INSET, GLYPH_INSET, -GLYPH_INSET, -GLYPH_INSET), kind);
  }
  painter->restore();
}

// Returns the rows to repaint, the one left and the one entered, or nothing if the action is
// unchanged, so moving within one button costs no repaint. Going from no button to one in row 3
// gives {-1, 3}; from edit to delete in row 2 gives {2, 2}. The caller has to cope with -1.
std::optional<std::pair<int, int>> PromptRewriteListDelegate::set_hovered_action(int row, const QString& action_kind) {
  const RewriteAction next{row, action_kind.isNull() ? QString() : action_kind};
  if (next == _hovered_action) return std::nullopt;
  const int previous = _hovered_action.first;
  _hovered_action = next;
  return std::pair{previous, row};
}

std::vector<int> PromptRewriteListDelegate::clear_interaction() {
  std::vector<int> rows;
  // Rows are gathered before the state is reset, and a row both hovered and pressed is listed
  // once.
  for (int row : {_hovered_action.first, _pressed_action.first})
    if (row != -1 && std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  _hovered_action = {-1, QString()};
  _pressed_action = {-1, QString()};
  return rows;
}

// A click needs a press and a release on the same button of the same row. Qt reports the second
// press of a double click as another event type, so nothing is pressed at its release and the
// action is requested once.
bool PromptRewriteListDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                            const QStyleOptionViewItem& option, const QModelIndex& index) {
  auto* view = qobject_cast<QAbstractItemView*>(parent());
  if (is_left_mouse(event, QEvent::MouseButtonPress)) {
    const QString kind = action_at(option, static_cast<QMouseEvent*>(event)->position().toPoint());
    if (!kind.isEmpty()) {
      _pressed_action = {index.row(), kind};
      if (view) view->viewport()->update(option.rect);
      return true;
    }
  } else if (is_left_mouse(event, QEvent::MouseButtonRelease)) {
    // The pressed action is copied, then cleared and the row repainted before any signal goes out.
    // A connected slot may remove the row at once, so index is not used after the emit.
    const RewriteAction pressed = _pressed_action;
    _pressed_action = {-1, QString()};
    if (view) view->viewport()->update(option.rect);
    const QString kind = action_at(option, static_cast<QMouseEvent*>(event)->position().toPoint());
    if (!kind.isEmpty() && pressed == RewriteAction{index.row(), kind}) {
      if (kind == QLatin1String(EDIT))
        emit editRequested(index.row());
      else
        emit deleteRequested(index.row());
      return true;
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool PromptRewriteListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                          const QStyleOptionViewItem& option, const QModelIndex& index) {
  const QString kind = action_at(option, event->pos());
  if (!kind.isEmpty()) {
    QToolTip::showText(event->globalPos(), kind == QLatin1String(EDIT) ? _edit_text : _delete_text, view);
    return true;
  }
  // Buttons were handled above; here source and target show their full text. The equals column and
  // the gaps hide the tip, and so does an empty text, since showText hides the tip for it.
  const auto rects = _text_rects(option);
  QString text;
  if (rects[0].contains(event->pos()))
    text = index.data(PromptRewriteListModel::SourceRole).toString();
  else if (rects[2].contains(event->pos()))
    text = index.data(PromptRewriteListModel::TargetRole).toString();
  else {
    QToolTip::hideText();
    return false;
  }
  QToolTip::showText(event->globalPos(), text, view);
  return true;
}

// ---- view ----

PromptRewriteListView::PromptRewriteListView(const QString& empty_text, QWidget* parent)
    : QListView(parent), _empty_text(empty_text) {
  setObjectName(QStringLiteral("PromptRewriteListView"));
  setProperty("listSurface", true);
  // Without tracking, move events arrive only while a button is held, and hovering would go
  // unnoticed.
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  setUniformItemSizes(true);
  setSpacing(0);
  setSelectionMode(QAbstractItemView::NoSelection);
  // Opens no editor in a row; presses and releases still reach the delegate's editorEvent.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setViewportMargins(0, 0, PROMPT_SCROLLBAR_SHIFT, 0);
}

void PromptRewriteListView::set_empty_text(const QString& text) {
  _empty_text = text.isNull() ? QString() : text;
  viewport()->update();
}

void PromptRewriteListView::_update_rows(const std::vector<int>& rows) {
  if (!model()) return;
  // Drops -1, which stands for no row, and rows that have gone from the model since they were
  // hovered or pressed.
  for (int row : rows)
    if (row >= 0 && row < model()->rowCount()) viewport()->update(visualRect(model()->index(row, 0)));
}

QFont PromptRewriteListView::_empty_state_font() const {
  QFont font_copy(font());
  font_copy.setPixelSize(13);
  return font_copy;
}

void PromptRewriteListView::mouseMoveEvent(QMouseEvent* event) {
  auto* delegate = qobject_cast<PromptRewriteListDelegate*>(itemDelegate());
  const QPoint position = event->position().toPoint();
  const QModelIndex index = indexAt(position);
  int row = -1;
  QString kind;
  if (index.isValid() && delegate) {
    // Hit testing needs the rectangle the row is painted with, in viewport coordinates, and
    // initViewItemOption does not set it for a given index.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    kind = delegate->action_at(option, position);
    // Over a row's text the index is valid but row stays -1, so the hover is cleared and the arrow
    // cursor returns.
    if (!kind.isEmpty()) row = index.row();
  }
  if (delegate)
    if (const auto rows = delegate->set_hovered_action(row, kind)) _update_rows({rows->first, rows->second});
  viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QListView::mouseMoveEvent(event);
}

void PromptRewriteListView::leaveEvent(QEvent* event) {
  // Clears the pressed action as well, so no button stays drawn as pressed once the mouse has
  // left.
  if (auto* delegate = qobject_cast<PromptRewriteListDelegate*>(itemDelegate()))
    _update_rows(delegate->clear_interaction());
  viewport()->setCursor(Qt::ArrowCursor);
  QListView::leaveEvent(event);
}

void PromptRewriteListView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  // The message appears only with a model that has no rows; without any model the view stays
  // blank.
  if (!model() || model()->rowCount() != 0 || _empty_text.isEmpty()) return;
  // A scroll area's contents are drawn on its viewport, so the painter opens there and not on the
  // view itself.
  QPainter painter(viewport());
  painter.setFont(_empty_state_font());
  painter.setPen(theme::theme_qcolor(QStringLiteral("text_muted_alt")));
  // Leaves 14 pixels on each side: in a viewport 300 wide the message wraps at 272.
  const QRect room = viewport()->rect().adjusted(14, 14, -14, -14);
  painter.drawText(room, Qt::AlignCenter | Qt::TextWordWrap, _empty_text);
  painted_text::report_wrapped(viewport(), _empty_text, painter.fontMetrics(), room, Qt::AlignCenter);
}

}  // namespace pv

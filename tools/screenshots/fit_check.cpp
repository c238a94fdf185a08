#include "fit_check.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QFontInfo>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPainterPath>
#include <QPointer>
#include <QtMath>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/foundations/painted_text.h"
#include "ui/foundations/user_words.h"
#include "ui/kit/setup_components.h"
#include "ui/onboarding/onboarding_pages.h"
#include "ui/overlay/overlay_window.h"
#include "ui/settings/settings_rows.h"

namespace pv::screenshots {
namespace {

// Places that elide on purpose and show the full text in a tool tip, by
// object name; a cut text there passes only when the tool tip holds it.
const QStringList kElideOnPurpose = {
    QStringLiteral("PageHeaderTitle"),
    QStringLiteral("PageHeaderSubtitle"),
    QStringLiteral("McpSetupInput"),
    QStringLiteral("ModelCacheFolderPath"),
    QStringLiteral("DictationModePrompt"),
    QStringLiteral("AudioDropSubtitle"),
};

struct Painted {
  QPointer<const QWidget> widget;
  painted_text::Report report;
};

std::vector<Painted>& painted() {
  static std::vector<Painted> all;
  return all;
}

QString describe(const QWidget* widget) {
  QString name = QString::fromLatin1(widget->metaObject()->className());
  if (!widget->objectName().isEmpty()) name += QLatin1Char('#') + widget->objectName();
  return name;
}

bool shows_full_text(const QWidget* widget, const QString& text) {
  for (const QWidget* w = widget; w; w = w->parentWidget())
    if (kElideOnPurpose.contains(w->objectName())) return w->toolTip() == text || widget->toolTip() == text;
  return false;
}

// The whole text behind a shown one that was elided (an ellipsis standing
// for what the tool tip holds), or an empty string when nothing was cut.
QString elided_from(const QString& shown, const QString& tip) {
  const qsizetype dots = shown.indexOf(QChar(0x2026));
  if (dots < 0 || tip.isEmpty() || tip == shown) return {};
  const QString before = shown.left(dots);
  const QString after = shown.mid(dots + 1);
  if (tip.size() > before.size() + after.size() && tip.startsWith(before) && tip.endsWith(after)) return tip;
  return {};
}

QString plain(const QString& text) {
  QString copy = text;
  copy.remove(QLatin1Char('&'));
  return copy;
}

// The layouts from top down to the one that holds the widget; false when
// the widget is not laid out below top.
bool layout_path(QLayout* top, const QWidget* widget, std::vector<const QLayout*>& path) {
  path.push_back(top);
  for (int i = 0; i < top->count(); ++i) {
    QLayoutItem* item = top->itemAt(i);
    if (item->widget() == widget) return true;
    if (QLayout* nested = item->layout(); nested && layout_path(nested, widget, path)) return true;
  }
  path.pop_back();
  return false;
}

// The width that stretches leave empty beside the widget in the rows it sits
// in: room its layouts could have given it. Its container's rows count too
// while the widget fills that container's width.
int free_width_beside(const QWidget* widget) {
  int free = 0;
  for (const QWidget* w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
    QLayout* top = w->parentWidget()->layout();
    std::vector<const QLayout*> path;
    if (!top || !layout_path(top, w, path)) break;
    for (const QLayout* layout : path) {
      auto* box = qobject_cast<const QBoxLayout*>(layout);
      if (!box || (box->direction() != QBoxLayout::LeftToRight && box->direction() != QBoxLayout::RightToLeft))
        continue;
      for (int i = 0; i < box->count(); ++i)
        if (QSpacerItem* spacer = box->itemAt(i)->spacerItem()) free += spacer->geometry().width();
    }
    if (w->width() < path.back()->contentsRect().width() - 1) break;
  }
  return free;
}

// The part of widget that its ancestors let show, in its own coordinates:
// every ancestor up to the window clips it, sideways and downwards. A scroll
// area's viewport clips only along an axis it cannot scroll, as scrolling to
// the end brings the rest into view.
QRect shown_part(const QWidget* widget) {
  QRect shown = widget->rect();
  const QPoint origin = widget->mapTo(widget->window(), QPoint(0, 0));
  for (const QWidget* w = widget->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
    QRect clip(w->mapTo(widget->window(), QPoint(0, 0)) - origin, w->size());
    const auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget());
    if (area && area->viewport() == w) {
      if (area->verticalScrollBar()->maximum() > 0) {
        clip.setTop(shown.top());
        clip.setBottom(shown.bottom());
      }
      if (area->horizontalScrollBar()->maximum() > 0) {
        clip.setLeft(shown.left());
        clip.setRight(shown.right());
      }
      return shown & clip;
    }
    shown &= clip;
  }
  return shown;
}

// Where a block of text width x height sits in room with alignment.
QRect placed(const QRect& room, int width, int height, Qt::Alignment alignment) {
  int left = room.left();
  if (alignment & Qt::AlignRight) left = room.right() + 1 - width;
  else if (alignment & Qt::AlignHCenter) left = room.left() + (room.width() - width) / 2;
  int top = room.top();
  if (alignment & Qt::AlignBottom) top = room.bottom() + 1 - height;
  else if (alignment & Qt::AlignVCenter) top = room.top() + (room.height() - height) / 2;
  return QRect(left, top, width, height);
}

// Text that reaches into what an ancestor clips away: the reader sees a
// line sliced off or a name cut mid-word.
bool check_shown(const QWidget* widget, const QString& text, const QRect& block, QStringList& cuts) {
  const QRect shown = shown_part(widget);
  if (shown.isEmpty() || block.isEmpty()) return false;
  const int right = block.right() - shown.right();
  const int below = block.bottom() - shown.bottom();
  if (right <= 1 && below <= 1) return false;
  cuts << QStringLiteral("%1 \"%2\" is cut by what holds it: %3 px at the right, %4 px below")
              .arg(describe(widget), text)
              .arg(std::max(0, right))
              .arg(std::max(0, below));
  return true;
}

// Lines drawn into room with alignment as QPainter::drawText lays them out:
// the rows their ink covers, accents and descenders included.
QRectF ink_rows(const QStringList& lines, const QFont& font, const QRect& room, Qt::Alignment alignment) {
  const QFontMetrics metrics(font);
  const int block = metrics.height() + (lines.size() - 1) * metrics.lineSpacing();
  int top = room.top();
  if (alignment & Qt::AlignBottom) top = room.bottom() + 1 - block;
  else if (alignment & Qt::AlignVCenter) top = room.top() + (room.height() - block) / 2;
  QPainterPath ink;
  for (int i = 0; i < lines.size(); ++i)
    ink.addText(0, top + metrics.ascent() + i * metrics.lineSpacing(), font, lines[i]);
  return ink.boundingRect();
}

// Ink that reaches past the rows the widget shows.
void check_ink(const QWidget* widget, const QString& text, const QRectF& ink, QStringList& cuts) {
  if (ink.isEmpty()) return;
  const QRect visible = shown_part(widget);
  if (visible.isEmpty()) return;
  // Less than a quarter pixel is antialiasing, not a lost dot.
  const int above = qCeil(visible.top() - ink.top() - 0.25);
  const int below = qCeil(ink.bottom() - (visible.bottom() + 1) - 0.25);
  if (above > 0 || below > 0)
    cuts << QStringLiteral("%1 \"%2\" draws ink %3 px above and %4 px below the %5 px it shows")
                .arg(describe(widget), text)
                .arg(std::max(0, above))
                .arg(std::max(0, below))
                .arg(visible.height());
}

// What a label reads as, its rich text as plain text.
QString plain_label_text(const QLabel* label) {
  const QString text = label->text();
  if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
  }
  return text;
}

void check_label(const QLabel* label, QStringList& cuts) {
  if (label->text().isEmpty() || label->pixmap().isNull() == false) return;
  const bool rich = label->textFormat() == Qt::RichText ||
                    (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
  const QRect room = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                    -label->margin());
  QString text = label->text();
  if (rich) {
    QTextDocument document;
    document.setDefaultFont(label->font());
    document.setHtml(text);
    text = document.toPlainText();
  }
  const QFontMetrics metrics(label->font());
  const auto* elided_label = qobject_cast<const ElidedTextLabel*>(label);
  const QString whole = elided_label && elided_label->full_text() != text ? elided_label->full_text()
                                                                          : elided_from(text, label->toolTip());
  if (!whole.isEmpty() && !shows_full_text(label, whole)) {
    cuts << QStringLiteral("%1 \"%2\" shows \"%3\"").arg(describe(label), whole, text);
    return;
  }
  if (label->wordWrap()) {
    const int needed = label->heightForWidth(label->width());
    if (needed > label->height() + 1) {
      cuts << QStringLiteral("%1 \"%2\" needs %3 px high, has %4").arg(describe(label), text).arg(needed).arg(label->height());
      return;
    }
    const int one_line = metrics.horizontalAdvance(text);
    const int block_height = needed - (label->height() - room.height());
    if (check_shown(label, text, placed(room, std::min(one_line, room.width()), block_height, label->alignment()), cuts))
      return;
    if (text.contains(QLatin1Char('\n')) || one_line <= room.width()) return;
    if (const int free = free_width_beside(label); one_line <= room.width() + free)
      cuts << QStringLiteral("%1 \"%2\" wraps at %3 px beside %4 px left empty; needs %5 px on one line")
                  .arg(describe(label), text)
                  .arg(room.width())
                  .arg(free)
                  .arg(one_line);
    return;
  }
  int needed = 0;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const QString& line : lines) needed = std::max(needed, metrics.horizontalAdvance(line));
  const int block_height = metrics.height() + (lines.size() - 1) * metrics.lineSpacing();
  if (check_shown(label, text, placed(room, std::min(needed, room.width()), block_height, label->alignment()), cuts))
    return;
  if (!rich) check_ink(label, text, ink_rows(lines, label->font(), room, label->alignment()), cuts);
  if (needed > room.width() + 1 && !shows_full_text(label, text))
    cuts << QStringLiteral("%1 \"%2\" needs %3 px wide, has %4").arg(describe(label), text).arg(needed).arg(room.width());
}

void check_button(const QAbstractButton* button, QStringList& cuts) {
  if (button->text().isEmpty()) return;
  if (const QString whole = elided_from(plain(button->text()), button->toolTip());
      !whole.isEmpty() && !shows_full_text(button, whole)) {
    cuts << QStringLiteral("%1 \"%2\" shows \"%3\"").arg(describe(button), whole, plain(button->text()));
    return;
  }
  const int needed = button->sizeHint().width();
  if (needed > button->width() + 1 && !shows_full_text(button, plain(button->text())))
    cuts << QStringLiteral("%1 \"%2\" needs %3 px wide, has %4")
                .arg(describe(button), plain(button->text()))
                .arg(needed)
                .arg(button->width());
}

void check_combo(const QComboBox* combo, QStringList& cuts) {
  if (combo->currentText().isEmpty()) return;
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.editable = combo->isEditable();
  option.currentText = combo->currentText();
  option.currentIcon = combo->itemIcon(combo->currentIndex());
  option.iconSize = combo->iconSize();
  const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
  int needed = combo->fontMetrics().horizontalAdvance(combo->currentText());
  if (!option.currentIcon.isNull()) needed += combo->iconSize().width() + 4;
  // A combo's value is what the user picks by: no tool tip excuses a cut.
  if (needed > field.width() + 1)
    cuts << QStringLiteral("%1 \"%2\" needs %3 px wide, has %4")
                .arg(describe(combo), combo->currentText())
                .arg(needed)
                .arg(field.width());
}

void check_tabs(const QTabBar* bar, QStringList& cuts) {
  for (int i = 0; i < bar->count(); ++i) {
    if (!bar->isTabVisible(i) || bar->tabText(i).isEmpty()) continue;
    const int needed = bar->fontMetrics().horizontalAdvance(plain(bar->tabText(i)));
    const QRect rect = bar->tabRect(i);
    if (needed > rect.width())
      cuts << QStringLiteral("%1 tab \"%2\" needs %3 px wide, has %4")
                  .arg(describe(bar), plain(bar->tabText(i)))
                  .arg(needed)
                  .arg(rect.width());
  }
}

void check_menu(const QMenu* menu, QStringList& cuts) {
  for (QAction* action : menu->actions()) {
    if (action->isSeparator() || !action->isVisible() || action->text().isEmpty()) continue;
    // A menu entry is picked by its name: it is never shortened.
    if (const QString whole = elided_from(plain(action->text()), action->toolTip()); !whole.isEmpty()) {
      cuts << QStringLiteral("%1 entry \"%2\" shows \"%3\"").arg(describe(menu), whole, plain(action->text()));
      continue;
    }
    const QRect rect = menu->actionGeometry(action);
    const int needed = menu->fontMetrics().horizontalAdvance(plain(action->text()));
    if (needed > rect.width())
      cuts << QStringLiteral("%1 entry \"%2\" needs %3 px wide, has %4")
                  .arg(describe(menu), plain(action->text()))
                  .arg(needed)
                  .arg(rect.width());
  }
}

// An entry the user chose, in a menu or a list: how to draw it chosen or
// not, under the pointer or not, and what its row then looks like.
struct ChosenEntry {
  QString name;
  std::function<void(bool chosen)> choose;
  std::function<void(bool hovered)> hover;
  std::function<QImage()> row;
};

// Two pictures of a row a reader cannot tell apart: the same pixels, but
// for the rounded corners, whose antialiased pixels blend with whatever lay
// below.
bool looks_alike(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return false;
  const QImage left = a.convertToFormat(QImage::Format_ARGB32);
  const QImage right = b.convertToFormat(QImage::Format_ARGB32);
  const int corner = qCeil(6 * a.devicePixelRatio());
  const auto in_corner = [&left, corner](int x, int y) {
    const bool side = x < corner || x >= left.width() - corner;
    return side && (y < corner || y >= left.height() - corner);
  };
  for (int y = 0; y < left.height(); ++y) {
    const auto* l = reinterpret_cast<const QRgb*>(left.constScanLine(y));
    const auto* r = reinterpret_cast<const QRgb*>(right.constScanLine(y));
    for (int x = 0; x < left.width(); ++x)
      if (l[x] != r[x] && !in_corner(x, y)) return false;
  }
  return true;
}

// A chosen entry carries a mark of its own: its row drawn chosen differs
// from the same row drawn unchosen, and from that row under the pointer,
// which a fill alone would only look like. The entry's state is flipped for
// a moment and put back.
void check_mark(const ChosenEntry& entry, QStringList& cuts) {
  entry.hover(false);
  const QImage chosen = entry.row();
  entry.choose(false);
  const QImage plain_row = entry.row();
  entry.hover(true);
  const QImage hovered = entry.row();
  entry.hover(false);
  entry.choose(true);
  const bool unmarked = looks_alike(chosen, plain_row);
  if (unmarked || looks_alike(chosen, hovered))
    cuts << QStringLiteral("%1 is chosen but drawn %2")
                .arg(entry.name,
                     unmarked ? QStringLiteral("without its mark") : QStringLiteral("as under the pointer"));
}

// The entry is told of its state, so that a mark it draws itself follows;
// the menu's own signals are held back.
void check_marks(const QMenu* shown_menu, QStringList& cuts) {
  auto* menu = const_cast<QMenu*>(shown_menu);
  QPointer<QAction> active = menu->activeAction();
  const QSignalBlocker menu_quiet(menu);
  for (QAction* action : menu->actions()) {
    if (action->isSeparator() || !action->isVisible() || !action->isCheckable() || !action->isChecked()) continue;
    check_mark({QStringLiteral("%1 entry \"%2\"").arg(describe(menu), plain(action->text())),
                [action](bool chosen) { action->setChecked(chosen); },
                [menu, action](bool hovered) { menu->setActiveAction(hovered ? action : nullptr); },
                [menu, action] { return menu->grab(menu->actionGeometry(action)).toImage(); }},
               cuts);
  }
  menu->setActiveAction(active);
}

// What names a row that draws no text of its own: its first label's text.
QString first_text(const QWidget* widget) {
  if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
  for (const QLabel* label : widget->findChildren<const QLabel*>())
    if (!label->text().isEmpty()) return label->text();
  return {};
}

// Under the pointer as the style and the widget's own painting read it:
// buttons follow hover events and moves, other widgets enter and leave.
void point_at(QWidget* widget, bool hovered) {
  widget->setAttribute(Qt::WA_UnderMouse, hovered);
  const QPointF centre = hovered ? QRectF(widget->rect()).center() : QPointF(-1, -1);
  const QPointF global = widget->mapToGlobal(centre);
  if (hovered) {
    QEnterEvent enter(centre, centre, global);
    QApplication::sendEvent(widget, &enter);
    for (const QEvent::Type type : {QEvent::HoverEnter, QEvent::HoverMove}) {
      QHoverEvent move(type, centre, global, QPointF(-1, -1));
      QApplication::sendEvent(widget, &move);
    }
    // No button held: a move that only says where the pointer is.
    QMouseEvent move(QEvent::MouseMove, centre, centre, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
  } else {
    QHoverEvent move(QEvent::HoverLeave, centre, global, QRectF(widget->rect()).center());
    QApplication::sendEvent(widget, &move);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
  }
}

// Checks or unchecks a button though its group would refuse to leave none
// checked, without a word to whoever listens to it.
void set_checked_quietly(QAbstractButton* button, bool checked) {
  QButtonGroup* group = button->group();
  const bool group_exclusive = group && group->exclusive();
  const bool auto_exclusive = button->autoExclusive();
  const QSignalBlocker button_quiet(button);
  if (group) group->setExclusive(false);
  button->setAutoExclusive(false);
  button->setChecked(checked);
  button->setAutoExclusive(auto_exclusive);
  if (group) group->setExclusive(group_exclusive);
}

// A checked button that stands for one choice among others: a tab, a card,
// a radio-like row, a model in use; or a setting switched on.
void check_button_mark(const QAbstractButton* shown_button, QStringList& cuts) {
  if (!shown_button->isCheckable() || !shown_button->isChecked()) return;
  // A check box locked against change is drawn muted, on or off.
  if (!shown_button->isEnabled() && qobject_cast<const QCheckBox*>(shown_button)) return;
  auto* button = const_cast<QAbstractButton*>(shown_button);
  QString text = plain(button->text());
  if (text.isEmpty()) text = first_text(button);
  check_mark({QStringLiteral("%1 \"%2\"").arg(describe(button), text),
              [button](bool chosen) { set_checked_quietly(button, chosen); },
              [button](bool hovered) { point_at(button, hovered); },
              [button] { return button->grab().toImage(); }},
             cuts);
}

// The names of the flags a style sheet draws a chosen row by: the sidebar's
// page, a chosen card or choice, the list card of the model in use.
const char* const CHOSEN_FLAGS[] = {"active", "selected"};

// A widget drawn chosen by its style sheet while a flag of its is set, with
// the check boxes and buttons inside it that say the same.
void check_flag_mark(const QWidget* shown_widget, QStringList& cuts) {
  // A locked sidebar or card is drawn muted, chosen or not.
  if (!shown_widget->isEnabled()) return;
  for (const char* flag : CHOSEN_FLAGS) {
    const QVariant value = shown_widget->property(flag);
    if (value.typeId() != QMetaType::Bool || !value.toBool()) continue;
    auto* widget = const_cast<QWidget*>(shown_widget);
    QList<QAbstractButton*> marks;
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>())
      if (button->isCheckable() && button->isChecked()) marks << button;
    const auto choose = [widget, flag, marks](bool chosen) {
      widget->setProperty(flag, chosen);
      for (QAbstractButton* button : marks) set_checked_quietly(button, chosen);
      settings_rows::repolish(widget);
      for (QWidget* child : widget->findChildren<QWidget*>()) settings_rows::repolish(child);
    };
    QString text;
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) text = plain(button->text());
    if (text.isEmpty()) text = first_text(widget);
    check_mark({QStringLiteral("%1 \"%2\"").arg(describe(widget), text), choose,
                [widget](bool hovered) { point_at(widget, hovered); }, [widget] { return widget->grab().toImage(); }},
               cuts);
  }
}

// An onboarding card chosen among its page's cards; drawn at the end of its
// animations.
void check_card_mark(const ChoiceCard* shown_card, QStringList& cuts) {
  if (!shown_card->is_selected) return;
  auto* card = const_cast<ChoiceCard*>(shown_card);
  const double hover = card->hover;
  const double selected = card->selected;
  check_mark({QStringLiteral("%1 \"%2\"").arg(describe(card), first_text(card)),
              [card](bool chosen) { card->_set_selected(chosen ? 1.0 : 0.0); },
              [card](bool hovered) { card->_set_hover(hovered ? 1.0 : 0.0); },
              [card] { return card->grab().toImage(); }},
             cuts);
  card->_set_hover(hover);
  card->_set_selected(selected);
}

// The selected rows of a list, and the rows it shows ticked. The view reads
// the selection and the model while painting, so their signals are held
// back and nothing on the page follows the flip; the pointer is the view's
// own hover row, set as a hover move over the row sets it.
void check_view_marks(const QAbstractItemView* shown_view, QStringList& cuts) {
  auto* view = const_cast<QAbstractItemView*>(shown_view);
  QItemSelectionModel* selection = view->selectionModel();
  QAbstractItemModel* model = view->model();
  if (!selection || !model) return;
  QWidget* viewport = view->viewport();
  const auto hover = [view, viewport](const QModelIndex& index, bool hovered) {
    const QPointF at = hovered ? QPointF(view->visualRect(index).center()) : QPointF(-1, -1);
    QHoverEvent move(hovered ? QEvent::HoverMove : QEvent::HoverLeave, at, viewport->mapToGlobal(at), at);
    QApplication::sendEvent(viewport, &move);
  };
  const auto row = [view, viewport](const QModelIndex& index) {
    return viewport->grab(view->visualRect(index)).toImage();
  };
  const auto shown = [view, viewport](const QModelIndex& index) {
    return view->visualRect(index).intersects(viewport->rect());
  };
  const auto name = [view](const QModelIndex& index) {
    return QStringLiteral("%1 row \"%2\"").arg(describe(view), index.data(Qt::DisplayRole).toString());
  };
  const QSignalBlocker selection_quiet(selection);
  const QSignalBlocker model_quiet(model);
  for (const QModelIndex& index : selection->selectedIndexes()) {
    if (!shown(index)) continue;
    check_mark({name(index),
                [selection, index](bool chosen) {
                  selection->select(index, chosen ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
                },
                [hover, index](bool hovered) { hover(index, hovered); }, [row, index] { return row(index); }},
               cuts);
  }
  const auto* list = qobject_cast<const QListView*>(view);
  const int column = list ? list->modelColumn() : 0;
  for (int r = 0; r < model->rowCount(view->rootIndex()); ++r) {
    const QModelIndex index = model->index(r, column, view->rootIndex());
    if (!shown(index) || index.data(Qt::CheckStateRole).toInt() != Qt::Checked) continue;
    check_mark({name(index),
                [model, index](bool chosen) {
                  model->setData(index, chosen ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
                },
                [hover, index](bool hovered) { hover(index, hovered); }, [row, index] { return row(index); }},
               cuts);
  }
}

// A read-only line edit is read, not typed into: its text must fit the room
// the line edit draws it in, as an editable one scrolls under the cursor.
void check_line_edit(const QLineEdit* edit, QStringList& cuts) {
  if (!edit->isReadOnly() || edit->displayText().isEmpty()) return;
  QStyleOptionFrame option;
  option.initFrom(edit);
  option.rect = edit->contentsRect();
  option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
  option.midLineWidth = 0;
  option.state |= QStyle::State_Sunken | QStyle::State_ReadOnly;
  option.features = QStyleOptionFrame::None;
  // The line edit keeps 2 px free on either side of its text.
  const int room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit)
                       .marginsRemoved(edit->textMargins())
                       .width() -
                   4;
  const int needed = edit->fontMetrics().horizontalAdvance(edit->displayText());
  if (needed > room + 1 && !shows_full_text(edit, edit->displayText()))
    cuts << QStringLiteral("%1 \"%2\" needs %3 px wide, has %4")
                .arg(describe(edit), edit->displayText())
                .arg(needed)
                .arg(room);
}

// A read-only text view cuts its text when the text overflows in a
// direction it gives no scroll bar for.
void check_text_view(const QAbstractScrollArea* area, const QString& text, QStringList& cuts) {
  if (text.trimmed().isEmpty()) return;
  const struct {
    const QScrollBar* bar;
    const char* direction;
  } axes[] = {{area->verticalScrollBar(), "high"}, {area->horizontalScrollBar(), "wide"}};
  for (const auto& axis : axes) {
    if (axis.bar->maximum() <= 0 || axis.bar->isVisible()) continue;
    cuts << QStringLiteral("%1 \"%2\" needs %3 px more %4, has no scroll bar")
                .arg(describe(area), text.simplified().left(60))
                .arg(axis.bar->maximum())
                .arg(QLatin1String(axis.direction));
  }
}

// A card of the program's own words that needs its scroll bar hides its
// end, often the part that says what to do: it must show whole.
void check_own_words_whole(const QPlainTextEdit* view, QStringList& cuts) {
  const auto* overlay = qobject_cast<const OverlayWindow*>(view->window());
  if (!overlay || !overlay->shows_own_words() || view->verticalScrollBar()->maximum() <= 0) return;
  cuts << QStringLiteral("%1 \"%2\" scrolls: the card's own words need %3 more lines")
              .arg(describe(view), view->toPlainText().simplified().left(60))
              .arg(view->verticalScrollBar()->maximum());
}

// Relative luminance and contrast ratio as WCAG 2 defines them.
double luminance(const QColor& color) {
  const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colours of rect's pixels with how often each occurs.
std::map<QRgb, int> colour_counts(const QImage& image, const QRect& rect) {
  std::map<QRgb, int> counts;
  const QRect inside = rect & image.rect();
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = inside.left(); x <= inside.right(); ++x) ++counts[line[x] | 0xFF000000u];
  }
  return counts;
}

// A window's picture, taken once per check: the ground every text of it
// stands on.
struct WindowPicture {
  const QWidget* window = nullptr;
  QImage image;
};

// Something drawn over the widget (a dialog's shade, a sheet) hides it: a
// visible widget stacked above it, or above one of its ancestors, holds its
// centre. A shade lets the pointer through, so the widget under the pointer
// would not tell.
bool covered(const QWidget* widget, const QRect& shown) {
  for (const QWidget* w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    const QPoint at = widget->mapTo(parent, shown.center());
    bool above = false;
    for (const QObject* child : parent->children()) {
      if (child == w) {
        above = true;
        continue;
      }
      const auto* other = qobject_cast<const QWidget*>(child);
      if (above && other && !other->isWindow() && other->isVisible() && other->geometry().contains(at)) return true;
    }
  }
  return false;
}

// The faintest colour a rich label draws a run of its text in, against
// ground: a run without its own colour is drawn in the label's, a link in
// the palette's link colour. None for a widget without rich text.
std::optional<QColor> faintest_rich_colour(const QWidget* widget, const QColor& text_colour, const QColor& ground) {
  const auto* label = qobject_cast<const QLabel*>(widget);
  if (!label || !(label->textFormat() == Qt::RichText ||
                  (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))))
    return std::nullopt;
  QTextDocument document;
  document.setHtml(label->text());
  std::optional<QColor> faintest;
  double lowest = 0.0;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || fragment.text().trimmed().isEmpty()) continue;
      const QTextCharFormat format = fragment.charFormat();
      QColor colour = text_colour;
      if (format.foreground().style() != Qt::NoBrush) colour = format.foreground().color();
      else if (format.isAnchor()) colour = label->palette().color(QPalette::Active, QPalette::Link);
      const double ratio = contrast_ratio(colour, ground);
      if (!faintest || ratio < lowest) faintest = colour, lowest = ratio;
    }
  return faintest;
}

// Text that reads too faintly against what it stands on: below 4.5:1, or
// 3:1 for large text. The ground is the colour most of the widget's pixels
// have, the ink the one furthest from it that whole glyph stems are drawn
// in, as on screen: style-sheet states and rich text included. A disabled
// control is exempt, as the rule exempts inactive parts. A painted text
// gives its room within the widget and no colour: its stems alone tell.
void check_contrast(const QWidget* widget, const QString& text, WindowPicture& picture, QStringList& cuts,
                    const std::optional<QRect>& painted_room = std::nullopt) {
  if (text.trimmed().isEmpty() || !widget->isEnabled()) return;
  // What is on screen: a label scrolled out of its view is not read.
  QRect shown = shown_part(widget) & widget->visibleRegion().boundingRect();
  if (painted_room) shown &= *painted_room;
  if (shown.isEmpty() || covered(widget, shown)) return;
  const QWidget* window = widget->window();
  if (picture.window != window) {
    picture.window = window;
    picture.image = const_cast<QWidget*>(window)->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }
  if (picture.image.isNull()) return;
  const double ratio = picture.image.devicePixelRatio();
  const QRect logical(widget->mapTo(window, shown.topLeft()), shown.size());
  const QRect rect(qFloor(logical.x() * ratio), qFloor(logical.y() * ratio), qCeil(logical.width() * ratio),
                   qCeil(logical.height() * ratio));
  const std::map<QRgb, int> counts = colour_counts(picture.image, rect);
  QRgb ground = 0;
  int most = -1;
  for (const auto& [rgb, count] : counts)
    if (count > most) most = count, ground = rgb;
  if (most < 0) return;
  // A few stray pixels are no stem. A painted text tells no colour: its
  // strongest pixel is taken, so only a text faint throughout is reported.
  const int STEM_PIXELS = painted_room ? 1 : 4;
  double found = 0.0;
  QRgb ink = ground;
  for (const auto& [rgb, count] : counts) {
    if (count < STEM_PIXELS) continue;
    const double ratio_here = contrast_ratio(QColor::fromRgb(rgb), QColor::fromRgb(ground));
    if (ratio_here > found) found = ratio_here, ink = rgb;
  }
  const QColor base = QColor::fromRgb(ground);
  const auto blended = [&base](const QColor& wanted) {
    const double alpha = wanted.alphaF();
    return QColor::fromRgbF(wanted.redF() * alpha + base.redF() * (1 - alpha),
                            wanted.greenF() * alpha + base.greenF() * (1 - alpha),
                            wanted.blueF() * alpha + base.blueF() * (1 - alpha));
  };
  // A painted room that shows no ink holds no text on screen now.
  if (painted_room && ink == ground) return;
  const QPalette& palette = widget->palette();
  const QColor text_colour = palette.color(QPalette::Active, widget->foregroundRole());
  const std::optional<QColor> faintest =
      painted_room ? std::nullopt : faintest_rich_colour(widget, text_colour, base);
  if (faintest) {
    // Each coloured run of a rich text must read on its own: the stems of a
    // darker run would hide a faint one.
    found = contrast_ratio(blended(*faintest), base);
    ink = blended(*faintest).rgb();
  } else if (const double asked = contrast_ratio(blended(text_colour), base); !painted_room && asked > found) {
    // Small text may have no whole stem: the colour the widget asks for
    // counts then. The larger of the two is taken, as a style-sheet state
    // draws in a colour the palette does not hold.
    found = asked;
    ink = blended(text_colour).rgb();
  }
  const QFontInfo font(widget->font());
  const bool large = font.pixelSize() >= 24 || (font.pixelSize() >= 19 && font.weight() >= QFont::Bold);
  const double needed = large ? 3.0 : 4.5;
  if (found + 0.005 < needed)
    cuts << QStringLiteral("%1 \"%2\" reads at %3:1 (%4 on %5), needs %6:1")
                .arg(describe(widget), text.simplified().left(60))
                .arg(found, 0, 'f', 2)
                .arg(QColor::fromRgb(ink).name(), QColor::fromRgb(ground).name())
                .arg(needed, 0, 'f', 1);
}

// A shown text holds no word only someone with the source can act on, no
// placeholder left unfilled and no raw code where words were meant.
void check_words(const QWidget* widget, const QString& text, QStringList& cuts) {
  QString word = user_words::developer_word(text);
  if (word.isEmpty()) word = user_words::unfilled_placeholder(text);
  // The foundations pages name the theme's tokens: there the code is the point.
  if (word.isEmpty() && widget->objectName() != QLatin1String("DesignTokenName")) word = user_words::raw_code(text);
  if (!word.isEmpty())
    cuts << QStringLiteral("%1 \"%2\" says \"%3\"").arg(describe(widget), text.simplified().left(80), word);
}

bool paints_itself(const QWidget* widget) {
  for (const Painted& entry : painted())
    if (entry.widget == widget) return true;
  return false;
}

void walk(const QWidget* widget, WindowPicture& picture, QStringList& cuts) {
  if (!widget->isVisible()) return;
  if (auto* label = qobject_cast<const QLabel*>(widget)) {
    check_label(label, cuts);
    check_words(label, plain_label_text(label), cuts);
    if (label->pixmap().isNull()) check_contrast(label, plain_label_text(label), picture, cuts);
  } else if (auto* button = qobject_cast<const QAbstractButton*>(widget)) {
    check_button(button, cuts);
    check_words(button, plain(button->text()), cuts);
    check_button_mark(button, cuts);
    check_contrast(button, plain(button->text()), picture, cuts);
  }
  else if (auto* combo = qobject_cast<const QComboBox*>(widget); combo && !paints_itself(combo))
    check_combo(combo, cuts);
  else if (auto* bar = qobject_cast<const QTabBar*>(widget)) check_tabs(bar, cuts);
  else if (auto* menu = qobject_cast<const QMenu*>(widget)) {
    check_menu(menu, cuts);
    for (const QAction* action : menu->actions()) check_words(menu, plain(action->text()), cuts);
    check_marks(menu, cuts);
  }
  else if (auto* edit = qobject_cast<const QLineEdit*>(widget)) check_line_edit(edit, cuts);
  else if (auto* text = qobject_cast<const QTextEdit*>(widget)) {
    if (text->isReadOnly()) check_text_view(text, text->toPlainText(), cuts);
    check_words(text, text->toPlainText(), cuts);
  } else if (auto* plain_text = qobject_cast<const QPlainTextEdit*>(widget)) {
    if (plain_text->isReadOnly()) check_text_view(plain_text, plain_text->toPlainText(), cuts);
    check_own_words_whole(plain_text, cuts);
    check_words(plain_text, plain_text->toPlainText(), cuts);
  }
  else if (auto* view = qobject_cast<const QAbstractItemView*>(widget)) check_view_marks(view, cuts);
  else if (auto* card = qobject_cast<const ChoiceCard*>(widget)) check_card_mark(card, cuts);
  check_flag_mark(widget, cuts);
  for (QObject* child : widget->children())
    if (auto* child_widget = qobject_cast<const QWidget*>(child); child_widget && !child_widget->isWindow())
      walk(child_widget, picture, cuts);
}

}  // namespace

void begin_fit_check() {
  painted().clear();
  painted_text::set_listener([](const painted_text::Report& report) {
    painted().push_back(Painted{report.widget, report});
  });
}

QStringList finish_fit_check() {
  QStringList cuts;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->isVisible()) {
      WindowPicture picture;
      walk(top, picture, cuts);
    }
  WindowPicture painted_picture;
  // Taking a window's picture paints it again, which adds reports.
  const std::vector<Painted> reports = painted();
  for (const Painted& entry : reports) {
    const painted_text::Report& report = entry.report;
    if (entry.widget && entry.widget->isVisible() && !entry.widget->window()->isHidden() && !report.inactive) {
      check_contrast(entry.widget, report.text, painted_picture, cuts, report.room);
      check_words(entry.widget, report.text, cuts);
    }
    const bool wide = report.needed_width > report.room.width() + 1;
    const bool tall = report.needed_height > report.room.height() + 1;
    // Elided on purpose passes only when the painter says where it reads
    // whole, and never for a name the user chooses by.
    const bool excused = report.elided_on_purpose && !report.shown_whole_in.isEmpty() && !report.chosen_name;
    if ((!wide && !tall) || excused) continue;
    cuts << QStringLiteral("%1 painted \"%2\" needs %3 x %4 px, has %5 x %6")
                .arg(entry.widget ? describe(entry.widget) : QStringLiteral("painter"), report.text)
                .arg(report.needed_width)
                .arg(report.needed_height)
                .arg(report.room.width())
                .arg(report.room.height());
  }
  painted_text::set_listener({});
  cuts.removeDuplicates();
  return cuts;
}

}  // namespace pv::screenshots

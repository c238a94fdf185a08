#include "fit_check.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTextDocument>
#include <vector>

#include "ui/foundations/painted_text.h"

namespace pv::screenshots {
namespace {

// Places that elide on purpose and show the full text in a tool tip, by
// object name; a cut text there passes only when the tool tip holds it.
const QStringList kElideOnPurpose = {
    QStringLiteral("PageHeaderTitle"),
    QStringLiteral("PageHeaderSubtitle"),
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

QString plain(const QString& text) {
  QString copy = text;
  copy.remove(QLatin1Char('&'));
  return copy;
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
  if (label->wordWrap()) {
    const int needed = label->heightForWidth(label->width());
    if (needed > label->height() + 1)
      cuts << QStringLiteral("%1 \"%2\" needs %3 px high, has %4").arg(describe(label), text).arg(needed).arg(label->height());
    return;
  }
  const QFontMetrics metrics(label->font());
  int needed = 0;
  for (const QString& line : text.split(QLatin1Char('\n'))) needed = std::max(needed, metrics.horizontalAdvance(line));
  if (needed > room.width() + 1 && !shows_full_text(label, text))
    cuts << QStringLiteral("%1 \"%2\" needs %3 px wide, has %4").arg(describe(label), text).arg(needed).arg(room.width());
}

void check_button(const QAbstractButton* button, QStringList& cuts) {
  if (button->text().isEmpty()) return;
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
  if (needed > field.width() + 1 && !shows_full_text(combo, combo->currentText()))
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
    const QRect rect = menu->actionGeometry(action);
    const int needed = menu->fontMetrics().horizontalAdvance(plain(action->text()));
    if (needed > rect.width())
      cuts << QStringLiteral("%1 entry \"%2\" needs %3 px wide, has %4")
                  .arg(describe(menu), plain(action->text()))
                  .arg(needed)
                  .arg(rect.width());
  }
}

bool paints_itself(const QWidget* widget) {
  for (const Painted& entry : painted())
    if (entry.widget == widget) return true;
  return false;
}

void walk(const QWidget* widget, QStringList& cuts) {
  if (!widget->isVisible()) return;
  if (auto* label = qobject_cast<const QLabel*>(widget)) check_label(label, cuts);
  else if (auto* button = qobject_cast<const QAbstractButton*>(widget)) check_button(button, cuts);
  else if (auto* combo = qobject_cast<const QComboBox*>(widget); combo && !paints_itself(combo))
    check_combo(combo, cuts);
  else if (auto* bar = qobject_cast<const QTabBar*>(widget)) check_tabs(bar, cuts);
  else if (auto* menu = qobject_cast<const QMenu*>(widget)) check_menu(menu, cuts);
  for (QObject* child : widget->children())
    if (auto* child_widget = qobject_cast<const QWidget*>(child); child_widget && !child_widget->isWindow())
      walk(child_widget, cuts);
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
    if (top->isVisible()) walk(top, cuts);
  for (const Painted& entry : painted()) {
    const painted_text::Report& report = entry.report;
    const bool wide = report.needed_width > report.room.width() + 1;
    const bool tall = report.needed_height > report.room.height() + 1;
    // Elided on purpose passes only when the painter says where it reads whole.
    if ((!wide && !tall) || (report.elided_on_purpose && !report.shown_whole_in.isEmpty())) continue;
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

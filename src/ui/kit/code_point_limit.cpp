/*
 * Keeps a line edit's text within a number of code points, cutting it once at setup and again on
 * each change.
 */
#include "ui/kit/code_point_limit.h"

#include <QLineEdit>
#include <QSignalBlocker>
#include <algorithm>

#include "core/common/text_utils.h"

namespace pv::code_point_limit {
namespace {

void enforce(QLineEdit* edit, int limit) {
  const QString text = edit->text();
  if (text_utils::code_point_count(text) <= limit) return;
  const QString cut = text_utils::left_code_points(text, limit);
  const int cursor = std::min<int>(edit->cursorPosition(), static_cast<int>(cut.size()));
  {
    // Without the blocker, setText would emit textChanged and re-enter enforce before the cursor
    // is restored.
    const QSignalBlocker blocker(edit);
    edit->setText(cut);
    edit->setCursorPosition(cursor);
  }
  // Tells other listeners about the cut; enforce runs again but returns at once, since the text
  // now fits.
  emit edit->textChanged(cut);
}

}  // namespace

void limit_line_edit(QLineEdit* edit, int limit) {
  // Two units a code point at most; the exact cut follows each change.
  edit->setMaxLength(limit * 2);
  enforce(edit, limit);
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit, limit] { enforce(edit, limit); });
}

}  // namespace pv::code_point_limit

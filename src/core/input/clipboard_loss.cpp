#include "core/input/clipboard_loss.h"

namespace pv {

QString clipboard_loss_text(const ClipboardLoss& loss, const std::function<QString(const QString& key)>& text) {
  QStringList said;
  // Both at once in one sentence: two near-identical ones would not fit the card.
  if (loss.clipboard_unseen && loss.primary_unseen)
    said << text(QStringLiteral("dictation_both_unseen"));
  else if (loss.clipboard_unseen)
    said << text(QStringLiteral("dictation_clipboard_unseen"));
  else if (loss.primary_unseen)
    said << text(QStringLiteral("dictation_primary_unseen"));
  if (!loss.left_behind.isEmpty()) {
    // A long list of formats would push the rest off the card.
    constexpr qsizetype NAMED = 3;
    QString formats = loss.left_behind.mid(0, NAMED).join(QStringLiteral(", "));
    if (loss.left_behind.size() > NAMED) formats += QStringLiteral(" (+%1)").arg(loss.left_behind.size() - NAMED);
    said << text(QStringLiteral("dictation_clipboard_formats_left")).replace(QStringLiteral("{formats}"), formats);
  }
  return said.join(QLatin1Char(' '));
}

}  // namespace pv

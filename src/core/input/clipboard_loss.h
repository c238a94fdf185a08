#pragma once
// What a paste could not keep of the user's selections: one that could not
// be read beforehand (the dictated text took its place), or formats that
// were not put back. Told on the dictation's card.
#include <QString>
#include <QStringList>
#include <functional>

namespace pv {

struct ClipboardLoss {
  bool clipboard_unseen = false;
  bool primary_unseen = false;
  QStringList left_behind;  // formats of the clipboard not put back
  bool empty() const { return !clipboard_unseen && !primary_unseen && left_behind.isEmpty(); }
};

// The card's words for a loss, from the interface texts; empty for none.
QString clipboard_loss_text(const ClipboardLoss& loss, const std::function<QString(const QString& key)>& text);

}  // namespace pv

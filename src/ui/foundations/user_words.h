#pragma once
// Words a text shown to the user must not hold: what only someone with the
// source can act on (the README, a checksum) and the names and suffixes of
// the program's own files. The text tables and the gallery's shown texts
// are both checked against it.
#include <QString>

namespace pv::user_words {

// The first such word in text, as written there, or an empty string.
QString developer_word(const QString& text);
// The first placeholder a shown text still holds ("{folder}", "{0}",
// Qt's "%1"), or an empty string: the code that filled it in missed it.
QString unfilled_placeholder(const QString& text);
// The first code of the program's own a shown text holds ("quota_exceeded",
// "no_result"): a snake_case word no user says, where words were meant. A
// file name ("call_notes.mp3") or a path is the user's and passes.
QString raw_code(const QString& text);

}  // namespace pv::user_words

#pragma once
// Unicode helpers (ICU) shared by every comparison, search key and fold, so
// that all of them agree.
#include <QString>

namespace pv::text_utils {

// Full case folding ("ß" -> "ss", "ﬁ" -> "fi").
QString casefold(const QString& text);
QString nfc(const QString& text);
QString nfd(const QString& text);
QString nfkc(const QString& text);
QString nfkd(const QString& text);
// NFKD, combining marks removed, then NFC: "Élève" -> "Eleve".
QString strip_accents(const QString& text);
// True for general categories Mn, Mc and Me.
bool is_combining_mark(char32_t cp);

}  // namespace pv::text_utils

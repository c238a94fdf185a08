#pragma once
// Unicode helpers (ICU) shared by every comparison, search key and fold, so
// that all of them agree.
#include <QString>
#include <QStringList>
#include <string>
#include <string_view>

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
// True for general category Mn only (nonspacing marks: accents, not vowel signs).
bool is_nonspacing_mark(char32_t cp);
// Canonical combining class (0 for base characters).
int combining_class(char32_t cp);
// A letter (Lu, Ll, Lt, Lm, Lo) or a character with a Unicode numeric type
// (Python's str.isalnum): "7", "½" and "Ⅻ" count, marks and symbols do not.
bool is_alnum(char32_t cp);
// A word character as regular expressions see it (\w): the underscore or
// is_alnum. The same set as general categories L and N plus the underscore.
bool is_word_char(char32_t cp);

// White space as "trimmed text" means it: the Unicode white space characters
// (general category Zs, or bidirectional class WS, B or S), which include the
// separators U+001C to U+001F (Python's str.isspace).
constexpr bool is_trim_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
// Text with that white space removed at both ends.
QString trimmed(const QString& text);
// The same for UTF-8 text.
std::string trimmed(std::string_view utf8);

// Full Unicode lower-casing, locale-independent ("İ" -> "i̇").
QString lower(const QString& text);

// Cuts at every run of trim space, dropping empty pieces.
QStringList split_whitespace(const QString& text);

// Lengths and cuts in code points, never splitting a surrogate pair.
qsizetype code_point_count(const QString& text);
QString left_code_points(const QString& text, qsizetype count);

}  // namespace pv::text_utils

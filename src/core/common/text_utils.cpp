/*
 * Wraps ICU and Qt so that folding, normalizing, classifying, trimming and cutting text each have
 * one definition. The functions that change text through ICU copy it into an icu::UnicodeString
 * and copy the result back, and the four normalization forms share one helper. strip_accents is
 * built from two of those forms and the mark test. Trimming and splitting use is_trim_space from
 * the header instead of ICU, and the code point functions walk UTF-16 through one small decoder.
 * Nothing here keeps state between calls.
 */
#include "core/common/text_utils.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <QList>
#include <algorithm>
#include <utility>
#include <vector>

namespace pv::text_utils {
namespace {

// Both string types hold UTF-16, so the units are copied as they are; the result does not depend
// on s staying alive.
icu::UnicodeString to_icu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<int32_t>(s.size()));
}

// The length is passed because an ICU buffer need not end in a zero unit.
QString from_icu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

using Getter = const icu::Normalizer2* (*)(UErrorCode&);

// Text comes back unchanged when ICU cannot supply the normalizer or fails while running it, so
// callers get no sign of a failure.
QString normalize(const QString& text, Getter get) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(status);
  if (U_FAILURE(status) || n == nullptr) return text;
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  return U_FAILURE(status) ? text : from_icu(out);
}

}  // namespace

// Folding can lengthen the text, so an index into the input does not hold for the result.
QString casefold(const QString& text) {
  icu::UnicodeString s = to_icu(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

QString nfc(const QString& text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }
QString nfd(const QString& text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }
QString nfkc(const QString& text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }
QString nfkd(const QString& text) { return normalize(text, &icu::Normalizer2::getNFKDInstance); }

bool is_combining_mark(char32_t cp) {
  const int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_nonspacing_mark(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK; }

int combining_class(char32_t cp) { return u_getCombiningClass(static_cast<UChar32>(cp)); }

// NFKD turns "é" into "e" plus U+0301, and the loop drops the mark. It also splits what carries no
// accent, such as Hangul syllables, which the closing NFC puts together again. Compatibility forms
// stay replaced: "ﬁ" comes out as "fi".
QString strip_accents(const QString& text) {
  const QString decomposed = nfkd(text);
  QString out;
  out.reserve(decomposed.size());
  // Whole code points are tested, as a mark beyond U+FFFF takes two UTF-16 units and neither half
  // would be seen as a mark.
  const auto ucs4 = decomposed.toUcs4();
  for (char32_t cp : ucs4) {
    if (is_combining_mark(cp)) continue;
    out += QString::fromUcs4(&cp, 1);
  }
  return nfc(out);
}

bool is_alnum(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_word_char(char32_t cp) {
  // ASCII is settled by ranges without asking ICU; the underscore needs no test below, being ASCII
  // itself.
  if (cp < 0x80)
    return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || cp == U'_';
  return is_alnum(cp);
}

// Single UTF-16 units are enough here: no trim space lies beyond U+FFFF, so half of a surrogate
// pair never matches. In text of white space only, begin reaches end and the result is empty.
QString trimmed(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && is_trim_space(text.at(begin).unicode())) ++begin;
  while (end > begin && is_trim_space(text.at(end - 1).unicode())) --end;
  return text.mid(begin, end - begin);
}

std::string trimmed(std::string_view utf8) {
  // Every trim space is a BMP character, so decoding a code point at each end
  // is enough; anything that is not valid UTF-8 stops the trim.
  auto decode_at = [&](size_t i, size_t& len) -> char32_t {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      len = 1;
      return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      len = 2;
      // U+00A0 is stored as C2 A0: (0x02 << 6) | 0x20 gives 0xA0.
      return ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
    }
    if ((b0 & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      len = 3;
      return ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
    }
    len = 1;
    // Four-byte characters and stray continuation bytes end here; U+FFFD is no trim space, so the
    // loop that asked stops.
    return 0xFFFD;
  };
  size_t begin = 0;
  while (begin < utf8.size()) {
    size_t len = 1;
    if (!is_trim_space(decode_at(begin, len))) break;
    begin += len;
  }
  size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    const char32_t cp = decode_at(start, len);
    // The character must end exactly at end. With the bytes 20 80, start walks back to the space,
    // whose length 1 does not reach end 2, so the trim stops and both bytes stay.
    if (start + len != end || !is_trim_space(cp)) break;
    end = start;
  }
  return std::string(utf8.substr(begin, end - begin));
}

QString lower(const QString& text) {
  // Plain ASCII lowers the same without ICU, whose first use reads its
  // locale data (the settings' hotkey names on the way to the bubble).
  if (std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; })) {
    // Shares its data with text until the loop below asks for writable characters, which makes it
    // a copy of its own.
    QString out = text;
    for (QChar& c : out)
      if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    return out;
  }
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the result the same for every user: under Turkish rules "I" would become
  // a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

namespace {
// Code point at index i (UTF-16) and its width in units.
char32_t code_point_at(const QString& s, qsizetype i, int* width) {
  // A surrogate without its partner is returned as it is with width 1. The width is never 0, so
  // loops that advance by it always end.
  const QChar c = s.at(i);
  if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
    *width = 2;
    return QChar::surrogateToUcs4(c, s.at(i + 1));
  }
  *width = 1;
  return c.unicode();
}
}  // namespace

QStringList split_whitespace(const QString& text) {
  QStringList pieces;
  QString current;
  for (qsizetype i = 0; i < text.size();) {
    int w = 1;
    const char32_t cp = code_point_at(text, i, &w);
    if (is_trim_space(cp)) {
      // Taking the piece also empties current, so the second space in "a  b" finds nothing to add.
      if (!current.isEmpty()) pieces.append(std::exchange(current, QString()));
    } else {
      current += text.mid(i, w);
    }
    i += w;
  }
  // The last piece has no white space after it to close it.
  if (!current.isEmpty()) pieces.append(current);
  return pieces;
}

// "a" followed by U+1F600 is three UTF-16 units but counts as 2.
qsizetype code_point_count(const QString& text) {
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++n) {
    int w = 1;
    code_point_at(text, i, &w);
    i += w;
  }
  return n;
}

// A count past the end gives the whole text. For "a", U+1F600, "b" and count 2, i goes 0, 1, 3,
// and left(3) keeps the pair whole.
QString left_code_points(const QString& text, qsizetype count) {
  if (count <= 0) return {};
  qsizetype i = 0;
  for (qsizetype n = 0; i < text.size() && n < count; ++n) {
    int w = 1;
    code_point_at(text, i, &w);
    i += w;
  }
  return text.left(i);
}

}  // namespace pv::text_utils

#include "core/common/text_utils.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <QList>
#include <vector>

namespace pv::text_utils {
namespace {

icu::UnicodeString to_icu(const QString& s) {
  return icu::UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<int32_t>(s.size()));
}

QString from_icu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

using Getter = const icu::Normalizer2* (*)(UErrorCode&);

QString normalize(const QString& text, Getter get) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = get(status);
  if (U_FAILURE(status) || n == nullptr) return text;
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  return U_FAILURE(status) ? text : from_icu(out);
}

}  // namespace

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

QString strip_accents(const QString& text) {
  const QString decomposed = nfkd(text);
  QString out;
  out.reserve(decomposed.size());
  const auto ucs4 = decomposed.toUcs4();
  for (char32_t cp : ucs4) {
    if (is_combining_mark(cp)) continue;
    out += QString::fromUcs4(&cp, 1);
  }
  return nfc(out);
}

}  // namespace pv::text_utils

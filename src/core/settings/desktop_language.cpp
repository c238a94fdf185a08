/*
 * Picks the interface language from environment locale variables, cutting the value down to a bare
 * language code and matching it against a fixed list, with English as the fallback.
 */
#include "core/settings/desktop_language.h"

#include <QtGlobal>

namespace pv::desktop_language {
namespace {

constexpr const char* INTERFACE_LANGUAGES[] = {"en", "fr", "es", "de", "it"};
constexpr const char* LOCALE_VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

}  // namespace

QString interface_language_of_locale(const QString& locale) {
  // language[_territory][.codeset][@modifier]
  QString language = locale.trimmed();
  // "de_DE.UTF-8" loses ".UTF-8", then "_DE"; text without the separator stays whole.
  for (QChar end : {QLatin1Char('@'), QLatin1Char('.'), QLatin1Char('_'), QLatin1Char('-')})
    language = language.section(end, 0, 0);
  language = language.toLower();
  for (const char* supported : INTERFACE_LANGUAGES)
    if (language == QLatin1String(supported)) return language;
  return QStringLiteral("en");
}

QString interface_language_from_locale() {
  for (const char* variable : LOCALE_VARIABLES) {
    const QString value = qEnvironmentVariable(variable);
    // The first non-empty variable decides even when unsupported: LC_ALL=C gives "en" despite
    // LANG=fr_FR.
    if (!value.isEmpty()) return interface_language_of_locale(value);
  }
  return QStringLiteral("en");
}

}  // namespace pv::desktop_language

#pragma once
// The interface text map (locale, then key, then text), built once at
// process start from the five embedded tables; each locale is the English
// table updated with its own entries. The controller reads it for its texts.
#include <QString>
#include <map>

namespace pv::entry {

using TextMap = std::map<QString, std::map<QString, QString>>;

inline constexpr const char* INTERFACE_LOCALES[] = {"en", "fr", "es", "it", "de"};

// Reads the tables; throws pv::Error when one is missing, unreadable or not
// a JSON object.
TextMap build_setup_i18n_map(const QString& folder = {});
// Builds the process's map (once); throws what build_setup_i18n_map throws.
void settle_i18n();
// The process's map (empty before settle_i18n).
const TextMap& I18N();
// The text of key in locale, else in English, else the key itself.
QString interface_text(const QString& locale, const QString& key);

}  // namespace pv::entry

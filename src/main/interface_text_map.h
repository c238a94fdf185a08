#pragma once
// The process's interface text map (locale, then key, then text), built once
// at process start from the five embedded tables; the controller reads it for
// its texts.
#include <QString>

#include "core/config/interface_texts.h"

namespace pv::entry {

// Builds the process's map (once); throws what
// interface_texts::build_setup_i18n_map throws.
void settle_i18n();
// The process's map (empty before settle_i18n).
const interface_texts::TranslationMap& I18N();
// The text of key in locale, else in English, else the key itself.
QString interface_text(const QString& locale, const QString& key);

}  // namespace pv::entry

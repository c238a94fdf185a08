#pragma once
// The languages the recognition server names, by code and by the full
// English name it writes in its replies ("english", "swedish").
#include <QString>

namespace pv::recognition_languages {

// The code of a full language name as the recogniser spells it ("swedish"
// gives "sv", any case and surrounding spaces); "" for a name it does not know.
QString code_for_name(const QString& name);

// The language as a code: a known full name becomes its code; anything else
// comes back lower-cased and trimmed, as it was.
QString as_code(const QString& language);

}  // namespace pv::recognition_languages

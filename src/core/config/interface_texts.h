#pragma once
// The interface text tables ("<lang>.json" for en, fr, es, de, it) are
// embedded in the program; core services that need a few built-in texts and
// the interface itself read them from the same folder.
#include <QString>

namespace pv::interface_texts {

// The resource folder holding the five tables (":/i18n").
QString embedded_dir();

}  // namespace pv::interface_texts

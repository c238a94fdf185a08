#pragma once
// The folder of the five interface text tables embedded in the program.
#include <QString>

namespace pv::interface_text_tables {

// The resource folder holding the five tables (":/i18n").
QString embedded_dir();

}  // namespace pv::interface_text_tables

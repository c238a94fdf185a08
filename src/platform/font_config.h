#pragma once
// The desktop's font configuration read ahead of the first text drawn:
// fontconfig parses its configuration files and maps its caches once per
// process, the first time anyone asks, and Qt asks on the interface thread.
// Opened through the dynamic-library layer: Qt has it loaded already.
#include "platform/dynamic_library.h"

namespace pv::font_config {

inline constexpr const char* FONTCONFIG_LIBRARY = "libfontconfig.so.1";

// Reads the configuration now (any thread; a second call is cheap); false
// when fontconfig cannot be opened or cannot read its configuration, which
// Qt then meets (and tells) on its own.
bool read_ahead(const LibraryLoader& loader = load_dynamic_library);

}  // namespace pv::font_config

#include "platform/font_config.h"

namespace pv::font_config {

bool read_ahead(const LibraryLoader& loader) {
  try {
    const std::unique_ptr<DynamicLibrary> library = loader(QString::fromLatin1(FONTCONFIG_LIBRARY));
    // FcBool FcInit(void): loads the current configuration unless one is.
    using Init = int (*)();
    const auto init = library ? reinterpret_cast<Init>(library->symbol("FcInit")) : nullptr;
    return init != nullptr && init() != 0;
  } catch (const LibraryLoadError&) {
    return false;
  }
}

}  // namespace pv::font_config

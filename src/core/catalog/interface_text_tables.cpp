#include "core/catalog/interface_text_tables.h"

#include <QtCore/qglobal.h>

#include <mutex>

// Resources of a static library are registered by name; this reference also
// keeps the linker from dropping them.
static void register_interface_texts_resource() { Q_INIT_RESOURCE(interface_texts); }

namespace pv::interface_text_tables {

QString embedded_dir() {
  static std::once_flag registered;
  std::call_once(registered, register_interface_texts_resource);
  return QStringLiteral(":/i18n");
}

}  // namespace pv::interface_text_tables

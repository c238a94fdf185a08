#include "core/assistant/assistant_llama.h"

#include <QDir>

#include "core/config/runtime_settings.h"

namespace pv::assistant_llama {

QString assistant_data_dir() {
  if (runtime_settings::is_development_instance()) {
    return QDir(runtime_settings::get_runtime_base_dir()).filePath(QStringLiteral("runtime/assistant-dev"));
  }
  return QDir(runtime_settings::get_user_data_dir(/*prefer_local=*/true)).filePath(QStringLiteral("assistant"));
}

}  // namespace pv::assistant_llama

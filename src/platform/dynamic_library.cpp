/*
 * Wraps dlopen, dlsym and dlclose in an owning object, made only once loading succeeded; a pointer
 * from symbol() must not be used after that object is destroyed.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <QFile>

namespace pv {
namespace {

class DlopenLibrary final : public DynamicLibrary {
 public:
  explicit DlopenLibrary(void* handle) : _handle(handle) {}
  ~DlopenLibrary() override { ::dlclose(_handle); }
  void* symbol(const char* name) const override { return ::dlsym(_handle, name); }

 private:
  void* _handle;
};

}  // namespace

std::unique_ptr<DynamicLibrary> load_dynamic_library(const QString& file_name) {
  const QByteArray encoded = QFile::encodeName(file_name);
  void* handle = ::dlopen(encoded.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Reading dlerror also clears its message, so it is fetched once and kept.
    const char* why = ::dlerror();
    throw LibraryLoadError(why ? why : "cannot load " + encoded.toStdString());
  }
  return std::make_unique<DlopenLibrary>(handle);
}

}  // namespace pv

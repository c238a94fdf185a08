#pragma once
// A shared library opened at run time, with entry points looked up by name.
// The interface lets tests hand in a library of their own making.
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

namespace pv {

// The library could not be loaded (missing, wrong architecture, ...).
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DynamicLibrary {
 public:
  virtual ~DynamicLibrary() = default;
  // The entry point, or null when the library has none of that name.
  virtual void* symbol(const char* name) const = 0;
};

using LibraryLoader = std::function<std::unique_ptr<DynamicLibrary>(const QString& file_name)>;

// dlopen with RTLD_NOW | RTLD_LOCAL; throws LibraryLoadError with dlerror's
// text. The library is closed when the object goes.
std::unique_ptr<DynamicLibrary> load_dynamic_library(const QString& file_name);

}  // namespace pv

#include "core/common/library_table.h"

#include <mutex>
#include <string>
#include <vector>

namespace pv::library_table {
namespace {

// Names the library in the error, which dlsym cannot.
class NamedLibrary final : public DynamicLibrary {
 public:
  NamedLibrary(std::unique_ptr<DynamicLibrary> library, std::string name)
      : _library(std::move(library)), _name(std::move(name)) {}
  void* symbol(const char* name) const override { return _library->symbol(name); }
  const std::string& name() const { return _name; }

 private:
  std::unique_ptr<DynamicLibrary> _library;
  std::string _name;
};

// Every library kept; never destroyed, so none is closed at exit while
// another static's destructor may still call into it.
std::mutex g_kept_lock;
std::vector<std::unique_ptr<NamedLibrary>>& kept() {
  static auto* all = new std::vector<std::unique_ptr<NamedLibrary>>;
  return *all;
}

}  // namespace

void* required_symbol(const DynamicLibrary& library, const char* name) {
  if (void* found = library.symbol(name)) return found;
  const auto* named = dynamic_cast<const NamedLibrary*>(&library);
  throw LibraryLoadError((named ? named->name() : std::string("the library")) + " has no " + name);
}

const DynamicLibrary& keep_loaded(const QString& file_name, const LibraryLoader& loader) {
  std::unique_ptr<DynamicLibrary> library = loader(file_name);
  if (!library) throw LibraryLoadError("cannot load " + file_name.toStdString());
  auto named = std::make_unique<NamedLibrary>(std::move(library), file_name.toStdString());
  std::lock_guard guard(g_kept_lock);
  return *kept().emplace_back(std::move(named));
}

}  // namespace pv::library_table

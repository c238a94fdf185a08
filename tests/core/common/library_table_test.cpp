/*
 * Checks how shared libraries are loaded and their entry points looked up, using an in-memory
 * library in place of a real one. keep_loaded obtains a library through a loader, and resolve then
 * fills a typed function pointer; failures in either step surface as LibraryLoadError.
 */
#include "core/common/library_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pv {
namespace {

class TableLibrary final : public DynamicLibrary {
 public:
  explicit TableLibrary(std::map<std::string, void*> entries) : _entries(std::move(entries)) {}
  // An unknown name gives null, which resolve must turn into an error instead of storing it for a
  // later call.
  void* symbol(const char* name) const override {
    const auto it = _entries.find(name);
    return it == _entries.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, void*> _entries;
};

int answer() { return 42; }

TEST(LibraryTable, ResolvesEntriesAndNamesTheLibraryOfAMissingOne) {
  // Kept by the table for the process's life (a pointer: GCC 16 takes a
  // reference returned beside temporary arguments for a dangling one).
  const DynamicLibrary* kept = &library_table::keep_loaded(QStringLiteral("libstand-in.so.1"), [](const QString&) {
    return std::make_unique<TableLibrary>(std::map<std::string, void*>{{"answer", reinterpret_cast<void*>(&answer)}});
  });
  const DynamicLibrary& library = *kept;
  int (*entry)() = nullptr;
  library_table::resolve(library, "answer", entry);
  EXPECT_EQ(entry(), 42);
  try {
    library_table::resolve(library, "question", entry);
    FAIL() << "a missing entry point resolved";
  } catch (const LibraryLoadError& e) {
    // TableLibrary is never given a name, so the one in the message comes from the keep_loaded
    // call.
    EXPECT_STREQ(e.what(), "libstand-in.so.1 has no question");
  }
}

TEST(LibraryTable, AMissingLibraryIsALoadError) {
  EXPECT_THROW(library_table::keep_loaded(QStringLiteral("libparlovance-absent.so.9")), LibraryLoadError);
  // A loader that returns null must count as a failed load, just like a library that can't be
  // found.
  EXPECT_THROW(library_table::keep_loaded(QStringLiteral("libx.so"), [](const QString&) { return nullptr; }),
               LibraryLoadError);
}

}  // namespace
}  // namespace pv

#pragma once
// Tables of a shared library's entry points, filled once by name from a
// library opened at run time on first use. A library stays loaded once
// loaded, so a table is read from any thread without holding anything.
#include <QString>

#include "platform/dynamic_library.h"

// One member per entry point, typed from the library's own header:
//   PV_LIBRARY_ENTRIES(PV_LIBRARY_ENTRY) inside the table's struct.
#define PV_LIBRARY_ENTRY(name) decltype(&::name) name = nullptr;
// Fills the member of that name from `library` (in a function taking the
// table as `table` and the library as `library`).
#define PV_LIBRARY_RESOLVE(name) ::pv::library_table::resolve(library, #name, table.name);

namespace pv::library_table {

// The entry point name; throws LibraryLoadError when the library lacks it.
void* required_symbol(const DynamicLibrary& library, const char* name);

template <class F>
void resolve(const DynamicLibrary& library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(required_symbol(library, name));
}

// The library opened for the rest of the process's life (never closed:
// tables and objects it made outlive every owner). Throws LibraryLoadError.
const DynamicLibrary& keep_loaded(const QString& file_name, const LibraryLoader& loader = load_dynamic_library);

// A Table filled from the library kept loaded; fill(table, library) runs
// PV_LIBRARY_RESOLVE over the table's entries.
template <class Table, class Fill>
Table load_table(const QString& file_name, Fill fill) {
  // A pointer: GCC 13 takes a reference bound to a call with a temporary
  // argument (the loader) for a dangling one.
  const DynamicLibrary* library = &keep_loaded(file_name);
  Table table;
  fill(table, *library);
  return table;
}

}  // namespace pv::library_table

#pragma once
// Function and source file of machine code, from the symbol table and the
// DWARF line table of the file that holds it (libdw).
#include <cstdint>
#include <optional>
#include <string>

namespace pv::native_symbols {

struct Symbol {
  std::string function;  // bare name, no scope or parameters; "" when unknown
  std::string source;    // source file path; "" when unknown
  int line = 0;
};

// Code at a file offset of an ELF file (as fault logs record frames).
std::optional<Symbol> symbolize_file_offset(const std::string& path, std::uint64_t file_offset);
// Code at an address of this process.
std::optional<Symbol> symbolize_address(const void* address);
// "ns::Class::name(int)" -> "name".
std::string bare_name(const std::string& demangled);

}  // namespace pv::native_symbols

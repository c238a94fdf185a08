/*
 * Turns a code location into a function name and source line. An address is first matched to a
 * mapped file and offset through /proc/self/maps; the offset is then translated through the ELF
 * load segments into the address that libdwfl looks up. Sessions are cached by path for the rest
 * of the run, and one mutex covers the whole lookup.
 */
#include "core/diagnostics/native_symbols.h"

#include <cxxabi.h>

#include <QByteArray>
#include <QFile>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/diagnostics/dw_library.h"

namespace pv::native_symbols {
namespace {

// The callbacks point into libdw, so they are made once it is loaded.
const Dwfl_Callbacks* callbacks(const dw_library::Api& dw) {
  // libdwfl keeps this pointer for the life of a session, so the table must be static.
  static const Dwfl_Callbacks made = {
      .find_elf = dw.dwfl_build_id_find_elf,
      .find_debuginfo = dw.dwfl_standard_find_debuginfo,
      .section_address = dw.dwfl_offline_section_address,
      .debuginfo_path = nullptr,
  };
  return &made;
}

struct Session {
  const dw_library::Api* dw = nullptr;
  Dwfl* dwfl = nullptr;
  // Owned by dwfl and released with it; null when nothing can be symbolised.
  Dwfl_Module* module = nullptr;
  ~Session() {
    if (dwfl) dw->dwfl_end(dwfl);
  }
};

std::mutex g_lock;  // guards g_sessions and every use of a session (libdwfl is not thread-safe)
// Never deleted, so the map stays usable while other statics are destroyed at exit.
std::map<std::string, std::unique_ptr<Session>>& sessions() {
  static auto* s = new std::map<std::string, std::unique_ptr<Session>>;
  return *s;
}

// The caller holds g_lock. Failures are cached too: a path whose session has no module is not
// tried again.
Session* session_for(const std::string& path) {
  auto& all = sessions();
  auto it = all.find(path);
  if (it != all.end()) return it->second.get();
  auto s = std::make_unique<Session>();
  // Without libdw the session stays empty: nothing is symbolised, as for a
  // file without symbols.
  try {
    s->dw = &dw_library::api();
  } catch (const LibraryLoadError&) {
    return all.emplace(path, std::move(s)).first->second.get();
  }
  const dw_library::Api& dw = *s->dw;
  s->dwfl = dw.dwfl_begin(callbacks(dw));
  if (s->dwfl) {
    // With -1 for the descriptor, libdwfl opens the file by its path itself.
    s->module = dw.dwfl_report_elf(s->dwfl, path.c_str(), path.c_str(), -1, 0, false);
    dw.dwfl_report_end(s->dwfl, nullptr, nullptr);
  }
  return all.emplace(path, std::move(s)).first->second.get();
}

// Finds the load segment whose file bytes hold the offset. With p_offset 0x1000, p_vaddr 0x2000
// and bias 0, offset 0x1234 gives 0x2234; an offset outside every load segment gives none.
std::optional<GElf_Addr> address_of_offset(const dw_library::Api& dw, Dwfl_Module* module, std::uint64_t offset) {
  GElf_Addr bias = 0;
  Elf* elf = dw.dwfl_module_getelf(module, &bias);
  if (!elf) return std::nullopt;
  size_t count = 0;
  if (dw.elf_getphdrnum(elf, &count) != 0) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (!dw.gelf_getphdr(elf, static_cast<int>(i), &header) || header.p_type != PT_LOAD) continue;
    if (offset >= header.p_offset && offset < header.p_offset + header.p_filesz)
      return offset - header.p_offset + header.p_vaddr + bias;
  }
  return std::nullopt;
}

}  // namespace

// "int ns::g<a::B>(int)" shrinks to "int ns::g<a::B>", then "int ns::g", then "g".
std::string bare_name(const std::string& demangled) {
  std::string name = demangled;
  // Cut the parameter list at the last top-level "(".
  int depth = 0;
  // Scanning backwards pairs nested parentheses and drops trailing qualifiers: "a::f(void
  // (*)(int)) const" becomes "a::f".
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      name.resize(i);
      break;
    }
  }
  // An operator keeps its symbol ("operator<<"); its angle brackets are no
  // template arguments.
  for (std::size_t at = name.rfind("operator"); at != std::string::npos;
       at = at == 0 ? std::string::npos : name.rfind("operator", at - 1)) {
    const auto word_char = [&](std::size_t i) {
      return i < name.size() && (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '_');
    };
    // Skips identifiers that merely contain the word, such as "my_operator"; "operator bool"
    // passes because a space follows.
    if ((at > 0 && word_char(at - 1)) || word_char(at + 8)) continue;
    std::string op = name.substr(at);
    // "operator<< <char>" names its template arguments after a space.
    if (const auto space = op.find(" <"); space != std::string::npos) op.resize(space);
    return op;
  }
  // Drop the function's own template arguments ("f<int, a::B>" -> "f"),
  // then the scope and return type outside any angle brackets.
  if (!name.empty() && name.back() == '>') {
    depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      if (name[i] == '<' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  depth = 0;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '>') ++depth;
    if (name[i] == '<') --depth;
    if (depth != 0) continue;
    if (name[i] == ' ' || (name[i] == ':' && i > 0 && name[i - 1] == ':')) return name.substr(i + 1);
  }
  return name;
}

std::optional<Symbol> symbolize_file_offset(const std::string& path, std::uint64_t file_offset) {
  std::lock_guard guard(g_lock);
  Session* s = session_for(path);
  // Must come before dw is dereferenced: a session made without libdw has both pointers null.
  if (!s->module) return std::nullopt;
  const dw_library::Api& dw = *s->dw;
  const std::optional<GElf_Addr> address = address_of_offset(dw, s->module, file_offset);
  if (!address) return std::nullopt;
  Symbol symbol;
  if (const char* raw = dw.dwfl_module_addrname(s->module, *address)) {
    int status = 0;
    // The demangler allocates with malloc, hence std::free. If it fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    symbol.function = bare_name(status == 0 && demangled ? demangled.get() : raw);
  }
  if (Dwfl_Line* line = dw.dwfl_module_getsrc(s->module, *address)) {
    int lineno = 0;
    if (const char* source = dw.dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      symbol.source = source;
      symbol.line = lineno;
    }
  }
  if (symbol.function.empty() && symbol.source.empty()) return std::nullopt;
  return symbol;
}

// An address 0x234 bytes into a mapping with file offset 0x2000 becomes offset 0x2234. Mappings
// without an absolute path, such as [stack], are skipped.
std::optional<Symbol> symbolize_address(const void* address) {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& line : maps.readAll().split('\n')) {
    const QList<QByteArray> parts = line.simplified().split(' ');
    if (parts.size() < 6 || !parts[5].startsWith('/')) continue;
    const QList<QByteArray> range = parts[0].split('-');
    if (range.size() != 2) continue;
    const std::uintptr_t start = range[0].toULongLong(nullptr, 16);
    const std::uintptr_t end = range[1].toULongLong(nullptr, 16);
    if (addr < start || addr >= end) continue;
    const std::uint64_t offset = addr - start + parts[2].toULongLong(nullptr, 16);
    // The path is cut from the unsplit line because parts[5] ends at its first space. No earlier
    // field contains "/", so the first match is the path's start.
    return symbolize_file_offset(line.mid(line.indexOf(parts[5])).toStdString(), offset);
  }
  return std::nullopt;
}

}  // namespace pv::native_symbols

#include "platform/kept_clipboard_wire.h"

namespace pv::kept_clipboard {
namespace {

constexpr std::string_view MAGIC = "PVK1";

void put_u32(std::string& out, std::size_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_formats(std::string& out, const Formats& formats) {
  put_u32(out, formats.size());
  for (const Format& format : formats) {
    put_u32(out, format.name.size());
    out.append(format.name);
    put_u32(out, format.bytes.size());
    out.append(format.bytes);
  }
}

struct Reader {
  std::string_view rest;
  bool u32(std::size_t& value) {
    if (rest.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(rest.data());
    value = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    rest.remove_prefix(4);
    return true;
  }
  bool piece(std::string_view& out) {
    std::size_t size = 0;
    if (!u32(size) || rest.size() < size) return false;
    out = rest.substr(0, size);
    rest.remove_prefix(size);
    return true;
  }
  bool formats(Formats& out) {
    std::size_t count = 0;
    // Each format takes at least its two lengths.
    if (!u32(count) || count > rest.size() / 8) return false;
    out.resize(count);
    for (Format& format : out)
      if (!piece(format.name) || !piece(format.bytes)) return false;
    return true;
  }
};

}  // namespace

std::string encode(const Selections& selections) {
  std::string out(MAGIC);
  put_formats(out, selections.clipboard);
  put_formats(out, selections.primary);
  return out;
}

std::optional<Selections> decode(std::string_view bytes) {
  if (bytes.substr(0, MAGIC.size()) != MAGIC) return std::nullopt;
  Reader reader{bytes.substr(MAGIC.size())};
  Selections selections;
  if (!reader.formats(selections.clipboard) || !reader.formats(selections.primary) || !reader.rest.empty())
    return std::nullopt;
  return selections;
}

}  // namespace pv::kept_clipboard

#pragma once
// The bytes the program hands its clipboard keeper through a memory file:
// the clipboard's and the primary selection's formats, each a name and its
// bytes. Plain C++ so that the keeper, which carries no Qt, reads what the
// program writes.
//   "PVK1", then for each selection: u32 count, then count times
//   u32 name length, name, u32 bytes length, bytes (integers big-endian).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::kept_clipboard {

// The keeper's executable, found beside the program, and its first
// argument: "--keep-clipboard wayland|x11 DISPLAY", the bytes on its
// standard input.
inline constexpr const char* KEEPER_PROGRAM_NAME = "parlovance-clipboard-keeper";
inline constexpr const char* SERVE_SWITCH = "--keep-clipboard";

// The seat keeps no larger selection for a restore; a little room for names.
inline constexpr std::size_t MAX_ENCODED_BYTES = 2 * 32 * 1024 * 1024 + 64 * 1024;

struct Format {
  std::string_view name;
  std::string_view bytes;
};
using Formats = std::vector<Format>;

struct Selections {
  Formats clipboard;
  Formats primary;
};

std::string encode(const Selections& selections);
// The formats point into bytes; nullopt for bytes that are not one whole
// encoding.
std::optional<Selections> decode(std::string_view bytes);

}  // namespace pv::kept_clipboard

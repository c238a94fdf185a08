#pragma once
// The file the program hands its clipboard keeper (a memory file on its
// standard input): the clipboard's and the primary selection's formats,
// each a name and its bytes. Written and read in pieces, so that neither
// side holds a large clipboard twice; plain C++ so that the keeper, which
// carries no Qt, reads what the program writes.
//   "PVK2", then for each selection: u32 count, then count times
//   u32 name length, name, u64 bytes length, bytes (integers big-endian).
//   Bytes equal to a format written before are not written again: their
//   length is REPEAT, followed by the u64 offset and u64 length of those.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::kept_clipboard {

// The keeper's executable, found beside the program, and its first
// argument: "--keep-clipboard wayland|x11 DISPLAY", the file on its
// standard input.
inline constexpr const char* KEEPER_PROGRAM_NAME = "parlovance-clipboard-keeper";
inline constexpr const char* SERVE_SWITCH = "--keep-clipboard";
// An X keeper's last argument when the names are an X owner's own: offered
// as they are, none added.
inline constexpr const char* X_NAMES_SWITCH = "--x-names";

// A format as the program writes it.
struct Format {
  std::string_view name;
  std::string_view bytes;
};
using Formats = std::vector<Format>;

struct Selections {
  Formats clipboard;
  Formats primary;
};

// Writes selections to fd from where it stands; false when a write failed
// (errno tells why).
bool write_to(int fd, const Selections& selections);

// A format as the keeper reads it: its name, and where its bytes lie.
struct Stored {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
struct StoredSelections {
  std::vector<Stored> clipboard;
  std::vector<Stored> primary;
};

// The names and places of the formats in fd, read from its start without
// reading their bytes; nullopt for a file that is not one whole encoding.
std::optional<StoredSelections> read_index(int fd);

// size bytes at offset; false when the file holds fewer.
bool read_at(int fd, std::uint64_t offset, std::size_t size, char* out);

}  // namespace pv::kept_clipboard

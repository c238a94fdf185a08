#include "platform/kept_clipboard_wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pv::kept_clipboard {
namespace {

constexpr std::string_view MAGIC = "PVK2";
// A large format goes to the file this much at a time.
constexpr std::size_t WRITE_PIECE = 1 << 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), WRITE_PIECE));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

bool write_formats(int fd, const Formats& formats) {
  std::string head;
  put(head, formats.size(), 4);
  if (!write_all(fd, head)) return false;
  for (const Format& format : formats) {
    head.clear();
    put(head, format.name.size(), 4);
    head.append(format.name);
    put(head, format.bytes.size(), 8);
    if (!write_all(fd, head) || !write_all(fd, format.bytes)) return false;
  }
  return true;
}

struct Reader {
  int fd;
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  bool number(std::uint64_t& value, int bytes) {
    unsigned char b[8];
    if (end - at < static_cast<std::uint64_t>(bytes) ||
        !read_at(fd, at, static_cast<std::size_t>(bytes), reinterpret_cast<char*>(b)))
      return false;
    at += static_cast<std::uint64_t>(bytes);
    value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | b[i];
    return true;
  }
  bool formats(std::vector<Stored>& out) {
    std::uint64_t count = 0;
    // Each format takes at least its two lengths.
    if (!number(count, 4) || count > (end - at) / 12) return false;
    out.resize(count);
    for (Stored& format : out) {
      std::uint64_t length = 0;
      if (!number(length, 4) || end - at < length) return false;
      format.name.resize(length);
      if (!read_at(fd, at, length, format.name.data())) return false;
      at += length;
      if (!number(format.size, 8) || end - at < format.size) return false;
      format.offset = at;
      at += format.size;
    }
    return true;
  }
};

}  // namespace

bool write_to(int fd, const Selections& selections) {
  return write_all(fd, MAGIC) && write_formats(fd, selections.clipboard) && write_formats(fd, selections.primary);
}

std::optional<StoredSelections> read_index(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || file.st_size < static_cast<off_t>(MAGIC.size())) return std::nullopt;
  std::string magic(MAGIC.size(), '\0');
  if (!read_at(fd, 0, magic.size(), magic.data()) || magic != MAGIC) return std::nullopt;
  Reader reader{fd, MAGIC.size(), static_cast<std::uint64_t>(file.st_size)};
  StoredSelections stored;
  if (!reader.formats(stored.clipboard) || !reader.formats(stored.primary) || reader.at != reader.end)
    return std::nullopt;
  return stored;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, char* out) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pv::kept_clipboard

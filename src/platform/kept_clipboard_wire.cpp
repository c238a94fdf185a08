#include "platform/kept_clipboard_wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pv::kept_clipboard {
namespace {

constexpr std::string_view MAGIC = "PVK2";
// A length no format has: the bytes are those of an earlier format.
constexpr std::uint64_t REPEAT = ~std::uint64_t{0};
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

// Where each format's bytes went: one text offered under five names is
// written, and later kept in memory, once.
struct Written {
  std::string_view bytes;
  std::uint64_t offset;
};

struct Writer {
  int fd;
  std::uint64_t at = 0;
  std::vector<Written> written;
  bool all(std::string_view bytes) {
    if (!write_all(fd, bytes)) return false;
    at += bytes.size();
    return true;
  }
  const Written* earlier(std::string_view bytes) const {
    if (bytes.empty()) return nullptr;
    for (const Written& w : written)
      if (w.bytes.size() == bytes.size() && (w.bytes.data() == bytes.data() || w.bytes == bytes)) return &w;
    return nullptr;
  }
  bool formats(const Formats& formats) {
    std::string head;
    put(head, formats.size(), 4);
    if (!all(head)) return false;
    for (const Format& format : formats) {
      head.clear();
      put(head, format.name.size(), 4);
      head.append(format.name);
      if (const Written* same = earlier(format.bytes)) {
        put(head, REPEAT, 8);
        put(head, same->offset, 8);
        put(head, format.bytes.size(), 8);
        if (!all(head)) return false;
        continue;
      }
      put(head, format.bytes.size(), 8);
      if (!all(head)) return false;
      written.push_back({format.bytes, at});
      if (!all(format.bytes)) return false;
    }
    return true;
  }
};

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
      const std::uint64_t entry = at;
      std::uint64_t length = 0;
      if (!number(length, 4) || end - at < length) return false;
      format.name.resize(length);
      if (!read_at(fd, at, length, format.name.data())) return false;
      at += length;
      if (!number(format.size, 8)) return false;
      if (format.size == REPEAT) {
        // Only bytes that lie wholly before this entry are taken.
        if (!number(format.offset, 8) || !number(format.size, 8) || format.offset < MAGIC.size() ||
            format.offset > entry || format.size > entry - format.offset)
          return false;
        continue;
      }
      if (end - at < format.size) return false;
      format.offset = at;
      at += format.size;
    }
    return true;
  }
};

}  // namespace

bool write_to(int fd, const Selections& selections) {
  Writer writer{fd, 0, {}};
  return writer.all(MAGIC) && writer.formats(selections.clipboard) && writer.formats(selections.primary);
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

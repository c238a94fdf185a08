#include "core/common/disk_space.h"

#include <sys/statvfs.h>

#include <QFile>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/common/error.h"

namespace pv::disk_space {
namespace {

// What the C library, the media converter and SQLite say for a full disk.
constexpr const char* FULL_DISK_WORDS[] = {"no space left on device", "disk quota exceeded", "database or disk is full"};

}  // namespace

bool text_says_disk_full(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* words : FULL_DISK_WORDS)
    if (lowered.find(words) != std::string::npos) return true;
  return false;
}

bool is_disk_full_errno(int err) { return err == ENOSPC || err == EDQUOT; }

bool is_disk_full(const std::exception& failure) {
  // A cause chain is short; the bound only guards against a cycle.
  const std::exception* current = &failure;
  std::exception_ptr keep;
  for (int depth = 0; current && depth < 16; ++depth) {
    if (const auto* error = dynamic_cast<const Error*>(current)) {
      const auto found = error->attributes().find("errno");
      if (found != error->attributes().end() && found->is_number_integer() &&
          is_disk_full_errno(found->get<int>()))
        return true;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(current))
      if (system->code().category() == std::generic_category() || system->code().category() == std::system_category())
        if (is_disk_full_errno(system->code().value())) return true;
    if (text_says_disk_full(current->what())) return true;
    keep = error_cause(*current);
    current = held_exception(keep);
  }
  return false;
}

bool is_disk_full(const std::exception_ptr& failure) {
  const std::exception* held = held_exception(failure);
  return held && is_disk_full(*held);
}

std::optional<std::uint64_t> free_bytes(const QString& path) {
  struct statvfs st {};
  if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace pv::disk_space

#pragma once
// Whether a failure came from a disk without space: the write that failed,
// the converter's own words for it, or SQLite's.
#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

namespace pv::disk_space {

// What a program or library prints for a full disk is in text.
bool text_says_disk_full(std::string_view text);
// ENOSPC or EDQUOT.
bool is_disk_full_errno(int err);
// The failure, or any cause under it, ran out of space.
bool is_disk_full(const std::exception& failure);
bool is_disk_full(const std::exception_ptr& failure);
// Bytes an ordinary user may still write on the filesystem of path;
// nullopt when it cannot be told.
std::optional<std::uint64_t> free_bytes(const QString& path);

}  // namespace pv::disk_space

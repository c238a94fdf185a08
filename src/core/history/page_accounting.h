#pragma once
// The accounting of a database file's pages, as SQLite's own check keeps
// it: every page but the first is reached exactly once, from a table's or
// index's tree, an overflow chain or the list of free pages, and the
// header's count of free pages is the list's length. Goes through the file
// in steps that a stop can cut short and a later run carry on from.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace pv::page_accounting {

// Where a walk stands. What it has counted is kept as a count and two sums
// of the pages reached, so that the record of a walk cut short stays small
// whatever the file's size.
struct Walk {
  bool free_list_counted = false;
  std::uint64_t count = 0;
  std::uint64_t sum_a = 0;
  std::uint64_t sum_b = 0;
  std::uint64_t root = 0;                                     // index into the roots
  std::int64_t leaf_depth = -1;                               // of the current tree's leaves met so far
  std::vector<std::pair<std::uint32_t, std::uint32_t>> path;  // (page, next child) from the root down
  bool operator==(const Walk&) const = default;

  QByteArray to_text() const;
  // nullopt where the text is not one to_text wrote.
  static std::optional<Walk> from_text(const QByteArray& text);
};

// The variable-length integer of the file format at bytes[at], at moved
// past it; nullopt where it runs past end.
std::optional<std::uint64_t> varint(const QByteArray& bytes, qsizetype& at, qsizetype end);

enum class Verdict { STOPPED, SOUND, DAMAGED };

// Goes on with walk through the pages of the database file at path, whose
// trees start at roots (the root pages sqlite_schema names; page 1 is
// added). The file must not change between the steps of one walk, and must
// have no write-ahead log with pages not yet in it. stopped() is asked
// between steps. A file that cannot be opened is DAMAGED.
Verdict walk_pages(const QString& path, std::vector<std::uint32_t> roots, Walk& walk,
                   const std::function<bool()>& stopped);

}  // namespace pv::page_accounting

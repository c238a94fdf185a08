#pragma once
// Reading out what still reads from a damaged store: the rows of a table
// copied in rowid order, the unreadable spans skipped.
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/history/sqlite_storage.h"

namespace pv::history_salvage {

// A table's or column's name as SQL quotes it.
QString quoted(const QString& name);

// A copy of a damaged file that reads at its best, made beside it:
// a file cut short of the page count its header gives (which SQLite refuses
// whole) is extended with empty pages to that count, and a write-ahead log
// beside it is folded into the copy, so that every read and the page scan
// see one file and no read goes through the log. nullopt when the file is
// whole and has no log, or is not a database. The caller removes the copy
// (remove_copy). std::system_error when it cannot be made.
std::optional<QString> extended_copy(const QString& path);
// Removes a copy made by extended_copy and the files SQLite kept beside it.
void remove_copy(const QString& copy);

// Runs the writes of one batch: the caller may take its lock and end its
// transaction around each, so that others write between batches. Empty
// runs them as they come.
using InTurn = std::function<void(const std::function<void()>& writes)>;

// Copies every row of table that reads from damaged (a read-only
// connection) into the table of that name in into, column by column where
// both have the column; rows whose key into already holds are left out.
// Reads in batches that halve on damage and grow again past it. Stops
// early when stopped() answers true. Returns the rows copied; a schema that
// cannot be read gives 0. Errors of into reach the caller.
std::int64_t copy_readable_rows(ClosingConnection& damaged, ClosingConnection& into, const QString& table,
                                const std::function<bool()>& stopped = {}, const InTurn& in_turn = {});

// Reads the rows of table straight from the pages of file, where the
// table's own tree no longer leads to them (its inner pages lost with the
// end of a file cut short): every leaf page whose records have the shape of
// the table's rows (the schema read through damaged) is copied into the
// table of that name in into, rows whose key into holds left out. Pages on
// the list of free pages are never read: what was deleted stays deleted.
// Where the list is lost with the end of a cut file, the pages it named are
// read as the others. Returns the rows copied.
std::int64_t copy_rows_from_pages(const QString& file, ClosingConnection& damaged, ClosingConnection& into,
                                  const QString& table, const std::function<bool()>& stopped = {},
                                  const InTurn& in_turn = {});

}  // namespace pv::history_salvage

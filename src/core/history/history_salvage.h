#pragma once
// Reading out what still reads from a damaged store: the rows of a table
// copied in rowid order, the unreadable spans skipped.
#include <QString>
#include <cstdint>
#include <functional>

#include "core/history/sqlite_storage.h"

namespace pv::history_salvage {

// Copies every row of table that reads from damaged (a read-only
// connection) into the table of that name in into, column by column where
// both have the column; rows whose key into already holds are left out.
// Stops early when stopped() answers true. Returns the rows copied; a
// schema that cannot be read gives 0. Errors of into reach the caller.
std::int64_t copy_readable_rows(ClosingConnection& damaged, ClosingConnection& into, const QString& table,
                                const std::function<bool()>& stopped = {});

}  // namespace pv::history_salvage

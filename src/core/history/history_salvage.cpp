#include "core/history/history_salvage.h"

#include <sqlite3.h>

#include <QStringList>
#include <limits>
#include <optional>
#include <vector>

namespace pv::history_salvage {
namespace {

// Rows read at once while the pages read; one at a time near damage.
constexpr int CHUNK_ROWS = 256;
// Reads that may fail before the rest of a badly damaged table is given up.
constexpr int MAX_FAILED_READS = 100000;

QString quoted(const QString& name) { return u'"' + QString(name).replace(u'"', QStringLiteral("\"\"")) + u'"'; }

QStringList column_names(ClosingConnection& conn, const QString& table) {
  QStringList names;
  for (const SqlRow& row : conn.query("SELECT name FROM pragma_table_info(?)", {table})) names << row[0].to_text();
  return names;
}

// a + step, or nullopt past the largest rowid. Unsigned arithmetic is
// modular, and so is the conversion back.
std::optional<std::int64_t> advanced(std::int64_t a, std::uint64_t step) {
  const std::uint64_t room =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - static_cast<std::uint64_t>(a);
  if (step > room) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + step);
}

}  // namespace

std::int64_t copy_readable_rows(ClosingConnection& damaged, ClosingConnection& into, const QString& table,
                                const std::function<bool()>& stopped) {
  QStringList columns;
  try {
    const QStringList theirs = column_names(damaged, table);
    for (const QString& name : column_names(into, table))
      if (theirs.contains(name)) columns << quoted(name);
  } catch (const DatabaseError&) {
    return 0;  // the schema itself is unreadable
  }
  if (columns.isEmpty()) return 0;
  const QString list = columns.join(QStringLiteral(", "));
  QStringList marks;
  for (qsizetype i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
  // By rowid on the table itself: no index of the damaged file is read.
  SqlStatement read = damaged.prepare(
      (QStringLiteral("SELECT rowid, ") + list + QStringLiteral(" FROM ") + quoted(table) +
       QStringLiteral(" WHERE rowid > ? ORDER BY rowid LIMIT ?"))
          .toStdString());
  SqlStatement write = into.prepare((QStringLiteral("INSERT OR IGNORE INTO ") + quoted(table) + QStringLiteral(" (") +
                                     list + QStringLiteral(") VALUES (") + marks.join(QStringLiteral(", ")) +
                                     QStringLiteral(")"))
                                        .toStdString());
  int failed_reads = 0;
  // The rows after a rowid, or nullopt when reading them runs into damage.
  const auto rows_after = [&](std::int64_t after, int limit) -> std::optional<std::vector<SqlRow>> {
    try {
      return read.query({after, limit});
    } catch (const DatabaseError& e) {
      if (e.primary_code() == SQLITE_INTERRUPT) throw;
      ++failed_reads;
      return std::nullopt;
    }
  };
  // Reading after `after` fails: the smallest start beyond it from which
  // reading works again, found by doubling the step and then halving the gap.
  const auto next_readable_start = [&](std::int64_t after) -> std::optional<std::int64_t> {
    // Rowids are counted up from 1: below 0 there is nothing to step through.
    if (after < -1) {
      if (rows_after(-1, 1)) return -1;
      after = -1;
    }
    std::int64_t bad = after;
    std::optional<std::int64_t> good;
    for (std::uint64_t step = 1; step != 0 && failed_reads < MAX_FAILED_READS; step <<= 1) {
      const std::optional<std::int64_t> start = advanced(after, step);
      if (!start) break;
      if (rows_after(*start, 1)) {
        good = start;
        break;
      }
      bad = *start;
    }
    if (!good) return std::nullopt;
    while (*good - bad > 1 && failed_reads < MAX_FAILED_READS) {
      const std::int64_t middle = bad + (*good - bad) / 2;
      if (rows_after(middle, 1))
        good = middle;
      else
        bad = middle;
    }
    return good;
  };

  std::int64_t copied = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  int chunk = CHUNK_ROWS;
  while (failed_reads < MAX_FAILED_READS && !(stopped && stopped())) {
    const std::optional<std::vector<SqlRow>> rows = rows_after(cursor, chunk);
    if (!rows) {
      if (chunk > 1) {
        chunk = 1;  // up to the damage row by row
        continue;
      }
      const std::optional<std::int64_t> next = next_readable_start(cursor);
      if (!next) break;
      cursor = *next;
      chunk = CHUNK_ROWS;
      continue;
    }
    if (rows->empty()) break;
    for (const SqlRow& row : *rows) {
      std::vector<SqlValue> values;
      values.reserve(static_cast<size_t>(row.size() - 1));
      for (int i = 1; i < row.size(); ++i) values.push_back(row[i]);
      write.query(values);
      copied += sqlite3_changes(into.handle());
      cursor = row[0].to_int();
    }
  }
  return copied;
}

}  // namespace pv::history_salvage

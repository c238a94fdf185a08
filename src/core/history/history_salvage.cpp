#include "core/history/history_salvage.h"

#include <sqlite3.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/common/posix_file.h"
#include "core/history/page_accounting.h"

namespace pv::history_salvage {
namespace {

constexpr int HEADER_BYTES = 100;
constexpr qint64 COPY_CHUNK_BYTES = 1 << 20;
constexpr const char* EXTENDED_SUFFIX = ".extended";

std::uint32_t big_endian(const QByteArray& bytes, int at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The page size a database header gives, or 0 where it is not one.
qint64 page_size_in_header(const QByteArray& header) {
  if (header.size() < HEADER_BYTES || !header.startsWith(QByteArrayLiteral("SQLite format 3\0"))) return 0;
  const std::uint32_t size_field = big_endian(header, 16, 2);
  const qint64 page_size = size_field == 1 ? 65536 : size_field;
  return page_size >= 512 && (page_size & (page_size - 1)) == 0 ? page_size : 0;
}

// The length the header says the file has, or nullopt where it cannot say.
std::optional<qint64> length_in_header(const QByteArray& header) {
  const qint64 page_size = page_size_in_header(header);
  if (page_size == 0) return std::nullopt;
  // The page count is kept only while the change counter matches the
  // counter it was written with.
  if (big_endian(header, 24, 4) != big_endian(header, 92, 4)) return std::nullopt;
  const std::uint32_t pages = big_endian(header, 28, 4);
  if (pages == 0) return std::nullopt;
  return page_size * pages;
}

// Copies from into a fresh file at to; returns its descriptor.
int copy_into_fresh(const QString& from, const QString& to) {
  QFile source(from);
  if (!source.open(QIODevice::ReadOnly)) throw posix_file::os_error(EIO, from);
  const int fd = posix_file::create_fresh(to);
  try {
    while (!source.atEnd()) {
      const QByteArray chunk = source.read(COPY_CHUNK_BYTES);
      if (chunk.isEmpty()) throw posix_file::os_error(EIO, from);
      posix_file::write_all(fd, chunk, to);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Rows read at once while the pages read; halved near damage down to one,
// doubled again past it.
constexpr int CHUNK_ROWS = 256;
// Leaf pages whose rows are written in one turn.
constexpr std::uint32_t PAGES_PER_TURN = 64;

void run_in_turn(const InTurn& in_turn, const std::function<void()>& writes) {
  if (in_turn)
    in_turn(writes);
  else
    writes();
}
// Reads that may fail before the rest of a badly damaged table is given up.
constexpr int MAX_FAILED_READS = 100000;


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

// The pages of a database file, each read when asked for.
class PageFile {
 public:
  explicit PageFile(const QString& path) : _file(path) {}
  bool open() {
    if (!_file.open(QIODevice::ReadOnly)) return false;
    const QByteArray header = _file.read(HEADER_BYTES);
    _page_size = page_size_in_header(header);
    if (_page_size == 0) return false;
    _usable = _page_size - static_cast<unsigned char>(header[20]);
    _pages = static_cast<std::uint32_t>(std::min<qint64>(_file.size() / _page_size, 0xffffffffLL));
    _first_trunk = big_endian(header, 32, 4);
    // Text is read as UTF-8 only.
    const std::uint32_t encoding = big_endian(header, 56, 4);
    return _usable >= 480 && (encoding == 1 || encoding == 0);
  }
  std::uint32_t pages() const { return _pages; }
  qint64 usable() const { return _usable; }
  // Page number (1-based) or an empty array beyond the end.
  QByteArray page(std::uint32_t number) {
    if (number == 0 || number > _pages || !_file.seek(static_cast<qint64>(number - 1) * _page_size)) return {};
    QByteArray bytes = _file.read(_page_size);
    return bytes.size() == _page_size ? bytes : QByteArray();
  }
  // The pages on the list of free pages, as far as the list reads.
  std::unordered_set<std::uint32_t> free_pages() {
    std::unordered_set<std::uint32_t> found;
    std::unordered_set<std::uint32_t> trunks;
    for (std::uint32_t trunk = _first_trunk; trunk != 0;) {
      const QByteArray bytes = page(trunk);
      if (bytes.isEmpty() || !trunks.insert(trunk).second) break;
      found.insert(trunk);
      const std::uint32_t leaves = big_endian(bytes, 4, 4);
      if (leaves > static_cast<std::uint32_t>(_usable / 4 - 2)) break;
      for (std::uint32_t i = 0; i < leaves; ++i) found.insert(big_endian(bytes, 8 + 4 * static_cast<int>(i), 4));
      trunk = big_endian(bytes, 0, 4);
    }
    return found;
  }

 private:
  QFile _file;
  qint64 _page_size = 0;
  qint64 _usable = 0;
  std::uint32_t _pages = 0;
  std::uint32_t _first_trunk = 0;
};

using page_accounting::varint;

// The whole payload of one cell of a table leaf starting at offset, its
// overflow pages followed; nullopt where any of it is missing.
std::optional<QByteArray> cell_payload(PageFile& file, const QByteArray& page, qsizetype offset) {
  const qsizetype end = page.size();
  const std::optional<std::uint64_t> size = varint(page, offset, end);
  if (!size || !varint(page, offset, end)) return std::nullopt;  // the rowid follows the size
  const qint64 usable = file.usable();
  if (*size > static_cast<std::uint64_t>(usable) * file.pages()) return std::nullopt;
  const auto total = static_cast<qint64>(*size);
  const qint64 max_local = usable - 35;
  qint64 local = total;
  if (total > max_local) {
    const qint64 min_local = (usable - 12) * 32 / 255 - 23;
    const qint64 k = min_local + (total - min_local) % (usable - 4);
    local = k <= max_local ? k : min_local;
  }
  if (offset + local + (local < total ? 4 : 0) > end) return std::nullopt;
  QByteArray payload = page.mid(offset, local);
  if (local == total) return payload;
  std::uint32_t next = big_endian(page, static_cast<int>(offset + local), 4);
  for (std::uint32_t hops = 0; payload.size() < total; ++hops) {
    const QByteArray overflow = file.page(next);
    if (overflow.isEmpty() || hops > file.pages()) return std::nullopt;
    payload += overflow.mid(4, std::min<qint64>(usable - 4, total - payload.size()));
    next = big_endian(overflow, 0, 4);
  }
  return payload;
}

// The values of one record, or nullopt where it does not parse.
std::optional<std::vector<SqlValue>> record_values(const QByteArray& payload) {
  qsizetype at = 0;
  const std::optional<std::uint64_t> header_size = varint(payload, at, payload.size());
  if (!header_size || *header_size > static_cast<std::uint64_t>(payload.size())) return std::nullopt;
  const auto header_end = static_cast<qsizetype>(*header_size);
  std::vector<std::uint64_t> types;
  while (at < header_end) {
    const std::optional<std::uint64_t> type = varint(payload, at, header_end);
    if (!type || *type == 10 || *type == 11) return std::nullopt;
    types.push_back(*type);
  }
  std::vector<SqlValue> values;
  qsizetype body = header_end;
  for (const std::uint64_t type : types) {
    static constexpr int INT_BYTES[] = {0, 1, 2, 3, 4, 6, 8};
    if (type >= 12 && (type - 12) / 2 > static_cast<std::uint64_t>(payload.size())) return std::nullopt;
    const qsizetype length = type >= 12 ? static_cast<qsizetype>((type - 12) / 2) : type <= 6 ? INT_BYTES[type]
                                                                                 : type == 7 ? 8
                                                                                             : 0;
    if (length < 0 || body + length > payload.size()) return std::nullopt;
    if (type == 0) {
      values.emplace_back(nullptr);
    } else if (type <= 6) {
      std::int64_t n = static_cast<signed char>(payload[body]);  // sign from the first byte
      for (qsizetype i = 1; i < length; ++i) n = (n << 8) | static_cast<unsigned char>(payload[body + i]);
      values.emplace_back(n);
    } else if (type == 7) {
      std::uint64_t bits = 0;
      for (qsizetype i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(payload[body + i]);
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      values.emplace_back(d);
    } else if (type == 8 || type == 9) {
      values.emplace_back(static_cast<std::int64_t>(type - 8));
    } else if (type % 2 == 0) {
      values.emplace_back(payload.mid(body, length));
    } else {
      values.emplace_back(QString::fromUtf8(payload.constData() + body, length));
    }
    body += length;
  }
  return values;
}

// A column of the damaged table as its schema declares it.
struct Column {
  QString name;
  QString type;  // upper case
  bool not_null = false;
  bool has_default = false;
};

// Whether a value can be what the column holds, by the column's affinity.
bool fits(const Column& column, const SqlValue& value) {
  if (value.is_null()) return !column.not_null;
  const bool integer = std::holds_alternative<std::int64_t>(value.value());
  const bool real = std::holds_alternative<double>(value.value());
  if (column.type.contains(QLatin1String("INT"))) return integer;
  if (column.type.contains(QLatin1String("CHAR")) || column.type.contains(QLatin1String("CLOB")) ||
      column.type.contains(QLatin1String("TEXT")))
    return value.is_text();
  if (column.type.contains(QLatin1String("REAL")) || column.type.contains(QLatin1String("FLOA")) ||
      column.type.contains(QLatin1String("DOUB")))
    return integer || real;
  return true;
}

}  // namespace

QString quoted(const QString& name) { return u'"' + QString(name).replace(u'"', QStringLiteral("\"\"")) + u'"'; }

std::optional<QString> extended_copy(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray header = file.read(HEADER_BYTES);
  const std::optional<qint64> whole = length_in_header(header);
  const qint64 length = file.size();
  file.close();
  const bool cut = whole && length < *whole;
  const bool logged = page_size_in_header(header) != 0 && QFileInfo(path + QLatin1String("-wal")).size() > 0;
  if (!cut && !logged) return std::nullopt;
  const QString copy = path + QLatin1String(EXTENDED_SUFFIX);
  try {
    const int fd = copy_into_fresh(path, copy);
    // The missing pages read as zeros, which SQLite takes for damage.
    const int rc = cut ? ::ftruncate(fd, *whole) : 0;
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw posix_file::os_error(err, copy);
    if (logged) {
      ::close(copy_into_fresh(path + "-wal", copy + "-wal"));
      // Frames are copied to their pages without reading the trees; a log
      // that cannot be folded is read through as it is.
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(QFile::encodeName(copy).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          // A read first: the log is opened with the first transaction.
          sqlite3_exec(db, "PRAGMA user_version", nullptr, nullptr, nullptr) == SQLITE_OK)
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
  } catch (...) {
    remove_copy(copy);
    throw;
  }
  return copy;
}

void remove_copy(const QString& copy) {
  for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(copy + QLatin1String(suffix));
}

std::int64_t copy_rows_from_pages(const QString& file, ClosingConnection& damaged, ClosingConnection& into,
                                  const QString& table, const std::function<bool()>& stopped,
                                  const InTurn& in_turn) {
  std::vector<Column> columns;
  QStringList theirs;
  try {
    for (const SqlRow& row : damaged.query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?)", {table}))
      columns.push_back({row[0].to_text(), row[1].to_text().toUpper(), row[2].to_int() != 0, !row[3].is_null()});
    for (const SqlRow& row : into.query("SELECT name FROM pragma_table_info(?)", {table})) theirs << row[0].to_text();
  } catch (const DatabaseError&) {
    return 0;  // the schema itself is unreadable
  }
  // A record holds at least the columns that have no default: a column
  // added later is left out of the records written before.
  size_t fewest = 0;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].not_null && !columns[i].has_default) fewest = i + 1;
  if (columns.empty() || fewest == 0) return 0;

  PageFile pages(file);
  if (!pages.open()) return 0;
  // A page on the list may still hold a deleted item. Where the list is
  // lost with the end of a cut file, the pages it named are read too: the
  // history writes over what it deletes with zeros, so what reads as rows
  // there was not deleted by it.
  const std::unordered_set<std::uint32_t> freed = pages.free_pages();

  // One statement for each number of fields a record has.
  std::map<size_t, SqlStatement> writes;
  const auto write_for = [&](size_t fields) -> SqlStatement* {
    if (auto found = writes.find(fields); found != writes.end()) return &found->second;
    QStringList names, marks;
    for (size_t i = 0; i < fields; ++i) {
      if (!theirs.contains(columns[i].name)) continue;
      names << quoted(columns[i].name);
      marks << QStringLiteral("?");
    }
    if (names.isEmpty()) return nullptr;
    SqlStatement statement =
        into.prepare((QStringLiteral("INSERT OR IGNORE INTO ") + quoted(table) + QStringLiteral(" (") +
                      names.join(QStringLiteral(", ")) + QStringLiteral(") VALUES (") +
                      marks.join(QStringLiteral(", ")) + QStringLiteral(")"))
                         .toStdString());
    return &writes.emplace(fields, std::move(statement)).first->second;
  };

  constexpr char TABLE_LEAF = 0x0d;
  std::int64_t copied = 0;
  for (std::uint32_t first = 2; first <= pages.pages() && !(stopped && stopped()); first += PAGES_PER_TURN) {
    // The records of a turn's pages are read before its writes are let in.
    std::vector<std::vector<SqlValue>> found;
    const std::uint32_t last = std::min<std::uint64_t>(pages.pages(), std::uint64_t{first} + PAGES_PER_TURN - 1);
    for (std::uint32_t number = first; number <= last; ++number) {
      if (freed.contains(number)) continue;
      const QByteArray page = pages.page(number);
      if (page.size() < 8 || page[0] != TABLE_LEAF) continue;
      const int cells = static_cast<int>(big_endian(page, 3, 2));
      if (8 + 2 * cells > page.size()) continue;
      for (int cell = 0; cell < cells; ++cell) {
        const qsizetype offset = big_endian(page, 8 + 2 * cell, 2);
        if (offset < 8 + 2 * cells || offset >= page.size()) continue;
        const std::optional<QByteArray> payload = cell_payload(pages, page, offset);
        if (!payload) continue;
        std::optional<std::vector<SqlValue>> values = record_values(*payload);
        if (!values || values->size() < fewest || values->size() > columns.size()) continue;
        bool shaped = true;
        for (size_t i = 0; i < values->size() && shaped; ++i) shaped = fits(columns[i], (*values)[i]);
        if (shaped) found.push_back(std::move(*values));
      }
    }
    if (found.empty()) continue;
    run_in_turn(in_turn, [&] {
      for (const std::vector<SqlValue>& values : found) {
        SqlStatement* write = write_for(values.size());
        if (!write) continue;
        std::vector<SqlValue> bound;
        for (size_t i = 0; i < values.size(); ++i)
          if (theirs.contains(columns[i].name)) bound.push_back(values[i]);
        write->query(bound);
        copied += sqlite3_changes(into.handle());
      }
    });
  }
  return copied;
}

std::int64_t copy_readable_rows(ClosingConnection& damaged, ClosingConnection& into, const QString& table,
                                const std::function<bool()>& stopped, const InTurn& in_turn) {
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
  // A damaged tree can lead a read to rows behind where it began: those are
  // left out, and a read that gives only such rows counts as failed, so
  // that the reading only ever moves on.
  const auto rows_after = [&](std::int64_t after, int limit) -> std::optional<std::vector<SqlRow>> {
    std::vector<SqlRow> rows;
    try {
      rows = read.query({after, limit});
    } catch (const DatabaseError& e) {
      if (e.primary_code() == SQLITE_INTERRUPT) throw;
      ++failed_reads;
      return std::nullopt;
    }
    const bool any = !rows.empty();
    std::erase_if(rows, [&](const SqlRow& row) { return row[0].to_int() <= after; });
    if (any && rows.empty()) {
      ++failed_reads;
      return std::nullopt;
    }
    return rows;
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
        chunk /= 2;  // closing in on the damage
        continue;
      }
      const std::optional<std::int64_t> next = next_readable_start(cursor);
      if (!next) break;
      cursor = *next;
      continue;
    }
    if (rows->empty()) break;
    run_in_turn(in_turn, [&] {
      for (const SqlRow& row : *rows) {
        std::vector<SqlValue> values;
        values.reserve(static_cast<size_t>(row.size() - 1));
        for (int i = 1; i < row.size(); ++i) values.push_back(row[i]);
        write.query(values);
        copied += sqlite3_changes(into.handle());
      }
    });
    for (const SqlRow& row : *rows) cursor = std::max(cursor, row[0].to_int());
    chunk = std::min(chunk * 2, CHUNK_ROWS);
  }
  return copied;
}

}  // namespace pv::history_salvage

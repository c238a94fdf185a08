#include "core/history/history_search_index.h"

#include <sqlite3.h>
#include <string.h>

#include <QList>
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "core/history/history_text.h"

namespace pv::history_search_index {
namespace {

// Newest rows tried by a plain scan before the trigram index is asked: a
// common query fills its page from them, a rare one costs little here.
constexpr std::int64_t RECENT_SCAN_ROWS = 3000;
// Trigrams of a long query beyond these add little to the candidate filter.
constexpr int MAX_TRIGRAM_TERMS = 12;
// Candidates of the trigram index are fetched, tested and sorted, several
// times the cost per row of a scan in list order that stops at a full page;
// beyond this many, counting them costs more than it saves.
constexpr std::int64_t MAX_TRIGRAM_CANDIDATES = 30000;
constexpr std::int64_t CANDIDATE_COST_IN_SCAN_ROWS = 4;

// A stamp of writes made by other programs: every row written to the
// transcriptions or the usage events counts, unless our own write set
// own_write inside its transaction. A count of zero proves the derived
// structures are still in step, so an open need not read the whole store.
constexpr const char* STAMP_OBJECTS[] = {
    "history_write_stamp",
    "history_write_stamp_transcriptions_insert",
    "history_write_stamp_transcriptions_update",
    "history_write_stamp_transcriptions_delete",
    "history_write_stamp_usage_insert",
    "history_write_stamp_usage_update",
    "history_write_stamp_usage_delete",
};

std::string stamp_trigger(const char* name, const char* event, const char* table) {
  return std::string("CREATE TRIGGER IF NOT EXISTS ") + name + " AFTER " + event + " ON " + table +
         " WHEN (SELECT own_write FROM history_write_stamp) = 0 BEGIN "
         "UPDATE history_write_stamp SET foreign_writes = foreign_writes + 1; END;";
}

constexpr const char* SCHEMA_OBJECTS[] = {
    "transcription_search",
    "idx_transcription_search_order",
    "idx_transcription_search_open",
    "transcription_search_grams",
    "transcription_search_gram_docs",
};
constexpr const char* EARLIER_BUILD_OBJECTS[] = {"transcription_search_trigrams"};

// title_key is NULL while open: such a row is not in the trigram index yet
// (rows an earlier build left so; the repository fills keys as it writes).
// The order index read backwards gives "created_at DESC, rowid DESC", the
// order of the history list.
//
// The trigram index holds each key followed by two PADs, so that every
// one or two characters of a key begin one of its trigrams: the rows
// holding a short search are those with a term that begins with it, read
// through the term list (transcription_search_gram_docs).
constexpr const char* CREATE_STRUCTURES = R"sql(
CREATE TABLE transcription_search (
    item_rowid INTEGER PRIMARY KEY,
    created_at TEXT NOT NULL,
    title_key TEXT,
    text_key TEXT NOT NULL
);
CREATE INDEX idx_transcription_search_order ON transcription_search(created_at);
CREATE INDEX idx_transcription_search_open ON transcription_search(item_rowid) WHERE title_key IS NULL;
CREATE VIRTUAL TABLE transcription_search_grams USING fts5(
    title_key, text_key, content='', columnsize=0, detail=none, tokenize='trigram case_sensitive 1');
CREATE VIRTUAL TABLE transcription_search_gram_docs USING fts5vocab(transcription_search_grams, 'instance');
)sql";

// The two characters after each key in the trigram index.
#define PV_PADDED(key) key " || char(1, 1)"
constexpr const char* PADDED_KEYS = PV_PADDED("title_key") ", " PV_PADDED("text_key");

// The test applied to every candidate: the same substring test on the same
// search forms as a search of the full table. An open title key falls back
// to the title itself.
constexpr const char* MATCHES =
    "(history_contains(COALESCE(title_key, history_normalize((SELECT title FROM transcriptions WHERE rowid = "
    "item_rowid))), ?1) OR history_contains(text_key, ?1))";

// instr(haystack, needle) > 0 for a valid UTF-8 needle, several times
// faster: a byte search finds the same matches, since such a needle cannot
// begin inside a character. NULL gives false.
void contains(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* haystack = sqlite3_value_text(args[0]);
  const auto* needle = sqlite3_value_text(args[1]);
  if (haystack == nullptr || needle == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  const int haystack_bytes = sqlite3_value_bytes(args[0]);
  const int needle_bytes = sqlite3_value_bytes(args[1]);
  sqlite3_result_int(context, ::memmem(haystack, static_cast<size_t>(haystack_bytes), needle,
                                       static_cast<size_t>(needle_bytes)) != nullptr);
}

void register_normalize(ClosingConnection& conn) {
  conn.create_function("history_normalize", 1, /*deterministic=*/true, [](const std::vector<SqlValue>& a) {
    return SqlValue(history::normalize_history_search(a[0].to_text()));
  });
  // Called for every row a search reads: straight on the text SQLite holds.
  sqlite3_create_function_v2(conn.handle(), "history_contains", 2,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, contains, nullptr,
                             nullptr, nullptr);
}

// Fills open title keys and adds those rows to the trigram index.
void index_open_rows(ClosingConnection& conn) {
  const auto open = conn.query("SELECT item_rowid FROM transcription_search WHERE title_key IS NULL");
  if (open.empty()) return;
  QString rowids = QStringLiteral("[");
  for (const SqlRow& row : open) rowids += (rowids.size() > 1 ? "," : "") + QString::number(row[0].to_int());
  rowids += QChar(']');
  register_normalize(conn);
  conn.execute(
      "UPDATE transcription_search SET title_key = "
      "history_normalize((SELECT title FROM transcriptions WHERE rowid = item_rowid)) "
      "WHERE item_rowid IN (SELECT value FROM json_each(?))",
      {rowids});
  conn.execute(std::string("INSERT INTO transcription_search_grams (rowid, title_key, text_key) SELECT item_rowid, ") +
                   PADDED_KEYS + " FROM transcription_search WHERE item_rowid IN (SELECT value FROM json_each(?))",
               {rowids});
}

// "abc" AND "bcd" ...: rows holding every trigram of the search, a superset
// of the rows holding the search itself.
QString trigram_query(const QString& search) {
  const QList<uint> cps = search.toUcs4();
  if (cps.size() < 3) return {};
  std::vector<QString> terms;
  std::set<QString> seen;
  for (qsizetype i = 0; i + 3 <= cps.size(); ++i) {
    // A NUL would end the query text early; leaving a trigram out only
    // widens the candidates.
    if (cps[i] == 0 || cps[i + 1] == 0 || cps[i + 2] == 0) continue;
    QString term = QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData() + i), 3);
    if (seen.insert(term).second) terms.push_back(term);
  }
  if (terms.empty()) return {};
  // Evenly spread picks keep the first and last trigram.
  std::vector<QString> picked;
  const auto n = static_cast<qsizetype>(terms.size());
  const qsizetype wanted = std::min<qsizetype>(n, MAX_TRIGRAM_TERMS);
  for (qsizetype k = 0; k < wanted; ++k)
    picked.push_back(terms[static_cast<size_t>(wanted == 1 ? 0 : k * (n - 1) / (wanted - 1))]);
  QString query;
  for (const QString& term : picked) {
    if (!query.isEmpty()) query += QStringLiteral(" AND ");
    query += QChar('"') + QString(term).replace(QChar('"'), QStringLiteral("\"\"")) + QChar('"');
  }
  return query;
}

// For a search of one or two characters, the first string past every term
// that begins with it ("" when there is none); nullopt for a longer search
// or one holding a NUL, which the term comparison would cut short.
std::optional<QString> short_search_terms(const QString& search) {
  const QList<uint> cps = search.toUcs4();
  if (cps.isEmpty() || cps.size() > 2 || cps.contains(0U)) return std::nullopt;
  char32_t next = cps.back() + 1;
  if (next >= 0xD800 && next <= 0xDFFF) next = 0xE000;
  if (next > 0x10FFFF) return QString();
  QList<uint> bound = cps;
  bound.back() = next;
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(bound.constData()), bound.size());
}

std::vector<std::int64_t> rowids_of(const std::vector<SqlRow>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const SqlRow& row : rows) ids.push_back(row[0].to_int());
  return ids;
}

// Writes made outside the repository: rows added or removed, or stamps
// changed. The stamp test reads only the base table's stamp index.
bool drifted(ClosingConnection& conn) {
  const auto base = conn.query_one("SELECT COUNT(*), MAX(rowid) FROM transcriptions");
  const auto side = conn.query_one("SELECT COUNT(*), MAX(item_rowid) FROM transcription_search");
  if (!base || !side || (*base)[0].to_int() != (*side)[0].to_int() || (*base)[1].to_int() != (*side)[1].to_int())
    return true;
  return conn
      .query_one(
          "SELECT 1 FROM transcriptions t WHERE NOT EXISTS "
          "(SELECT 1 FROM transcription_search s WHERE s.item_rowid = t.rowid AND s.created_at = t.created_at) "
          "LIMIT 1")
      .has_value();
}

std::string quoted_names(const auto& names) {
  std::string out;
  for (const char* name : names) out += std::string(out.empty() ? "'" : ", '") + name + "'";
  return out;
}

std::int64_t present_count(ClosingConnection& conn, const auto& names) {
  const auto present = conn.query_one("SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + quoted_names(names) + ")");
  return present ? (*present)[0].to_int() : 0;
}

}  // namespace

bool written_by_others(ClosingConnection& conn) {
  if (present_count(conn, STAMP_OBJECTS) != static_cast<std::int64_t>(std::size(STAMP_OBJECTS))) return true;
  const auto row = conn.query_one("SELECT foreign_writes, own_write FROM history_write_stamp WHERE singleton = 1");
  return !row || (*row)[0].to_int() != 0 || (*row)[1].to_int() != 0;
}

void mark_checked(ClosingConnection& conn) {
  conn.execute_script(
      "CREATE TABLE IF NOT EXISTS history_write_stamp ("
      "singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
      "foreign_writes INTEGER NOT NULL DEFAULT 0, own_write INTEGER NOT NULL DEFAULT 0);"
      "INSERT OR IGNORE INTO history_write_stamp (singleton) VALUES (1);");
  conn.execute_script(stamp_trigger(STAMP_OBJECTS[1], "INSERT", "transcriptions") +
                      stamp_trigger(STAMP_OBJECTS[2], "UPDATE", "transcriptions") +
                      stamp_trigger(STAMP_OBJECTS[3], "DELETE", "transcriptions") +
                      stamp_trigger(STAMP_OBJECTS[4], "INSERT", "usage_savings") +
                      stamp_trigger(STAMP_OBJECTS[5], "UPDATE", "usage_savings") +
                      stamp_trigger(STAMP_OBJECTS[6], "DELETE", "usage_savings"));
  conn.execute("UPDATE history_write_stamp SET foreign_writes = 0, own_write = 0");
}

void begin_own_write(ClosingConnection& conn) { conn.execute("UPDATE history_write_stamp SET own_write = 1"); }

void end_own_write(ClosingConnection& conn) { conn.execute("UPDATE history_write_stamp SET own_write = 0"); }

void ensure(ClosingConnection& conn, bool rebuild, bool check_drift) {
  // An earlier build kept the structures in step by triggers.
  conn.execute_script(
      "DROP TRIGGER IF EXISTS transcription_search_after_insert;"
      "DROP TRIGGER IF EXISTS transcription_search_after_update;"
      "DROP TRIGGER IF EXISTS transcription_search_after_delete;");
  const std::int64_t found = present_count(conn, SCHEMA_OBJECTS);
  // An earlier build's trigram index: that build also wrote rows without
  // keeping this one in step, bracketed as its own writes.
  const bool earlier_build = present_count(conn, EARLIER_BUILD_OBJECTS) != 0;
  if (!rebuild && !earlier_build && found == static_cast<std::int64_t>(std::size(SCHEMA_OBJECTS)) &&
      !(check_drift && drifted(conn))) {
    index_open_rows(conn);
    return;
  }
  // Missing, partial or out of step: build the whole set again and fill it once.
  conn.execute_script(
      "DROP TABLE IF EXISTS transcription_search_gram_docs;"
      "DROP TABLE IF EXISTS transcription_search_grams;"
      "DROP TABLE IF EXISTS transcription_search_trigrams;"
      "DROP TABLE IF EXISTS transcription_search;");
  conn.execute_script(CREATE_STRUCTURES);
  register_normalize(conn);
  conn.execute(
      "INSERT INTO transcription_search (item_rowid, created_at, title_key, text_key) "
      "SELECT rowid, created_at, history_normalize(title), search_text FROM transcriptions");
  conn.execute(std::string("INSERT INTO transcription_search_grams (rowid, title_key, text_key) SELECT item_rowid, ") +
               PADDED_KEYS + " FROM transcription_search");
}

void index_rows_after(ClosingConnection& conn, std::int64_t rowid) {
  register_normalize(conn);
  conn.execute(
      "INSERT OR IGNORE INTO transcription_search (item_rowid, created_at, title_key, text_key) "
      "SELECT rowid, created_at, history_normalize(title), search_text FROM transcriptions WHERE rowid > ?",
      {rowid});
  conn.execute(std::string("INSERT INTO transcription_search_grams (rowid, title_key, text_key) SELECT item_rowid, ") +
                   PADDED_KEYS + " FROM transcription_search WHERE item_rowid > ?",
               {rowid});
}

void forget_rows(ClosingConnection& conn, const std::string& where, const std::vector<SqlValue>& params) {
  const std::string rowids = "(SELECT rowid FROM transcriptions WHERE " + where + ")";
  conn.execute(std::string("INSERT INTO transcription_search_grams (transcription_search_grams, rowid, title_key, "
                           "text_key) SELECT 'delete', item_rowid, ") +
                   PADDED_KEYS + " FROM transcription_search WHERE item_rowid IN " + rowids +
                   " AND title_key IS NOT NULL",
               params);
  conn.execute("DELETE FROM transcription_search WHERE item_rowid IN " + rowids, params);
}

void refresh_item(ClosingConnection& conn, const QString& item_id) {
  forget_rows(conn, "id = ?", {item_id});
  register_normalize(conn);
  conn.execute(
      "INSERT INTO transcription_search (item_rowid, created_at, title_key, text_key) "
      "SELECT rowid, created_at, history_normalize(title), search_text FROM transcriptions WHERE id = ?",
      {item_id});
  conn.execute(std::string("INSERT INTO transcription_search_grams (rowid, title_key, text_key) SELECT item_rowid, ") +
                   PADDED_KEYS +
                   " FROM transcription_search WHERE item_rowid = (SELECT rowid FROM transcriptions WHERE id = ?)",
               {item_id});
}

void clear(ClosingConnection& conn) {
  conn.execute("INSERT INTO transcription_search_grams (transcription_search_grams) VALUES ('delete-all')");
  conn.execute("DELETE FROM transcription_search");
}

std::vector<std::int64_t> matching_rowids(ClosingConnection& conn, const QString& search, std::int64_t limit) {
  register_normalize(conn);
  const std::string scan = std::string(
                               "WITH recent AS (SELECT item_rowid, title_key, text_key FROM transcription_search "
                               "ORDER BY created_at DESC, item_rowid DESC LIMIT ?2 OFFSET ?4) "
                               "SELECT item_rowid FROM recent WHERE ") +
                           MATCHES + " LIMIT ?3";
  std::vector<std::int64_t> ids = rowids_of(conn.query(scan, {search, RECENT_SCAN_ROWS, limit, 0}));
  if (static_cast<std::int64_t>(ids.size()) >= limit) return ids;
  // The scan saw every row: nothing older is left to look at.
  if (!conn.query_one("SELECT 1 FROM transcription_search LIMIT 1 OFFSET ?", {RECENT_SCAN_ROWS})) return ids;

  // Candidates from the trigram index plus rows whose title key is open;
  // the exact test and the list order are applied to them alone.
  const auto among = [&](const std::string& candidates, std::vector<SqlValue> params) {
    return rowids_of(conn.query("SELECT item_rowid FROM transcription_search WHERE item_rowid IN (" + candidates +
                                    " UNION ALL SELECT item_rowid FROM transcription_search WHERE title_key IS NULL) "
                                    "AND " +
                                    MATCHES + " ORDER BY created_at DESC, item_rowid DESC LIMIT ?3",
                                params));
  };
  // The rows a scan past the newest ones would still read to fill the page,
  // judged by how often those matched: fewer candidates than that win.
  const auto found = static_cast<std::int64_t>(ids.size());
  const std::int64_t scan_ahead = std::min(
      MAX_TRIGRAM_CANDIDATES,
      found == 0 ? MAX_TRIGRAM_CANDIDATES : RECENT_SCAN_ROWS * (limit - found) / found / CANDIDATE_COST_IN_SCAN_ROWS);
  const auto few = [&](const std::string& candidates, std::vector<SqlValue> params) {
    params[2] = scan_ahead;
    const auto count = conn.query_one("SELECT COUNT(*) FROM (" + candidates + " LIMIT ?3)", params);
    return count && (*count)[0].to_int() < scan_ahead;
  };
  const QString trigrams = trigram_query(search);
  if (!trigrams.isEmpty()) {
    const std::string candidates =
        "SELECT rowid FROM transcription_search_grams WHERE transcription_search_grams MATCH ?2";
    if (few(candidates, {search, trigrams, SqlValue()})) return among(candidates, {search, trigrams, limit});
  } else if (const auto range = short_search_terms(search)) {
    // One or two characters: the rows with a term that begins with them.
    const std::string candidates =
        "SELECT doc FROM transcription_search_gram_docs WHERE term >= ?2" +
        std::string(range->isEmpty() ? "" : " AND term < ?4") + " AND substr(term, 1, length(?2)) = ?2";
    const SqlValue end = range->isEmpty() ? SqlValue() : SqlValue(*range);
    if (few(candidates, {search, search, SqlValue(), end})) return among(candidates, {search, search, limit, end});
  }
  // Matches among the newest rows: go on past them in list order until the
  // page is full. None there: read the table in storage order and sort the matches,
  // far cheaper than visiting every row through the order index.
  if (!ids.empty()) {
    const std::int64_t rest = limit - static_cast<std::int64_t>(ids.size());
    for (const std::int64_t id : rowids_of(conn.query(scan, {search, -1, rest, RECENT_SCAN_ROWS}))) ids.push_back(id);
    return ids;
  }
  return rowids_of(conn.query(std::string("SELECT item_rowid FROM transcription_search NOT INDEXED WHERE ") + MATCHES +
                                  " ORDER BY created_at DESC, item_rowid DESC LIMIT ?2",
                              {search, limit}));
}

}  // namespace pv::history_search_index

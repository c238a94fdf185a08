// The search side and the quarter-hour usage slots of history.db must answer
// exactly as the full tables do, after an upgrade and after every kind of
// write, including writes by builds that know nothing of them.
#include "core/history/history_search_index.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <random>

#include "core/history/history_repository.h"
#include "core/common/text_utils.h"
#include "core/history/history_text.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using sqlite_storage::connect_sqlite;

constexpr const char* DROP_SEARCH_SIDE =
    "DROP TABLE transcription_search_gram_docs; DROP TABLE transcription_search_grams; DROP TABLE "
    "transcription_search;";
constexpr const char* DROP_USAGE_SLOTS = "DROP INDEX idx_usage_savings_irregular; DROP TABLE usage_savings_slots;";

void register_normalize(ClosingConnection& c) {
  c.create_function("history_normalize", 1, true, [](const std::vector<SqlValue>& a) {
    return SqlValue(history::normalize_history_search(a[0].to_text()));
  });
}

QStringList ids_of(const Json& summaries) {
  QStringList ids;
  for (const Json& s : summaries) ids << QString::fromStdString(s["id"].get<std::string>());
  return ids;
}

class HistorySearchIndexTest : public testing::TempEnvTest {
 protected:
  QString db() const { return path("data/history.db"); }
  std::unique_ptr<HistoryRepository> open() { return std::make_unique<HistoryRepository>(db(), "prod", clock); }

  void sql(const std::string& script) {
    connect_sqlite(db()).use([&](ClosingConnection& c) { c.execute_script(script); });
  }

  // What the list gave before it had a search side: the whole table,
  // titles normalised on the fly, newest first.
  QStringList full_table_ids(const QString& query, std::int64_t limit) {
    const QString search = history::normalize_history_search(history::_clean_text(query));
    return connect_sqlite(db()).use([&](ClosingConnection& c) {
      register_normalize(c);
      std::string statement = "SELECT id FROM transcriptions";
      std::vector<SqlValue> params;
      if (!search.isEmpty()) {
        statement += " WHERE instr(history_normalize(title), ?) > 0 OR instr(search_text, ?) > 0";
        params = {search, search};
      }
      statement += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
      params.emplace_back(limit);
      QStringList ids;
      for (const SqlRow& row : c.query(statement, params)) ids << row[0].to_text();
      return ids;
    });
  }

  // Rows, their order, and excerpts that highlight the query where the
  // texts hold it.
  void expect_full_table_results(HistoryRepository& repo, const QStringList& queries) {
    for (const QString& q : queries) {
      for (const std::int64_t limit : {std::int64_t{250}, std::int64_t{3}}) {
        const Json found = repo.list(q, limit);
        ASSERT_EQ(ids_of(found), full_table_ids(q, limit)) << q.toStdString() << " / " << limit;
        if (limit != 3) continue;
        for (const Json& summary : found) {
          const Json record = repo.get(QString::fromStdString(summary["id"].get<std::string>()));
          const QString text = QString::fromStdString(record["text"].get<std::string>());
          const QString original = QString::fromStdString(record["original_text"].get<std::string>());
          const bool in_texts =
              !history::history_search_spans(text, q).empty() || !history::history_search_spans(original, q).empty();
          const QString excerpt = QString::fromStdString(summary["excerpt"].get<std::string>());
          EXPECT_EQ(!history::history_search_spans(excerpt, q).empty(), in_texts) << q.toStdString();
        }
      }
    }
  }

  // Every transcription has its search row with the same stamp and search
  // text, a title key that is open or right, and no row is left over.
  void expect_search_side_in_step() {
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      register_normalize(c);
      EXPECT_EQ(c.query_one(
                     "SELECT COUNT(*) FROM transcriptions t LEFT JOIN transcription_search s ON s.item_rowid = t.rowid "
                     "WHERE s.item_rowid IS NULL OR s.created_at != t.created_at OR s.text_key != t.search_text "
                     "OR (s.title_key IS NOT NULL AND s.title_key != history_normalize(t.title))")
                    ->
                    operator[](0)
                    .to_int(),
                0);
      EXPECT_EQ(c.query_one("SELECT COUNT(*) FROM transcription_search WHERE item_rowid NOT IN "
                            "(SELECT rowid FROM transcriptions)")
                    ->
                    operator[](0)
                    .to_int(),
                0);
    });
  }

  std::int64_t open_title_keys() {
    return connect_sqlite(db())
        .query_one("SELECT COUNT(*) FROM transcription_search WHERE title_key IS NULL")
        ->
        operator[](0)
        .to_int();
  }

  QString stamp(std::int64_t seconds_ago) const {
    return history::_utc_iso(clock.wall_now() - std::chrono::seconds(seconds_ago));
  }

  // A file as a build without the search side leaves it: 4000 items written
  // straight into the table. Common words are everywhere; rare ones only in
  // old items, beyond the newest few thousand; some stamps repeat and some
  // run against the insertion order.
  void write_corpus_without_search_side() {
    { open(); }
    sql(DROP_SEARCH_SIDE);
    const QStringList common = {"the", "meeting", "notes", "café", "Straße", "école", "ﬁle", "plan", "team"};
    std::mt19937 rng(11);
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      for (int i = 0; i < 4000; ++i) {
        QString text;
        for (int w = 0; w < 12; ++w) text += common[static_cast<int>(rng() % common.size())] + ' ';
        if (i % 97 == 0) text += "quarterly ";
        if (i == 40 || i == 700 || i == 1500) text += "ZANZIBAR ";
        if (i % 500 == 1) text += "say \"hi\" ";
        if (i % 1500 == 2) text += "yq ";  // two recent items, one old
        QString original;
        if (i % 9 == 0) original = "alpha " + text;
        if (i % 9 == 0) text += "omega";
        const QString title = i == 5 ? "Kilimanjaro Ω" : (i % 3 == 0 ? "Transcription" : "Notes " + QString::number(i));
        std::int64_t age = 4000 - i;
        if (i % 7 == 1) age += 1;      // same second as the item before
        if (i % 13 == 0) age += 9000;  // older than items written before it
        const QString cleaned = history::_clean_text(text);
        c.execute(
            "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, original_text, "
            "search_text) VALUES (?, ?, 'ptt', '', ?, ?, ?, ?)",
            {"item" + QString::number(i), title, stamp(age), cleaned, original,
             history::_search_text(cleaned, original)});
      }
    });
  }

  const QStringList queries = {"meeting",
                               "MEETING notes",
                               "zanzibar",
                               "kilimanjaro",
                               "kilimanjaro ω",
                               "quarterly",
                               "ss",
                               "ß",
                               "ﬁ",
                               "e\u0301cole",
                               "say \"hi\"",
                               "omega\nalpha",
                               "  ",
                               "nowhere",
                               "a",
                               "xylophone",
                               "hi",
                               "ω",
                               "yq"};
  testing::FakeClock clock;
};

TEST_F(HistorySearchIndexTest, UpgradedFileSearchesLikeTheFullTable) {
  write_corpus_without_search_side();
  auto repo = open();
  EXPECT_EQ(open_title_keys(), 0);
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);
  expect_full_table_results(*repo, {QString("zanzi") + QChar(0) + "bar", QString(QChar(0)) + "zanzibar"});
}

TEST_F(HistorySearchIndexTest, UpgradeFillsTheSearchSideOnce) {
  write_corpus_without_search_side();
  { open(); }
  // A key changed behind the program's back survives the next open: the
  // fill ran once. A missing piece makes the next open build it all again.
  sql("UPDATE transcription_search SET title_key = 'tampered' WHERE item_rowid = 1");
  { open(); }
  EXPECT_EQ(connect_sqlite(db())
                .query_one("SELECT title_key FROM transcription_search WHERE item_rowid = 1")
                ->
                operator[](0)
                .to_text(),
            "tampered");
  sql("DROP INDEX idx_transcription_search_open");
  { open(); }
  expect_search_side_in_step();
  EXPECT_EQ(open_title_keys(), 0);
}

TEST_F(HistorySearchIndexTest, OpenDropsTheTriggersOfAnEarlierBuild) {
  { open(); }
  sql("CREATE TRIGGER transcription_search_after_insert AFTER INSERT ON transcriptions BEGIN "
      "DELETE FROM transcription_search; END;"
      "CREATE TRIGGER usage_savings_slots_after_insert AFTER INSERT ON usage_savings BEGIN "
      "DELETE FROM usage_savings_slots; END;");
  auto repo = open();
  EXPECT_EQ(connect_sqlite(db())
                .query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                           "('transcription_search_after_insert', 'usage_savings_slots_after_insert')")
                ->
                operator[](0)
                .to_int(),
            0);
  repo->add(Json{{"id", "kept"}, {"text", "zanzibar"}});
  repo->add_usage_saving(Json{{"created_at", "2026-03-29T00:05:00+00:00"}, {"source_type", "ptt"}});
  expect_search_side_in_step();
  EXPECT_EQ(ids_of(repo->list("zanzibar")), QStringList{"kept"});
  EXPECT_EQ(repo->daily_usage_savings_between(QDate(2026, 3, 29), QDate(2026, 3, 29)).size(), 1U);
}

// A build whose trigram index had another name keeps only that one in step
// with its writes, which it brackets as its own: its index left behind
// makes the next open build this one again.
TEST_F(HistorySearchIndexTest, AnEarlierBuildsTrigramIndexBringsARebuild) {
  write_corpus_without_search_side();
  { open(); }
  sql("CREATE VIRTUAL TABLE transcription_search_trigrams USING fts5(title_key, text_key, content='');"
      "UPDATE history_write_stamp SET own_write = 1;"
      "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
      "VALUES ('earlier', 'Xylophone', 'ptt', '', '2000-01-01T00:00:00+00:00', 'yq', 'yq\n');"
      "UPDATE history_write_stamp SET own_write = 0;");
  auto repo = open();
  expect_full_table_results(*repo, {"xylophone", "yq", "y"});
  EXPECT_EQ(connect_sqlite(db())
                .query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'transcription_search_trigrams'")
                ->
                operator[](0)
                .to_int(),
            0);
}

TEST_F(HistorySearchIndexTest, EveryKindOfWriteKeepsTheSearchSideInStep) {
  write_corpus_without_search_side();
  auto repo = open();
  // Old items, beyond the newest rows a plain scan looks at.
  repo->add(Json{{"id", "added"}, {"title", "Xylophone"}, {"text", "added text"}, {"created_at", stamp(20000)}});
  repo->rename("item17", "xylophone two");
  repo->rename("item5", "Renamed");  // no longer Kilimanjaro
  EXPECT_TRUE(repo->delete_item("item40"));
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);

  // Retention, compaction (the file is rewritten), clearing.
  clock.advance(60.0 * 60 * 24 * 91);
  sql("UPDATE transcriptions SET created_at = '" + stamp(0).toStdString() + "' WHERE rowid % 5 = 0");
  repo = open();
  expect_search_side_in_step();
  EXPECT_GT(repo->prune(Json(90)), 0);
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);
  EXPECT_TRUE(repo->compact_if_needed(0, 0.0)["compacted"].get<bool>());
  expect_full_table_results(*repo, queries);
  EXPECT_GT(repo->clear(), 0);
  repo->add(Json{{"id", "after"}, {"text", "zanzibar again"}});
  expect_search_side_in_step();
  EXPECT_EQ(ids_of(repo->list("zanzibar")), QStringList{"after"});
}

TEST_F(HistorySearchIndexTest, OlderBuildsWritesAreFoundAfterReopen) {
  write_corpus_without_search_side();
  auto repo = open();
  // Rows added, renamed, restamped and removed by a build that does not
  // know the search side.
  sql("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
      "VALUES ('foreign', 'Xylophone three', 'ptt', '', '2000-01-01T00:00:00+00:00', 'x', 'x\n');"
      "UPDATE transcriptions SET title = 'ZANZIBAR title' WHERE id = 'item900';"
      "UPDATE transcriptions SET search_text = 'quarterly\n', created_at = '2001-01-01T00:00:00+00:00' "
      "WHERE id = 'item901';");
  repo = open();
  EXPECT_EQ(open_title_keys(), 0);
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);
  // Counts alike, a stamp changed; then the newest row's rowid reused.
  sql("UPDATE transcriptions SET created_at = '1999-01-01T00:00:00+00:00' WHERE id = 'item1500'");
  repo = open();
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);
  sql("DELETE FROM transcriptions WHERE id = 'item3999';"
      "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
      "VALUES ('foreign2', 'Kilimanjaro again', 'ptt', '', '2002-01-01T00:00:00+00:00', 'y', 'y\n');");
  repo = open();
  expect_search_side_in_step();
  expect_full_table_results(*repo, queries);
}

// The whole-store checks run only after another program wrote: a search
// row lost with no such write stays lost, which shows the open skipped
// them; any write by others, before or amid our own, brings them back.
TEST_F(HistorySearchIndexTest, OpenChecksTheWholeStoreOnlyAfterWritesByOthers) {
  write_corpus_without_search_side();
  auto repo = open();
  repo->add(Json{{"id", "ours"}, {"text", "zanzibar"}});
  repo->rename("item17", "Xylophone");
  EXPECT_TRUE(repo->delete_item("item40"));
  repo->add_usage_saving(Json{{"created_at", "2026-03-29T00:05:00+00:00"}, {"source_type", "ptt"}});
  const auto search_rows = [&] {
    return connect_sqlite(db()).query_one("SELECT COUNT(*) FROM transcription_search")->operator[](0).to_int();
  };
  sql("DELETE FROM transcription_search WHERE item_rowid = 1");
  const std::int64_t lost = search_rows();
  repo = open();
  EXPECT_EQ(search_rows(), lost);

  const std::string foreign_writes[] = {
      "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
      "VALUES ('foreign', 'Xylophone three', 'ptt', '', '2000-01-01T00:00:00+00:00', 'x', 'x\n')",
      "UPDATE transcriptions SET created_at = '1999-01-01T00:00:00+00:00' WHERE id = 'item1500'",
      "DELETE FROM transcriptions WHERE id = 'item3999'",
      "INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) "
      "VALUES ('foreign', '2026-03-29T00:20:00+00:00', 'ptt', 2)",
  };
  for (const std::string& write : foreign_writes) {
    sql("DELETE FROM transcription_search WHERE item_rowid = (SELECT MIN(item_rowid) FROM transcription_search)");
    sql(write);
    // Our own write after theirs, in the same session, hides nothing.
    repo->add(Json{{"text", "after theirs"}});
    repo = open();
    expect_search_side_in_step();
    expect_full_table_results(*repo, {"xylophone", "zanzibar", "quarterly"});
    EXPECT_EQ(repo->daily_usage_savings_between(QDate(2026, 3, 29), QDate(2026, 3, 29)).size(), 1U) << write;
  }
  EXPECT_EQ(repo->daily_usage_savings_between(QDate(2026, 3, 29), QDate(2026, 3, 29))["2026-03-29"]["event_count"],
            2)
      << "written by others";
}

TEST_F(HistorySearchIndexTest, DamagedFileIsReplacedWithASearchSide) {
  write_file("data/history.db", QByteArray(8192, 'x'));
  auto repo = open();
  ASSERT_TRUE(repo->recovered_from_corruption());
  repo->add(Json{{"id", "fresh"}, {"title", "Fresh start"}, {"text", "body"}});
  expect_search_side_in_step();
  EXPECT_EQ(ids_of(repo->list("fresh")), QStringList{"fresh"});
}

// What a search gave when it read the whole table: every row tested with
// instr() on the search forms, newest first, the excerpt made around the
// first match. Kept here as the yardstick of the faster paths.
Json reference_list(const QString& db, const QString& query, std::int64_t limit) {
  const QString search = history::normalize_history_search(history::_clean_text(query));
  const auto flat = [](QString text) { return text.replace(QChar('\n'), QChar(' ')); };
  const auto excerpt = [&](const QString& text, const QString& original) {
    const QString& source = original.isEmpty() ? text : original;
    const QString beginning = flat(text_utils::left_code_points(source, 120));
    if (search.isEmpty()) return beginning;
    const qsizetype length = std::max<qsizetype>(120, 48 + text_utils::code_point_count(query));
    for (const QString* candidate : {&original, &text}) {
      const auto spans = history::history_search_spans(*candidate, search, 1);
      if (spans.empty()) continue;
      const int start = std::max(0, spans.front().first - 24);
      const QString window = flat(history::slice_text(*candidate, start, length));
      return start > 0 ? QStringLiteral("\u2026 ") + window : window;
    }
    return beginning;
  };
  return connect_sqlite(db).use([&](ClosingConnection& c) {
    register_normalize(c);
    c.create_function("history_excerpt", 2, false, [&](const std::vector<SqlValue>& a) {
      return SqlValue(excerpt(a[0].to_text(), a[1].to_text()));
    });
    std::string statement =
        "SELECT id, title, source_type, source_name, created_at, duration_seconds, result_language, source_language, "
        "translation_target_language, translated, glossary_name, audio_filename, waveform_json, "
        "history_excerpt(text, original_text) AS excerpt FROM transcriptions";
    std::vector<SqlValue> params;
    if (!search.isEmpty()) {
      statement += " WHERE instr(history_normalize(title), ?) > 0 OR instr(search_text, ?) > 0";
      params = {search, search};
    }
    statement += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
    params.emplace_back(std::clamp<std::int64_t>(limit, 1, 1000));
    Json summaries = Json::array();
    for (const SqlRow& row : c.query(statement, params)) summaries.push_back(HistoryRepository::_row_to_summary(row));
    return summaries;
  });
}

// Rows, order and excerpts (and so the highlighted spans) as the whole-table
// search gave them, for queries that take every path: found among the newest
// rows or only among old ones, one or two letters or more, at the very end
// of a text, in a title alone, accents and case, nowhere, everywhere, and
// cut by the limit.
TEST_F(HistorySearchIndexTest, SearchesGiveWhatTheWholeTableGave) {
  write_corpus_without_search_side();
  connect_sqlite(db()).use([&](ClosingConnection& c) {
    const auto text_of = [&](const QString& id, const QString& text) {
      c.execute("UPDATE transcriptions SET text = ?, search_text = ? WHERE id = ?",
                {text, history::_search_text(text, ""), id});
    };
    text_of("item3", "ok");
    text_of("item4", "ends with qj");
    text_of("item9", "ж");
    text_of("item12", "старый текст, qjx");
    text_of("item33", "Ärger über Öl");
    c.execute("UPDATE transcriptions SET title = 'Qj title' WHERE id = 'item21'");
  });
  auto repo = open();
  // Items written through the repository, among the newest and among the oldest.
  repo->add(Json{{"id", "new-q"}, {"text", "pq"}, {"title", "Z"}});
  repo->add(Json{{"id", "old-q"}, {"text", "a qj b"}, {"created_at", stamp(90000)}});
  const QStringList more = {"qj", "QJ", "j", "ж", "Ж", "жx", "ok", "k", "pq", "z", "Z", "ö", "O\u0308L", "über",
                            "qjx", "ends with qj", "qz", "ye", "e", " ", "x", "!", "Ω", "ω title", "nowhere at all",
                            "meet", "zanz", "the meeting notes team plan", "café", "CAFE"};
  for (const QString& q : queries + more) {
    for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{3}, std::int64_t{250}, std::int64_t{1000}}) {
      ASSERT_EQ(repo->list(q, limit), reference_list(db(), q, limit)) << q.toStdString() << " / " << limit;
    }
  }
}

// ---------------------------------------------------------------- usage slots

class UsageSlotsTest : public HistorySearchIndexTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    HistorySearchIndexTest::SetUp();
    env.set("TZ", GetParam());
    ::tzset();
  }
  ~UsageSlotsTest() override { ::tzset(); }  // after env restored TZ

  // The day totals as read row by row from the events.
  Json events_by_day(const QDate& first, const QDate& last) {
    const auto midnight = [](const QDate& d) {
      return history::_utc_iso(std::chrono::system_clock::time_point(
          std::chrono::milliseconds(QDateTime(d, QTime(0, 0)).toMSecsSinceEpoch())));
    };
    const auto rows = connect_sqlite(db()).query(
        "SELECT date(created_at, 'localtime') AS day, COUNT(*), COALESCE(SUM(CASE WHEN source_type IN ('ptt', "
        "'record', 'system_audio') THEN saved_seconds ELSE 0 END), 0) FROM usage_savings "
        "WHERE created_at >= ? AND created_at < ? GROUP BY day",
        {midnight(first), midnight(last.addDays(1))});
    Json days = Json::object();
    for (const SqlRow& row : rows) {
      if (row[0].to_text().isEmpty()) continue;
      days[row[0].to_text().toStdString()] =
          Json{{"event_count", row[1].to_int()}, {"saved_seconds", history::round_half_even(row[2].to_double(), 3)}};
    }
    return days;
  }

  void expect_days_like_events(HistoryRepository& repo) {
    const std::pair<QDate, QDate> ranges[] = {
        {QDate(2026, 1, 1), QDate(2026, 12, 31)},  {QDate(2026, 3, 29), QDate(2026, 3, 29)},
        {QDate(2026, 10, 24), QDate(2026, 11, 2)}, {QDate(2026, 4, 3), QDate(2026, 4, 6)},
        {QDate(2026, 9, 5), QDate(2026, 9, 7)},    {QDate(2027, 1, 1), QDate(2027, 12, 31)},
        {QDate(2037, 12, 1), QDate(2037, 12, 31)}, {QDate(2037, 12, 31), QDate(2038, 1, 1)}};
    for (const auto& [first, last] : ranges) {
      const Json expected = events_by_day(first, last);
      EXPECT_EQ(repo.daily_usage_savings_between(first, last), expected)
          << GetParam() << " " << first.toString(Qt::ISODate).toStdString();
    }
  }
};

TEST_P(UsageSlotsTest, DailyTotalsMatchTheEvents) {
  auto repo = open();
  repo->add_usage_saving(
      Json{{"created_at", "2026-03-29T00:05:00+00:00"}, {"source_type", "ptt"}, {"saved_seconds", 3}});
  // Every 7 minutes and 13 seconds through three days around each clock
  // change (some at local midnight) and each year end, of every kind of
  // source; 2038 is where SQLite stops asking localtime_r.
  const char* types[] = {"ptt", "file", "record", "unknown", "system_audio"};
  int n = 0;
  connect_sqlite(db()).use([&](ClosingConnection& c) {
    for (const char* start : {"2026-03-28T00:00:00Z", "2026-04-03T12:00:00Z", "2026-09-05T00:00:00Z",
                              "2026-10-24T00:00:00Z", "2026-12-30T12:00:00Z", "2037-12-30T12:00:00Z"}) {
      const QDateTime from = QDateTime::fromString(start, Qt::ISODate);
      for (qint64 s = 0; s < 3 * 24 * 3600; s += 433, ++n) {
        c.execute("INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) VALUES (?, ?, ?, ?)",
                  {QString::number(n), from.addSecs(s).toUTC().toString("yyyy-MM-dd'T'HH:mm:ss") + "+00:00",
                   types[n % 5], 0.125 * (n % 11)});
      }
    }
  });
  // Stamps of other forms, as older builds and imports wrote them.
  sql("INSERT INTO usage_savings (id, created_at, source_type, saved_seconds) VALUES "
      "('z', '2026-03-29T01:30:00Z', 'ptt', 1.5), ('f', '2026-03-29T01:30:00.250+00:00', 'ptt', 2),"
      "('o', '2026-03-29T03:30:00+02:00', 'record', 4), ('g', '2026-03-29Tgarbage', 'ptt', 8),"
      "('m', '2026-13-01T00:00:00+00:00', 'ptt', 16), ('s', '2026-03-29T10:59:60+00:00', 'ptt', 32),"
      "('h', '2026-10-25T24:10:00+00:00', 'file', 64)");
  repo = open();
  expect_days_like_events(*repo);
  sql("DELETE FROM usage_savings WHERE rowid % 17 = 0; UPDATE usage_savings SET source_type = 'ptt', "
      "created_at = '2026-10-25T00:50:00+00:00' WHERE rowid % 19 = 0");
  repo = open();
  expect_days_like_events(*repo);
  // The repository's own events, into filled slots, on their edges and
  // with stamps of other forms.
  const char* stamps[] = {"2026-03-29T00:05:00+00:00", "2026-03-29T00:14:59+00:00", "2026-03-29T00:15:00+00:00",
                          "2026-10-25T00:59:59+00:00", "2026-12-31T23:45:00+00:00", "2026-12-31T23:59:59+00:00",
                          "2026-10-25T01:00:00Z"};
  for (const char* at : stamps)
    repo->add_usage_saving(Json{{"created_at", at}, {"source_type", "ptt"}, {"saved_seconds", 1.25}});
  repo->add_usage_saving(Json{{"created_at", stamps[0]}, {"source_type", "file"}, {"saved_seconds", 7}});
  expect_days_like_events(*repo);
  // Without slots whose text sorts apart from their time ("T24:10", month
  // 13), every range is summed per local day span.
  sql("DELETE FROM usage_savings WHERE id IN ('m', 'h')");
  repo = open();
  expect_days_like_events(*repo);
  // A file from a build without the slots gets them on the next open, and
  // one from a build without the slot indexes gets the indexes.
  sql(DROP_USAGE_SLOTS);
  repo = open();
  expect_days_like_events(*repo);
  sql("DROP INDEX idx_usage_savings_slots_totals; DROP INDEX idx_usage_savings_slots_odd");
  repo = open();
  const auto indexes = connect_sqlite(db()).query_one(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_usage_savings_slots_totals', "
      "'idx_usage_savings_slots_odd')");
  EXPECT_EQ((*indexes)[0].to_int(), 2);
  expect_days_like_events(*repo);
}

INSTANTIATE_TEST_SUITE_P(Zones, UsageSlotsTest,
                         ::testing::Values("UTC", "Europe/Berlin", "Asia/Kolkata", "Asia/Kathmandu", "America/St_Johns",
                                           "Australia/Lord_Howe", "America/Santiago"));

}  // namespace
}  // namespace pv

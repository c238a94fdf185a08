#include "core/history/history_salvage.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/history/history_repository.h"
#include "store_damage.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using sqlite_storage::connect_read_only;
using sqlite_storage::connect_sqlite;

class HistorySalvageTest : public testing::TempEnvTest {
 protected:
  QString db() const { return path("data/history.db"); }
  QString fresh() const { return path("data/fresh.db"); }

  // A store of `items` rows "item<i>" of about 600 bytes, a few to a page.
  void make_store(int items = ITEMS) {
    { HistoryRepository repo(db()); }
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      for (int i = 0; i < items; ++i)
        c.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text) "
                  "VALUES (?, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', ?)",
                  {"item" + QString::number(i), QString(600, QChar('a' + i % 26))});
    });
    { HistoryRepository repo(fresh()); }
  }
  QSet<QString> ids(const QString& file) {
    QSet<QString> found;
    for (const SqlRow& row : connect_sqlite(file).query("SELECT id FROM transcriptions")) found << row[0].to_text();
    return found;
  }
  static constexpr int ITEMS = 400;
};

// Wherever the damage is, the rows of every other page come across whole.
TEST_F(HistorySalvageTest, EveryRowOutsideTheDamagedPagesIsCopied) {
  struct Case {
    const char* name;
    std::vector<int> leaves;
  };
  const Case cases[] = {
      {"nothing damaged", {}},
      {"the first page", {0}},
      {"a page in the middle", {30}},
      {"the last page", {-1}},
      {"two pages apart", {5, 40}},
      {"two neighbours", {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    make_store();
    for (const int leaf : c.leaves) testing::damage_a_data_page(db(), leaf);
    ClosingConnection damaged = connect_read_only(db());
    const std::int64_t copied = connect_sqlite(fresh()).use([&](ClosingConnection& into) {
      return history_salvage::copy_readable_rows(damaged, into, "transcriptions");
    });
    const QSet<QString> kept = ids(fresh());
    EXPECT_EQ(copied, kept.size());
    // A page holds six of these rows.
    EXPECT_LE(kept.size(), ITEMS - static_cast<qsizetype>(c.leaves.size()));
    EXPECT_GE(kept.size(), ITEMS - 7 * static_cast<qsizetype>(c.leaves.size()));
    if (c.leaves.empty()) {
      EXPECT_EQ(kept.size(), ITEMS);
    }
    // What came across is what was stored.
    const auto row = connect_sqlite(fresh()).query_one("SELECT text FROM transcriptions WHERE id = ?",
                                                       {*kept.begin()});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)[0].to_text().size(), 600);
  }
}

// The pages themselves, read without the table's tree, give every item
// whole: the last page of a cut file too, and items of every length about
// the sizes where a cell starts to spill onto overflow pages (whose local
// part SQLite sizes by a rule a byte off would misread).
TEST_F(HistorySalvageTest, ThePagesGiveEveryItemWholeToTheLastPage) {
  const auto scalar = [](const QString& file, const char* sql, const std::vector<SqlValue>& params = {}) {
    return connect_sqlite(file).use([&](ClosingConnection& c) { return (*c.query_one(sql, params))[0].to_int(); });
  };
  struct Case {
    const char* name;
    bool long_items;
    bool cut_after_a_leaf;
  };
  const Case cases[] = {{"items about the overflow bounds", true, false},
                        {"a file cut just after a page of items", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    { HistoryRepository repo(db()); }
    const std::int64_t usable = scalar(db(), "PRAGMA page_size");
    std::map<QString, QString> stored;
    connect_sqlite(db()).use([&](ClosingConnection& conn) {
      std::vector<qsizetype> lengths;
      if (c.long_items) {
        // A record is its text and about a hundred bytes of other fields.
        for (const std::int64_t bound : {usable - 35, 2 * usable - 39})
          for (std::int64_t length = bound - 300; length <= bound + 5; ++length) lengths.push_back(length);
      } else {
        lengths.assign(400, 600);
      }
      for (size_t i = 0; i < lengths.size(); ++i) {
        const QString id = "item" + QString::number(i);
        stored[id] = QString(lengths[i], QChar('a' + static_cast<int>(i % 26)));
        conn.execute("INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text) "
                     "VALUES (?, 'Transcription', 'ptt', '', '2021-01-01T00:00:00+00:00', ?)",
                     {id, stored[id]});
      }
    });
    { HistoryRepository repo(fresh()); }
    // The whole file reads the schema; the scan reads the file as the disk left it.
    const QString scanned = path("data/scanned.db");
    ASSERT_TRUE(QFile::copy(db(), scanned));
    std::int64_t expected = static_cast<std::int64_t>(stored.size());
    if (c.cut_after_a_leaf) {
      const std::int64_t pages = QFileInfo(db()).size() / usable;
      const std::int64_t last = scalar(db(),
                                       "SELECT MAX(pageno) FROM dbstat WHERE name = 'transcriptions' "
                                       "AND pagetype = 'leaf' AND pageno <= ?",
                                       {pages / 2});
      expected = scalar(db(),
                        "SELECT SUM(ncell) FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf' "
                        "AND pageno <= ?",
                        {last});
      ASSERT_TRUE(QFile::resize(scanned, last * usable));
    }
    ClosingConnection whole = connect_read_only(db());
    const std::int64_t copied = connect_sqlite(fresh()).use([&](ClosingConnection& into) {
      return history_salvage::copy_rows_from_pages(scanned, whole, into, "transcriptions");
    });
    EXPECT_EQ(copied, expected);
    int wrong = 0;
    for (const SqlRow& row : connect_sqlite(fresh()).query("SELECT id, text FROM transcriptions"))
      if (stored[row[0].to_text()] != row[1].to_text()) ++wrong;
    EXPECT_EQ(wrong, 0) << "items read otherwise than stored";
    EXPECT_EQ(ids(fresh()).size(), expected);
  }
}

TEST_F(HistorySalvageTest, AnUnreadableSchemaGivesNothingAndAStopIsHeard) {
  make_store();
  {
    ClosingConnection damaged = connect_read_only(db());
    const std::int64_t copied = connect_sqlite(fresh()).use([&](ClosingConnection& into) {
      return history_salvage::copy_readable_rows(damaged, into, "transcriptions", [] { return true; });
    });
    EXPECT_EQ(copied, 0);
  }
  write_file("data/history.db", QByteArray(8192, 'z'));
  ClosingConnection damaged = connect_read_only(db());
  const std::int64_t copied = connect_sqlite(fresh()).use(
      [&](ClosingConnection& into) { return history_salvage::copy_readable_rows(damaged, into, "transcriptions"); });
  EXPECT_EQ(copied, 0);
  EXPECT_TRUE(ids(fresh()).isEmpty());
}

// A file cut short, as a full disk or an interrupted copy leaves it, keeps
// the items whose pages are still in it, and says how many.
TEST_F(HistorySalvageTest, AHistoryCutShortKeepsTheItemsOfItsRemainingPages) {
  constexpr int STORED = 3000;
  struct Case {
    const char* name;
    double kept_share;  // of the file's length
  };
  const Case cases[] = {{"cut to half", 0.5}, {"cut to a quarter", 0.25}, {"the last tenth lost", 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(path("data")).removeRecursively();
    make_store(STORED);
    const std::int64_t page_size = connect_sqlite(db()).use(
        [](ClosingConnection& conn) { return (*conn.query_one("PRAGMA page_size"))[0].to_int(); });
    const std::int64_t pages = QFileInfo(db()).size() / page_size;
    const std::int64_t kept_pages = static_cast<std::int64_t>(static_cast<double>(pages) * c.kept_share);
    // The rows that still lie in the file once it is cut: no salvage can keep more.
    const std::int64_t in_file = connect_sqlite(db()).use([&](ClosingConnection& conn) {
      return (*conn.query_one("SELECT SUM(ncell) FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf' "
                              "AND pageno <= ?",
                              {kept_pages}))[0]
          .to_int();
    });
    ASSERT_TRUE(QFile::resize(db(), kept_pages * page_size));

    HistoryRepository repo(db());
    ASSERT_TRUE(repo.recovered_from_corruption());
    const std::optional<HistoryRepository::Salvage> salvage = repo.salvage();
    ASSERT_TRUE(salvage.has_value());
    const qsizetype kept = ids(db()).size();
    EXPECT_EQ(salvage->kept_items, kept);
    EXPECT_LE(kept, in_file);
    EXPECT_GE(kept, in_file * 9 / 10) << kept << " of the " << in_file << " rows still in the file";
    EXPECT_GT(kept, static_cast<qsizetype>(STORED * c.kept_share * 0.8));
    // The cut file itself is kept aside as it was, and no copy of it is left.
    EXPECT_EQ(QFileInfo(salvage->damaged_copy).size(), kept_pages * page_size);
    EXPECT_EQ(QDir(path("data")).entryList({"*.extended*"}, QDir::Files).size(), 0);
  }
}

// Rewrites the key of the items' row `rowid` as 0, in as many bytes.
bool rewrite_key_as_zero(const QString& file, std::int64_t page_size, std::int64_t rowid) {
  std::vector<std::int64_t> leaves;
  for (const SqlRow& row :
       connect_sqlite(file).query("SELECT pageno FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf'"))
    leaves.push_back(row[0].to_int());
  QFile f(file);
  if (!f.open(QIODevice::ReadWrite)) return false;
  for (const std::int64_t number : leaves) {
    f.seek((number - 1) * page_size);
    const QByteArray page = f.read(page_size);
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(page[i]); };
    const int cells = at(3) << 8 | at(4);
    for (int cell = 0; cell < cells; ++cell) {
      qsizetype offset = at(8 + 2 * cell) << 8 | at(9 + 2 * cell);
      while (at(offset) & 0x80) ++offset;  // the payload's size
      const qsizetype key = ++offset;
      std::int64_t value = 0;
      for (; at(offset) & 0x80; ++offset) value = value << 7 | (at(offset) & 0x7f);
      value = value << 7 | at(offset);
      if (value != rowid) continue;
      QByteArray zero(offset - key + 1, '\x80');
      zero.back() = 0;
      f.seek((number - 1) * page_size + key);
      return f.write(zero) == zero.size();
    }
  }
  return false;
}

// A large history cut at any length, or with a bad page anywhere, is
// salvaged, and every item whose page is still whole is kept (its time is
// BM_SalvageOfACutHistory's, in bench/history_bench.cpp).
TEST_F(HistorySalvageTest, ASalvageEndsAtAnyCutAndKeepsEveryReadableItem) {
  constexpr int STORED = 100000;
  const QString whole = path("whole.db");
  { HistoryRepository repo(whole); }
  connect_sqlite(whole).use([&](ClosingConnection& c) {
    c.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
        "SELECT 'item' || i, 'Transcription', 'ptt', '', printf('2021-01-01T%08d', i), "
        "'item number ' || i || ' ' || printf('%.*c', 200, 'w'), 'item number ' || i FROM n",
        {STORED - 1});
  });
  { HistoryRepository repo(whole); }
  QFile::remove(whole + ".clean-close");
  const std::int64_t page_size = connect_sqlite(whole).use(
      [](ClosingConnection& conn) { return (*conn.query_one("PRAGMA page_size"))[0].to_int(); });
  const std::int64_t pages = QFileInfo(whole).size() / page_size;
  const auto leaf_cells = [&](const std::string& where, std::int64_t page) {
    return connect_sqlite(whole).use([&](ClosingConnection& conn) {
      const std::string sql = "SELECT TOTAL(ncell) FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf' "
                              "AND " + where;
      return (*conn.query_one(sql, {page}))[0].to_int();
    });
  };
  struct Case {
    QString name;
    std::int64_t cut_to = 0;    // pages kept; 0 keeps the file whole
    std::int64_t bad_page = 0;  // a leaf scribbled over
    std::int64_t misplaced = 0;  // a row whose key reads as 0, out of order
  };
  std::vector<Case> cases;
  for (int share = 5; share < 100; share += 5)
    cases.push_back({QStringLiteral("cut at %1 %").arg(share), pages * share / 100, 0});
  for (int tenth = 0; tenth < 10; ++tenth) {
    // The first leaf of the items in each tenth of them.
    const std::int64_t page = connect_sqlite(whole).use([&](ClosingConnection& conn) {
      const char* sql =
          "SELECT pageno FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 "
          "OFFSET (SELECT count(*) FROM dbstat WHERE name = 'transcriptions' AND pagetype = 'leaf') * ? / 10";
      return (*conn.query_one(sql, {tenth}))[0].to_int();
    });
    cases.push_back({QStringLiteral("a bad page in tenth %1").arg(tenth + 1), 0, page});
  }
  // Rows out of order that end a batch of the salvage's reading.
  for (int tenth = 0; tenth < 10; ++tenth)
    cases.push_back({QStringLiteral("a key out of order in tenth %1").arg(tenth + 1), 0, 0, 256 * (1 + tenth * 39)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    QDir(path("data")).removeRecursively();
    QDir().mkpath(path("data"));
    ASSERT_TRUE(QFile::copy(whole, db()));
    std::int64_t readable = 0;
    if (c.cut_to > 0) {
      readable = leaf_cells("pageno <= ?", c.cut_to);
      ASSERT_TRUE(QFile::resize(db(), c.cut_to * page_size));
    } else if (c.misplaced > 0) {
      readable = STORED;
      ASSERT_TRUE(rewrite_key_as_zero(db(), page_size, c.misplaced));
    } else {
      readable = leaf_cells("pageno != ?", c.bad_page);
      QFile file(db());
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      file.seek((c.bad_page - 1) * page_size);
      file.write(QByteArray(64, '\xff'));
    }
    HistoryRepository repo(db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED);
    // A salvage that never ends is stopped, to fail here rather than hang.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock guard(lock);
      if (!ended.wait_for(guard, std::chrono::seconds(30), [&] { return done; })) repo.stop_salvage();
    });
    if (repo.salvage_pending())
      repo.run_salvage();
    else
      EXPECT_EQ(repo.run_integrity_check(), HistoryRepository::CheckOutcome::RECOVERED);
    {
      std::lock_guard guard(lock);
      done = true;
    }
    ended.notify_all();
    watchdog.join();
    EXPECT_FALSE(repo.salvage_pending());
    ASSERT_TRUE(repo.salvage().has_value());
    EXPECT_EQ(repo.salvage()->kept_items, readable);
    EXPECT_EQ(repo.count(), readable);
  }
}

// What a salvage has copied is listed and found by search while the rest
// is still to come, here after a quit cut the salvage short.
TEST_F(HistorySalvageTest, WhatASalvageCopiedIsFoundBeforeItEnds) {
  { HistoryRepository repo(db()); }
  connect_sqlite(db()).use([&](ClosingConnection& c) {
    c.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
              "INSERT INTO transcriptions (id, title, source_type, source_name, created_at, text, search_text) "
              "SELECT 'item' || i, 'Transcription', 'ptt', '', printf('2021-01-01T%08d', i), "
              "'spoken words ' || i || ' ' || printf('%.*c', 200, 'w'), 'spoken words ' || i FROM n");
  });
  { HistoryRepository repo(db()); }
  ASSERT_TRUE(QFile::resize(db(), QFileInfo(db()).size() / 2));
  HistoryRepository repo(db(), "prod", Clock::system(), HistoryRepository::IntegrityCheck::DEFERRED);
  ASSERT_TRUE(repo.salvage_pending());
  std::thread salvage([&] { repo.run_salvage(); });
  const bool some = testing::wait_until([&] { return repo.count() > 0; });
  repo.stop_salvage();
  salvage.join();
  ASSERT_TRUE(some);
  ASSERT_TRUE(repo.salvage_pending()) << "the salvage ended before it could be cut short";
  const Json first = repo.list("", 1);
  ASSERT_EQ(first.size(), 1u);
  const QString words = QString::fromStdString(first[0]["id"].get<std::string>()).mid(4);
  const Json found = repo.list("spoken words " + words, 10);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0]["id"], first[0]["id"]);
}

// Noise inside the pages of a cut file, past their headers (lengths,
// pointers and types that lead anywhere), is read through without a fault
// into a whole history of at most the items stored.
TEST_F(HistorySalvageTest, NoiseInsideThePagesOfACutFileIsReadThrough) {
  constexpr int STORED = 2000;
  make_store(STORED);
  const std::int64_t page_size = connect_sqlite(db()).use(
      [](ClosingConnection& conn) { return (*conn.query_one("PRAGMA page_size"))[0].to_int(); });
  {
    QFile file(db());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const qint64 pages = file.size() / page_size;
    for (int i = 0; i < 40; ++i) {
      const qint64 page = 2 + static_cast<qint64>(next() % static_cast<std::uint32_t>(pages - 1));
      QByteArray noise(200, Qt::Uninitialized);
      for (char& byte : noise) byte = static_cast<char>(next() >> 24);
      file.seek((page - 1) * page_size + 12 + next() % static_cast<std::uint32_t>(page_size - 212));
      file.write(noise);
    }
    ASSERT_TRUE(file.resize(pages / 2 * page_size));
  }
  HistoryRepository repo(db());
  ASSERT_TRUE(repo.recovered_from_corruption());
  const std::int64_t kept = repo.count();
  EXPECT_GT(kept, 300);
  EXPECT_LE(kept, STORED);
  EXPECT_EQ(repo.salvage()->kept_items, kept);
  EXPECT_EQ(connect_sqlite(db()).query_one("PRAGMA integrity_check")->operator[](0).to_text(), "ok");
}

// Pages freed by a deletion still hold the deleted rows: they stay deleted.
TEST_F(HistorySalvageTest, ItemsDeletedBeforeTheCutStayDeleted) {
  make_store(3000);
  connect_sqlite(db()).use([](ClosingConnection& conn) {
    // As a library built without it leaves them: the freed pages keep their words.
    conn.execute("PRAGMA secure_delete = OFF");
    conn.execute("DELETE FROM transcriptions WHERE CAST(substr(id, 5) AS INTEGER) BETWEEN 500 AND 1499");
  });
  ASSERT_GT(connect_sqlite(db()).use(
                [](ClosingConnection& conn) { return (*conn.query_one("PRAGMA freelist_count"))[0].to_int(); }),
            100);
  ASSERT_TRUE(QFile::resize(db(), QFileInfo(db()).size() / 8192 * 4096));

  HistoryRepository repo(db());
  ASSERT_TRUE(repo.recovered_from_corruption());
  const QSet<QString> kept = ids(db());
  EXPECT_GT(kept.size(), 300);
  for (int i = 500; i < 1500; ++i) ASSERT_FALSE(kept.contains("item" + QString::number(i))) << i;
}

}  // namespace
}  // namespace pv

#include "core/history/history_salvage.h"

#include <gtest/gtest.h>

#include <QSet>

#include "core/history/history_repository.h"
#include "support/temp_env.h"
#include "store_damage.h"

namespace pv {
namespace {

using sqlite_storage::connect_read_only;
using sqlite_storage::connect_sqlite;

class HistorySalvageTest : public testing::TempEnvTest {
 protected:
  QString db() const { return path("data/history.db"); }
  QString fresh() const { return path("data/fresh.db"); }

  // A store of ITEMS rows "item<i>" of about 600 bytes, a few to a page.
  void make_store() {
    { HistoryRepository repo(db()); }
    connect_sqlite(db()).use([&](ClosingConnection& c) {
      for (int i = 0; i < ITEMS; ++i)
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

}  // namespace
}  // namespace pv

/*
 * Feeds record lists and row settings into the history list model and checks the signals it emits,
 * the order of its rows and the values read through its roles. Records come from rec, and signal
 * observers are attached after the first fill, so they see only the change under test. Settings
 * such as export format and playback belong to a record's id, not to its row number. The last test
 * switches the time zone of the whole process and must put it back before it ends.
 */
#include "ui/history/history_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "support/widget_test.h"

namespace pv {
namespace {

using namespace history_list;

// Extra keys are written last and replace the defaults: an extra title changes the title but
// leaves id and has_audio in place.
Json rec(const char* id, Json extra = Json::object()) {
  Json record = {{"id", id}, {"title", std::string("Title ") + id}, {"has_audio", true}};
  for (auto& [key, value] : extra.items()) record[key] = value;
  return record;
}

QStringList ids(const HistoryListModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out << model.index(row, 0).data(Qt::UserRole).toString();
  return out;
}

// Records every structural signal as a short line, in order.
struct SignalLog {
  // Removals, insertions and moves are logged before they happen, so their numbers refer to the
  // rows as they were until then. The connections end with the model and not with the log, so the
  // model must emit nothing once the log is gone.
  explicit SignalLog(HistoryListModel& model) {
    QObject::connect(
        &model, &QAbstractItemModel::rowsAboutToBeRemoved, &model,
        [this](const QModelIndex&, int a, int b) { lines << QStringLiteral("remove %1-%2").arg(a).arg(b); });
    QObject::connect(
        &model, &QAbstractItemModel::rowsAboutToBeInserted, &model,
        [this](const QModelIndex&, int a, int b) { lines << QStringLiteral("insert %1-%2").arg(a).arg(b); });
    QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeMoved, &model,
                     [this](const QModelIndex&, int a, int b, const QModelIndex&, int to) {
                       lines << QStringLiteral("move %1-%2 to %3").arg(a).arg(b).arg(to);
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [this](const QModelIndex& top, const QModelIndex&, const QList<int>& roles) {
                       QStringList names;
                       for (int role : roles) names << QString::number(role);
                       lines << QStringLiteral("changed %1 [%2]").arg(top.row()).arg(names.join(','));
                     });
    // Resets and layout changes are logged too, so a model that replaced everything at once would
    // fail the comparison.
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] { lines << QStringLiteral("reset"); });
    QObject::connect(&model, &QAbstractItemModel::layoutChanged, &model, [this] { lines << QStringLiteral("layout"); });
  }
  QStringList lines;
};

class HistoryListModelTest : public testing::WidgetTest {};

TEST_F(HistoryListModelTest, SetRecordsEmitsTheSmallestExactSequence) {
  // Roles 0, 11 and 12 are Qt's display, accessible text and accessible description; 257 and 261
  // are Qt::UserRole plus 1 and plus 5. A changed record reports all five, though only its title
  // differs.
  const QString five = QStringLiteral("0,11,12,257,261");
  // Reversing A B C first moves row 2 to 0, giving C A B, then row 2 to 1, giving C B A. Removals
  // run from the bottom up, so the remaining row numbers stay valid. Repeated ids yield one row,
  // entries without a usable id yield none, and null input acts like an empty list.
  struct Case {
    const char* name;
    Json before;
    Json after;
    QStringList emitted;
    QStringList rows;
  } cases[] = {
      {"reversed",
       Json::array({rec("A"), rec("B"), rec("C")}),
       Json::array({rec("C"), rec("B"), rec("A")}),
       {"move 2-2 to 0", "move 2-2 to 1"},
       {"C", "B", "A"}},
      {"drop and add",
       Json::array({rec("A"), rec("B"), rec("C")}),
       Json::array({rec("B"), rec("D")}),
       {"remove 2-2", "remove 0-0", "insert 1-1"},
       {"B", "D"}},
      {"duplicates and ids missing",
       Json::array(),
       Json::array({rec("A"), rec("A", {{"title", "second"}}), rec(""), Json{{"title", "no id"}}, nullptr}),
       {"insert 0-0"},
       {"A"}},
      {"same input again", Json::array({rec("A"), rec("B")}), Json::array({rec("A"), rec("B")}), {}, {"A", "B"}},
      {"changed record",
       Json::array({rec("A")}),
       Json::array({rec("A", {{"title", "new"}})}),
       {"changed 0 [" + five + "]"},
       {"A"}},
      {"empty input", Json::array({rec("A"), rec("B")}), Json::array(), {"remove 1-1", "remove 0-0"}, {}},
      {"null input",
       Json::array({rec("A"), rec("B"), rec("C")}),
       nullptr,
       {"remove 2-2", "remove 1-1", "remove 0-0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryListModel model;
    // The tester checks the model's consistency on every change and aborts at the first breach.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_records(c.before);
    SignalLog log(model);
    model.set_records(c.after);
    EXPECT_EQ(log.lines, c.emitted);
    EXPECT_EQ(ids(model), c.rows);
  }
}

TEST_F(HistoryListModelTest, RowStateFollowsTheIdAcrossRefreshes) {
  HistoryListModel model(nullptr, 1.5);
  model.set_records(Json::array({rec("A"), rec("B")}));
  model.set_export_format("B", "srt");
  model.set_playback_state("B",
                           {{"progress", 0.4}, {"playing", true}, {"playback_error", "bad"}, {"audio_enabled", false}});
  model.set_export_busy("B", true);
  model.set_playback_rate("B", 2.0);
  // This replaces the 1.5 given to the constructor. B has a rate of its own and keeps 2.0, while C
  // and unknown ids get 0.5.
  model.set_default_playback_rate(0.5);
  // B moves up and its record changes: its state stays, audio follows the record.
  model.set_records(Json::array({rec("B", {{"title", "renamed"}}), rec("C")}));
  const QModelIndex b = model.index_for_id("B");
  EXPECT_EQ(b.row(), 0);
  EXPECT_EQ(b.data(HISTORY_EXPORT_FORMAT_ROLE).toString(), "srt");
  EXPECT_DOUBLE_EQ(b.data(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), 0.4);
  EXPECT_TRUE(b.data(HISTORY_PLAYING_ROLE).toBool());
  EXPECT_EQ(b.data(HISTORY_PLAYBACK_ERROR_ROLE).toString(), "bad");
  EXPECT_TRUE(b.data(HISTORY_EXPORT_BUSY_ROLE).toBool());
  EXPECT_TRUE(b.data(HISTORY_AUDIO_ENABLED_ROLE).toBool());
  EXPECT_DOUBLE_EQ(b.data(HISTORY_PLAYBACK_RATE_ROLE).toDouble(), 2.0);
  EXPECT_DOUBLE_EQ(model.playback_rate_for_id("C"), 0.5);
  EXPECT_DOUBLE_EQ(model.playback_rate_for_id("gone"), 0.5);
  EXPECT_EQ(model.export_format_for_id("gone"), "txt");
  // A dropped id that comes back starts afresh.
  model.set_records(Json::array({rec("C")}));
  model.set_records(Json::array({rec("B")}));
  EXPECT_EQ(model.export_format_for_id("B"), "txt");
  EXPECT_EQ(model.index_for_id("").isValid(), false);
}

TEST_F(HistoryListModelTest, SettersNormaliseAndReportOnlyChanges) {
  HistoryListModel model;
  model.set_records(Json::array({rec("A")}));
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  EXPECT_TRUE(model.set_export_format("A", "  SRT "));
  EXPECT_EQ(model.export_format_for_id("A"), "srt");
  EXPECT_FALSE(model.set_export_format("A", "srt"));
  EXPECT_TRUE(model.set_export_format("A", ""));
  EXPECT_EQ(model.export_format_for_id("A"), "txt");
  EXPECT_TRUE(model.set_playback_rate("A", 2.0));
  // 3.0 is not accepted and becomes 1.0. The call still returns true, because the stored rate
  // changes from 2.0.
  EXPECT_TRUE(model.set_playback_rate("A", 3.0));
  EXPECT_DOUBLE_EQ(model.playback_rate_for_id("A"), 1.0);
  EXPECT_FALSE(model.set_export_busy("missing", true));
  // The four signals are srt, txt, 2.0 and 1.0; the repeated format and the missing id emit none.
  EXPECT_EQ(changed.count(), 4);

  // Values are clamped to 0 through 1, null becomes 0 and a numeric string is parsed. NaN is
  // stored as 1.0; it follows a stored 0.0, so that result is no leftover.
  struct Case {
    Json value;
    double stored;
  } progress[] = {{1.7, 1.0},
                  {-0.2, 0.0},
                  {std::numeric_limits<double>::quiet_NaN(), 1.0},
                  {std::numeric_limits<double>::infinity(), 1.0},
                  {-std::numeric_limits<double>::infinity(), 0.0},
                  {nullptr, 0.0},
                  {"0.25", 0.25}};
  for (const Case& c : progress) {
    model.set_playback_state("A", {{"progress", c.value}});
    EXPECT_DOUBLE_EQ(model.index_for_id("A").data(HISTORY_PLAYBACK_PROGRESS_ROLE).toDouble(), c.stored)
        << c.value.dump();
  }
  changed.clear();
  EXPECT_FALSE(model.set_playback_state("A", {{"volume", 1}}));
  // Two changed fields are reported in one signal that lists both roles. The unknown key above
  // changes nothing and emits nothing.
  EXPECT_TRUE(model.set_playback_state("A", {{"playing", true}, {"progress", 0.9}}));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{HISTORY_PLAYING_ROLE, HISTORY_PLAYBACK_PROGRESS_ROLE}));
}

TEST_F(HistoryListModelTest, DateAndDurationTexts) {
  // The checks below use EXPECT because a failing ASSERT would return early and leave the changed
  // zone to later tests. A null value means that TZ was unset, which differs from empty.
  const QByteArray saved = qgetenv("TZ");
  qputenv("TZ", "UTC-1");  // one hour ahead of UTC (POSIX signs are reversed)
  tzset();
  // Times with an offset are converted to local time, so 12:34 UTC shows as 13:34; a time without
  // one is taken as local already. Text that is no date is shown unchanged.
  struct DateCase {
    Json value;
    const char* shown;
  } dates[] = {{"2025-03-01T12:34:56+00:00", "01/03/2025 \u00B7 13:34"},
               {"2025-03-01T12:34:56Z", "01/03/2025 \u00B7 13:34"},
               {"2025-03-01T12:34:56", "01/03/2025 \u00B7 12:34"},
               {"2025-03-01", "01/03/2025 \u00B7 00:00"},
               {"yesterday", "yesterday"},
               {nullptr, ""}};
  for (const DateCase& c : dates)
    EXPECT_EQ(_format_history_date(c.value), QString::fromUtf8(c.shown)) << c.value.dump();
  // Seconds are rounded before they are split, so 3599.6 becomes a full hour and not 59:60. Halves
  // go to the even number: 2.5 gives 2 and 3.5 gives 4. Negative, NaN and non-numeric values show
  // as zero.
  struct DurationCase {
    Json value;
    const char* shown;
  } durations[] = {{0, "0:00"},
                   {59.4, "0:59"},
                   {59.5, "1:00"},
                   {3599.6, "1:00:00"},
                   {3725, "1:02:05"},
                   {36000, "10:00:00"},
                   {-5, "0:00"},
                   {2.5, "0:02"},
                   {3.5, "0:04"},
                   {0.5, "0:00"},
                   {"abc", "0:00"},
                   {Json::array({1}), "0:00"},
                   {std::numeric_limits<double>::quiet_NaN(), "0:00"},
                   {"65.2", "1:05"}};
  for (const DurationCase& c : durations) EXPECT_EQ(_format_history_duration(c.value), c.shown) << c.value.dump();

  HistoryListModel model;
  // The first record has neither title nor date, and its description is the bare duration: missing
  // parts take their separators with them.
  model.set_records(Json::array({Json{{"id", "x"}, {"duration_seconds", 65.2}},
                                 rec("y", {{"created_at", "2025-03-01T12:34:56+00:00"}, {"duration_seconds", 5}})}));
  EXPECT_EQ(model.index(0, 0).data(Qt::AccessibleDescriptionRole).toString(), "1:05");
  EXPECT_EQ(model.index(1, 0).data(Qt::AccessibleDescriptionRole).toString(),
            QString::fromUtf8("Title y \u00B7 01/03/2025 \u00B7 13:34 \u00B7 0:05"));
  EXPECT_FALSE(model.index(0, 0).data(Qt::ToolTipRole).isValid());
  if (saved.isNull())
    qunsetenv("TZ");
  else
    qputenv("TZ", saved);
  tzset();
}

}  // namespace
}  // namespace pv

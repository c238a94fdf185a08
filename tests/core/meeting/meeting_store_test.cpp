/*
 * Exercises the meeting store against a real SQLite database and real folders below the fixture's
 * temporary directory. The fixture opens one store on the first use of store(), and its SQL
 * helpers reach the same database file over connections of their own, so a test can compare what
 * the store returns with what is on disk, or put rows into a state of its choosing. Recovery from
 * damage happens as a store opens, so a test that prepares a database must write it before
 * anything calls store(). Tests about planted or vanished files build their own MeetingStore
 * objects, because they need to control when one is opened.
 */
#include "core/meeting/meeting_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>

#include "core/config/runtime_settings.h"
#include "core/common/posix_file.h"
#include "outside_tool.h"
#include "support/planted_kinds.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using namespace meeting_store;

class MeetingStoreTest : public testing::TempEnvTest {
 protected:
  QString meetings_root() const { return path("meetings"); }
  // Opened lazily so that a test can first put files under meetings_root(). rows(), sql() and
  // add() come through here too, so any of them ends that preparation phase.
  MeetingStore& store() {
    if (!_store) _store = std::make_unique<MeetingStore>(meetings_root());
    return *_store;
  }
  // Reads the file over a separate connection, which shows the stored columns themselves without
  // the store's conversion to a record. The params are bound to the question marks in order.
  std::vector<SqlRow> rows(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    return sqlite_storage::connect_sqlite(store().path()).use([&](ClosingConnection& c) {
      return c.query(sql, params);
    });
  }
  void sql(const std::string& statement, const std::vector<SqlValue>& params = {}) {
    sqlite_storage::connect_sqlite(store().path()).use([&](ClosingConnection& c) { c.execute(statement, params); });
  }
  QString add(const QString& source = "import", const QString& audio = "/m/a.wav") {
    return QString::fromStdString(store().create(source, "a.wav", audio)["id"].get<std::string>());
  }
  // Creation times hold whole seconds, so meetings made in quick succession can share one. Tests
  // of order therefore set distinct times by hand.
  void set_created(const QString& id, const QString& when) {
    sql("UPDATE meetings SET created_at = ? WHERE id = ?", {when, id});
  }
  // The id must belong to an existing row, because the first row is taken without a check.
  QString stored_result(const QString& id) {
    return rows("SELECT result_json FROM meetings WHERE id = ?", {id})[0][0].to_text();
  }

 private:
  std::unique_ptr<MeetingStore> _store;
};

// Keeps the record's own member order, so comparing the result checks the order of the fields as
// well as their names.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [key, value] : record.items()) out.push_back(key);
  return out;
}

TEST_F(MeetingStoreTest, DefaultRootFollowsTheEnvironment) {
  const QString local = runtime_settings::get_user_data_dir(true);
  struct Case {
    QString env;
    QString name;
  };
  // Case and surrounding spaces do not matter, as " PROD " shows, and an empty or null name counts
  // as prod. The other names, known or not, lead to the -dev folder, which keeps their meetings
  // apart from the real ones.
  for (const Case& c : {Case{"prod", "meetings"}, Case{" PROD ", "meetings"}, Case{"", "meetings"},
                        Case{QString(), "meetings"}, Case{"dev", "meetings-dev"}, Case{"staging", "meetings-dev"}}) {
    EXPECT_EQ(MeetingStore::default_root(c.env), QDir(local).filePath(c.name)) << c.env.toStdString();
  }
  EXPECT_EQ(MeetingStore::default_root(), QDir(local).filePath("meetings"));
  // Asking for the path must not create the folder.
  EXPECT_FALSE(QFileInfo::exists(MeetingStore::default_root()));
}

TEST_F(MeetingStoreTest, NewMeetingHasTheTwelveColumnFieldsAndAFolder) {
  const Json record = store().create("live", "", "/m/capture.wav");
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{"id", "created_at", "title", "source", "source_name", "audio_path", "status",
                                      "stage", "progress", "error_code", "duration", "language"}));
  const QString id = QString::fromStdString(record["id"].get<std::string>());
  EXPECT_TRUE(is_meeting_id(id));
  // Whole seconds with a fixed +00:00 offset give every time the same width, so sorting the text
  // also sorts by time.
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)")
                  .match(QString::fromStdString(record["created_at"].get<std::string>()))
                  .hasMatch());
  EXPECT_EQ(record["status"], "processing");
  EXPECT_EQ(record["source"], "live");
  EXPECT_EQ(record["audio_path"], "/m/capture.wav");
  // The type is checked apart from the value because JSON numbers compare across types: 0 equals
  // 0.0, so the next check alone would accept a float here. The duration below needs the same care
  // the other way round.
  EXPECT_TRUE(record["progress"].is_number_integer());
  EXPECT_EQ(record["progress"], 0);
  EXPECT_TRUE(record["duration"].is_number_float());
  EXPECT_EQ(record["duration"], 0.0);
  EXPECT_TRUE(QFileInfo(store().folder(id)).isDir());
  EXPECT_EQ(store().folder(id), QDir(meetings_root()).filePath(id));
  // A new meeting holds an empty object rather than null or empty text, and the record above
  // accordingly has no result fields.
  EXPECT_EQ(stored_result(id), "{}");
  EXPECT_EQ(store().get(id), record);
}

TEST_F(MeetingStoreTest, AMeetingWhoseFolderCannotBeMadeIsNotCreated) {
  const QString id = "0123456789abcdef0123456789abcdef";
  // A fixed id makes the folder's path known before create() runs, so the name can be occupied in
  // advance. The lambda refers to the local id, which outlives the calls that use it.
  store()._set_id_source_for_testing([&] { return id; });
  // Something else already holds the folder's name.
  write_file(QDir(root()).relativeFilePath(store().folder(id)), "not a folder");
  try {
    store().create("live", "", "/m/capture.wav");
    ADD_FAILURE() << "created without its folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "meeting_folder_unavailable");
  }
  // A failed create() must leave no row behind. Such a row would turn up as unfinished work for a
  // meeting that has no folder.
  EXPECT_TRUE(rows("SELECT id FROM meetings").empty());
  EXPECT_TRUE(store().unfinished().isEmpty());
}

// Something planted at the store's folder or database is moved aside for
// the user's notice, unchanged, and the store starts afresh; the meetings
// beside a planted database stay.
TEST_F(MeetingStoreTest, WhatIsPlantedAtTheStoresNamesIsSetAsideAndTheStoreStartsAfresh) {
  using testing::Planted;
  // This meeting gets a folder and a recording but no row, so it never adds to the unfinished
  // count below.
  const QString kept_meeting = "0123456789abcdef0123456789abcdef";
  struct Case {
    bool at_root;  // else at the database
    Planted kind;
  };
  const Case cases[] = {{true, Planted::FIFO},   {true, Planted::ZERO_LINK}, {false, Planted::FIFO},
                        {false, Planted::ZERO_LINK}, {false, Planted::FOLDER},   {false, Planted::MODE_000}};
  // Permission bits do not stop root from reading, so the MODE_000 case takes another path when
  // the tests run as root.
  const bool root_user = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at_root ? "meetings" : "meetings.db") + " as " + testing::planted_name(c.kind));
    // Clears both the store's folder and what the previous case had moved aside. The two calls
    // complement each other: one removes a folder with its content, the other a plain entry such
    // as a file or a link.
    for (const QString& left : {meetings_root(), meetings_root() + ".planted"}) {
      QDir(left).removeRecursively();
      QFile::remove(left);
    }
    // Drops what earlier steps reported as set aside, so the check at the end of the case sees
    // this case's entry alone.
    posix_file::take_set_aside();
    const QString name = c.at_root ? meetings_root() : QDir(meetings_root()).filePath(DATABASE_NAME);
    if (!c.at_root) {
      // The scope closes this store before the planting below, so no live store has the database
      // open when its name is taken over.
      MeetingStore first(meetings_root());
      ASSERT_TRUE(QDir().mkpath(first.folder(kept_meeting)));
      write_file("meetings/" + kept_meeting + "/capture.wav", "the user's recording");
    }
    ASSERT_TRUE(testing::plant(name, c.kind));
    std::unique_ptr<MeetingStore> opened;
    ASSERT_NO_THROW(opened = std::make_unique<MeetingStore>(meetings_root()));
    EXPECT_EQ(opened->create("import", "a.wav", "/m/a.wav")["status"], STATUS_PROCESSING);
    // One unfinished meeting, the one just created, shows that the new database works and started
    // out empty.
    EXPECT_EQ(opened->unfinished().size(), 1);
    if (!c.at_root) {
      QFile recording(meetings_root() + "/" + kept_meeting + "/capture.wav");
      EXPECT_TRUE(recording.open(QIODevice::ReadOnly) && recording.readAll() == "the user's recording");
    }
    // For root the file opens and fails as a database instead of being refused, so it gets the
    // corrupt name and not the planted one. The check after this block would look for the wrong
    // thing, hence the continue.
    if (c.kind == Planted::MODE_000 && root_user) {
      // Readable to root after all: what it holds is no database, kept aside as damage.
      EXPECT_EQ(QDir(meetings_root()).entryList({"meetings.db.corrupt-*"}, QDir::Files).size(), 1);
      continue;
    }
    testing::expect_set_aside_as_planted(name, c.kind);
  }
}

// The store's folder gone or taken during a run: the next meeting makes it
// again, what took its place moved aside for the user's notice.
TEST_F(MeetingStoreTest, AFolderTakenDuringARunIsMadeAgainForTheNextMeeting) {
  using testing::Planted;
  // The empty optional stands for a folder that is merely gone, with nothing put in its place.
  for (const std::optional<Planted> kind : {std::optional<Planted>(Planted::FIFO), std::optional<Planted>(),
                                            std::optional<Planted>(Planted::ZERO_LINK)}) {
    SCOPED_TRACE(kind ? testing::planted_name(*kind) : "the folder removed");
    for (const QString& left : {meetings_root(), meetings_root() + ".planted"}) {
      QDir(left).removeRecursively();
      QFile::remove(left);
    }
    posix_file::take_set_aside();
    MeetingStore running(meetings_root());
    // The store object stays alive while its folder and database vanish, so create() has to
    // restore both without a new MeetingStore being constructed.
    QDir(meetings_root()).removeRecursively();
    if (kind) {
      ASSERT_TRUE(testing::plant(meetings_root(), *kind));
    }
    EXPECT_EQ(running.create("import", "a.wav", "/m/a.wav")["status"], STATUS_PROCESSING);
    EXPECT_EQ(running.unfinished().size(), 1);
    // With nothing in the folder's place there is nothing to move, and the user must not get a
    // notice about it.
    if (kind)
      testing::expect_set_aside_as_planted(meetings_root(), *kind);
    else
      EXPECT_TRUE(posix_file::take_set_aside().empty());
  }
}

TEST_F(MeetingStoreTest, WritesStoreWhatEachOperationAllows) {
  const Json long_summary = {{"title", "  Budget  "}, {"overview", "constaté"}};
  struct Case {
    const char* name;
    std::function<void(MeetingStore&, const QString&)> op;
    // Members not named here go unchecked, so a case lists just what its operation is about.
    Json expected;  // members of the record after the operation
  };
  // Progress is kept as a whole number from 0 to 100: 150 becomes 100, -3 becomes 0, and 79.9
  // becomes 79 because the fraction is cut off, not rounded.
  const Case cases[] = {
      {"progress above 100",
       [](MeetingStore& s, const QString& id) { s.set_progress(id, "summary", 150); },
       {{"stage", "summary"}, {"progress", 100}}},
      {"progress below 0",
       [](MeetingStore& s, const QString& id) { s.set_progress(id, "charts", -3); },
       {{"progress", 0}}},
      {"progress truncated",
       [](MeetingStore& s, const QString& id) { s.set_progress(id, "transcribe", 79.9); },
       {{"progress", 79}, {"stage", "transcribe"}}},
      {"fail without code",
       [](MeetingStore& s, const QString& id) {
         // The earlier progress shows what fail() leaves alone: 40 stays, while the stage is
         // cleared, the empty code becomes "generic" and the duration, not given, remains 0.0.
         s.set_progress(id, "summary", 40);
         s.fail(id, "");
       },
       {{"status", "failed"}, {"error_code", "generic"}, {"duration", 0.0}, {"progress", 40}, {"stage", ""}}},
      {"fail with code and duration",
       [](MeetingStore& s, const QString& id) { s.fail(id, "no_result", 12.5); },
       {{"status", "failed"}, {"error_code", "no_result"}, {"duration", 12.5}}},
      {"complete with null summary",
       [](MeetingStore& s, const QString& id) {
         // A null summary gives an empty title, a null language becomes empty text, and a duration
         // sent as the text "61.5" is read as a number. Result members that were not sent come
         // back as null instead of being absent.
         s.complete(id, {{"ok", true}, {"summary", nullptr}, {"language", nullptr}, {"duration", "61.5"}});
       },
       {{"status", "ready"},
        {"progress", 100},
        {"title", ""},
        {"language", ""},
        {"duration", 61.5},
        {"segments", nullptr},
        {"summary", nullptr},
        {"charts", nullptr},
        {"chart_images", nullptr}}},
      {"complete trims the title",
       [&](MeetingStore& s, const QString& id) {
         // The title column takes the summary's title without its outer spaces, "Budget", while
         // the summary itself is stored with the spaces intact.
         s.complete(id, {{"language", "fr"}, {"summary", long_summary}, {"charts", Json::array()}});
       },
       {{"title", "Budget"},
        {"language", "fr"},
        {"duration", 0.0},
        {"summary", long_summary},
        {"charts", Json::array()}}},
      {"restart after failure",
       [](MeetingStore& s, const QString& id) {
         // Takes the meeting through progress and failure first, so that restart() has something
         // to clear. Stage, progress and error code are reset, but the duration of 3.0 survives.
         s.set_progress(id, "summary", 80);
         s.fail(id, "network", 3.0);
         s.restart(id);
       },
       {{"status", "processing"}, {"stage", ""}, {"progress", 0}, {"error_code", ""}, {"duration", 3.0}}},
      {"audio path",
       [](MeetingStore& s, const QString& id) { s.set_audio_path(id, "/m/capture.ogg"); },
       {{"audio_path", "/m/capture.ogg"}, {"status", "processing"}}},
  };
  for (const Case& c : cases) {
    // A fresh meeting for each case keeps one operation's effects out of the next.
    const QString id = add();
    c.op(store(), id);
    const Json record = store().get(id);
    for (const auto& [key, value] : c.expected.items()) {
      // This must come before the lookup: the record is const, and the const operator[] requires
      // the key to exist. It also tells a missing member from one that is null, which several
      // cases expect.
      ASSERT_TRUE(record.contains(key)) << c.name << ": " << key;
      EXPECT_EQ(record[key], value) << c.name << ": " << key;
    }
  }
}

TEST_F(MeetingStoreTest, StoredResultKeepsFourMembersUnescaped) {
  const QString id = add();
  // The members are passed in another order than the stored one, and "ok", language and duration
  // must not reach the stored text.
  store().complete(id, {{"ok", true},
                        {"language", "fr"},
                        {"duration", 2.0},
                        {"chart_images", {"/m/chart_1.png"}},
                        {"segments", {{{"start", 0}, {"end", 1.0}, {"text", "Chiffre constaté"}}}},
                        {"summary", {{"title", "Réunion"}}},
                        {"charts", Json::array()}});
  // Compares the exact text: segments, summary, charts and chart_images in that order, a space
  // after each comma and colon, accents written as they are, and 0 and 1.0 keeping their integer
  // and float forms.
  EXPECT_EQ(stored_result(id),
            "{\"segments\": [{\"start\": 0, \"end\": 1.0, \"text\": \"Chiffre constaté\"}], \"summary\": {\"title\": "
            "\"Réunion\"}, \"charts\": [], \"chart_images\": [\"/m/chart_1.png\"]}");
  const Json record = store().get(id);
  EXPECT_FALSE(record.contains("ok"));
  EXPECT_EQ(record["title"], "Réunion");
  // Python's own reader takes the stored text as it is.
  const char* script =
      "import json, sqlite3, sys\n"
      "text = sqlite3.connect(sys.argv[1]).execute('SELECT result_json FROM meetings').fetchone()[0]\n"
      "assert 'constat\u00e9' in text and '\\\\u' not in text, text\n"
      "print(json.loads(text)['segments'][0]['text'])\n";
  // A failed assert in the script ends Python with a non-zero exit code and puts the text on its
  // error output, which the check below prints.
  const auto python = testing::run_tool("python3", {"-c", script, store().path()});
  // Skipping leaves the test at once, so the checks that need no outside program stand before this
  // line.
  if (!python) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(python->exit_code, 0) << python->err.toStdString();
  EXPECT_EQ(QString::fromUtf8(python->out.trimmed()), "Chiffre constaté");
}

TEST_F(MeetingStoreTest, UnknownAndMalformedIdsChangeNothing) {
  const QString kept = add();
  const QString kept_folder = store().folder(kept);
  // A real folder whose name is not a meeting id. Passing "stray" to remove() below must not
  // delete it.
  QDir(meetings_root()).mkpath("stray");
  const Json before = store().list();
  const QString unknown = "0123456789abcdef0123456789abcdef";
  // In turn: well formed but unknown, null, the parent folder, 31 digits instead of 32, upper-case
  // digits, and a folder that exists under the root.
  for (const QString& id : {unknown, QString(), QString(".."), QString("0123456789abcdef0123456789abcde"),
                            QString("0123456789ABCDEF0123456789ABCDEF"), QString("stray")}) {
    SCOPED_TRACE(id.toStdString());
    try {
      store().get(id);
      ADD_FAILURE() << "get did not fail";
    } catch (const MeetingNotFoundError& e) {
      EXPECT_EQ(e.attributes()["meeting_id"], id.toStdString());
    }
    // Unlike get(), the writing operations ignore an id they do not know. No exception is expected
    // from them, and the comparison with the earlier list shows that they changed no record.
    store().set_progress(id, "x", 5);
    store().set_audio_path(id, "/x");
    store().complete(id, Json::object());
    store().fail(id, "x");
    store().restart(id);
    store().remove(id);
    EXPECT_EQ(store().list(), before);
    EXPECT_TRUE(QFileInfo(store().path()).isFile());
    EXPECT_TRUE(QFileInfo(kept_folder).isDir());
    EXPECT_TRUE(QFileInfo(path("meetings/stray")).isDir());
  }
  // Joined to the root, ".." would name its parent and an empty id the root itself, so folder()
  // throws instead of handing out a path that a caller might write to or delete.
  EXPECT_THROW(store().folder(".."), Error);
  EXPECT_THROW(store().folder(""), Error);
}

TEST_F(MeetingStoreTest, RemoveTakesTheFolderWithItsContentButFollowsNoLink) {
  const QString outside = write_file("outside/keep.txt", "keep");
  const QString id = add();
  write_file("meetings/" + id + "/chart_1.png", "png");
  // The link inside the meeting's folder leads to a folder outside the store. Removal has to
  // delete the link itself and leave the target with its file.
  QFile::link(QFileInfo(outside).absolutePath(), store().folder(id) + "/linked");
  store().remove(id);
  EXPECT_FALSE(QFileInfo::exists(store().folder(id)));
  EXPECT_TRUE(QFileInfo(outside).isFile());
  EXPECT_TRUE(store().list().empty());

  const QString gone = add();
  // With the folder already gone, remove() must still succeed and delete the row, or the meeting
  // could never leave the list.
  QDir(store().folder(gone)).removeRecursively();
  EXPECT_NO_THROW(store().remove(gone));
  EXPECT_TRUE(store().list().empty());
}

TEST_F(MeetingStoreTest, ListsNewestFirstAndUnfinishedOldestFirst) {
  struct Row {
    const char* created;
    const char* source;
    const char* audio;
    const char* status;
    bool unfinished;
  };
  // A processing meeting counts as unfinished whatever its source. A ready one counts when it is
  // live and its audio still ends in .wav, in either case of letters; a live .ogg, an imported
  // .wav and a failed meeting do not. The rows are out of time order so that insertion order
  // cannot pass for sorting.
  const Row table[] = {
      {"2026-01-01T10:00:05+00:00", "live", "/m/capture.wav", "ready", true},
      {"2026-01-01T10:00:01+00:00", "import", "/m/talk.mp4", "processing", true},
      {"2026-01-01T10:00:03+00:00", "live", "/m/capture.ogg", "ready", false},
      {"2026-01-01T10:00:02+00:00", "import", "/m/talk.wav", "ready", false},
      {"2026-01-01T10:00:04+00:00", "live", "/m/capture.wav", "failed", false},
      {"2026-01-01T10:00:06+00:00", "live", "/m/CAPTURE.WAV", "ready", true},
      {"2026-01-01T10:00:00+00:00", "live", "/m/capture.wav", "processing", true},
  };
  // The map sorts by the creation text, which for this fixed format is time order. The times must
  // stay distinct, since they serve as keys.
  std::map<QString, QString> by_created;
  for (const Row& r : table) {
    const QString id = add(r.source, r.audio);
    set_created(id, r.created);
    sql("UPDATE meetings SET status = ? WHERE id = ?", {r.status, id});
    by_created[r.created] = id;
  }
  QStringList expected_unfinished;
  // Walking the map forwards gives the oldest first, so the expected meetings are those of seconds
  // 00, 01, 05 and 06.
  for (const auto& [created, id] : by_created) {
    const auto row = std::find_if(std::begin(table), std::end(table),
                                  [&](const Row& r) { return created == QLatin1String(r.created); });
    // The search always finds a row, because the map's keys come from this same table.
    if (row->unfinished) expected_unfinished << id;
  }
  EXPECT_EQ(store().unfinished(), expected_unfinished);

  QStringList newest_first;
  for (const Json& record : store().list()) newest_first << QString::fromStdString(record["id"].get<std::string>());
  QStringList expected;
  // The full list runs the other way, from second 06 down to 00, and includes finished and failed
  // meetings.
  for (auto it = by_created.rbegin(); it != by_created.rend(); ++it) expected << it->second;
  EXPECT_EQ(newest_first, expected);
}

TEST_F(MeetingStoreTest, UnparsableResultLeavesTheRecordWithoutResultFields) {
  testing::TraceCapture traces;
  const QString good = add();
  store().complete(good, {{"summary", {{"title", "T"}}}});
  const QString bad = add();
  // Cuts the JSON off after a key, which the store's own writing would not produce, so it has to
  // go in through SQL.
  sql("UPDATE meetings SET result_json = ? WHERE id = ?", {"{\"summary\": ", bad});
  // One unreadable result must not cost the user the list: both meetings are still returned.
  const Json records = store().list();
  ASSERT_EQ(records.size(), 2u);
  const Json bad_record = store().get(bad);
  // The twelve column fields remain, without even null placeholders for the result.
  EXPECT_EQ(bad_record.size(), 12u);
  EXPECT_FALSE(bad_record.contains("summary"));
  EXPECT_EQ(store().get(good)["summary"]["title"], "T");
  const auto traced = traces.named("result_unreadable");
  ASSERT_EQ(traced.size(), 2u);  // once by list, once by get
  EXPECT_TRUE(traced.front().payload.contains("meeting_id"));
}

// A long list is built by several threads; it must read exactly as the
// rows one by one, in order, with damaged rows left without results.
TEST_F(MeetingStoreTest, ALongListReadsLikeEachRowOnItsOwn) {
  testing::TraceCapture traces;
  QStringList expected;
  for (int i = 0; i < 60; ++i) {
    const QString id = add();
    // Gives each meeting its own minute, padded to two digits, so that i = 7 becomes 10:07 and the
    // order is certain.
    set_created(id, QString("2026-01-01T10:%1:00+00:00").arg(i, 2, 10, QChar('0')));
    // Every third meeting keeps its initial empty result, so the list mixes rows with and without
    // results.
    if (i % 3 != 2)
      store().complete(id,
                       {{"segments", {{{"start", i}, {"end", i + 0.5}, {"text", "Réunion n° " + std::to_string(i)}}}},
                        {"summary", {{"title", "M" + std::to_string(i)}}}});
    // Damages meetings 7, 27 and 47. This has to follow complete(), which would otherwise
    // overwrite the broken text. Meeting 47 was never completed, so there the damage replaces an
    // empty result.
    if (i % 20 == 7) sql("UPDATE meetings SET result_json = '[1, ' WHERE id = ?", {id});
    // Prepending puts the newest first, so meeting i ends up at index 59 - i.
    expected.prepend(id);
  }
  const Json listed = store().list();
  ASSERT_EQ(listed.size(), 60u);
  for (int k = 0; k < 60; ++k) {
    const QString id = expected[k];
    EXPECT_EQ(listed[k]["id"], id.toStdString());
    // get() runs exactly once for each meeting here. The trace count at the end relies on that, so
    // a further get() of a damaged meeting would change it.
    EXPECT_EQ(listed[k], store().get(id)) << k;
  }
  // Index 52 is meeting 7, whose result was damaged. The next line looks at index 58, meeting 1,
  // which kept its result.
  EXPECT_FALSE(listed[60 - 1 - 7].contains("segments"));
  EXPECT_EQ(listed[60 - 1 - 1]["segments"][0]["text"], "Réunion n° 1");
  EXPECT_EQ(traces.named("result_unreadable").size(), 6u);  // three by list, three by get
}

TEST_F(MeetingStoreTest, DamagedDatabaseIsSetAsideAndReplaced) {
  testing::TraceCapture traces;
  // Written before the first store() call, so the store meets the damage while opening.
  write_file("meetings/meetings.db", QByteArray("this is not a database, only some text\n").repeated(100));
  // A recording next to the damaged database, which must stay in place when only the database file
  // is moved aside.
  const QString kept = write_file("meetings/0123456789abcdef0123456789abcdef/capture.wav", "RIFF");
  EXPECT_TRUE(store().list().empty());
  const QStringList aside = QDir(meetings_root()).entryList({"meetings.db.corrupt-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  // The suffix is a date and a time, eight digits and six.
  EXPECT_TRUE(QRegularExpression(R"(^meetings\.db\.corrupt-\d{8}-\d{6}$)").match(aside[0]).hasMatch());
  EXPECT_TRUE(QFileInfo(kept).isFile());
  const auto recovered = traces.named("meetings.corruption_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].component, "storage");
  EXPECT_EQ(recovered[0].payload["database"], "meetings");
  EXPECT_EQ(rows("PRAGMA integrity_check")[0][0].to_text(), "ok");
  // Sound structure is not enough; the replacement must also have its table and accept a new
  // meeting.
  add();
  EXPECT_EQ(store().list().size(), 1u);
  // The same check by SQLite's own shell, outside our connection code.
  const auto shell = testing::run_tool("sqlite3", {store().path(), "PRAGMA integrity_check"});
  if (!shell) GTEST_SKIP() << "sqlite3 is not installed";
  EXPECT_EQ(shell->exit_code, 0) << shell->err.toStdString();
  EXPECT_EQ(shell->out.trimmed(), "ok");
}

TEST_F(MeetingStoreTest, OnlyDamageIsSetAsideAsCorruptAndABlockedParentPropagates) {
  testing::TraceCapture traces;
  QDir().mkpath(path("meetings/meetings.db"));  // a folder where the file belongs
  // The folder in the database's place is moved to a .planted name, with neither a corrupt copy
  // nor a recovery trace, since no database was damaged.
  EXPECT_NO_THROW(MeetingStore{meetings_root()});
  EXPECT_TRUE(QDir(meetings_root()).entryList({"meetings.db.corrupt-*"}, QDir::AllEntries).isEmpty());
  EXPECT_TRUE(traces.named("meetings.corruption_recovered").empty());
  EXPECT_TRUE(QFileInfo(path("meetings/meetings.db.planted")).isDir());

  // An ordinary file stands where the store's parent folder would have to be. Only the store's own
  // names are cleared, so the constructor reports the error.
  write_file("blocked", "file");
  EXPECT_THROW(MeetingStore{path("blocked/meetings")}, Error);
}

TEST_F(MeetingStoreTest, AnExistingTableIsUsedUnchanged) {
  // SQLite creates a missing database file but not the folder around it, so the folder has to
  // exist before the connection is opened.
  QDir().mkpath(meetings_root());
  sqlite_storage::connect_sqlite(QDir(meetings_root()).filePath("meetings.db")).use([](ClosingConnection& c) {
    c.execute_script(
        "CREATE TABLE meetings (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',"
        " source TEXT NOT NULL, source_name TEXT NOT NULL DEFAULT '', audio_path TEXT NOT NULL DEFAULT '',"
        " status TEXT NOT NULL, stage TEXT NOT NULL DEFAULT '', progress INTEGER NOT NULL DEFAULT 0,"
        " error_code TEXT NOT NULL DEFAULT '', duration REAL NOT NULL DEFAULT 0, language TEXT NOT NULL DEFAULT '',"
        " result_json TEXT NOT NULL DEFAULT '{}');"
        "INSERT INTO meetings (id, created_at, title, source, status, result_json) VALUES"
        " ('0123456789abcdef0123456789abcdef', '2025-05-05T09:00:00+00:00', 'Old', 'import', 'ready',"
        " '{\"segments\": [], \"summary\": {\"title\": \"Old\"}, \"charts\": [], \"chart_images\": []}');");
  });
  const Json record = store().get("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(record["title"], "Old");
  // An empty list stored in the result comes back as an empty list, not as null.
  EXPECT_EQ(record["charts"], Json::array());
  // Opening the store must add no index to a table it finds. SQLite's own names are left out of
  // the count because the text primary key brings an automatic index with it.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'")[0][0].to_int(),
            0);
}

}  // namespace
}  // namespace pv

/*
 * Checks how glossaries are stored: the file and its backup, the repair or refusal of their
 * content, and what happens to damaged, newer or misplaced files. Most tests put files in a
 * temporary folder, open a repository on them, change the document with replace, and then look at
 * the files and at what a second repository reads. Opening a new repository on the same path
 * stands for a restart. A fake clock fixes the timestamps and the names of files set aside, so
 * both can be compared exactly.
 */
#include "core/glossary/glossary_repository.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/config/runtime_settings.h"
#include "support/deep_json.h"
#include "support/fake_clock.h"
#include "support/planted_kinds.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using glossary::validate_document;
using testing::HOSTILE_DEPTH;
using testing::nested_arrays;

// A file that cannot be opened reads as empty, so tests that care whether it is there also ask
// QFile::exists.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Starts at revision 5, so one replace after loading such a document gives 6. Keys in extra are
// added, or overwrite those already set.
Json doc_with(Json glossaries, Json extra = Json::object()) {
  Json doc{{"schema_version", 1}, {"revision", 5}, {"glossaries", std::move(glossaries)}};
  for (auto& [k, v] : extra.items()) doc[k] = v;
  return doc;
}

// The timestamps are plain letters, which validation keeps, so a test can tell them from times
// that come from the clock.
Json record(const char* id, const char* name, Json entries = Json::array()) {
  return Json{{"id", id}, {"name", name}, {"entries", std::move(entries)}, {"created_at", "c"}, {"updated_at", "u"}};
}

class GlossaryRepositoryTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The clock stands at 2025-03-04 05:06:07.890. The milliseconds must not show up in the
    // timestamps, which end in 05:06:07+00:00.
    clock.set_wall(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5} +
                   std::chrono::minutes{6} + std::chrono::seconds{7} + std::chrono::milliseconds{890});
  }
  QString file() const { return path("local/Parlovance/glossaries.json"); }
  // The repository gets a pointer to the clock of the fixture, so it must not be used after the
  // test has ended.
  GlossaryRepository::Options options() const {
    GlossaryRepository::Options o;
    o.path = file();
    o.clock = &clock;
    return o;
  }
  std::unique_ptr<GlossaryRepository> open() const { return std::make_unique<GlossaryRepository>(options()); }

  testing::FakeClock clock;
};

TEST_F(GlossaryRepositoryTest, FirstStartAndTheBackupRotation) {
  auto repo = open();
  const Json initial = repo->document();
  EXPECT_EQ(initial["revision"], 0);
  ASSERT_EQ(initial["glossaries"].size(), 1u);
  EXPECT_EQ(initial["glossaries"][0]["created_at"], "2025-03-04T05:06:07+00:00");
  // Opening alone writes nothing; the first replace creates the folder and the files.
  EXPECT_FALSE(QFile::exists(file()));

  Json changed = repo->replace(initial);
  EXPECT_EQ(changed["revision"], 1);
  // There is no earlier file to keep at the first write, so the backup gets the same content as
  // the file.
  EXPECT_EQ(read_all(file()), read_all(repo->backup_path()));

  changed["revision"] = 99;  // ignored: the held revision counts
  EXPECT_EQ(repo->replace(changed)["revision"], 2);
  EXPECT_EQ(json::parse(read_all(file()))["revision"], 2);
  // From the second write on, the backup is one revision behind: it takes the old file before the
  // new one replaces it.
  EXPECT_EQ(json::parse(read_all(repo->backup_path()))["revision"], 1);
  EXPECT_EQ(QDir(path("local/Parlovance")).entryList(QDir::Files),
            (QStringList{"glossaries.json", "glossaries.json.backup"}));

  // A new repository reads what was stored.
  EXPECT_EQ(open()->document(), repo->document());
}

TEST_F(GlossaryRepositoryTest, OpeningRemovesStaleTemporariesOfItsFiles) {
  // Creates both files at revision 1, so that the next opening has a real document to load beside
  // the leftovers.
  open()->replace(open()->document());
  const QStringList leftovers = {"glossaries.json.Ab12Cd.tmp", "glossaries.json.backup.Ef34Gh.tmp"};
  const QStringList kept = {"glossaries.json.backup", "other.json.Ab12Cd.tmp"};
  for (const QString& name : leftovers + QStringList{"other.json.Ab12Cd.tmp"}) {
    const QString p = write_file("local/Parlovance/" + name, "partial");
    // Sets the access and modification times far in the past, since a fresh temporary file could
    // belong to a write that is still going on.
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), old, 0), 0);
  }
  // This opening does the cleaning. The temporary file of other.json has the same form and age but
  // must stay, as it belongs to another file.
  const Json document = open()->document();
  EXPECT_EQ(document["revision"], 1);
  for (const QString& name : leftovers)
    EXPECT_FALSE(QFile::exists(path("local/Parlovance/" + name))) << name.toStdString();
  for (const QString& name : kept) EXPECT_TRUE(QFile::exists(path("local/Parlovance/" + name))) << name.toStdString();
}

TEST_F(GlossaryRepositoryTest, WritesTheExactFileLayout) {
  auto repo = open();
  Json doc = repo->document();
  doc["glossaries"].push_back(record("abc", "Caf\u00e9 \"q\"", Json::array({{{"source", "a"}, {"target", "b"}}})));
  repo->replace(doc);
  // The bytes are compared as they are, which fixes key order and indentation. The accented letter
  // is stored as UTF-8 and an empty entry list stays on one line.
  const QByteArray expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"revision\": 1,\n"
      "  \"active_project_id\": \"\",\n"
      "  \"legacy_prompt_pairs_migrated\": false,\n"
      "  \"glossaries\": [\n"
      "    {\n"
      "      \"id\": \"general\",\n"
      "      \"name\": \"General\",\n"
      "      \"entries\": [],\n"
      "      \"created_at\": \"2025-03-04T05:06:07+00:00\",\n"
      "      \"updated_at\": \"2025-03-04T05:06:07+00:00\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"abc\",\n"
      "      \"name\": \"Caf\xc3\xa9 \\\"q\\\"\",\n"
      "      \"entries\": [\n"
      "        {\n"
      "          \"source\": \"a\",\n"
      "          \"target\": \"b\"\n"
      "        }\n"
      "      ],\n"
      "      \"created_at\": \"c\",\n"
      "      \"updated_at\": \"u\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(read_all(file()), expected);
}

// A damaged file is set aside, unchanged, and the backup read instead; with
// both damaged the glossaries start empty. A newer version's file is never
// taken for a damaged one.
TEST_F(GlossaryRepositoryTest, DamagedFilesAreSetAsideAndTheBackupReadInstead) {
  // Passed through validation first, so that it is in the form the repository itself writes.
  // General comes first and Work second, which the checks on index 1 rely on.
  const QByteArray good = glossary::serialize_document(
      validate_document(doc_with(Json::array({record("general", "General"), record("w", "Work")})), clock));
  struct Case {
    const char* name;
    QByteArray content;
  };
  // Each content counts as damage, even a good document with a byte-order mark in front. The
  // schema number decides the rest: 0 is damage, while 2 is a newer version.
  const Case cases[] = {
      {"empty", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"not JSON", "{"},
      {"nested too deep", nested_arrays(HOSTILE_DEPTH, "glossaries")},
      {"not UTF-8", "{\"schema_version\": 1, \"revision\": \"\xff\"}"},
      {"not an object", "[]"},
      {"older schema", "{\"schema_version\": 0}"},
      {"glossaries null", "{\"schema_version\": 1, \"glossaries\": null}"},
  };
  const QString folder = QFileInfo(file()).absolutePath();
  const auto kept_aside = [&] {
    return QDir(folder).entryList({"glossaries.json*.unreadable-*"}, QDir::Files, QDir::Name);
  };
  const auto clear_aside = [&] {
    for (const QString& name : kept_aside()) QFile::remove(folder + "/" + name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files set aside in the last round would spoil the count at the end of this one.
    clear_aside();
    write_file("local/Parlovance/glossaries.json", c.content);
    write_file("local/Parlovance/glossaries.json.backup", c.content);
    {
      // First round: both files are damaged. The list of files set aside names the main file
      // before the backup, and the single glossary left is the general one.
      auto repo = open();
      EXPECT_TRUE(repo->started_empty());
      EXPECT_EQ(repo->document()["glossaries"].size(), 1u);
      ASSERT_EQ(repo->set_aside_unreadable().size(), 2u);
      EXPECT_EQ(repo->set_aside_unreadable()[0].path, file());
      EXPECT_EQ(read_all(repo->set_aside_unreadable()[0].set_aside_to), c.content);
      EXPECT_EQ(read_all(repo->set_aside_unreadable()[1].set_aside_to), c.content);
    }
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_FALSE(QFile::exists(file() + ".backup"));

    clear_aside();
    write_file("local/Parlovance/glossaries.json", c.content);
    // Second round: only the main file is damaged. The content comes from the backup, so the
    // repository does not count as started empty, and the backup itself is not moved.
    write_file("local/Parlovance/glossaries.json.backup", good);
    auto repo = open();
    EXPECT_FALSE(repo->started_empty());
    EXPECT_EQ(repo->document()["glossaries"][1]["name"], "Work");
    ASSERT_EQ(repo->set_aside_unreadable().size(), 1u);
    EXPECT_EQ(read_all(repo->set_aside_unreadable()[0].set_aside_to), c.content);
    EXPECT_EQ(kept_aside().size(), 1);
  }
  // A newer version's file, beside a damaged backup: nothing is moved.
  clear_aside();
  // With a newer file and no backup to read, opening must fail. Starting empty would let the next
  // change write over glossaries that a newer version can still read.
  write_file("local/Parlovance/glossaries.json", "{\"schema_version\": 2}");
  write_file("local/Parlovance/glossaries.json.backup", "{");
  try {
    open();
    ADD_FAILURE() << "expected the load to fail";
  } catch (const GlossaryStorageError& e) {
    EXPECT_STREQ(e.what(), "Existing glossaries could not be loaded.");
  }
  EXPECT_EQ(read_all(file()), "{\"schema_version\": 2}");
  EXPECT_TRUE(kept_aside().isEmpty());
}

TEST_F(GlossaryRepositoryTest, ValidationRepairsWhatItCan) {
  // Of the seven entries four are kept. The general one moves to the front and gets its fixed name
  // back, and its from and to keys become source and target. The long name is cut to 18
  // characters, and runs of spaces in ids and names shrink to one.
  const Json raw =
      doc_with(Json::array({
                   record("w1", "Work"),
                   "not a record",
                   record("w2", "WORK"),  // same name, other case: dropped
                   record("general", "Renamed", Json::array({{{"from", "a"}, {"to", "b"}}})),
                   record("w1", "Other"),  // same id: dropped
                   record("long", "abcdefghijklmnopqrstuvwxyz"),
                   Json{{"id", " x  y "}, {"name", "Spaced   name"}, {"extra", true}},
               }),
               Json{{"active_project_id", "general"}, {"legacy_prompt_pairs_migrated", "yes"}, {"unknown", 1}});
  const Json doc = validate_document(raw, clock);
  // Unknown keys are dropped, at the top level here and inside a glossary further down, where five
  // fields remain.
  EXPECT_EQ(doc.size(), 5u);
  EXPECT_EQ(doc["revision"], 5);
  // The general glossary is kept but is not stored as the active id; an empty id is written in its
  // place.
  EXPECT_EQ(doc["active_project_id"], "");
  EXPECT_EQ(doc["legacy_prompt_pairs_migrated"], true);
  std::vector<std::string> names;
  for (const auto& g : doc["glossaries"])
    names.push_back(g["id"].get<std::string>() + "=" + g["name"].get<std::string>());
  EXPECT_EQ(names,
            (std::vector<std::string>{"general=General", "w1=Work", "long=abcdefghijklmnopqr", "x y=Spaced name"}));
  EXPECT_EQ(doc["glossaries"][0]["entries"], Json::array({{{"source", "a"}, {"target", "b"}}}));
  // This record came without timestamps, so it gets the time of the clock.
  EXPECT_EQ(doc["glossaries"][3]["created_at"], "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(doc["glossaries"][3].size(), 5u);

  // The active id survives only when it names a kept glossary.
  EXPECT_EQ(validate_document(doc_with(raw["glossaries"], {{"active_project_id", " w1 "}}), clock)["active_project_id"],
            "w1");
  // The record w2 was dropped because its name differs from Work in letter case only, so its id no
  // longer names anything.
  EXPECT_EQ(validate_document(doc_with(raw["glossaries"], {{"active_project_id", "w2"}}), clock)["active_project_id"],
            "");

  // Missing glossaries: only the general one; negative revision raised to 0.
  const Json bare = validate_document(Json{{"schema_version", "1"}, {"revision", -3}}, clock);
  EXPECT_EQ(bare["glossaries"].size(), 1u);
  EXPECT_EQ(bare["revision"], 0);
}

TEST_F(GlossaryRepositoryTest, ValidationRefusals) {
  struct Case {
    Json raw;
    const char* error;  // nullptr: accepted
  };
  // The version may be 1.0 or the text 1, but the text 1.0 is no whole number and fails to
  // convert. A missing version counts as unsupported. Glossaries given as text are accepted, while
  // null or a number is refused.
  const Case cases[] = {
      {Json{{"schema_version", 1.0}}, nullptr},
      {Json{{"schema_version", "1"}}, nullptr},
      {Json{{"schema_version", 1}, {"glossaries", "text"}}, nullptr},
      {Json{{"schema_version", "1.0"}}, "GlossaryConversionError"},
      {Json{{"schema_version", 1}, {"revision", "many"}}, "GlossaryConversionError"},
      {Json{{"schema_version", 1}, {"glossaries", nullptr}}, "GlossaryConversionError"},
      {Json{{"schema_version", 1}, {"glossaries", 3}}, "GlossaryConversionError"},
      {Json{{"schema_version", 2}}, "Unsupported glossary schema version."},
      {Json{{"revision", 1}}, "Unsupported glossary schema version."},
      {Json::array(), "Glossary document must be an object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    try {
      validate_document(c.raw, clock);
      // Reached when nothing was thrown, so a case that expects an error fails here.
      EXPECT_EQ(c.error, nullptr);
    } catch (const GlossaryValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    } catch (const GlossaryConversionError&) {
      // This error is told by its type alone, so the table holds the type name in place of a
      // message.
      EXPECT_STREQ("GlossaryConversionError", c.error);
    }
  }
}

TEST_F(GlossaryRepositoryTest, FailedReplaceChangesNothing) {
  auto repo = open();
  repo->replace(repo->document());
  const QByteArray before = read_all(file());
  // Validation fails before anything is stored, so both the held document and the file stay at
  // revision 1.
  EXPECT_THROW(repo->replace(Json{{"schema_version", 3}}), GlossaryValueError);
  EXPECT_EQ(repo->document()["revision"], 1);
  EXPECT_EQ(read_all(file()), before);

  // A folder that cannot be created: the write error propagates.
  write_file("blocker", "file, not folder");
  GlossaryRepository::Options o = options();
  o.path = path("blocker/glossaries.json");
  GlossaryRepository blocked(o);
  EXPECT_THROW(blocked.replace(blocked.document()), Error);
  // The held document changes only once the write has worked. Otherwise the program would go on
  // with a revision that is not on disk.
  EXPECT_EQ(blocked.document()["revision"], 0);
}

// A folder that cannot be looked into (a link loop on the way) is reported;
// a link loop at the file's own name is something planted there: set aside,
// and the glossaries start afresh.
TEST_F(GlossaryRepositoryTest, ExistenceCheckFailureIsReported) {
  const QByteArray folder = QFile::encodeName(path("local/Parlovance"));
  QDir().mkpath(path("local"));
  // The link points to itself, so any lookup through it ends in ELOOP.
  ASSERT_EQ(::symlink(folder.constData(), folder.constData()), 0);
  try {
    open();
    FAIL() << "expected an error";
  } catch (const GlossaryStorageError& e) {
    EXPECT_EQ(e.attributes().value("errno", 0), ELOOP);
  }
  // Removes the link itself; unlink does not follow it. A real folder then takes its place for the
  // second half.
  ASSERT_EQ(::unlink(folder.constData()), 0);
  QDir().mkpath(path("local/Parlovance"));
  ASSERT_EQ(::symlink(QFile::encodeName(file()).constData(), QFile::encodeName(file()).constData()), 0);
  EXPECT_NO_THROW(open());
  // The loop was moved as a link, without being followed, and the name is free again.
  EXPECT_TRUE(QFileInfo(file() + ".planted").isSymLink());
}

// A glossary file kept in the user's dotfiles, linked at its name, keeps
// its entries across a start and a change, and stays a link to the dotfile
// with the change in it.
TEST_F(GlossaryRepositoryTest, AStowedGlossaryFileIsReadAndWrittenThroughItsLink) {
  const QString dotfile = path("home/dotfiles/parlovance/glossaries.json");
  // Validation adds the general glossary in front, so two are stored and Work is at index 1.
  const Json stored =
      doc_with(Json::array({record("w", "Work", Json::array({{{"source", "kube"}, {"target", "Kubernetes"}}}))}));
  write_file("home/dotfiles/parlovance/glossaries.json",
             glossary::serialize_document(validate_document(stored, clock)));
  QDir().mkpath(path("local/Parlovance"));
  ASSERT_TRUE(QFile::link(dotfile, file()));

  auto repo = open();
  ASSERT_EQ(repo->document()["glossaries"].size(), 2u);
  EXPECT_EQ(repo->document()["glossaries"][1]["entries"][0]["target"], "Kubernetes");
  Json changed = repo->document();
  changed["glossaries"][1]["entries"].push_back({{"source", "pg"}, {"target", "PostgreSQL"}});
  repo->replace(changed);

  EXPECT_TRUE(QFileInfo(file()).isSymLink());
  // Replacing the name in the folder would have turned the link into a plain file and left the
  // dotfile with old content. The write has to go to the target of the link.
  EXPECT_EQ(QFileInfo(file()).symLinkTarget(), dotfile);
  const Json written = json::parse(read_all(dotfile));
  // The stored document was at revision 5, so one change makes 6.
  EXPECT_EQ(written["revision"], 6);
  ASSERT_EQ(written["glossaries"][1]["entries"].size(), 2u);
  EXPECT_EQ(written["glossaries"][1]["entries"][1]["target"], "PostgreSQL");
  // Unlike a link loop, a link to a readable file is not moved aside.
  EXPECT_FALSE(QFileInfo::exists(file() + ".planted"));
  // No temporary file may stay beside the dotfile either, since the write happens in its folder.
  EXPECT_EQ(QDir(path("home/dotfiles/parlovance")).entryList(QDir::Files | QDir::Hidden),
            QStringList{"glossaries.json"});
  EXPECT_EQ(open()->document(), repo->document());
}

// Something that takes the place of the glossary file or its backup while
// the program runs is moved aside and told, and the next change makes the
// file again, read back by the next start.
TEST_F(GlossaryRepositoryTest, WhatTakesTheFilesPlaceDuringARunIsSetAsideAndTheNextChangeIsKept) {
  for (const char* suffix : {"", ".backup"})
    for (const testing::PlantedKind& planted : testing::PLANTED_KINDS) {
      const QString name = file() + suffix;
      SCOPED_TRACE((std::string("glossaries.json") + suffix + " as " + planted.label));
      // Each round starts from an empty folder, so nothing moved aside in the round before can be
      // mistaken for the result of this one.
      QDir(path("local")).removeRecursively();
      auto repo = open();
      Json changed = repo->document();
      changed["glossaries"].push_back(record("w", "Work"));
      // The first write makes both files, each with a Work glossary that has no entries yet.
      repo->replace(changed);
      posix_file::take_set_aside();
      // Puts something else at the name while the repository is open, so what it saw at its start
      // no longer holds.
      ASSERT_TRUE(testing::plant(name, planted.kind));
      changed = repo->document();
      changed["glossaries"].back()["entries"].push_back({{"source", "kube"}, {"target", "Kubernetes"}});
      ASSERT_NO_THROW(repo->replace(changed));
      EXPECT_TRUE(QFileInfo(name).isFile() && !QFileInfo(name).isSymLink());
      // The file has the new entry. The backup has none, because it takes the state before this
      // change.
      EXPECT_EQ(json::parse(read_all(name))["glossaries"].back()["entries"].size(), *suffix ? 0u : 1u);
      // A fresh start must read the same document, so what was planted did not cost the last
      // change.
      EXPECT_EQ(open()->document(), repo->document());
      testing::expect_set_aside_as_planted(name, planted.kind);
    }
}

// The glossaries are the user's words: their file and its backup are
// readable by the user only, one left open by an earlier version included.
TEST_F(GlossaryRepositoryTest, TheFileAndItsBackupAreTheUsersAlone) {
  // The mask keeps the permission bits and drops the file type. A failed call gives 0, which
  // cannot pass for 0600.
  const auto mode_of = [](const QString& p) {
    struct stat st {};
    return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto repo = open();
  repo->replace(repo->document());
  // The second change makes the backup from an existing file, so its mode is checked on that way
  // too.
  repo->replace(repo->document());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(repo->backup_path()), 0600u);
  for (const QString& p : {file(), repo->backup_path()}) ::chmod(QFile::encodeName(p).constData(), 0644);
  // Opening alone must narrow the mode again, without waiting for the next change.
  open();
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(repo->backup_path()), 0600u);
}

TEST_F(GlossaryRepositoryTest, NewerFileIsSetAsideBeforeItIsOverwritten) {
  const QByteArray newer = "{\"schema_version\": 2, \"glossaries\": [{\"id\": \"future\"}]}";
  const QByteArray good =
      glossary::serialize_document(validate_document(doc_with(Json::array({record("w", "Work")})), clock));
  write_file("local/Parlovance/glossaries.json", newer);
  write_file("local/Parlovance/glossaries.json.backup", good);

  auto repo = open();
  // The newer file cannot be read, but the backup can, so opening succeeds here. The newer file is
  // moved at the first replace.
  EXPECT_EQ(repo->document()["glossaries"][1]["name"], "Work");
  repo->replace(repo->document());

  // The ending is the time of the fake clock: 2025-03-04 05:06:07 becomes 20250304-050607.
  const QString aside = file() + ".newer-20250304-050607";
  EXPECT_EQ(read_all(aside), newer);
  EXPECT_EQ(json::parse(read_all(file()))["revision"], 6);
  // The newer file was not copied over the backup, which is still the last document this version
  // can read.
  EXPECT_EQ(read_all(file() + ".backup"), good);

  // A newer backup is set aside too before the good file is copied over it.
  write_file("local/Parlovance/glossaries.json.backup", newer);
  repo->replace(repo->document());
  EXPECT_EQ(read_all(file() + ".backup.newer-20250304-050607"), newer);
  // The main file held revision 6 before this change, so that is what the backup now has, while
  // the file moves on.
  EXPECT_EQ(json::parse(read_all(file() + ".backup"))["revision"], 6);

  // Set aside again within the same second: a name of its own.
  write_file("local/Parlovance/glossaries.json", newer + " ");
  repo->replace(repo->document());
  EXPECT_EQ(read_all(aside), newer);
  EXPECT_EQ(read_all(aside + "-2"), newer + " ");
}

TEST_F(GlossaryRepositoryTest, DefaultPathAndInMemory) {
  struct Case {
    const char* env;
    const char* name;
  };
  // Prod, blank and names with nothing usable left share the plain file name. Others are put in
  // lower case, a space becomes a dash and dashes at the ends are cut, while an underscore stays.
  const Case cases[] = {{"prod", "glossaries.json"},
                        {"PROD", "glossaries.json"},
                        {"", "glossaries.json"},
                        {"!!!", "glossaries.json"},
                        {"Dev Build", "glossaries.dev-build.json"},
                        {" -qa_1- ", "glossaries.qa_1.json"}};
  const QDir data_dir(runtime_settings::get_user_data_dir(true));
  // Stops the test unless the data folder lies in its temporary folder, so the paths below cannot
  // point at the real glossaries of the user.
  ASSERT_TRUE(data_dir.path().startsWith(local_dir()));
  for (const auto& c : cases) EXPECT_EQ(GlossaryRepository::default_path(c.env), data_dir.filePath(c.name)) << c.env;

  GlossaryRepository::Options o;
  o.app_env = "Dev Build";
  EXPECT_EQ(GlossaryRepository(o).path(), data_dir.filePath("glossaries.dev-build.json"));

  // The environment name is still set, but in memory it has no effect: both paths are empty.
  o.in_memory = true;
  GlossaryRepository memory(o);
  EXPECT_TRUE(memory.path().isEmpty());
  EXPECT_TRUE(memory.backup_path().isEmpty());
  Json copy = memory.replace(memory.document());
  // Revisions count up in memory just as they do on disk.
  EXPECT_EQ(copy["revision"], 1);
  copy["glossaries"].clear();  // copies never reach the held document
  EXPECT_EQ(memory.document()["glossaries"].size(), 1u);
  EXPECT_EQ(memory.replace(memory.document())["revision"], 2);
  EXPECT_FALSE(data_dir.exists());  // neither repository created anything
}

}  // namespace
}  // namespace pv

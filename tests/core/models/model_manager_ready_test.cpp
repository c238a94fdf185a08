/*
 * Checks when a model folder's ready file can stand in for hashing the model. Tests write a small
 * generated model, validate it through ModelManager, then change bytes, sizes or times behind the
 * record and validate again. The ready file on disk carries the state from one step to the next,
 * because manager() builds a new object on each call. Most steps therefore rely on the record the
 * step before has left, and cannot be reordered freely. Other tests check the entry match rule,
 * the expected manifest and its digest, and what happens when the ready file cannot be read or
 * written.
 */
#include <gtest/gtest.h>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "model_test_support.h"
#include "support/deep_json.h"

namespace pv::testing {
namespace {

using model_manager::READY_FILENAME;

// Works in path("models"), while the fixture's base_dir is path("app"). The folder under test is
// thus not repo_dir(), and reaches the manager only as the argument of each call.
class ReadyStateTest : public ModelTest {
 protected:
  QString dir() const { return path("models"); }
  QString ready_path() const { return QDir(dir()).filePath(READY_FILENAME); }
  Json ready() const { return json::parse(read_all(ready_path())); }
  // Uses a manager with an empty embedded config, so the manifest holds just the one file of row
  // i, with that row's size and digest.
  Json manifest(size_t i) const { return manager()._expected_manifest(spec(i)); }
  qint64 file_mtime_ns(const QString& p) const {
    // Zeroed first, so that a path stat cannot read gives 0 instead of stray memory.
    struct stat st {};
    ::stat(QFile::encodeName(p).constData(), &st);
    // Full nanosecond precision, as the ready file stores it: 3000 s and 5 ns become
    // 3000000000005.
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
};

TEST_F(ReadyStateTest, FirstValidationHashesAndRecordsThenTheFastPathTrustsSizeAndTime) {
  const QString model = put_model(dir(), 0);
  ASSERT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));

  // Compared as text and not as parsed JSON, so the order of the keys and the absence of blanks
  // and of a final newline are fixed too.
  const std::string expected = "{\"schema_version\":2,\"manifest_sha256\":\"" +
                               manifest(0)["manifest_sha256"].get<std::string>() +
                               "\",\"files\":[{\"name\":\"ggml-base-q8_0.bin\",\"size\":3000,\"mtime_ns\":" +
                               std::to_string(file_mtime_ns(model)) + ",\"sha256\":\"" + files[0].sha256 + "\"}]}";
  EXPECT_EQ(read_all(ready_path()).toStdString(), expected);

  // Other bytes, same size and time: only a hash could tell, and the fast
  // path does not hash. Nothing is rewritten either.
  replace_keeping_mtime(model, spoilt(0));
  // An old time on the ready file works as a marker: a rewrite would move it to the present, so
  // finding 1000 again proves that nothing was written.
  set_mtime(ready_path(), 1000);
  EXPECT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  EXPECT_EQ(QFileInfo(ready_path()).lastModified().toSecsSinceEpoch(), 1000);

  // A new modification time sends the file through the hash again. The
  // mismatch it finds is kept with the file's own digest, and the next
  // validation tells it without hashing: good bytes put back under the same
  // size and time are not seen.
  set_mtime(model, 2000);
  EXPECT_FALSE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  EXPECT_TRUE(QFileInfo::exists(model)) << "a failed validation deletes nothing";
  const Json mismatch = ready()["files"][0];
  EXPECT_EQ(mismatch["sha256"], digest::sha256_hex(QByteArray::fromStdString(spoilt(0))).toStdString());
  // The 2000 s set on the model, times 1'000'000'000, is the time recorded along with the
  // mismatch.
  EXPECT_EQ(mismatch["mtime_ns"].get<std::int64_t>(), 2000'000'000'000LL);
  replace_keeping_mtime(model, files[0].content);
  EXPECT_FALSE(manager()._validate_or_prepare_ready(dir(), manifest(0)));

  // Puts the good bytes back under a time the record does not hold, which is what gets them hashed
  // and the stored mismatch replaced. The extra 5 ns show that times are not rounded to seconds on
  // the way into the record.
  put_model(dir(), 0);
  set_mtime(model, 3000, 5);
  EXPECT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  EXPECT_EQ(ready()["files"][0]["mtime_ns"].get<std::int64_t>(), 3000'000'000'005LL);
}

// With hashing deferred (the UI thread), only what the ready state already
// knows is told; a file it does not vouch for is left unchecked, unread.
TEST_F(ReadyStateTest, DeferredCheckTellsOnlyWhatTheReadyStateKnows) {
  const QString model = put_model(dir(), 0);
  // No ready file exists yet, so the right size alone earns neither verified nor mismatched.
  EXPECT_EQ(manager()._check_ready(dir(), manifest(0), ModelHashing::deferred), ModelCheck::unchecked);
  EXPECT_FALSE(QFileInfo::exists(ready_path())) << "an unchecked file leaves no record";

  struct Case {
    const char* what;
    std::string recorded;  // content the allowed check hashes and records
    std::string now;       // content put back under the same size and time
    ModelCheck deferred;
  };
  // In both rows the expected answer follows the recorded bytes, not the ones on disk now: the
  // first is verified although spoilt, the second mismatched although good.
  const Case cases[] = {
      {"verified before, spoilt since", files[0].content, spoilt(0), ModelCheck::verified},
      {"mismatched before, good since", spoilt(0), files[0].content, ModelCheck::mismatched},
  };
  for (const Case& c : cases) {
    // With the record gone, the allowed check has to hash, so each row starts from its own bytes
    // and not from the entry the row before has left.
    QFile::remove(ready_path());
    put_model(dir(), 0, c.recorded);
    const ModelCheck first = manager()._check_ready(dir(), manifest(0), ModelHashing::allowed);
    EXPECT_EQ(first, c.recorded == files[0].content ? ModelCheck::verified : ModelCheck::mismatched) << c.what;
    replace_keeping_mtime(model, c.now);
    EXPECT_EQ(manager()._check_ready(dir(), manifest(0), ModelHashing::deferred), c.deferred) << c.what;
    // Permission to hash does not force a hash. Size and time still match the record, so the
    // allowed check repeats the recorded answer just as the deferred one does.
    EXPECT_EQ(manager()._check_ready(dir(), manifest(0), ModelHashing::allowed), c.deferred) << c.what;
  }

  // Dropping the first byte leaves 2999 bytes where the manifest expects 3000.
  put_model(dir(), 0, files[0].content.substr(1));
  EXPECT_EQ(manager()._check_ready(dir(), manifest(0), ModelHashing::deferred), ModelCheck::mismatched)
      << "a wrong size needs no hash";
  // A missing file is mismatched as well, not unchecked: no hash is needed to know it, even with a
  // record of it still in the ready file.
  QFile::remove(model);
  EXPECT_EQ(manager()._check_ready(dir(), manifest(0), ModelHashing::deferred), ModelCheck::mismatched);
}

TEST_F(ReadyStateTest, OldSchemaIsRewrittenWithoutHashingAndOtherEntriesKeepTheirPlaces) {
  // This model has no entry in the state below; it is on disk for the second validation, which has
  // to add one.
  const QString small = put_model(dir(), 1);
  const QString base = put_model(dir(), 0);
  // An entry for a file that is not in the folder, with a key of its own. Both must come through
  // the rewrites unchanged.
  const Json other{{"name", "other.bin"}, {"size", 1}, {"mtime_ns", 1}, {"sha256", "ab"}, {"note", "kept"}};
  // The entry for the base model carries the file's real time and the right digest, but with
  // blanks around the name and the digest in upper case. It must still count as a match. The last
  // element is a plain string, which no rewrite should carry along.
  const Json state{{"schema_version", 1},
                   {"manifest_sha256", "x"},
                   {"files",
                    {other,
                     {{"name", " ggml-base-q8_0.bin "},
                      {"size", 3000},
                      {"mtime_ns", file_mtime_ns(base)},
                      {"sha256", " " + QString::fromStdString(files[0].sha256).toUpper().toStdString() + " "}},
                     "not a record"}}};
  write_file(ready_path(), QByteArray::fromStdString(state.dump()));
  replace_keeping_mtime(base, spoilt(0));  // proves no hash is taken

  ASSERT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  Json rewritten = ready();
  EXPECT_EQ(rewritten["schema_version"], 2);
  // Three elements went in and two come out: the string is dropped, the two records stay in order.
  ASSERT_EQ(rewritten["files"].size(), 2u);
  EXPECT_EQ(rewritten["files"][0], other);
  // The padded name shows that the old entry itself was kept, not replaced by a new one built from
  // the manifest.
  EXPECT_EQ(rewritten["files"][1]["name"], " ggml-base-q8_0.bin ");

  // Validating another model appends its entry behind the existing ones.
  ASSERT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(1)));
  rewritten = ready();
  ASSERT_EQ(rewritten["files"].size(), 3u);
  EXPECT_EQ(rewritten["files"][0], other);
  // The new entry comes third, behind the base model's, with the name as the manifest spells it
  // and the time read from the file.
  EXPECT_EQ(rewritten["files"][2]["name"], "ggml-small-q8_0.bin");
  EXPECT_EQ(rewritten["files"][2]["mtime_ns"], file_mtime_ns(small));
}

TEST_F(ReadyStateTest, EntryMatchRule) {
  // Size first, then time in nanoseconds. The rule is a static function of its three arguments, so
  // this test needs no file on disk.
  const FileStatus status{3000, 77};
  // The digest is in upper case here and in lower case in the table, so case has to be ignored on
  // the expected side as well as in the entry.
  const Json expected{{"name", "m"}, {"size", 3000}, {"sha256", "ABC"}};
  struct Case {
    const char* what;
    Json entry;
    bool matches;
  };
  // No entry has a name, and three of them match all the same: the rule judges size, time and
  // digest, and finding the entry by name is left to the caller. A missing size or time fails the
  // match, while a size written as text, "3000", is read as a number.
  const Case cases[] = {
      {"exact", {{"size", 3000}, {"mtime_ns", 77}, {"sha256", "abc"}}, true},
      {"digest case and blanks", {{"size", 3000}, {"mtime_ns", 77}, {"sha256", " Abc\t"}}, true},
      {"size as text", {{"size", "3000"}, {"mtime_ns", 77}, {"sha256", "abc"}}, true},
      {"other time", {{"size", 3000}, {"mtime_ns", 78}, {"sha256", "abc"}}, false},
      {"time 0", {{"size", 3000}, {"mtime_ns", 0}, {"sha256", "abc"}}, false},
      {"time missing", {{"size", 3000}, {"sha256", "abc"}}, false},
      {"size missing", {{"mtime_ns", 77}, {"sha256", "abc"}}, false},
      {"other digest", {{"size", 3000}, {"mtime_ns", 77}, {"sha256", "abd"}}, false},
      {"not a record", Json::array({3000, 77}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ModelManager::_ready_entry_matches(expected, &c.entry, status), c.matches) << c.what;
  // A null entry means there is no record for the file, which is an ordinary case and no match.
  EXPECT_FALSE(ModelManager::_ready_entry_matches(expected, nullptr, status));
  const Json good = cases[0].entry;
  // The entry agrees with the manifest on 3000 bytes, but the file on disk has 2999: entry,
  // manifest and file must all agree.
  EXPECT_FALSE(ModelManager::_ready_entry_matches(expected, &good, FileStatus{2999, 77}));
}

TEST_F(ReadyStateTest, UnreadableReadyStateIsTracedAndTreatedAsEmpty) {
  // Has to exist before the first load, since it collects only the events raised while it is
  // alive.
  TraceCapture trace;
  write_file(ready_path(), "{not json");
  EXPECT_EQ(manager()._load_ready_state(dir()), Json::object());
  ASSERT_EQ(trace.events("ready_state.load_failed").size(), 1u);
  EXPECT_EQ(trace.events("ready_state.load_failed")[0].payload["code"], "MODEL_READY_STATE_LOAD_FAILED");

  // Both parse, but a ready state has to be an object, so an array or a number also counts as
  // empty.
  for (const char* other : {"[1,2]", "42"}) {
    write_file(ready_path(), other);
    EXPECT_EQ(manager()._load_ready_state(dir()), Json::object());
  }
  EXPECT_EQ(trace.events("ready_state.load_failed").size(), 1u) << "valid JSON of another kind is not traced";
  // Nesting beyond what the reader accepts has to end as a failed load with its own trace event,
  // and not as a crash.
  write_file(ready_path(), nested_arrays(HOSTILE_DEPTH, "files"));
  EXPECT_EQ(manager()._load_ready_state(dir()), Json::object());
  EXPECT_EQ(trace.events("ready_state.load_failed").size(), 2u) << "too deep to read: unreadable";

  // An unreadable state still validates, by hashing, and is replaced.
  write_file(ready_path(), "{not json");
  put_model(dir(), 0);
  EXPECT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  EXPECT_EQ(ready()["schema_version"], 2);
}

TEST_F(ReadyStateTest, SecondManifestFileMissingFailsBeforeAnyHash) {
  ModelManagerOptions options;
  // One file that no catalogue row names, and one that belongs to the base model. For the small
  // model only the first is added to the manifest.
  options.embedded_model_config =
      Json{{"files",
            {{{"name", "vocab.bin"}, {"size", 3}, {"sha256", "00"}},
             {{"name", "ggml-base-q8_0.bin"}, {"size", 3000}, {"sha256", files[0].sha256}}}}};
  // Kept in a variable so that the manifest and the validation come from the same options.
  const ModelManager m = manager(options);
  const Json expected = m._expected_manifest(spec(1));
  ASSERT_EQ(expected["files"].size(), 2u) << "an auxiliary file is required by every model";
  EXPECT_EQ(expected["files"][0]["name"], "vocab.bin");
  EXPECT_EQ(expected["files"][1]["name"], "ggml-small-q8_0.bin");

  // vocab.bin has the right size but a wrong digest; the model file is
  // missing, so the run stops in the size pass and nothing is written.
  write_file(QDir(dir()).filePath("vocab.bin"), "abc");
  EXPECT_FALSE(m._validate_or_prepare_ready(dir(), expected));
  // The missing record is the real proof. As the first test shows, a digest mismatch is written
  // down, so hashing vocab.bin would have left a ready file.
  EXPECT_FALSE(QFileInfo::exists(ready_path()));
}

TEST_F(ReadyStateTest, ExpectedManifestAndItsCanonicalDigest) {
  ModelManagerOptions options;
  // The first entry is tidied: name and digest lose their blanks, "AA" becomes "aa" and the text
  // "12" the number 12. The bytes C3 A9 are é in UTF-8, so the second entry has the same name. A
  // size of 0 drops an entry. The nested one is recognised as a catalogue file despite its folder
  // and upper case. The last one overrides the row's own size and digest, giving 3001 and "ee".
  options.embedded_model_config = Json{
      {"files",
       {{{"name", " caf\xC3\xA9.bin "}, {"size", "12"}, {"sha256", " AA "}},
        {{"name", "café.bin"}, {"size", 99}, {"sha256", "bb"}},  // same name: the first one wins
        {{"name", "dropped.bin"}, {"size", 0}, {"sha256", "cc"}},
        {{"name", "nested/GGML-SMALL-Q8_0.BIN"}, {"size", 5}, {"sha256", "dd"}},  // a catalogue file: never auxiliary
        {{"name", "ggml-base-q8_0.bin"}, {"size", 3001}, {"sha256", "EE"}}}}};
  const Json base = manager(options)._expected_manifest(spec(0));
  const std::string canonical = R"({"files":[{"name":"caf\u00e9.bin","sha256":"aa","size":12},)"
                                R"({"name":"ggml-base-q8_0.bin","sha256":"ee","size":3001}],"schema_version":1})";
  // The digest covers the version and the files alone. It cannot cover manifest_sha256, which
  // holds the result.
  EXPECT_EQ(json_writer::dump(Json{{"schema_version", 1}, {"files", base["files"]}}, json_writer::canonical()),
            canonical);
  EXPECT_EQ(base["manifest_sha256"], digest::sha256_hex(QByteArray::fromStdString(canonical)).toStdString());
  EXPECT_EQ(manager(options)._expected_manifest(spec(0)), base) << "the same record gives the same digest";

  // Without built-in entries a row stands alone; a row without a digest has
  // no manifest at all.
  const Json own = manager()._expected_manifest(spec(2));
  ASSERT_EQ(own["files"].size(), 1u);
  EXPECT_EQ(own["files"][0]["size"], 7000);
  // A copy of the row, so clearing the digest leaves the catalogue as it is.
  TranscriptionModelSpec no_digest = spec(2);
  no_digest.sha256.clear();
  EXPECT_TRUE(manager()._expected_manifest(no_digest).empty());
}

TEST_F(ReadyStateTest, RecordingOneVerifiedFile) {
  const QString model = put_model(dir(), 0);
  const Json entry{{"name", "ggml-base-q8_0.bin"}, {"size", 3000}, {"sha256", files[0].sha256}};

  // The entry claims 2999 bytes, the file has 3000.
  manager()._record_verified_file(dir(), Json{{"name", "ggml-base-q8_0.bin"}, {"size", 2999}, {"sha256", "x"}});
  EXPECT_FALSE(QFileInfo::exists(ready_path())) << "size differs: nothing recorded";

  manager()._record_verified_file(dir(), entry);
  Json state = ready();
  EXPECT_EQ(state["manifest_sha256"], "");
  EXPECT_EQ(state["files"][0]["mtime_ns"], file_mtime_ns(model));

  // The same marker as in the first test: the time would change if the ready file were written
  // again.
  set_mtime(ready_path(), 1000);
  manager()._record_verified_file(dir(), entry);
  EXPECT_EQ(QFileInfo(ready_path()).lastModified().toSecsSinceEpoch(), 1000) << "already recorded: no write";
}

TEST_F(ReadyStateTest, FailedWriteIsTracedAndLeavesNoTemporaryFile) {
  TraceCapture trace;
  put_model(dir(), 0);
  QDir().mkpath(ready_path());  // a folder where the file belongs: the rename fails
  // The failure comes back as false and a trace event, not as an exception.
  EXPECT_FALSE(manager()._write_ready_state(dir(), Json::object(), Json::array()));
  EXPECT_EQ(trace.events("ready_state.write_failed").size(), 1u);
  // Hidden files are listed too, or a leftover whose name starts with a dot would go unnoticed.
  // The blocking folder is no file and does not show.
  EXPECT_EQ(QDir(dir()).entryList(QDir::Files | QDir::Hidden), QStringList{"ggml-base-q8_0.bin"});
  // The next validation sets the folder aside, unemptied, and records afresh.
  EXPECT_TRUE(manager()._validate_or_prepare_ready(dir(), manifest(0)));
  EXPECT_TRUE(QFileInfo(ready_path() + ".planted").isDir());
  const QStringList left = QDir(dir()).entryList(QDir::Files | QDir::Hidden);
  // The list is sorted by name, which puts the dot first. The outer parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(left, (QStringList{".ready.json", "ggml-base-q8_0.bin"}));
}

}  // namespace
}  // namespace pv::testing

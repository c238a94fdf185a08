/*
 * Checks how the assistant's model catalogue is looked up, filled in and refused, and where its
 * data folder lies. A record laid over the four fixed rows supplies file names, sizes, digests and
 * addresses, while order and titles stay the catalogue's. The user's own record takes a round
 * trip: user_record_entry measures the files, write_user_record_entry stores the result, and
 * rows_with_user_record reads it back. That read also settles what user_record_refusal answers, so
 * the refusal is asked only after it. The build's record goes through a CMake script instead, one
 * temporary file per case.
 */
#include "core/catalog/assistant_catalog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>

#include "core/common/digest.h"
#include "core/common/error.h"
#include "support/planted_link.h"
#include "support/record_check.h"

namespace pv {
namespace {

using namespace assistant_catalog;

// Ids are trimmed and lower-cased, then compared whole, so the shortened "qwen3.5-2b" misses
// although a full id begins with it.
TEST(AssistantCatalog, LooksUpWholeIdsInAnyCase) {
  const AssistantModelSpec* two = get_assistant_model_spec("  QWEN3.5-2B-Q4_K_M ");
  ASSERT_NE(two, nullptr);
  // Compares addresses, not contents: the lookup hands out a pointer into the catalogue's own
  // table rather than a copy.
  EXPECT_EQ(two, &ASSISTANT_MODELS()[1]);
  EXPECT_EQ(normalize_assistant_model_id("  QWEN3.5-2B-Q4_K_M "), "qwen3.5-2b-q4_k_m");
  // Null, empty, blank, shortened and foreign ids all miss. The two functions differ here: the
  // lookup gives a null pointer, while normalizing gives the default id, so a caller that must
  // notice an unknown id has to use the lookup.
  for (const Json& miss : {Json(), Json(""), Json("   "), Json("qwen3.5-2b"), Json("llama")}) {
    EXPECT_EQ(get_assistant_model_spec(miss), nullptr) << miss.dump();
    EXPECT_EQ(normalize_assistant_model_id(miss), DEFAULT_ASSISTANT_MODEL_ID) << miss.dump();
  }
}

TEST(AssistantCatalog, RowsInCatalogueOrderWithDerivedValues) {
  // Without a record, whatever record this build was given.
  const auto rows = rows_with_record(Json::object());
  // Fatal, because the lines below index up to rows[3] and a shorter vector would be read past its
  // end.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, "Qwen 3.5 4B");
  EXPECT_EQ(rows[2].title, "Qwen 3.5 0.8B");
  EXPECT_EQ(rows[3].size_bytes, 6594462816LL);
  EXPECT_DOUBLE_EQ(rows[2].size_gib(), 0.964882493019104);
  EXPECT_DOUBLE_EQ(rows[0].size_gib(), 3.157157301902771);
  // The value is bytes divided by 2^30: 6594462816 / 1073741824 = 6.1415..., so these are binary
  // gibibytes, not units of 10^9.
  EXPECT_DOUBLE_EQ(rows[3].size_gib(), 6.141572088003159);
  EXPECT_DOUBLE_EQ(rows[1].size_gib(), 1.8117127418518066);
  // The folder is the id without its quantization suffix and the file is the whole id:
  // "qwen3.5-2b-q4_k_m" lies in "qwen3.5-2b/". The licence shares that folder.
  EXPECT_EQ(rows[1].download_url, QString(ASSISTANT_MODEL_BASE_URL) + "/qwen3.5-2b/qwen3.5-2b-q4_k_m.gguf");
  EXPECT_EQ(rows[1].license_url, QString(ASSISTANT_MODEL_BASE_URL) + "/qwen3.5-2b/LICENSE.txt");
  EXPECT_EQ(rows[1].filename, "qwen3.5-2b-q4_k_m.gguf");
  EXPECT_EQ(rows[1].ollama_name(), "parlovance-qwen3.5-2b-q4_k_m:latest");
  // Digests come from a record only; without one both stay empty while name, size and address are
  // still filled in.
  EXPECT_TRUE(rows[1].sha256.isEmpty() && rows[1].license_sha256.isEmpty());
}

TEST(AssistantCatalog, TheRecordGivesTheFilesItNamesAndOnlyThose) {
  const std::string digest(64, 'a'), license_digest(64, 'b');
  // The raw string is closed and reopened around each digest, so the parsed text holds 64 hex
  // characters at that place.
  const Json record = Json::parse(R"({"models": [{"id": "qwen3.5-0.8b-q8_0",
      "file": {"name": "Qwen3.5-0.8B-Q8_0.gguf", "url": "https://host.example/org/repo/resolve/0123abc/Qwen3.5-0.8B-Q8_0.gguf",
               "size": 812345678, "sha256": ")" + digest + R"("},
      "license": {"url": "https://host.example/org/repo/resolve/0123abc/LICENSE", "size": 11343,
                  "sha256": ")" + license_digest + R"("}}]})");
  const auto rows = rows_with_record(record);
  // The same rows without a record, as the baseline for what the record must not change.
  const auto plain = rows_with_record(Json::object());
  ASSERT_EQ(rows.size(), 4u);
  // The record's only entry has index 0 there but lands in row 2: entries are matched by id, not
  // by position.
  const AssistantModelSpec& tiny = rows[2];
  EXPECT_EQ(tiny.id, "qwen3.5-0.8b-q8_0");
  EXPECT_EQ(tiny.title, "Qwen 3.5 0.8B");
  EXPECT_EQ(tiny.filename, "Qwen3.5-0.8B-Q8_0.gguf");
  EXPECT_EQ(tiny.download_url, "https://host.example/org/repo/resolve/0123abc/Qwen3.5-0.8B-Q8_0.gguf");
  EXPECT_EQ(tiny.size_bytes, 812345678);
  EXPECT_EQ(tiny.sha256.toStdString(), digest);
  EXPECT_EQ(tiny.license_url, "https://host.example/org/repo/resolve/0123abc/LICENSE");
  EXPECT_EQ(tiny.license_size_bytes, 11343);
  EXPECT_EQ(tiny.license_sha256.toStdString(), license_digest);
  // The record carries no rating, so this one must still be the catalogue's.
  EXPECT_EQ(tiny.speed_rating, plain[2].speed_rating);
  // Compares whole rows, so a field leaking from the entry into another model shows up whichever
  // field it is.
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(rows[i], plain[i]) << i;
}

TEST(AssistantCatalog, TheUsersOwnRecordNamesTheFilesItCanCheckAndNoOthers) {
  QTemporaryDir dir;
  const QString model = dir.filePath("My-Tiny.gguf");
  const QString license = dir.filePath("LICENSE");
  // Each QFile is closed at the end of its round, which puts the bytes on disk before
  // user_record_entry measures and hashes them.
  for (const auto& [file, bytes] : {std::pair{model, QByteArray("GGUF bytes")}, std::pair{license, QByteArray("Apache")}}) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
  }
  // The config folder does not exist yet in the fresh temporary folder; the first write has to
  // create it.
  const QString record = dir.filePath("config/assistant-models.json");
  // Written from the files: sizes and digests computed, an entry per id.
  const Json entry = user_record_entry("qwen3.5-2b-q4_k_m", model, license);
  // An empty string means success. The second, identical write has to succeed as well, now that
  // the record already exists.
  ASSERT_EQ(write_user_record_entry(record, entry), "");
  ASSERT_EQ(write_user_record_entry(record, entry), "");
  auto rows = rows_with_user_record(record);
  EXPECT_EQ(rows[1].filename, "My-Tiny.gguf");
  // Ten is the length of "GGUF bytes", and the licence's six below that of "Apache": the sizes are
  // measured, not taken from the catalogue.
  EXPECT_EQ(rows[1].size_bytes, 10);
  EXPECT_EQ(rows[1].sha256, digest::sha256_hex(QByteArray("GGUF bytes")));
  EXPECT_EQ(rows[1].license_size_bytes, 6);
  EXPECT_TRUE(rows[1].download_url.isEmpty());  // provisioned from disk only
  EXPECT_TRUE(rows[0].sha256.isEmpty());        // the build's own rows stay as they were

  // Entries it cannot check are dropped, the rest kept.
  struct Case {
    const char* what;
    // Damages the entry in place; each case gets a fresh copy, so faults do not add up.
    std::function<void(Json&)> spoil;
  };
  const Case cases[] = {
      {"an id outside the catalogue", [](Json& e) { e["id"] = "llama-7b"; }},
      {"a path for a name", [](Json& e) { e["file"]["name"] = "../x.gguf"; }},
      {"a folder in the name", [](Json& e) { e["file"]["name"] = "models/x.gguf"; }},
      {"a size no model file has", [](Json& e) { e["file"]["size"] = MAX_RECORD_FILE_BYTES + 1; }},
      {"a size of a petabyte", [](Json& e) { e["file"]["size"] = 1000000000000000LL; }},
      {"an upper-case digest", [](Json& e) { e["file"]["sha256"] = std::string(64, 'A'); }},
      {"no licence size", [](Json& e) { e["license"].erase("size"); }},
      {"a plain-http address", [](Json& e) { e["file"]["url"] = "http://host/x.gguf"; }},
  };
  for (const Case& c : cases) {
    Json bad = entry;
    // Another catalogue id keeps the bad entry from being a second one for the good entry's model,
    // so a drop can only come from the spoiled field. The first case then overwrites this id with
    // an unknown one.
    bad["id"] = "qwen3.5-4b-q4_k_m";
    c.spoil(bad);
    // The bad entry stands first, which shows that checking goes on after a refusal and the good
    // entry behind it is kept unchanged.
    const Json accepted = accepted_user_record(Json{{"models", Json::array({bad, entry})}});
    ASSERT_EQ(accepted["models"].size(), 1u) << c.what;
    EXPECT_EQ(accepted["models"][0], entry) << c.what;
  }
  // A record that is a list rather than an object still yields an object with an empty models
  // list, not an exception.
  EXPECT_TRUE(accepted_user_record(Json::array())["models"].empty());
  // The bound itself is a size a file may have.
  Json largest = entry;
  // The limit is inclusive: this exact size is accepted, while the case above with one byte more
  // is dropped.
  largest["file"]["size"] = MAX_RECORD_FILE_BYTES;
  EXPECT_EQ(accepted_user_record(Json{{"models", Json::array({largest})}})["models"].size(), 1u);
}

// Each step of making an entry is named when it fails, so the user knows
// which file to look at; a file without the GGUF magic is no model.
TEST(AssistantCatalog, AnEntryIsMadeOnlyForAGgufFileAndItsLicenceAndNamesTheStepThatFailed) {
  QTemporaryDir dir;
  // Writes a file and returns its path; the file is closed on return, so its bytes are complete
  // for the caller. It uses EXPECT_TRUE because the ASSERT macros need a function returning void.
  const auto put = [&](const char* name, const QByteArray& bytes) {
    QFile out(dir.filePath(name));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return dir.filePath(name);
  };
  // The length is given because the bytes contain NULs: without it the array would end after
  // "GGUF\x03", at 5 bytes instead of 12.
  const QString model = put("model.gguf", QByteArray("GGUF\x03\x00\x00\x00rest", 12));
  const QString license = put("LICENSE", "Apache");
  const QString html = put("error.gguf", "<html>not found</html>");
  // Three bytes, one fewer than the four of the magic: a short read must count as no match.
  const QString short_file = put("short.gguf", "GGU");
  // A folder with a model's name exists as a path, yet must be reported as a missing file.
  QDir().mkpath(dir.filePath("folder.gguf"));
  struct Case {
    const char* what;
    QString model, license;
    const char* code;  // nullptr: made
  };
  const Case cases[] = {
      {"a model and its licence", model, license, nullptr},
      {"no model file", dir.filePath("none.gguf"), license, "assistant_model_file_missing"},
      {"a folder for the model", dir.filePath("folder.gguf"), license, "assistant_model_file_missing"},
      {"a page saved as the model", html, license, "assistant_model_file_not_gguf"},
      {"shorter than the magic", short_file, license, "assistant_model_file_not_gguf"},
      {"no licence file", model, dir.filePath("NONE"), "assistant_model_license_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.code) {
      const Json entry = user_record_entry("qwen3.5-2b-q4_k_m", c.model, c.license);
      // Only the bare file name goes into the entry, not the temporary folder's path.
      EXPECT_EQ(entry["file"]["name"], "model.gguf");
      EXPECT_EQ(entry["file"]["size"], 12);
      continue;
    }
    try {
      user_record_entry("qwen3.5-2b-q4_k_m", c.model, c.license);
      // Reached only when no exception was thrown; without it a case that wrongly succeeds would
      // pass unnoticed.
      ADD_FAILURE() << "made an entry";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// The user's record is theirs: one that is a link, or that cannot be read as
// a record, is refused and left exactly as it was.
TEST(AssistantCatalog, AUserRecordThatIsALinkOrUnreadableIsRefusedAndLeftAsItIs) {
  QTemporaryDir dir;
  // Built by hand without any address, which an entry for files already on disk may leave out.
  const Json entry{{"id", "qwen3.5-2b-q4_k_m"},
                   {"file", {{"name", "a.gguf"}, {"size", 10}, {"sha256", std::string(64, 'a')}}},
                   {"license", {{"size", 6}, {"sha256", std::string(64, 'b')}}}};
  const QString record = dir.filePath("config/assistant-models.json");
  QDir().mkpath(dir.filePath("config"));
  {
    testing::PlantedLink link(record, dir.filePath("elsewhere/notes.txt"));
    EXPECT_EQ(write_user_record_entry(record, entry), "assistant_model_record_not_a_file");
    EXPECT_TRUE(link.victim_intact());
    // The link itself must survive too: replacing it with a regular file would leave the target
    // intact and still change what the user put there.
    EXPECT_TRUE(QFileInfo(record).isSymLink());
    // Clears the link, so the cases below write a plain file at this path instead of writing
    // through to the target.
    QFile::remove(record);
  }
  struct Case {
    const char* what;
    QByteArray stored;
    const char* refusal;  // as the catalogue tells it
  };
  const Case cases[] = {
      {"not JSON", "{\"models\": [ {\"id\": ", "record_not_json"},
      {"no models list", "{\"files\": []}", "record_without_models"},
      {"a list, not an object", "[]", "record_without_models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile out(record);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(c.stored);
    // Closed before the call, so the catalogue reads the complete bytes and not what is still
    // buffered.
    out.close();
    // Writing reports one code for each of these faults; the particular reason comes from
    // user_record_refusal after a read.
    EXPECT_EQ(write_user_record_entry(record, entry), "assistant_model_record_unreadable");
    QFile in(record);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), c.stored);
    // Called for its side effect: reading the record is what sets the refusal asked for on the
    // next line, so the rows are dropped.
    rows_with_user_record(record);
    EXPECT_EQ(user_record_refusal("qwen3.5-4b-q4_k_m").toStdString(), c.refusal);
  }
  // A sound record keeps its other entries.
  QFile::remove(record);
  Json other = entry;
  other["id"] = "qwen3.5-4b-q4_k_m";
  // Two writes with different ids: the second must add the 2B entry and leave the 4B one in place,
  // as both digests below show.
  ASSERT_EQ(write_user_record_entry(record, other), "");
  ASSERT_EQ(write_user_record_entry(record, entry), "");
  const auto rows = rows_with_user_record(record);
  EXPECT_EQ(rows[0].sha256.toStdString(), std::string(64, 'a'));  // 4B
  EXPECT_EQ(rows[1].sha256.toStdString(), std::string(64, 'a'));  // 2B
  // The refusal left by the broken records above is gone once a sound one has been read.
  EXPECT_EQ(user_record_refusal("qwen3.5-4b-q4_k_m"), "");
  // An entry it cannot check is told for its model only.
  Json spoiled = other;
  spoiled["file"]["size"] = MAX_RECORD_FILE_BYTES + 1;
  // The write replaces the sound 4B entry and succeeds despite the size: the limit is applied on
  // reading, where the refusal arises.
  ASSERT_EQ(write_user_record_entry(record, spoiled), "");
  rows_with_user_record(record);
  EXPECT_EQ(user_record_refusal("qwen3.5-4b-q4_k_m"), "file_invalid");
  EXPECT_EQ(user_record_refusal("qwen3.5-2b-q4_k_m"), "");
}

TEST(AssistantModelRecord, TheBuildRefusesARecordItCannotUseAndSaysWhy) {
  const std::string digest(64, 'a');
  auto part = [&](const Json& url, const Json& size, const Json& sha256) {
    return Json{{"url", url}, {"size", size}, {"sha256", sha256}};
  };
  // Adds the name to a copy of the file part, so the same part can serve several cases under
  // different names.
  auto model = [&](const Json& id, const Json& name, const Json& file, const Json& license) {
    Json f = file;
    f["name"] = name;
    return Json{{"id", id}, {"file", f}, {"license", license}};
  };
  const Json file = part("https://host.example/org/repo/resolve/abc123/Qwen3.5-2B-Q4_K_M.gguf", 1280000000, digest);
  const Json license = part("https://host.example/org/repo/resolve/abc123/LICENSE", 11343, digest);
  const Json good = model("qwen3.5-2b-q4_k_m", "Qwen3.5-2B-Q4_K_M.gguf", file, license);
  // Gives bytes rather than Json, so that the table can also hold text that does not parse.
  auto record = [](const Json& models) { return QByteArray::fromStdString(Json{{"models", models}}.dump()); };
  struct Case {
    const char* name;
    QByteArray record;
    const char* says;  // nullptr: accepted
  };
  // Most cases change one thing in the good record, so the expected words point at that fault.
  // Sizes are accepted from above zero up to and including 100000000000; 100000000001 is already
  // refused. Thirteen and sixteen digits are tried as well, because a bound can hold for a near
  // miss and still fail for much longer numbers.
  const Case cases[] = {
      {"one model", record(Json::array({good})), nullptr},
      {"no model yet", record(Json::array()), nullptr},
      {"not JSON", "models: qwen", "not a JSON object"},
      {"no list", R"({"files": []})", "needs a list"},
      {"an id not in the catalogue", record(Json::array({model("qwen3.5-2b", "a.gguf", file, license)})),
       "not an id of the catalogue"},
      {"listed twice", record(Json::array({good, good})), "listed twice"},
      {"a path for a name", record(Json::array({model("qwen3.5-2b-q4_k_m", "../a.gguf", file, license)})),
       "plain name of a .gguf file"},
      {"not a GGUF file", record(Json::array({model("qwen3.5-2b-q4_k_m", "model.bin", file, license)})),
       "plain name of a .gguf file"},
      {"plain http",
       record(Json::array({model("qwen3.5-2b-q4_k_m", "a.gguf", part("http://host.example/a.gguf", 1, digest),
                                 license)})),
       "https address"},
      {"size as text",
       record(Json::array({model("qwen3.5-2b-q4_k_m", "a.gguf", file, part(license["url"], "11343", digest))})),
       "license needs its size in bytes"},
      {"size zero",
       record(Json::array({model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 0, digest), license)})),
       "file needs its size in bytes"},
      {"size of 100 GB", record(Json::array({model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 100000000000LL, digest),
                                                   license)})),
       nullptr},
      {"one byte over 100 GB",
       record(Json::array(
           {model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 100000000001LL, digest), license)})),
       "file has a size no real file has"},
      {"size of thirteen digits",
       record(Json::array(
           {model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 1000000000000LL, digest), license)})),
       "file has a size no real file has"},
      {"size of a petabyte",
       record(Json::array(
           {model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 1000000000000000LL, digest), license)})),
       "file has a size no real file has"},
      {"upper-case digest",
       record(Json::array({model("qwen3.5-2b-q4_k_m", "a.gguf", part(file["url"], 1, std::string(64, 'A')),
                                 license)})),
       "SHA-256"},
      {"no licence", record(Json::array({Json{{"id", "qwen3.5-2b-q4_k_m"}, {"file", good["file"]}}})),
       "license needs an object"},
  };
  QTemporaryDir folder;
  for (const Case& c : cases) {
    const QString path = folder.filePath("assistant-models.json");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(c.record);
    // The checking script opens the file by its path, so the bytes must have left this buffer
    // first.
    out.close();
    testing::expect_record_check(QStringLiteral(PARLOVANCE_SOURCE_ROOT "/cmake/assistant_model_record.cmake"), path,
                                 c.says, c.name);
  }
}

}  // namespace
}  // namespace pv

#include <QDir>

#include "core/assistant/assistant_llama.h"
#include "core/config/runtime_settings.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// Adds nothing of its own; it gives the suite its name and brings in env and local_dir().
class AssistantDataDirTest : public testing::TempEnvTest {};

// The same call gives another folder once the variable is set, so the path is worked out on each
// call; caching it would break the second half. The development folder hangs off the runtime base
// folder, not the local data folder.
TEST_F(AssistantDataDirTest, LocalDataFolderOrDevelopmentRuntimeFolder) {
  EXPECT_EQ(assistant_llama::assistant_data_dir(), QDir(local_dir()).filePath("Parlovance/assistant"));
  env.set("PARLOVANCE_DEV_INSTANCE", "1");
  EXPECT_EQ(assistant_llama::assistant_data_dir(),
            QDir(runtime_settings::get_runtime_base_dir()).filePath("runtime/assistant-dev"));
}

}  // namespace
}  // namespace pv

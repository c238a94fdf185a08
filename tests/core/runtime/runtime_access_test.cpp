/*
 * Tests how the packaged runtime is checked, installed, reused and refused, working on real files
 * under a test directory. The base fixture writes payload files and a manifest sealed with its own
 * checksum. A test then resolves or verifies a layout, disturbs something on disk and asks again.
 * Managers are built afresh for nearly every call, so what carries over between calls lies on disk
 * or in the test overrides. The derived fixture uses a package already shaped like a bundle, which
 * the packaged program runs without copying it.
 */
#include "core/runtime/runtime_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>

#include "core/common/digest.h"
#include "core/common/json_writer.h"
#include "core/config/runtime_settings.h"
#include "core/diagnostics/diag_trace.h"
#include "support/deep_json.h"
#include "support/planted_kinds.h"
#include "support/planted_link.h"
#include "support/temp_env.h"

namespace pv::testing {
namespace {

// One packaged file with its two names: the first is where its bytes lie under runtime/payloads,
// the second where they belong inside the bundle. Size and digest are not stored here, since
// manifest_for derives them from the content. A test that wants a mismatch has to alter the
// manifest or the disk afterwards.
struct Payload {
  std::string payload_filename;
  std::string bundle_relpath;
  std::string content;
};

// The application folder is base, which holds the package, while bundles are installed below the
// user data folder. A test normally calls write_package before resolve_layout, because bundle()
// only computes a path and creates nothing.
class RuntimeTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    base = path("app");
    // Tests start as the packaged program; those about running from source switch this off
    // themselves.
    packaged(true);
  }

  void packaged(bool on) {
    runtime_settings::RuntimeOverrides overrides;
    overrides.packaged_marker = on;
    runtime_settings::set_overrides_for_testing(overrides);
  }

  // Size and digest come from the same content that write_package puts on disk, so an unchanged
  // manifest always matches its payloads. Sealing comes last because the checksum covers the files
  // and layout filled in above it.
  Json manifest_for(const std::vector<Payload>& list, const std::string& version = "1.0.0") const {
    Json files = Json::array();
    for (const Payload& p : list) {
      files.push_back({{"bundle_relpath", p.bundle_relpath},
                       {"size", p.content.size()},
                       {"plaintext_sha256", digest::sha256_hex(QByteArray::fromStdString(p.content)).toStdString()},
                       {"payload_filename", p.payload_filename}});
    }
    // The layout names the server with a backslash while the matching file entry uses a forward
    // slash. The unchanged manifest is still accepted, so the two spellings have to be normalised
    // before they are compared.
    Json m{{"schema_version", 2},
           {"bundle_version", version},
           {"layout",
            {{"server_dir", "server"},
             {"server_exe", "server\\whisper-server"},
             {"turbo_model_path", "models/turbo.bin"}}},
           {"payloads_dir", "payloads"},
           {"files", files}};
    return seal(m);
  }
  // Recomputes the checksum over the canonical descriptor rather than over the whole manifest,
  // replacing any older value. The parameter is a copy, so the caller's manifest stays as it was.
  // A change to a covered field needs a new seal, or the checksum error hides the check the test
  // is after.
  static Json seal(Json m) {
    m["bundle_sha256"] = digest::sha256_hex(json_writer::dump_bytes(RuntimeAccessManager::_descriptor_from_manifest(m),
                                                                    json_writer::canonical()))
                             .toStdString();
    return m;
  }
  // Writes the package: payload files and the manifest.
  Json write_package(const std::vector<Payload>& list, std::optional<Json> manifest = std::nullopt) {
    // Nothing here deletes payloads left by an earlier call, so a file absent from the new list
    // stays on disk.
    for (const Payload& p : list)
      write_file(QDir(base).filePath("runtime/payloads/" + QString::fromStdString(p.payload_filename)),
                 QByteArray::fromStdString(p.content));
    // A manifest passed in is written exactly as given, without a new seal, so a test can make it
    // disagree with the payloads.
    const Json m = manifest ? *manifest : manifest_for(list);
    write_manifest(m);
    return m;
  }
  void write_manifest(const Json& m) {
    write_file(QDir(base).filePath("runtime/runtime-manifest.json"), QByteArray::fromStdString(m.dump()));
  }

  // Each call builds a new manager, so a second resolve can't lean on anything the first one kept
  // in memory.
  RuntimeAccessManager manager(RuntimeAccessOptions options = {}) const { return RuntimeAccessManager(base, options); }
  QString bundles_root() const { return manager()._bundles_root({}); }
  QString bundle(const QString& version = "1.0.0") const { return QDir(bundles_root()).filePath(version); }
  // Returns an empty list when no trace file exists. Callers that index the result check its size
  // first with ASSERT_EQ.
  QStringList trace_lines() const {
    QFile f(QDir(runtime_settings::get_user_data_dir(true)).filePath("boot-trace.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines;
    // The final newline leaves an empty last piece, which is skipped. Section 2 onwards keeps
    // later blanks: "D T runtime.x a=1 b=2" becomes "runtime.x a=1 b=2".
    for (const QByteArray& line : f.readAll().split('\n'))
      if (!line.isEmpty()) lines << QString::fromUtf8(line).section(u' ', 2);  // drop date and time
    return lines;
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. If the file can't
  // be opened, the failure is recorded and empty bytes come back.
  static QByteArray read_all(const QString& p) {
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // Hands back a copy of the thrown error so that its message, reason and details can be checked
  // one after another, which EXPECT_THROW would not allow. Just RuntimeAccessError is caught; an
  // exception of another type passes through and fails the test.
  template <class F>
  static RuntimeAccessError runtime_error_of(F&& f) {
    try {
      f();
    } catch (const RuntimeAccessError& e) {
      return e;
    }
    // ADD_FAILURE does not leave the function, so a placeholder error is returned and the caller's
    // own checks then run against "none".
    ADD_FAILURE() << "no RuntimeAccessError";
    return RuntimeAccessError("none", "none");
  }

  // Packages the changed manifest and resolves it, expecting a failure.
  RuntimeAccessError resolve_error_with(const std::function<void(Json&)>& change) {
    Json m = manifest_for(payloads);
    change(m);
    // The manifest is sealed after the change, so its checksum holds and resolving gets as far as
    // the altered field. The payload files are still the unchanged ones, which makes the manifest
    // the side that is wrong.
    write_package(payloads, seal(m));
    return runtime_error_of([&] { manager().resolve_layout({}); });
  }

  // The three bundle paths are spelled differently on purpose: forward slashes, backslashes and a
  // leading slash. They must end up as server/whisper-server, server/lib/libwhisper.so and
  // models/turbo.bin. The payload names don't follow that shape, so this package has to be
  // installed by copying, unlike in_place further down.
  const std::vector<Payload> payloads{{"p1.bin", "server/whisper-server", "#!/bin/sh\necho server\n"},
                                      {"p2.bin", "server\\lib\\libwhisper.so", "engine library"},
                                      {"p3.bin", "/models/turbo.bin", "turbo model"}};
  QString base;
};

TEST_F(RuntimeTest, ManifestChecks) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // Whether the checksum is recomputed after the change. Without it, a change to a covered field
    // stops at the checksum, as the renamed payload file shows. It stays false where the checksum
    // itself is tested or the field is not covered, as with bundle_version.
    bool reseal;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"as built", [](Json&) {}, false, nullptr},
      {"schema as text", [](Json& m) { m["schema_version"] = " 2 "; }, true, nullptr},
      {"schema as 2.0", [](Json& m) { m["schema_version"] = 2.0; }, true, nullptr},
      {"checksum in capitals with blanks",
       [](Json& m) {
         // The same digest in capitals and with blanks around it must pass, so the comparison
         // can't be a plain one of the two texts.
         m["bundle_sha256"] = " " + QString::fromStdString(m["bundle_sha256"]).toUpper().toStdString() + " ";
       },
       false, nullptr},
      {"other bundle version keeps the checksum", [](Json& m) { m["bundle_version"] = "2.0.0"; }, false, nullptr},
      {"schema 3", [](Json& m) { m["schema_version"] = 3; }, true, "Unsupported runtime manifest schema."},
      {"schema absent", [](Json& m) { m.erase("schema_version"); }, true, "Unsupported runtime manifest schema."},
      {"schema a list", [](Json& m) { m["schema_version"] = Json::array({2}); }, false, "Runtime manifest is invalid."},
      {"layout not an object", [](Json& m) { m["layout"] = "server"; }, true, "Runtime manifest layout is missing."},
      {"server_exe blank", [](Json& m) { m["layout"]["server_exe"] = "  "; }, true,
       "Runtime manifest is missing layout entry: server_exe."},
      {"files empty", [](Json& m) { m["files"] = Json::array(); }, true, "Runtime manifest files are missing."},
      {"files an object",
       [](Json& m) {
         // The nested braces build the object {"a":1}, so files is not empty but has the wrong
         // type.
         m["files"] = Json{{"a", 1}};
       },
       true, "Runtime manifest files are missing."},
      {"payload file renamed", [](Json& m) { m["files"][0]["payload_filename"] = "other.bin"; }, false,
       "Runtime manifest checksum is invalid."},
      {"server_exe not a checked file", [](Json& m) { m["layout"]["server_exe"] = "server/other"; }, true,
       "Runtime manifest server executable is not a listed file."},
  };
  for (const Case& c : cases) {
    Json m = manifest_for(payloads);
    c.change(m);
    if (c.reseal) m = seal(m);
    // Only the manifest is written and no payload exists in this test, so loading a manifest must
    // not depend on the payload files.
    write_manifest(m);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(manager()._load_manifest()) << c.what;
      continue;
    }
    const RuntimeAccessError e = runtime_error_of([&] { manager()._load_manifest(); });
    EXPECT_STREQ(e.what(), c.error) << c.what;
    EXPECT_EQ(e.reason(), "runtime_manifest_invalid") << c.what;
  }
  // A byte order mark before the object makes the whole text invalid. The message tells this apart
  // from a parsed empty object, which would lack schema_version and be reported as an unsupported
  // schema.
  write_file(QDir(base).filePath("runtime/runtime-manifest.json"), "\xEF\xBB\xBF{}");
  EXPECT_STREQ(runtime_error_of([&] { manager()._load_manifest(); }).what(), "Runtime manifest is invalid.");
  // Very deep nesting has to end in the same ordinary error instead of exhausting the stack.
  write_file(QDir(base).filePath("runtime/runtime-manifest.json"),
             testing::nested_arrays(testing::HOSTILE_DEPTH, "layout"));
  EXPECT_STREQ(runtime_error_of([&] { manager()._load_manifest(); }).what(), "Runtime manifest is invalid.");
}

TEST_F(RuntimeTest, ChecksumCoversTheCanonicalDescriptor) {
  const Json m{{"files", {{{"size", 1}, {"bundle_relpath", "b\xC3\xA9"}}}},
               {"layout", {{"server_exe", "x"}, {"server_dir", "d"}}},
               {"payloads_dir", " p "},
               {"schema_version", "2"},
               {"bundle_version", "ignored"}};
  EXPECT_EQ(json_writer::dump(RuntimeAccessManager::_descriptor_from_manifest(m), json_writer::canonical()),
            R"({"files":[{"bundle_relpath":"b\u00e9","size":1}],"layout":{"server_dir":"d","server_exe":"x"},)"
            R"("payloads_dir":"p","schema_version":2})");
}

// Scope names are lower-cased, with blanks turned into dashes and other signs dropped at the end,
// so "Dev Build!" gives "dev-build". Accented letters and the underscore stay. A name with nothing
// left, such as "--", falls back to "prod".
TEST_F(RuntimeTest, ScopeNames) {
  const std::pair<QString, QString> cases[] = {
      {"", "prod"},      {"  ", "prod"}, {"--", "prod"}, {"Dev Build!", "dev-build"}, {"Staging 2", "staging-2"},
      {"été_x", "été_x"}};
  for (const auto& [env, scope] : cases) EXPECT_EQ(RuntimeAccessManager::_scope_name(env), scope) << env.toStdString();
  EXPECT_TRUE(bundles_root().endsWith("/runtime/prod/bundles"));
}

TEST_F(RuntimeTest, BundlePathsStayInsideTheRoot) {
  const QString root = path("root");
  struct Case {
    const char* relative;
    const char* expected;  // relative to root, or an error message
  };
  // A leading slash is dropped rather than refused, so "/etc/passwd" lands inside the root as
  // etc/passwd. "a/.." is accepted because it ends at the root itself. Climbing paths are refused
  // with two different messages: "../x" counts as invalid, while a bare ".." is reported as
  // escaping.
  const Case cases[] = {
      {"a/b", "a/b"},
      {"\\a\\b\\", "a/b"},
      {"/etc/passwd", "etc/passwd"},
      {"a/..", ""},
      {"//", "Runtime manifest path is invalid."},
      {"../x", "Runtime manifest path is invalid."},
      {"a/../../x", "Runtime manifest path is invalid."},
      {"..", "Runtime manifest path escapes bundle root."},
  };
  for (const Case& c : cases) {
    try {
      const QString target = RuntimeAccessManager::_safe_bundle_target_path(root, c.relative);
      // relativeFilePath gives "." for the root itself, which the table writes as an empty text.
      // If a path that should be refused is accepted, the comparison with the error message fails
      // here.
      EXPECT_EQ(QDir(root).relativeFilePath(target), *c.expected ? c.expected : ".") << c.relative;
    } catch (const RuntimeAccessError& e) {
      EXPECT_STREQ(e.what(), c.expected) << c.relative;
      EXPECT_EQ(e.reason(), "runtime_manifest_invalid");
    }
  }
}

TEST_F(RuntimeTest, InstallsOnceThenReusesTheVerifiedBundle) {
  // The switch is recognised despite the capitals and blanks. Other tests turn it on with "1" and
  // "on", while ErrorReasons expects "2" to leave it off.
  env.set("PARLOVANCE_BOOT_TRACE", " TRUE ");
  const Json m = write_package(payloads);
  const RuntimeLayout layout = manager().resolve_layout({});
  EXPECT_EQ(layout.mode, "packaged");
  EXPECT_EQ(layout.server_dir, QDir(bundle()).filePath("server"));
  EXPECT_EQ(layout.server_exe, QDir(bundle()).filePath("server/whisper-server"));
  EXPECT_EQ(layout.turbo_model_path, QDir(bundle()).filePath("models/turbo.bin"));
  EXPECT_EQ(read_all(QDir(bundle()).filePath("server/lib/libwhisper.so")), "engine library");
  // The manifest has no field for file modes, yet the installed server must be executable.
  EXPECT_TRUE(QFileInfo(layout.server_exe).isExecutable());

  // Only the start and the end of the marker are compared, because the modification times between
  // them differ from run to run.
  const std::string marker = read_all(QDir(bundle()).filePath(".ready.json")).toStdString();
  EXPECT_TRUE(marker.starts_with(
      "{\"bundle_sha256\":\"" + m["bundle_sha256"].get<std::string>() +
      "\",\"bundle_version\":\"1.0.0\",\"files\":[{\"bundle_relpath\":\"server/whisper-server\",\"mtime_ns\":"))
      << marker;
  EXPECT_TRUE(marker.ends_with(",\"schema_version\":2}"));

  QStringList lines = trace_lines();
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], "runtime.resolve.begin manifest=True raw=False packaged=True");
  EXPECT_EQ(lines[1], "runtime.manifest.loaded bundle=1.0.0 sha=" + QString::fromStdString(m["bundle_sha256"]));
  EXPECT_EQ(lines[2], "runtime.bundle.extract.begin bundle=1.0.0");
  EXPECT_TRUE(lines[3].startsWith("runtime.bundle.extract.end bundle=1.0.0 seconds="));
  EXPECT_TRUE(lines[4].contains(QRegularExpression("^runtime.resolve.packaged seconds=\\d+\\.\\d{3}$")));

  // Reuse copies nothing: the package may even be gone.
  QDir(QDir(base).filePath("runtime/payloads")).removeRecursively();
  // The trace of the first run is removed so that the lines read next belong to the second run
  // alone.
  QFile::remove(QDir(runtime_settings::get_user_data_dir(true)).filePath("boot-trace.log"));
  EXPECT_EQ(manager().resolve_layout({}), layout);
  lines = trace_lines();
  // One line about reuse stands where the first run had two about extraction, so five lines become
  // four.
  ASSERT_EQ(lines.size(), 4);
  EXPECT_TRUE(
      lines[2].contains(QRegularExpression("^runtime.bundle.reuse_verified bundle=1.0.0 seconds=\\d+\\.\\d{3}$")));
  EXPECT_EQ(manager().verify_installed_layout({}), layout);
}

// The runtime lies in the user's private data folder and is as private:
// its folders are made 0700, and ones an earlier version left open closed.
TEST_F(RuntimeTest, TheInstalledRuntimesFoldersAreTheUsersAlone) {
  const QString root = QDir(runtime_settings::get_user_data_dir(true)).filePath("runtime");
  ASSERT_TRUE(QDir().mkpath(root));
  // The explicit chmod makes the starting mode 0755 whatever the umask is, so the 0700 found later
  // must come from the install.
  ASSERT_EQ(::chmod(QFile::encodeName(root).constData(), 0755), 0);
  write_package(payloads);
  manager().resolve_layout({});
  const auto mode_of = [](const QString& p) {
    struct stat st {};
    // The mask drops the file type and keeps the permission and special bits. A folder that can't
    // be read counts as mode 0 and so fails the comparison with 0700.
    return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // Makes sure that the bundles folder lies exactly two levels below root, so the loop covers the
  // whole chain from the runtime folder down.
  ASSERT_EQ(QDir::cleanPath(bundles_root() + "/../.."), root);
  for (const QString& folder : {root, QDir::cleanPath(bundles_root() + "/.."), bundles_root()})
    EXPECT_EQ(mode_of(folder), 0700u) << folder.toStdString();
}

// Changed bytes lead to a refusal, whereas a missing file leads to a new install in
// BundleMissingAFileIsRebuilt. Here the package still holds intact payloads, and even so the
// bundle must not be replaced from them.
TEST_F(RuntimeTest, AlteredBundleIsRefusedAndLeftAlone) {
  write_package(payloads);
  manager().resolve_layout({});
  const QString library = QDir(bundle()).filePath("server/lib/libwhisper.so");
  write_file(library, "ENGINE library");  // same length, other bytes

  for (const auto& call : std::vector<std::function<void()>>{[&] { manager().resolve_layout({}); },
                                                             [&] { manager().verify_installed_layout({}); }}) {
    const RuntimeAccessError e = runtime_error_of(call);
    EXPECT_STREQ(e.what(), "Installed runtime bundle integrity verification failed.");
    EXPECT_EQ(e.reason(), "runtime_integrity_violation");
    EXPECT_TRUE(runtime_access::is_runtime_integrity_failure(e));
  }
  // Both calls have run by now, so finding the altered bytes shows that neither wrote over the
  // file.
  EXPECT_EQ(read_all(library), "ENGINE library");
}

TEST_F(RuntimeTest, BundleMissingAFileIsRebuilt) {
  env.set("PARLOVANCE_BOOT_TRACE", "1");
  write_package(payloads);
  manager().resolve_layout({});
  QFile::remove(QDir(bundle()).filePath("models/turbo.bin"));

  // This check has to come before the next resolve, which puts the file back.
  const RuntimeAccessError check = runtime_error_of([&] { manager().verify_installed_layout({}); });
  EXPECT_EQ(check.reason(), "runtime_missing") << "the pre-launch check never installs";

  manager().resolve_layout({});
  EXPECT_EQ(read_all(QDir(bundle()).filePath("models/turbo.bin")), "turbo model");
  EXPECT_TRUE(trace_lines().contains("runtime.bundle.incomplete_rebuild bundle=1.0.0"));
  // The rebuilt bundle must be the only entry left, with no staging folder and no remains of the
  // incomplete one.
  EXPECT_EQ(QDir(bundles_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"1.0.0"});
}

TEST_F(RuntimeTest, FailedInstallsLeaveNoStagingFolder) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
    const char* reason;
  };
  // The second file is the one altered, so an install that goes through the list in order has
  // already staged the first when it fails. The size case claims 3 bytes for a payload of 14. The
  // digest case uses 64 letters, the right length for SHA-256, so it fails on its value and not on
  // its form.
  const Case cases[] = {
      {"payload missing", [](Json& m) { m["files"][1]["payload_filename"] = "absent.bin"; },
       "Runtime payload is missing.", "runtime_bundle_invalid"},
      {"length differs", [](Json& m) { m["files"][1]["size"] = 3; }, "Runtime payload extracted size mismatch.",
       "runtime_bundle_invalid"},
      {"digest differs", [](Json& m) { m["files"][1]["plaintext_sha256"] = std::string(64, 'a'); },
       "Runtime payload integrity check failed.", "runtime_bundle_invalid"},
      {"entry incomplete", [](Json& m) { m["files"][1].erase("payload_filename"); },
       "Runtime manifest file entry is incomplete.", "runtime_manifest_invalid"},
  };
  for (const Case& c : cases) {
    const RuntimeAccessError e = resolve_error_with(c.change);
    EXPECT_STREQ(e.what(), c.message) << c.what;
    EXPECT_EQ(e.reason(), c.reason) << c.what;
    // Listing a folder that does not exist also gives an empty result, so this holds whether or
    // not the bundles folder was created.
    EXPECT_TRUE(QDir(bundles_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) << c.what;
  }

  // An upper-case digest and an empty file install.
  std::vector<Payload> list = payloads;
  list.push_back({"empty.bin", "server/empty.cfg", ""});
  Json m = manifest_for(list);
  m["files"][0]["plaintext_sha256"] = QString::fromStdString(m["files"][0]["plaintext_sha256"]).toUpper().toStdString();
  // Digests and file entries are part of the sealed descriptor, so the manifest needs a new seal
  // after these edits.
  write_package(list, seal(m));
  manager().resolve_layout({});
  EXPECT_TRUE(QFileInfo(QDir(bundle()).filePath("server/empty.cfg")).isFile());
}

TEST_F(RuntimeTest, RenameIntoPlaceIsRetriedWhileDenied) {
  write_package(payloads);
  struct Case {
    int failures;  // denied attempts before success; -1: other error at once
    int error;
    bool installs;
    int attempts;
  };
  // With 3 denials, attempts 1 to 3 throw and the 4th succeeds. A lasting EBUSY is given up after
  // 10 attempts. EXDEV means the folders lie on different file systems, which waiting can't
  // change, so it is tried once.
  for (const Case c : {Case{3, EACCES, true, 4}, Case{100, EBUSY, false, 10}, Case{100, EXDEV, false, 1}}) {
    // Without this, a bundle installed by an earlier case would be reused and the rename never
    // attempted.
    QDir(bundles_root()).removeRecursively();
    int attempts = 0;
    int pauses = 0;
    RuntimeAccessOptions options;
    options.rename_dir = [&](const QString& from, const QString& to) {
      // The count goes up before the comparison, so it includes the current attempt even when that
      // one throws.
      if (++attempts <= c.failures) throw std::system_error(c.error, std::generic_category(), "rename");
      QDir().rename(from, to);
    };
    // The hook counts the pause and returns at once, so the retries cost the test no waiting time.
    options.pause = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(200));
      ++pauses;
    };
    if (c.installs) {
      EXPECT_EQ(manager(options).resolve_layout({}).mode, "packaged");
    } else {
      EXPECT_THROW(manager(options).resolve_layout({}), RuntimeAccessError);
      EXPECT_TRUE(QDir(bundles_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    }
    EXPECT_EQ(attempts, c.attempts);
    // Pauses fall only between attempts: 4 attempts make 3 pauses, 10 make 9, and a single attempt
    // makes none.
    EXPECT_EQ(pauses, c.attempts - 1);
  }
}

TEST_F(RuntimeTest, InstallRemovesEveryOtherFolderOfTheBundlesRoot) {
  write_package(payloads);
  // Three leftover folders with different kinds of names must go once the new bundle is in place.
  // The loose file note.txt is not a folder and stays.
  for (const char* leftover :
       {"0.9.0/server/x", "parlovance-runtime-abc123/x", "0.8.0.removing-deadbeef/x", "note.txt"})
    write_file(QDir(bundles_root()).filePath(leftover), "old");
  manager().resolve_layout({});
  QStringList left = QDir(bundles_root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  left.sort();
  EXPECT_EQ(left, (QStringList{"1.0.0", "note.txt"}));
}

TEST_F(RuntimeTest, LayoutResolutionAndFallbacks) {
  env.set("PARLOVANCE_BOOT_TRACE", "on");
  const QString raw_exe = QDir(base).filePath("server/whisper-server");

  // Packaged without a package: missing, even with a raw server folder.
  write_file(raw_exe, "raw");
  EXPECT_EQ(runtime_error_of([&] { manager().resolve_layout({}); }).reason(), "runtime_missing");

  // From source: the raw folder.
  packaged(false);
  const RuntimeLayout raw = manager().resolve_layout({});
  // A raw layout lists just these three entries; the turbo model path does not appear in it.
  EXPECT_EQ(raw.to_dict(),
            (Json{{"mode", "raw"}, {"server_dir", QDir(base).filePath("server")}, {"server_exe", raw_exe}}));
  EXPECT_EQ(manager().verify_installed_layout({}), raw);

  // From source with a damaged manifest: the raw folder again, traced.
  write_file(QDir(base).filePath("runtime/runtime-manifest.json"), "{");
  EXPECT_EQ(manager().resolve_layout({}), raw);
  EXPECT_TRUE(trace_lines().last().startsWith("runtime.resolve.raw_fallback seconds="));

  // An error of another kind during installation: raw fallback from source,
  // "runtime_unavailable" with that error as cause when packaged.
  write_package(payloads);
  // The bundles folder would lie below this name, so with a plain file there the folders can't be
  // created and the install fails. This works because nothing was installed earlier in the test.
  write_file(QDir(runtime_settings::get_user_data_dir(true)).filePath("runtime"), "a file where a folder belongs");
  EXPECT_EQ(manager().resolve_layout({}), raw);
  EXPECT_TRUE(trace_lines().last().startsWith("runtime.resolve.raw_exception_fallback seconds="));
  packaged(true);
  const RuntimeAccessError e = runtime_error_of([&] { manager().resolve_layout({}); });
  EXPECT_EQ(e.reason(), "runtime_unavailable");
  EXPECT_TRUE(e.cause());

  // With both the raw server and the manifest gone, running from source has nothing to fall back
  // on and reports the missing package.
  QFile::remove(raw_exe);
  QFile::remove(QDir(base).filePath("runtime/runtime-manifest.json"));
  packaged(false);
  EXPECT_STREQ(runtime_error_of([&] { manager().resolve_layout({}); }).what(), "Runtime package is missing.");
}

TEST_F(RuntimeTest, PreLaunchCheckNamesTheUnreachableComponent) {
  write_package(payloads);
  manager().resolve_layout({});
  QDir(bundle()).removeRecursively();
  const RuntimeAccessError e = runtime_error_of([&] { manager().verify_installed_layout({}); });
  EXPECT_STREQ(e.what(), "Installed runtime component is unavailable.");
  EXPECT_EQ(e.reason(), "runtime_missing");
  // Every component is gone, yet the details name just one, the server folder. Its absence counts
  // as missing and not as a broken bundle.
  EXPECT_EQ(e.parlovance_diagnostics(), (Json{{"runtime_component", "server_dir"}}));
  EXPECT_FALSE(runtime_access::is_runtime_integrity_failure(e));
}

// Each manifest is resealed, so a valid checksum alone doesn't let a bad name through. The version
// needs its own check in any case, since the checksum does not cover it and it becomes the name of
// the bundle folder.
TEST_F(RuntimeTest, ManifestNamesThatWouldLeaveTheirFoldersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"bundle version climbs", [](Json& m) { m["bundle_version"] = ".."; },
       "Runtime manifest bundle version is invalid."},
      {"bundle version nested", [](Json& m) { m["bundle_version"] = "a/b"; },
       "Runtime manifest bundle version is invalid."},
      {"payload folder absolute", [](Json& m) { m["payloads_dir"] = "/tmp"; },
       "Runtime manifest payload directory is invalid."},
      {"server folder escapes", [](Json& m) { m["layout"]["server_dir"] = ".."; },
       "Runtime manifest path escapes bundle root."},
      {"bundle version blank", [](Json& m) { m["bundle_version"] = " "; },
       "Runtime manifest is missing a bundle version."},
  };
  for (const Case& c : cases) {
    const RuntimeAccessError e = resolve_error_with(c.change);
    EXPECT_STREQ(e.what(), c.message) << c.what;
    EXPECT_EQ(e.reason(), "runtime_manifest_invalid") << c.what;
  }
  // The names must be refused before any folder is made, so not even the bundles root exists.
  EXPECT_FALSE(QFileInfo::exists(bundles_root()));
}

TEST_F(RuntimeTest, ReadyMarkerNeverDecidesValidity) {
  std::vector<std::string> events;
  diag_trace::set_forward_hook([&](std::string_view, std::string_view event, const Json&, const std::exception*) {
    // Stored as a string of its own, because a string_view need not stay valid after the hook
    // returns.
    events.emplace_back(event);
  });
  const Json m = write_package(payloads);
  manager().resolve_layout({});
  const QString marker = QDir(bundle()).filePath(".ready.json");

  write_file(marker, "not json");
  // The bundle's files decide whether it is valid. An unreadable marker doesn't make it invalid
  // and is simply written again.
  EXPECT_TRUE(manager()._is_extracted_layout_valid(bundle(), m));
  EXPECT_TRUE(json::try_parse(read_all(marker).toStdString()).has_value()) << "replaced by a fresh marker";

  QFile::remove(marker);
  QDir().mkpath(marker);  // not ours: moved aside, and the marker written anew
  EXPECT_TRUE(manager()._is_extracted_layout_valid(bundle(), m));
  // The hook refers to the local events list, so it is taken out before that list goes away.
  diag_trace::set_forward_hook({});
  EXPECT_TRUE(QFileInfo(marker + ".planted").isDir());
  EXPECT_TRUE(json::try_parse(read_all(marker).toStdString()).has_value());
  // Both disturbed markers together leave a single read failure in the events, and neither rewrite
  // may fail.
  EXPECT_EQ(std::count(events.begin(), events.end(), "ready_marker.read_failed"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "ready_marker.rewrite_failed"), 0);
  // A bundle folder that doesn't exist gives a plain false and no exception.
  EXPECT_FALSE(manager()._is_extracted_layout_valid(path("nowhere"), m));
}

TEST_F(RuntimeTest, WhatIsPlantedAtTheReadyMarkerIsSetAsideAndTheMarkerWrittenAnew) {
  const Json m = write_package(payloads);
  manager().resolve_layout({});
  const QString marker = QDir(bundle()).filePath(".ready.json");
  for (const PlantedKind& planted : PLANTED_KINDS) {
    SCOPED_TRACE(planted.label);
    // Clears what the previous round set aside. Two calls are needed because QFile::remove does
    // not delete a folder, and the name may hold either a file or a folder.
    QFile::remove(marker + ".planted");
    QDir(marker + ".planted").removeRecursively();
    ASSERT_TRUE(plant(marker, planted.kind));
    EXPECT_TRUE(manager()._is_extracted_layout_valid(bundle(), m));
    EXPECT_TRUE(set_aside_as_planted(marker, planted.kind));
    // isFile follows links, so a link to a regular file would pass it; the second test rules that
    // out.
    ASSERT_TRUE(QFileInfo(marker).isFile() && !QFileInfo(marker).isSymLink()) << "no file of ours at the name";
    const std::optional<Json> fresh = json::try_parse(read_all(marker).toStdString());
    ASSERT_TRUE(fresh.has_value()) << "no fresh marker";
    // A marker without the key yields 0 and so fails the comparison.
    EXPECT_EQ(fresh->value("schema_version", 0), 2);
  }
}

TEST_F(RuntimeTest, ALinkAtTheReadyMarkerIsReplacedNotWrittenThrough) {
  const Json m = write_package(payloads);
  manager().resolve_layout({});
  const QString marker = QDir(bundle()).filePath(".ready.json");
  QFile::remove(marker);
  const PlantedLink link(marker, path("documents/notes.txt"));
  EXPECT_TRUE(manager()._is_extracted_layout_valid(bundle(), m));
  EXPECT_TRUE(link.victim_intact());
  EXPECT_TRUE(link.replaced());
  EXPECT_TRUE(json::try_parse(read_all(marker).toStdString()).has_value());
}

// A link in place of a bundle file is treated differently from altered bytes. The bundle is
// rebuilt rather than refused, and the file the link points to is neither taken for the server nor
// written to.
TEST_F(RuntimeTest, ALinkAtABundleFileHasTheBundleMadeAnewNotCheckedThroughIt) {
  write_package(payloads);
  const RuntimeLayout layout = manager().resolve_layout({});
  const QString server = QDir(bundle()).filePath("server/whisper-server");
  QFile::remove(server);
  const PlantedLink link(server, path("documents/notes.txt"));
  EXPECT_EQ(manager().resolve_layout({}), layout);
  EXPECT_TRUE(link.victim_intact());
  EXPECT_TRUE(link.replaced());
  EXPECT_EQ(read_all(server), "#!/bin/sh\necho server\n");
}

// The installed package lays its files out as a bundle: the packaged
// program checks and runs them there, and copies nothing into the home.
class InPlaceRuntimeTest : public RuntimeTest {
 protected:
  QString installed(const QString& relative) const { return QDir(base).filePath("runtime/payloads/" + relative); }
  // Each payload name equals its bundle path once slashes are normalised, so runtime/payloads
  // already has the shape of a bundle. The backslash and leading slash stay in the bundle paths to
  // show that normalising comes before the comparison.
  const std::vector<Payload> in_place{{"server/whisper-server", "server/whisper-server", "#!/bin/sh\necho server\n"},
                                      {"server/lib/libwhisper.so", "server\\lib\\libwhisper.so", "engine library"},
                                      {"models/turbo.bin", "/models/turbo.bin", "turbo model"}};
};

TEST_F(InPlaceRuntimeTest, ThePackagedProgramRunsThePackageWhereItLies) {
  env.set("PARLOVANCE_BOOT_TRACE", "1");
  // Copies an earlier version installed into the home go; the user's own files stay.
  write_file(QDir(bundles_root()).filePath("local-0123/server/whisper-server"), "old server");
  write_file(QDir(bundles_root()).filePath("parlovance-runtime-abc123/x"), "old staging");
  const QString users_own = write_file(QDir(runtime_settings::get_user_data_dir(true)).filePath("models/a.bin"), "m");
  write_package(in_place);

  const RuntimeLayout layout = manager().resolve_layout({});
  EXPECT_EQ(layout.mode, "packaged");
  EXPECT_EQ(layout.server_dir, installed("server"));
  EXPECT_EQ(layout.server_exe, installed("server/whisper-server"));
  EXPECT_EQ(layout.turbo_model_path, installed("models/turbo.bin"));
  EXPECT_EQ(manager().verify_installed_layout({}), layout);
  // The folder above the bundles root must be gone too, not merely emptied of the two old copies.
  EXPECT_FALSE(QFileInfo::exists(QDir::cleanPath(bundles_root() + "/.."))) << "no copy of the runtime in the home";
  EXPECT_TRUE(QFileInfo::exists(users_own));
  EXPECT_FALSE(QFileInfo::exists(installed(".ready.json"))) << "the system's folder is only read";
  // Resolving and verifying both ran with tracing on, yet just one such line is expected.
  const QStringList verified =
      trace_lines().filter(QRegularExpression("^runtime.bundle.in_place_verified bundle=1.0.0 seconds=\\d+\\.\\d{3}$"));
  EXPECT_EQ(verified.size(), 1) << trace_lines().join('\n').toStdString();

  // Run from source, the same package is installed as before.
  packaged(false);
  EXPECT_EQ(manager().resolve_layout({}).server_exe, QDir(bundle()).filePath("server/whisper-server"));
}

TEST_F(InPlaceRuntimeTest, AFileThatStillDiffersAfterASecondLookIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reason;
    QString file;  // named in the words, which say what became of it
    const char* became;
  };
  const Case cases[] = {
      {"same length, other bytes", [&] { write_file(installed("server/lib/libwhisper.so"), "ENGINE library"); },
       "runtime_integrity_violation", "server/lib/libwhisper.so", " has been changed."},
      {"longer", [&] { write_file(installed("models/turbo.bin"), "turbo model!"); }, "runtime_integrity_violation",
       "models/turbo.bin", " has been changed."},
      {"removed", [&] { QFile::remove(installed("models/turbo.bin")); }, "runtime_missing", "models/turbo.bin",
       " is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writes intact files again, undoing the damage of the previous case before the next one is
    // done.
    write_package(in_place);
    c.damage();
    std::vector<std::chrono::milliseconds> pauses;
    RuntimeAccessOptions options;
    options.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    // Both entry points must report the same error, naming the damaged file in the message and in
    // the path attribute.
    for (const auto& call : std::vector<std::function<void()>>{[&] { manager(options).resolve_layout({}); },
                                                               [&] { manager(options).verify_installed_layout({}); }}) {
      const RuntimeAccessError e = runtime_error_of(call);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "The installed file " + installed(c.file).toStdString() + c.became);
      EXPECT_EQ(e.attributes().value("path", std::string()), installed(c.file).toStdString());
    }
    // One pause of 1000 ms for each of the two calls: a file that differs is looked at a second
    // time, and then the error is final.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000))));
    EXPECT_FALSE(QFileInfo::exists(bundles_root())) << "never repaired by a copy";
  }
}

// A package manager replaces the files one by one: a launch that meets two
// versions at once runs the one the installation settles on.
TEST_F(InPlaceRuntimeTest, AnUpgradeUnderWayIsLookedAtAgainOnceSettled) {
  write_package(in_place);
  std::vector<Payload> next = in_place;
  // The new library has 28 bytes where the manifest on disk still says 14, so the first look must
  // fail.
  next[1].content = "engine library, next version";
  write_file(installed("server/lib/libwhisper.so"), QByteArray::fromStdString(next[1].content));  // the manifest lags
  RuntimeAccessOptions options;
  // The upgrade finishes during the pause, when the new manifest replaces the old one. The second
  // look succeeds only if it reads the manifest again, since the old one would still not match the
  // library.
  options.pause = [&](std::chrono::milliseconds) { write_package(next); };
  const RuntimeLayout layout = manager(options).verify_installed_layout({});
  EXPECT_EQ(layout.server_exe, installed("server/whisper-server"));
  EXPECT_FALSE(QFileInfo::exists(bundles_root()));
}

TEST_F(RuntimeTest, ErrorReasons) {
  // An empty reason is replaced by the general one, so the reason is not left blank.
  EXPECT_EQ(RuntimeAccessError("x", "").reason(), "runtime_unavailable");
  for (const char* reason : {"runtime_missing", "runtime_access_denied", "runtime_unavailable"})
    EXPECT_FALSE(runtime_access::is_runtime_integrity_failure(RuntimeAccessError("x", reason))) << reason;
  // The text of a reason inside another exception type doesn't count; the error has to be a
  // RuntimeAccessError.
  EXPECT_FALSE(runtime_access::is_runtime_integrity_failure(std::runtime_error("runtime_manifest_invalid")));
  env.set("PARLOVANCE_BOOT_TRACE", "2");
  EXPECT_FALSE(runtime_access::_runtime_trace_enabled());
}

}  // namespace
}  // namespace pv::testing

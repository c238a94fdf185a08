// What the diagnostics files on disk may hold, and who may read them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include "core/common/error.h"
#include "core/crash/diagnostic_transport.h"
#include "core/crash/monitored_operation.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "core/diagnostics/diag_trace.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"
#include "support/temp_env.h"

namespace pv {
namespace {

namespace dd = desktop_diagnostics;

// Both tests work on real files below the temporary root. A report goes to a TLS server in this
// process, which answers 500, so the transport's pending folder has something to inspect.
class DiagnosticsFilesTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The service refuses every report, so kept reports stay on disk.
    server.script("POST", "/api/42/envelope/", {fakes::ScriptedReply::json(500, "{}")});
    // With this umask a file created with the usual 0666 comes out as 0644, so a mode of 0600
    // can't be owed to a strict umask on the test machine.
    _mask = ::umask(022);
  }
  void TearDown() override {
    // Diagnostics stop before the base class takes down the environment they ran in. The umask
    // belongs to the whole process, so it is put back for the tests that follow.
    dd::stop_diagnostics();
    ::umask(_mask);
    TempEnvTest::TearDown();
  }
  // The project number 42 in the DSN must match the path scripted in SetUp, /api/42/envelope/.
  Json transport_options() const {
    return Json{{"dsn", "https://public@127.0.0.1:" + std::to_string(server.port()) + "/42"}};
  }
  // An error event as the crash-service layer builds it from a cleaned payload.
  static Envelope error_event(const std::string& id, const Json& clean_data, const QString& message) {
    Envelope envelope;
    envelope.headers = {{"event_id", id}};
    envelope.add_event(
        Json{{"event_id", id}, {"level", "error"}, {"message", message.toStdString()}, {"extra", clean_data}});
    return envelope;
  }
  // Every regular file below folder, by path relative to the test root.
  QStringList files_below(const QString& folder) const {
    QStringList out;
    // Hidden and system entries are asked for as well, since the iterator would otherwise pass
    // over dot files and a leak there would go unseen.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root()).relativeFilePath(it.next());
    return out;
  }
  static mode_t mode_of(const QString& file) {
    struct stat st {};
    // A file that can't be read by stat gives 0, which fails the comparison with 0600. The mask
    // 07777 keeps the setuid, setgid and sticky bits, so a stray one fails it too.
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fakes::ScopedTrustTestCa trust;
  fakes::HttpsTestServer server;

 private:
  mode_t _mask = 0;
};

TEST_F(DiagnosticsFilesTest, EveryFileUnderTheTraceFolderIsReadableByTheUserOnly) {
  // A trace left readable by everyone is narrowed by the next record.
  const QString trace = write_file("diagnostics/system-audio-trace.log", "{}\r\n");
  ASSERT_EQ(::chmod(QFile::encodeName(trace).constData(), 0644), 0);

  diag_trace::trace_event("test", "modes", Json{{"n", 1}});
  diag_trace::write_crash_log(Error("start_failed", "could not start"));
  dd::enable_native_faults("parlovance-desktop@1.0");
  DiagnosticTransport transport(transport_options());
  transport.capture_envelope(error_event(std::string(32, 'a'), Json::object(), "m"));

  const QStringList files = files_below(path("diagnostics"));
  // The names are checked as well as the modes: a writer that left no file would otherwise pass
  // the mode loop below unnoticed.
  for (const char* expected : {"system-audio-trace.log", "crash.log", "native-fault-", ".json", ".envelope"})
    EXPECT_TRUE(files.join('\n').contains(expected)) << expected << " missing in\n" << files.join('\n').toStdString();
  for (const QString& file : files) EXPECT_EQ(mode_of(path(file)), 0600u) << file.toStdString();
  // Folders need the execute bit to be entered, hence 0700 where files have 0600.
  for (const QString& dir : {path("diagnostics/sentry-pending"), *transport.pending_dir()})
    EXPECT_EQ(mode_of(dir), 0700u) << dir.toStdString();
}

TEST_F(DiagnosticsFilesTest, PlantedSecretsAndHomePathsReachNoFileOfTheDataFolders) {
  // The trace goes where it does in use: into the local data folder.
  env.unset("PARLOVANCE_DIAGNOSTICS_DIR");
  const std::string key = "sk-proj-ab_cd-ef12GH34ij56KL78mn90";
  const std::string url = "file:///home/quillon/Music/take1.wav";
  // The path follows a colon with no space between, and its user name differs from the one in the
  // URL, so a hit tells which form slipped through.
  const std::string colon_path = "failed at:/home/marbet/models/ggml.bin";
  const std::string all = "request with " + key + " for " + url + ": " + colon_path;

  dd::enable_native_faults("parlovance-desktop@1.0");
  DiagnosticTransport transport(transport_options());
  try {
    monitored_operation::run("desktop.test_flow", "test_flow", Json{{"operation", "flow"}}, [&] {
      diag_trace::trace_event("test_flow", "started", Json{{"source", url}, {"steps", Json::array({colon_path, key})}});
      // The secrets sit in the message, in an attribute and one level deeper, once under a telling
      // key (auth_header) and once under a plain one (note).
      throw Error("flow_failed", all, Json{{"detail", all}, {"http", Json{{"auth_header", key}, {"note", key}}}});
    });
    FAIL() << "the flow did not fail";
  } catch (const Error& e) {
    diag_trace::trace_exception("test_flow", "failed", e.code(), &e, Json{{"error", e.what()}, {"where", colon_path}});
    // The transport is handed cleaned data, while the trace and the crash log get the raw
    // exception and text and must clean them themselves.
    const Json clean = diag_trace::sanitize_trace_payload(Json{{"error", e.what()}, {"attributes", e.attributes()}});
    transport.capture_envelope(
        error_event(std::string(32, 'b'), clean, diag_trace::sanitize_log_text(QString::fromStdString(e.what()))));
    diag_trace::write_crash_log(e, {}, QString::fromStdString("Traceback:\n  " + all + "\n"));
  }

  const QStringList files = files_below(root());
  // Without this floor the search below would pass on an empty folder.
  ASSERT_GE(files.size(), 5) << files.join('\n').toStdString();
  ASSERT_TRUE(files.join('\n').contains("system-audio-trace.log"));
  for (const QString& file : files) {
    QFile f(path(file));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
    const QByteArray bytes = f.readAll();
    for (const char* planted : {"ab_cd-ef", "sk-proj", "quillon", "marbet", "file:/"})
      EXPECT_FALSE(bytes.contains(planted)) << planted << " in " << file.toStdString() << ":\n"
                                            << bytes.left(2000).toStdString();
  }
}

}  // namespace
}  // namespace pv

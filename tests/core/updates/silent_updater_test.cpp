#include "core/updates/silent_updater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/common/atomic_file.h"
#include "core/common/digest.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"
#include "core/updates/installer_download_bounds.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"
#include "platform/process.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

namespace su = silent_updater;
using fakes::ScriptedReply;

constexpr qint64 MiB = 1024 * 1024;

// The letters repeat every 23 bytes. As 1 MiB is no multiple of 23, each block of that size starts
// six letters further on, so a lost or swapped block changes the digest. Another seed gives a body
// of equal length and different digest.
std::string body_of(qint64 size, char seed = 'a') {
  std::string body(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(seed + i % 23);
  return body;
}

ScriptedReply octets(std::string body, int status = 200) {
  ScriptedReply reply = ScriptedReply::text(status, std::move(body));
  reply.content_type = "application/octet-stream";
  return reply;
}

ScriptedReply redirect(int status, const std::string& location) {
  ScriptedReply reply = ScriptedReply::text(status, "");
  reply.headers = {{"Location", location}};
  return reply;
}

template <class Change>
ScriptedReply changed(ScriptedReply reply, Change change) {
  change(reply);
  return reply;
}

QString sha_of(const std::string& body) { return digest::sha256_hex(QByteArray::fromStdString(body)); }

QByteArray read_all(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SilentUpdaterTest : public testing::TempEnvTest {
 protected:
  fakes::ScopedTrustTestCa trust;
  fakes::HttpsTestServer server;
  su::DownloadOptions options;
  std::vector<int> progress;
  ProgressCallback record = [this](int value) { progress.push_back(value); };

  void SetUp() override {
    TempEnvTest::SetUp();
    // Short enough that the stalling cases end within a second or so; tests that need another
    // cause to strike first raise it.
    options.read_timeout = std::chrono::milliseconds(800);
    options.connect_timeout = std::chrono::milliseconds(2000);
  }

  QString serve(const std::string& body, const std::string& path = "/installer") {
    server.script("GET", path, {octets(body)});
    return QString::fromStdString(server.url(path));
  }

  QString prepare(const QString& url, const QString& sha, std::optional<double> deadline = std::nullopt) {
    return su::prepare_silent_update_installer(url, sha, record, deadline, options);
  }

  // Catches SilentUpdateError alone. Another exception, such as the std::system_error of a folder
  // that is not private, passes through and has to be expected on prepare() itself.
  std::string failure_reason(const QString& url, const QString& sha, std::optional<double> deadline = std::nullopt) {
    try {
      prepare(url, sha, deadline);
    } catch (const SilentUpdateError& e) {
      return e.reason();
    }
    return "no error";
  }

  QStringList update_entries() const {
    return QDir(su::_update_dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }
};

TEST(SilentUpdaterValues, NormalizeSha256AcceptsOnlyWholeHexDigests) {
  const std::string lower(64, 'a');
  // Blanks around the digest and capitals are accepted and normalised. The last two cases are 64
  // characters long, 32+1+31 and 7+57, so only the check of the characters can refuse them.
  const struct {
    Json value;
    std::string expected;
  } cases[] = {
      {Json("  " + std::string(64, 'A') + " \n"), lower},
      {Json(lower), lower},
      {Json(nullptr), ""},
      {Json(""), ""},
      {Json(std::string(63, 'a')), ""},
      {Json(std::string(65, 'a')), ""},
      {Json(std::string(63, 'a') + "g"), ""},
      {Json(std::string(32, 'a') + " " + std::string(31, 'a')), ""},
      {Json("sha256:" + std::string(57, 'a')), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(su::normalize_sha256(c.value).toStdString(), c.expected) << c.value.dump();
}

TEST(SilentUpdaterValues, ReportProgressClampsCutsAndSwallows) {
  std::vector<int> seen;
  const ProgressCallback record = [&](int v) { seen.push_back(v); };
  // Values are held between 0 and 100 and cut, not rounded: 42.9 gives 42. A repeated 99 is passed
  // on again.
  for (double value : {150.0, -5.0, 42.9, 99.0, 99.0}) su::_report_progress(record, value);
  EXPECT_EQ(seen, (std::vector<int>{100, 0, 42, 99, 99}));
  su::_report_progress({}, 10);
  // An exception from the callback stops here, so a faulty display cannot make an update fail.
  EXPECT_NO_THROW(su::_report_progress([](int) { throw std::runtime_error("boom"); }, 10));
  EXPECT_EQ(SilentUpdateError().reason(), "silent_update_failed");
  EXPECT_EQ(std::string(SilentUpdateError(" invalid_url ").what()), "invalid_url");
}

// The same downloads with libcurl in this process and through the program's
// request child, which trusts the stand-in host as this process does.
class ClientSilentUpdaterTest : public SilentUpdaterTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SilentUpdaterTest::SetUp();
    requests = GetParam() ? fakes::trusting_request_child(env, path("trusted-ca.pem"))
                          : http_sessions::default_requests_provider();
    options.session = new_session();
  }
  std::shared_ptr<HttpSession> new_session() const { return requests()->create_session(); }
  RequestsProvider requests;
};
INSTANTIATE_TEST_SUITE_P(Clients, ClientSilentUpdaterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "through_child" : "in_process";
                         });

TEST_P(ClientSilentUpdaterTest, DownloadsVerifiesAndKeepsAnExecutableInstaller) {
  testing::TraceCapture traces;
  const std::string body = body_of(3 * MiB + MiB / 2);
  const QString sha = sha_of(body);
  const QString path = prepare(serve(body), sha.toUpper());

  // Progress moves once per 1 MiB block of the 3.5 MiB body: 1/3.5 is 28.57 percent and gives 28,
  // then 57 and 85. The full body would be 100 but is held at 99, and the closing report adds the
  // second 99; 100 is kept for a started installer.
  EXPECT_EQ(progress, (std::vector<int>{0, 28, 57, 85, 99, 99}));
  EXPECT_EQ(QFileInfo(path).fileName(), "Parlovance-update-" + sha.left(12));
  EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(su::_update_dir()).absoluteFilePath());
  EXPECT_EQ(su::_sha256_file(path), sha);
  EXPECT_EQ(update_entries(), QStringList{QFileInfo(path).fileName()});
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  // Owner only, for file and folder alike, so that other users cannot replace the installer
  // between check and start.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(su::_update_dir()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto requests = server.requests_to("/installer");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "Parlovance-Updater");
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream,*/*");
  // With a content coding the announced length would count encoded bytes, not those that are
  // hashed and reported as progress.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");

  const auto downloaded = traces.named("installer.downloaded");
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0].payload["bytes"], static_cast<qint64>(body.size()));
  EXPECT_TRUE(downloaded[0].payload.contains("installer_sha256"));

  // A second preparation reuses the file: no request, 99 once, no trace.
  progress.clear();
  EXPECT_EQ(prepare(serve(body), sha), path);
  EXPECT_EQ(progress, std::vector<int>{99});
  EXPECT_EQ(server.requests_to("/installer").size(), 1u);
  EXPECT_EQ(traces.named("installer.downloaded").size(), 1u);

  // A changed file of the right name is fetched again and replaced.
  QFile::remove(path);
  // Leaves an empty file under the right name. The name alone does not count: the content is
  // hashed before a file is reused.
  ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
  EXPECT_EQ(prepare(serve(body), sha), path);
  EXPECT_EQ(su::_sha256_file(path), sha);
  EXPECT_EQ(server.requests_to("/installer").size(), 2u);
}

TEST_F(SilentUpdaterTest, WithoutLengthReportsOnlyStartAndEnd) {
  // The reply is one x filled up with spaces to 2 MiB + 10 bytes, and the last argument leaves the
  // length unannounced. The expected body is built to match: 1 + 2 MiB + 9.
  const ScriptedReply reply = ScriptedReply::oversized(octets("x"), static_cast<size_t>(2 * MiB + 10), true);
  server.script("GET", "/installer", {reply});
  const std::string body = "x" + std::string(static_cast<size_t>(2 * MiB + 9), ' ');
  prepare(QString::fromStdString(server.url("/installer")), sha_of(body));
  EXPECT_EQ(progress, (std::vector<int>{0, 99}));
}

TEST_P(ClientSilentUpdaterTest, FollowsHttpsRedirects) {
  const std::string body = body_of(1000);
  serve(body, "/final");
  server.script("GET", "/installer", {redirect(302, "/final")});
  const QString path = prepare(QString::fromStdString(server.url("/installer")), sha_of(body));
  EXPECT_EQ(read_all(path).toStdString(), body);
}

TEST_P(ClientSilentUpdaterTest, FailuresCarryTheirReasonAndLeaveNoPartFile) {
  // An installer of an earlier release stays until a later success.
  const std::string old_body = body_of(100, 'k');
  // Earlier installers are cleared only when a new one succeeds, so this file has to survive each
  // failing case in the table.
  const QString old_path = prepare(serve(old_body, "/old"), sha_of(old_body));
  const std::string body = body_of(2 * MiB);
  const QString sha = sha_of(body);
  // The two stalls run past the 800 ms read timeout, one after a whole block and five bytes, one
  // before the headers, and both end as download_write_failed; a dropped connection is
  // download_failed. The wrong file has the expected length, so only its digest gives it away.
  const struct {
    const char* name;
    ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {"404", ScriptedReply::text(404, "gone"), "installer_unavailable"},
      {"500", ScriptedReply::text(500, "oops"), "download_failed"},
      {"503", ScriptedReply::text(503, "busy"), "download_failed"},
      {"plain http redirect", redirect(301, "http://127.0.0.1:1/installer"), "unsafe_redirect"},
      {"cut-off body", changed(octets(body), [](auto& r) { r.drop_connection = true; }), "download_failed"},
      {"stall mid-body", changed(octets(body), [](auto& r) { r.stall_after = MiB + 5; }), "download_write_failed"},
      {"stall before headers", changed(octets(body), [](auto& r) { r.delay = std::chrono::seconds(3); }),
       "download_write_failed"},
      {"wrong file", octets(body_of(2 * MiB, 'q')), "sha256_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GET", "/installer", {c.reply});
    progress.clear();
    EXPECT_EQ(failure_reason(QString::fromStdString(server.url("/installer")), sha), c.expected);
    EXPECT_EQ(update_entries(), QStringList{QFileInfo(old_path).fileName()});
    EXPECT_EQ(progress.front(), 0);
  }
  // Nothing listens on a freshly closed port.
  int closed_port = 0;
  {
    fakes::HttpsTestServer gone;
    closed_port = gone.port();
  }
  EXPECT_EQ(failure_reason(QString("https://127.0.0.1:%1/installer").arg(closed_port), sha), "download_failed");
  EXPECT_EQ(failure_reason("http://127.0.0.1/installer", sha), "invalid_url");
  EXPECT_EQ(failure_reason(QString::fromStdString(server.url("/installer")), "abc"), "missing_installer_sha256");
}

TEST_F(SilentUpdaterTest, DeadlineIsCheckedBeforeEachRead) {
  const std::string body = body_of(3 * MiB);
  const QString url = serve(body);
  double now = 100.0;
  options.monotonic_clock = [&] { return now; };
  // The deadline is the moment of the call; the first check sees a later clock.
  now = 100.0;
  // Each reading moves the clock by a millisecond, so it is past a deadline of no length by the
  // time of the first check; the negative value acts as zero.
  options.monotonic_clock = [&] { return now += 0.001; };
  EXPECT_EQ(failure_reason(url, sha_of(body), -5.0), "download_timeout");
  EXPECT_TRUE(update_entries().isEmpty());
  // A clock that only moves past the deadline once two blocks are in.
  options.monotonic_clock = [&] { return now; };
  now = 100.0;
  // The clock stands still until the callback sees 66, after two of three blocks, and then jumps
  // from 100 to 200. The deadline is 110, so the check before the third block ends the download.
  record = [&](int value) {
    progress.push_back(value);
    if (value >= 66) now = 200.0;
  };
  EXPECT_EQ(failure_reason(url, sha_of(body), 10.0), "download_timeout");
  EXPECT_EQ(progress.back(), 66);
  EXPECT_TRUE(update_entries().isEmpty());
  record = [this](int value) { progress.push_back(value); };
  options.monotonic_clock = [&] { return 100.0; };
  // Standing exactly on the deadline is not past it: with a frozen clock even zero seconds let the
  // download finish.
  EXPECT_NO_THROW(prepare(url, sha_of(body), 0.0));
}

TEST_P(ClientSilentUpdaterTest, ClosingTheSessionEndsAStalledDownload) {
  const std::string body = body_of(2 * MiB);
  server.script("GET", "/installer", {changed(octets(body), [](auto& r) { r.stall_after = MiB / 2; })});
  // Far longer than the test may take, so only close() can end the download in time.
  options.read_timeout = std::chrono::seconds(60);
  std::atomic<bool> done{false};
  std::string reason;
  std::thread worker([&] {
    reason = failure_reason(QString::fromStdString(server.url("/installer")), sha_of(body));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Closing before the request has reached the server would test a download that never began.
  while (server.requests_to("/installer").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  const auto closed_at = std::chrono::steady_clock::now();
  options.session->close();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(5));
  EXPECT_TRUE(done);
  EXPECT_EQ(reason, "download_failed");
  EXPECT_TRUE(update_entries().isEmpty());
}

// A server that trickles or stalls cannot outlast the deadline: it holds
// between blocks too, not only before each one.
TEST_P(ClientSilentUpdaterTest, DeadlineHoldsWhileTheServerStalls) {
  const std::string body = body_of(2 * MiB);
  server.script("GET", "/installer", {changed(octets(body), [](auto& r) { r.stall_after = 1000; })});
  // Longer than both the 0.3 s deadline and the 3 s limit below, so a read timeout cannot be what
  // ends the call.
  options.read_timeout = std::chrono::seconds(5);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_reason(QString::fromStdString(server.url("/installer")), sha_of(body), 0.3), "download_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  EXPECT_TRUE(update_entries().isEmpty());
}

// The install path is bounded by a stall, not by a total time: a slow link
// whose blocks keep coming finishes the download however long it takes in
// all, one that goes a stall's length without a block fails.
TEST_F(SilentUpdaterTest, InstallDownloadEndsOnAStallNotOnATotalTime) {
  const struct {
    const char* name;
    double seconds_per_block;
    bool times_out;
  } cases[] = {
      // Five minutes between blocks, written out: a looser bound would hold
      // a stalled download open for as long as it allows.
      {"slow but steady, far beyond 900 s in all", 299, false},
      {"one block later than the stall bound", 301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Different content per case: with one digest the second case would find the first one's
    // installer and download nothing.
    const std::string body = body_of(5 * MiB, c.times_out ? 'b' : 'c');
    const QString url = serve(body);
    double now = 1000.0;
    options.monotonic_clock = [&] { return now; };
    // Stands for the time a block takes. The 5 MiB body reports 20, 40, 60 and 80 before 99, so
    // the clock moves four times: 4 x 299 = 1196 s in all, beyond 900, yet less than 300 between
    // blocks. With 301 the first step is already too long.
    record = [&](int value) {
      if (value > 0 && value < 99) now += c.seconds_per_block;
    };
    // The cases share the folder: an earlier case's finished installer stays.
    const QStringList entries_before = update_entries();
    std::string reason = "no error";
    try {
      // Goes on to start the file after the download, and these letters are no program. The steady
      // case may therefore end with a launch reason, so it only rules out download_timeout.
      su::install_silent_update(url, sha_of(body), "en", "", QString(), record, options);
    } catch (const SilentUpdateError& e) {
      reason = e.reason();
    }
    if (c.times_out) {
      EXPECT_EQ(reason, "download_timeout");
      EXPECT_EQ(update_entries(), entries_before);  // nothing of the failed download is left
    } else {
      EXPECT_NE(reason, "download_timeout");
      EXPECT_GT(now - 1000.0, 900.0);
      EXPECT_TRUE(update_entries().contains(su::_installer_file_name(sha_of(body)))) << reason;
    }
  }
}

// A body beyond the bound is refused and leaves no file, whether its length
// is announced or it streams without end; a body of exactly the bound is
// taken. 0 is the real cap.
TEST_F(SilentUpdaterTest, RefusesABodyBeyondTheBound) {
  const std::string body = body_of(MiB + 17);
  const qint64 exact = static_cast<qint64>(body.size());
  // 64 GiB: the download has to stop at the bound, since reading on would not fit the time limit
  // below.
  const size_t endless = size_t(64) * 1024 * MiB;
  // Both ways of learning the size are covered: the announced length and the count of bytes
  // received. The one-byte cases also have a wrong digest, so their reason shows that size is
  // judged first.
  const struct {
    const char* name;
    ScriptedReply reply;
    qint64 max_bytes;
    std::string expected;
  } cases[] = {
      {"endless body without length", ScriptedReply::oversized(octets("x"), endless, true), 2 * MiB,
       "installer_too_large"},
      {"announced beyond the cap", ScriptedReply::oversized(octets("x"), endless, false), 0,
       "installer_too_large"},
      {"one byte beyond the record's size", octets(body + "!"), exact, "installer_too_large"},
      {"one byte beyond without length", ScriptedReply::oversized(octets(body), body.size() + 1, true), exact,
       "installer_too_large"},
      {"exactly the record's size", octets(body), exact, "no error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An installer left from an earlier case would be reused for the same digest and add to the
    // count of files.
    su::remove_downloaded_installers();
    server.script("GET", "/installer", {c.reply});
    su::set_max_installer_bytes_for_testing(c.max_bytes);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_reason(QString::fromStdString(server.url("/installer")), sha_of(body)), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_EQ(update_entries().size(), c.expected == "no error" ? 1 : 0) << update_entries().join(", ").toStdString();
  }
  su::set_max_installer_bytes_for_testing(0);
}

// The installer reaches the disk before it is renamed into place, through
// the same steps as every other durable write.
TEST_F(SilentUpdaterTest, InstallerIsSyncedAndClosedBeforeTheRename) {
  const std::string body = body_of(MiB + 3);
  const QString url = serve(body);
  std::vector<std::pair<std::string, QString>> steps;
  // The hook keeps a reference to the local steps, so it is removed as soon as the call is over.
  atomic_file::set_step_hook_for_testing([&](const char* step, const QString& p) { steps.push_back({step, p}); });
  const QString installer = prepare(url, sha_of(body));
  atomic_file::set_step_hook_for_testing(nullptr);
  const QString part = installer + ".part";
  // The order is what makes the file durable: its data reaches the disk while it is still open,
  // then the name changes, then the folder is synced so that the new name lasts. Renaming first
  // could leave the final name on incomplete data after a crash.
  const std::vector<std::pair<std::string, QString>> expected{
      {"fsync", part}, {"close", part}, {"rename", installer}, {"sync-folder", QFileInfo(installer).absolutePath()}};
  EXPECT_EQ(steps, expected);
}

TEST_F(SilentUpdaterTest, RemovesOnlyItsOwnFiles) {
  EXPECT_NO_THROW(su::remove_downloaded_installers());  // no folder yet
  const std::string body = body_of(10);
  const QString path = prepare(serve(body), sha_of(body));
  const QString dir = su::_update_dir();
  // The first two carry the installer prefix, one as an unfinished download and one without a
  // digest; both go with the earlier installer once the next one succeeds. notes.txt lacks the
  // prefix and stays.
  for (const char* name : {"Parlovance-update-000000000000.part", "Parlovance-update-x", "notes.txt"})
    EXPECT_TRUE(QFile(QDir(dir).filePath(name)).open(QIODevice::WriteOnly));
  const std::string next = body_of(20);
  prepare(serve(next, "/next"), sha_of(next));
  EXPECT_EQ(update_entries(), (QStringList{"Parlovance-update-" + sha_of(next).left(12), "notes.txt"}));
  su::remove_downloaded_installers();
  EXPECT_EQ(update_entries(), QStringList{"notes.txt"});
}

TEST_F(SilentUpdaterTest, RefusesAnUpdateFolderThatIsNotPrivate) {
  const QString product = QFileInfo(su::_update_dir()).absolutePath();
  QDir().mkpath(path("elsewhere"));
  // The parent of the update folder becomes a link to another place. This is refused, and nothing
  // may be created through the link.
  ASSERT_TRUE(QFile::link(path("elsewhere"), product));
  const std::string body = body_of(10);
  EXPECT_THROW(prepare(serve(body), sha_of(body)), std::system_error);
  EXPECT_TRUE(QDir(path("elsewhere")).isEmpty());
  QFile::remove(product);
  QDir().mkpath(su::_update_dir());
  QFile::setPermissions(su::_update_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther);
  EXPECT_THROW(prepare(serve(body), sha_of(body)), std::system_error);
}

// ---- launch ----

TEST(SilentUpdaterLaunch, BuildsTheSwitchList) {
  const QStringList fixed{"/inst",      "/VERYSILENT",        "/SUPPRESSMSGBOXES",
                          "/NORESTART", "/CLOSEAPPLICATIONS", "/FORCECLOSEAPPLICATIONS",
                          "/SP-"};
  // Languages are trimmed and lowered, and a code outside the known ones, fr-FR included, falls
  // back to English. A model file name and its short form lead to the same switch; an unknown
  // model adds none. The folder is trimmed and its /. removed, with no quotes around the space
  // because each switch is an argument of its own.
  const struct {
    QString lang;
    QString model;
    QString dir;
    QStringList tail;
  } cases[] = {
      {"FR ", "", "", {"/LANG=french", "/PARLOVANCEUPDATE=1"}},
      {"de", "", "", {"/LANG=german", "/PARLOVANCEUPDATE=1"}},
      {"pt", "", "", {"/LANG=english", "/PARLOVANCEUPDATE=1"}},
      {"fr-FR", "unknown-model", "", {"/LANG=english", "/PARLOVANCEUPDATE=1"}},
      {"",
       "ggml-large-v3-turbo-q8_0.bin",
       "",
       {"/LANG=english", "/PARLOVANCEUPDATE=1", "/PARLOVANCEMODEL=large-v3-turbo-q8"}},
      {"it",
       "large-v3-turbo-q8",
       " /opt/My Apps/. ",
       {"/LANG=italian", "/PARLOVANCEUPDATE=1", "/PARLOVANCEMODEL=large-v3-turbo-q8", "/DIR=/opt/My Apps"}},
  };
  for (const auto& c : cases) {
    QStringList expected = fixed;
    expected << c.tail;
    EXPECT_EQ(su::_installer_arguments("/inst", c.lang, c.model, c.dir), expected) << c.lang.toStdString();
  }
  EXPECT_EQ(su::_installer_language("es"), "spanish");
}

class SilentUpdaterLaunchTest : public SilentUpdaterTest {
 protected:
  std::vector<pid_t> started;

  void TearDown() override {
    // Detached installers are in sessions of their own and would run on after the test, so each
    // test that starts one records its pid.
    for (pid_t pid : started) ::kill(pid, SIGKILL);
    runtime_settings::set_overrides_for_testing({});
    SilentUpdaterTest::TearDown();
  }

  static std::string stand_in_bytes() {
    QFile file(QStringLiteral(PV_FAKES_DIR "/installer_stand_in"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
  }

  // The stand-in's record once it is complete.
  static QStringList wait_for_record(const QString& installer) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      const QByteArray text = read_all(installer + ".record");
      if (!text.isEmpty()) return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
      std::this_thread::yield();
    }
    return {};
  }
};

TEST_F(SilentUpdaterLaunchTest, StartsTheVerifiedInstallerDetached) {
  testing::TraceCapture traces;
  const std::string body = stand_in_bytes();
  ASSERT_FALSE(body.empty());
  const QString sha = sha_of(body);
  const QString dir = path("Install Dir");
  QDir().mkpath(dir);

  const auto launched = su::install_silent_update(serve(body), sha, "fr", "large-v3-turbo-q8", dir, record, options);
  started.push_back(launched.pid);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);

  const QStringList lines = wait_for_record(launched.installer_path);
  ASSERT_FALSE(lines.isEmpty());
  QStringList args, fds;
  for (const QString& line : lines) {
    if (line.startsWith("arg ")) args << line.mid(4);
    if (line.startsWith("fd ")) fds << line.mid(3);
  }
  EXPECT_EQ(args, su::_installer_arguments(launched.installer_path, "fr", "large-v3-turbo-q8", dir));
  // A session id equal to the pid makes the installer leader of its own session, and its parent is
  // no longer this process.
  EXPECT_TRUE(lines.contains(QString("pid %1").arg(launched.pid)));
  EXPECT_TRUE(lines.contains(QString("sid %1").arg(launched.pid))) << "own session";
  EXPECT_FALSE(lines.contains(QString("ppid %1").arg(::getpid())));
  EXPECT_TRUE(lines.contains("cwd " + QDir::currentPath()));
  EXPECT_EQ(fds, (QStringList{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));

  const auto events = traces.named("installer.launched");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["pid"], launched.pid);
  EXPECT_EQ(events[0].payload["silent"], true);
}

// The installer outlives the process that started it: alive in its own
// session, with only the null device open.
TEST_F(SilentUpdaterLaunchTest, InstallerOutlivesTheLaunchingProcess) {
  const std::string body = stand_in_bytes();
  const QString installer = prepare(serve(body), sha_of(body));
  const QStringList args = su::_installer_arguments(installer, "en", "", "");
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  const pid_t launcher = ::fork();
  if (launcher == 0) {
    // Stays -1 when the start throws and is written to the pipe all the same, so the parent gets
    // an answer and fails on ASSERT_GT. The child then leaves by _exit, which skips the exit
    // handlers it inherited from the test program.
    pid_t pid = -1;
    try {
      pid = ChildProcess::start_detached(args);
    } catch (...) {
    }
    [[maybe_unused]] const ssize_t n = ::write(pid_pipe[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  pid_t pid = -1;
  // The parent has closed its own write end, so a launcher that dies without writing ends the read
  // at once instead of blocking it.
  ASSERT_EQ(::read(pid_pipe[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(pid_pipe[0]);
  int status = 0;
  ::waitpid(launcher, &status, 0);
  ASSERT_GT(pid, 0);
  started.push_back(pid);
  ASSERT_FALSE(wait_for_record(installer).isEmpty());

  // Signal 0 sends nothing and only tests that the process exists. The launcher has been waited
  // for, so it is gone by now.
  EXPECT_EQ(::kill(pid, 0), 0) << "the installer still runs";
  EXPECT_EQ(::getsid(pid), pid);
  QStringList fds;
  for (const QString& fd : QDir(QString("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
    fds << fd + " " + QFileInfo(QString("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget();
  fds.sort();
  EXPECT_EQ(fds, (QStringList{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
}

TEST_F(SilentUpdaterLaunchTest, RefusesAMissingChangedOrUnrunnableInstaller) {
  const std::string body = stand_in_bytes();
  const QString sha = sha_of(body);
  const QString installer = prepare(serve(body), sha);

  // Changed after verification: deleted, nothing started.
  {
    QFile file(installer);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("tampered");
  }
  try {
    // The digest is passed again, and the file is hashed once more before the start; having
    // verified it while preparing is not enough.
    su::launch_silent_installer(installer, "en", "", "", sha);
    ADD_FAILURE() << "a changed installer was started";
  } catch (const SilentUpdateError& e) {
    EXPECT_EQ(e.reason(), "sha256_mismatch");
  }
  EXPECT_FALSE(QFileInfo::exists(installer));
  EXPECT_FALSE(QFileInfo::exists(installer + ".record"));

  try {
    // Depends on the step above having deleted the file. Without a digest the missing file itself
    // is the reason.
    su::launch_silent_installer(installer);
    ADD_FAILURE() << "a missing installer was started";
  } catch (const SilentUpdateError& e) {
    EXPECT_EQ(e.reason(), "installer_not_found");
    EXPECT_STREQ(e.what(), "Downloaded installer was not found.");
  }

  // No digest is given, so the file gets as far as the start and fails there; cause() keeps the
  // underlying error.
  const QString plain = write_file("not-runnable", "just data\n");
  try {
    su::launch_silent_installer(plain);
    ADD_FAILURE() << "a plain file was started";
  } catch (const SilentUpdateError& e) {
    EXPECT_EQ(e.reason(), "installer_launch_failed");
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST_F(SilentUpdaterLaunchTest, ReportsTheOwnFolderOnlyWhenPackaged) {
  runtime_settings::RuntimeOverrides overrides;
  overrides.packaged_marker = false;
  overrides.entry_path = QString(path("bin/parlovance"));
  runtime_settings::set_overrides_for_testing(overrides);
  EXPECT_EQ(su::_current_install_dir(), "");
  // canonicalFilePath() gives nothing for a path that does not exist, so the folder is created;
  // the executable itself need not be there.
  QDir().mkpath(path("bin"));
  overrides.packaged_marker = true;
  overrides.executable_path = path("bin/parlovance");
  runtime_settings::set_overrides_for_testing(overrides);
  EXPECT_EQ(su::_current_install_dir(), QFileInfo(path("bin")).canonicalFilePath());
}

}  // namespace
}  // namespace pv

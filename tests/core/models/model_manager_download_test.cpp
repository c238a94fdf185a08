#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <future>
#include <thread>

#include "core/net/curl_library.h"
#include "fakes/test_tls.h"
#include "model_test_support.h"
#include "support/planted_link.h"

namespace pv::testing {
namespace {

using fakes::ModelServeMode;
using namespace std::chrono_literals;

class DownloadTest : public ModelTest {
 protected:
  // The managers of a test share its way to the host.
  ModelManager manager(ModelManagerOptions options = {}) const {
    if (!options.requests_provider) options.requests_provider = requests;
    return ModelTest::manager(std::move(options));
  }
  // Whether the 2500 bytes a stalled host sends are reported within the
  // wait, while the download still runs; it is cancelled after.
  bool reported_during_stall(const ModelManagerOptions& options, std::chrono::seconds wait) {
    ModelManager m = manager(options);
    std::promise<void> reported;
    std::atomic<bool> seen{false};
    auto attempt = std::async(std::launch::async, [&] {
      try {
        m.download_model("small-q8", nullptr, [&](std::int64_t done, std::int64_t, const QString&) {
          if (done == 2500 && !seen.exchange(true)) reported.set_value();
        });
      } catch (const ModelDownloadError&) {
      }
    });
    const bool in_time = reported.get_future().wait_for(wait) == std::future_status::ready;
    m.cancel_downloads();
    EXPECT_EQ(attempt.wait_for(10s), std::future_status::ready);
    return in_time;
  }
  ModelManager downloader(std::chrono::milliseconds read_timeout = 5s, std::int64_t chunk_size = 1024) const {
    ModelManagerOptions options;
    options.embedded_model_config = Json{{"base_url", server.models_base_url()}};
    options.read_timeout = read_timeout;
    options.chunk_size = chunk_size;
    return manager(options);
  }
  QStringList leftovers() const {
    return QDir(installed_dir()).entryList({"*.download"}, QDir::Files | QDir::Hidden | QDir::System);
  }
  // What a cut download keeps for the next one: the bytes so far and what
  // they are a part of.
  QString partial_of(size_t i) const {
    return QDir(installed_dir()).filePath("." + spec(i).filename + ".partial");
  }
  QString record_of(size_t i) const { return partial_of(i) + ".json"; }
  QStringList partial_files() const {
    return QDir(installed_dir()).entryList({"*.partial", "*.partial.json"}, QDir::Files | QDir::Hidden | QDir::System);
  }
  QString destination_of(size_t i) const { return QDir(installed_dir()).filePath(spec(i).filename); }
  // A download of model i whose transfer the host cuts after `bytes`.
  void cut_download(size_t i, size_t bytes) {
    server.serve_resumable(files[i], {true, {bytes}});
    EXPECT_THROW(downloader().download_model(spec(i).id), ModelDownloadError);
    ASSERT_EQ(QFileInfo(partial_of(i)).size(), static_cast<qint64>(bytes));
    server.clear_requests();
  }
  std::vector<std::optional<std::string>> ranges_asked(const std::string& filename) const {
    std::vector<std::optional<std::string>> out;
    for (const fakes::RecordedRequest& r : server.requests_to(server.path_of(filename))) out.push_back(r.header("Range"));
    return out;
  }
  QString lock_file(size_t i) const { return ModelManager::_model_download_lock_path(installed_dir(), spec(i)); }
  // The model lock is free again: a single attempt takes it.
  bool lock_is_free(size_t i) const {
    try {
      ModelManager::_release_model_download_lock(
          ModelManager::_acquire_model_download_lock(installed_dir(), spec(i), 0));
      return true;
    } catch (const ModelDownloadError&) {
      return false;
    }
  }

  fakes::ScopedTrustTestCa trust;
  fakes::ModelDownloadServer server;
  RequestsProvider requests;  // empty: libcurl in this process
};

// Downloads with libcurl in this process and through the program's request
// child, which trusts the stand-in host as this process does.
class ClientDownloadTest : public DownloadTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (!through_child()) return;
    requests = fakes::trusting_request_child(env, path("trusted-ca.pem"));
  }
  bool through_child() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Clients, ClientDownloadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "through_child" : "in_process";
                         });

// A program that holds the byte lock of a file from another process.
class LockHolder {
 public:
  explicit LockHolder(const QString& file) {
    _process.start(QStringLiteral(PV_FAKES_DIR "/file_lock_holder"), {file});
    _process.waitForReadyRead(5000);
    _locked = _process.readAll().contains("locked");
  }
  ~LockHolder() { kill(); }
  bool locked() const { return _locked; }
  void kill() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.kill();
    _process.waitForFinished(5000);
  }

 private:
  QProcess _process;
  bool _locked = false;
};

TEST_P(ClientDownloadTest, DownloadsVerifiesRecordsAndMakesAMissingConfiguredModelTheActiveOne) {
  server.serve(files[1]);
  FakeSettingsStore store("large-v3-turbo-q8");  // configured, but not on disk
  std::vector<std::int64_t> progress;
  const ModelOperationResult result =
      downloader().download_model("small-q8", &store, [&](std::int64_t done, std::int64_t total, const QString& id) {
        EXPECT_EQ(total, 5000);
        EXPECT_EQ(id, "small-q8");
        progress.push_back(done);
        // Through the child, this process never opens libcurl.
        if (through_child()) {
          EXPECT_FALSE(curl_library::loaded());
        }
      });
  const QString destination = QDir(installed_dir()).filePath("ggml-small-q8_0.bin");
  EXPECT_EQ(result.to_dict(), (Json{{"status", "downloaded"}, {"model_id", "small-q8"}, {"path", destination}}));
  EXPECT_EQ(read_all(destination).toStdString(), files[1].content);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0) << "the first report is where the download starts";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 5000);
  EXPECT_EQ(store.model, "small-q8");
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_EQ(read_all(QDir(installed_dir()).filePath(".ggml-small-q8_0.bin.download.lock")), QByteArray(1, '\0'));
  EXPECT_TRUE(lock_is_free(1));

  // Recorded in the ready state, so the next check does not hash it.
  const Json ready = json::parse(read_all(QDir(installed_dir()).filePath(model_manager::READY_FILENAME)));
  EXPECT_EQ(ready["files"][0]["sha256"], files[1].sha256);

  // A second call finds the verified copy: no request, no progress, and a
  // configured model that is present stays configured.
  server.clear_requests();
  progress.clear();
  server.serve(files[2]);
  put_model(installed_dir(), 0);
  FakeSettingsStore present("base-q8");
  EXPECT_EQ(downloader()
                .download_model("small-q8", &present, [&](auto done, auto, auto&) { progress.push_back(done); })
                .status,
            "already_installed");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(server.downloads_of(files[1].filename), 0u);
  EXPECT_EQ(downloader().download_model("large-v3-turbo-q8", &present).status, "downloaded");
  EXPECT_EQ(present.model, "base-q8");
}

// Only a cut keeps bytes, and only those that arrived; a file shown not to
// be the model, or a reply with none of it, leaves nothing.
TEST_P(ClientDownloadTest, EveryFailureLeavesNoTemporaryFileOnlyACutKeepsItsBytesAndTheOldFileStays) {
  struct Case {
    ModelServeMode mode;
    const char* reason;
    const char* message;  // exact, or a part for transport errors
    qint64 kept;          // bytes of the partial file afterwards; 0: none
  };
  const Case cases[] = {
      {ModelServeMode::WrongDigest, "model_checksum_mismatch", "Downloaded model checksum does not match the catalog.",
       0},
      {ModelServeMode::Truncated, "model_size_mismatch", "Downloaded model size does not match the catalog.", 0},
      {ModelServeMode::Oversize, "model_size_mismatch", "Downloaded model exceeds the catalog size.", 0},
      {ModelServeMode::NotFound, "model_download_failed", "404 Client Error for url: ", 0},
      {ModelServeMode::Dropped, "model_download_failed", "", 0},
      {ModelServeMode::Stalled, "model_download_failed", "", 2500},
  };
  const QString destination = put_model(installed_dir(), 1, "an older file of another size");
  for (const Case& c : cases) {
    server.serve(files[1], c.mode);
    FakeSettingsStore store("gone");
    try {
      downloader(400ms).download_model("small-q8", &store);
      ADD_FAILURE() << c.reason;
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(e.reason(), c.reason);
      if (c.mode == ModelServeMode::NotFound)
        EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
      else if (*c.message)
        EXPECT_STREQ(e.what(), c.message);
      else
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_TRUE(leftovers().isEmpty()) << c.reason;
    if (c.kept > 0) {
      EXPECT_EQ(QFileInfo(partial_of(1)).size(), c.kept) << c.reason;
      EXPECT_TRUE(QFileInfo::exists(record_of(1))) << c.reason;
    } else {
      EXPECT_TRUE(partial_files().isEmpty()) << c.reason << ": " << partial_files().join(", ").toStdString();
    }
    EXPECT_EQ(read_all(destination), "an older file of another size");
    EXPECT_EQ(store.model, "gone");
    EXPECT_FALSE(QFileInfo::exists(lock_file(1))) << c.reason << ": a failed download leaves no lock file";
    EXPECT_TRUE(lock_is_free(1));
  }
  EXPECT_FALSE(QFileInfo::exists(QDir(installed_dir()).filePath(model_manager::READY_FILENAME)));
}

// What the user is told names the cause: a refused connection is not an
// offline computer, and a spoilt file is not a network failure.
TEST_P(ClientDownloadTest, EachFailureIsNamedByItsCause) {
  struct Case {
    const char* base;  // nullptr: the loopback host
    ModelServeMode mode;
    const char* key;
  };
  const Case cases[] = {
      {nullptr, ModelServeMode::WrongDigest, "model_download_not_verified"},
      {nullptr, ModelServeMode::Truncated, "model_download_not_verified"},
      {nullptr, ModelServeMode::Stalled, "model_download_timed_out"},
      {nullptr, ModelServeMode::NotFound, "model_download_failed"},
      {"https://127.0.0.1:1/models/whisper", ModelServeMode::Exact, "model_download_connection_refused"},
  };
  for (const Case& c : cases) {
    server.serve(files[0], c.mode);
    ModelManagerOptions options;
    options.embedded_model_config = Json{{"base_url", c.base ? std::string(c.base) : server.models_base_url()}};
    options.read_timeout = 400ms;
    try {
      manager(options).download_model("base-q8");
      ADD_FAILURE() << c.key;
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(model_manager::download_error_key(model_manager::download_failure(e)), c.key) << e.what();
    }
  }
}

// A cut or a stall tells the bytes it kept before the failure, also when it
// comes before the first full chunk, so the failure can say that the next
// try goes on from there.
TEST_P(ClientDownloadTest, ACutOrAStallBeforeTheFirstChunkStillReportsWhatItKept) {
  struct Case {
    const char* name;
    size_t model;
    std::function<void()> serve;
    std::int64_t kept;
  };
  const Case cases[] = {
      {"a stall", 1, [&] { server.serve(files[1], ModelServeMode::Stalled); }, 2500},
      {"a cut", 2, [&] { server.serve_resumable(files[2], {true, {3000}}); }, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    ModelManagerOptions options;
    options.embedded_model_config = Json{{"base_url", server.models_base_url()}};
    options.read_timeout = 400ms;
    options.progress_interval = std::chrono::hours(1);  // only the chunk rule and the cut
    std::vector<std::int64_t> progress;
    EXPECT_THROW(manager(options).download_model(spec(c.model).id, nullptr,
                                                 [&](std::int64_t done, std::int64_t, const QString&) {
                                                   progress.push_back(done);
                                                 }),
                 ModelDownloadError);
    EXPECT_EQ(QFileInfo(partial_of(c.model)).size(), c.kept);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{0, c.kept}));
  }
}

// On a slow line the bar moves by time: what has arrived is written and
// reported once the interval has passed, long before a chunk is full.
TEST_P(ClientDownloadTest, ASlowLineReportsByTimeBeforeAChunkIsFull) {
  server.serve(files[1], ModelServeMode::Stalled);
  ModelManagerOptions options;
  options.embedded_model_config = Json{{"base_url", server.models_base_url()}};
  options.read_timeout = 60s;
  // Every look at the clock finds a second gone.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  options.clock = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*ticks)); };
  // The host stalls after 2500 bytes and sends nothing for a minute.
  EXPECT_TRUE(reported_during_stall(options, 30s)) << "the bytes before the stall were not reported while it lasted";
}

// Bytes that arrive just before a stall, inside the interval, are told while
// the stall lasts, not only by the failure at its end: the bar and the
// failure line read the same.
TEST_P(ClientDownloadTest, BytesBeforeAStallAreReportedWhileItLasts) {
  server.serve(files[1], ModelServeMode::Stalled);
  ModelManagerOptions options;
  options.embedded_model_config = Json{{"base_url", server.models_base_url()}};
  options.read_timeout = 20s;
  options.progress_interval = 1s;
  // The host sends 2500 bytes at once, then nothing.
  EXPECT_TRUE(reported_during_stall(options, 10s)) << "the bytes before the stall were told only when it failed";
}

// A transfer cut mid-way keeps its bytes under a name of their own; the next
// download asks the host for the rest only, also when the address answers
// with a redirect to the file's host (as the public model host does).
TEST_P(ClientDownloadTest, ACutDownloadResumesWhereItStoppedAndFetchesOnlyTheRest) {
  const std::string& name = files[2].filename;
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "through a redirect" : "direct");
    fakes::ModelDownloadServer host;
    fakes::ModelDownloadServer resolver;
    host.serve_resumable(files[2], {true, {3000}});
    fakes::ScriptedReply redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", host.url(host.path_of(name))}};
    resolver.script("GET", resolver.path_of(name), {redirect});
    ModelManagerOptions options;
    options.embedded_model_config =
        Json{{"base_url", redirected ? resolver.models_base_url() : host.models_base_url()}};
    options.read_timeout = 5s;
    options.chunk_size = 1024;
    const ModelManager m = manager(options);

    try {
      m.download_model("large-v3-turbo-q8");
      ADD_FAILURE() << "the cut transfer succeeded";
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(e.reason(), "model_download_failed") << e.what();
    }
    EXPECT_FALSE(QFileInfo::exists(destination_of(2))) << "a half file never has the model's name";
    EXPECT_EQ(QFileInfo(partial_of(2)).size(), 3000) << "every byte that arrived is kept";
    EXPECT_TRUE(QFileInfo::exists(record_of(2)));

    std::vector<std::int64_t> progress;
    EXPECT_EQ(m.download_model("large-v3-turbo-q8", nullptr,
                               [&](std::int64_t done, std::int64_t, const QString&) { progress.push_back(done); })
                  .status,
              "downloaded");
    EXPECT_EQ(read_all(destination_of(2)).toStdString(), files[2].content);
    const auto requests = host.requests_to(host.path_of(name));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range").value_or("none"), "bytes=3000-");
    // Offsets count bytes of the file itself, never of a compressed form.
    EXPECT_EQ(requests[1].header("Accept-Encoding").value_or("none"), "identity");
    EXPECT_EQ(host.bytes_served(name), 7000u) << "3000 bytes before the cut and the other 4000 after it";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 3000) << "the progress starts at the bytes already there";
    EXPECT_EQ(progress.back(), 7000);
    EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(", ").toStdString();
    ASSERT_TRUE(QFile::remove(destination_of(2)));
  }
}

// Whatever keeps the bytes kept from being a prefix of the file the host
// now sends, the download begins again at the first byte, in the same call.
TEST_P(ClientDownloadTest, APartialThatCannotBeResumedIsFetchedAgainFromTheFirstByte) {
  const std::vector<TranscriptionModelSpec> rows = model_catalog::TRANSCRIPTION_MODELS();
  const std::string& name = files[2].filename;
  const std::string path = server.path_of(name);
  fakes::FakeModelFile changed = fakes::make_fake_model_file("another " + name, 6000);
  changed.filename = name;
  fakes::ScriptedReply whole;
  whole.content_type = "application/octet-stream";
  whole.body = files[2].content;
  fakes::ScriptedReply unsatisfiable = fakes::ScriptedReply::text(416, "");
  unsatisfiable.headers = {{"Content-Range", "bytes */7000"}};
  fakes::ScriptedReply other_bytes = whole;  // a 206 that starts at the first byte, not the one asked for
  other_bytes.status = 206;
  other_bytes.headers = {{"Content-Range", "bytes 0-6999/7000"}};

  using Ranges = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::function<void()> after_cut;
    const fakes::FakeModelFile* expected;
    Ranges ranges;  // the Range header of each request after the cut
  };
  const Case cases[] = {
      {"the host ignores ranges", [&] { server.serve_resumable(files[2], {false, {}}); }, &files[2], {"bytes=3000-"}},
      {"the host finds the range unsatisfiable", [&] { server.script("GET", path, {unsatisfiable, whole}); },
       &files[2], {"bytes=3000-", std::nullopt}},
      {"the host sends other bytes than asked", [&] { server.script("GET", path, {other_bytes, whole}); }, &files[2],
       {"bytes=3000-", std::nullopt}},
      {"the record now names another file",
       [&] {
         std::vector<TranscriptionModelSpec> now = rows;
         now[2].size_bytes = 6000;
         now[2].sha256 = QString::fromStdString(changed.sha256);
         model_catalog::set_transcription_models_for_testing(now);
         server.serve_resumable(changed);
       },
       &changed, {std::nullopt}},
      // Begun from another host: its bytes may be of another file.
      {"the record names another address",
       [&] {
         Json record = Json::parse(read_all(record_of(2)).toStdString());
         record["url"] = "https://127.0.0.1:9/elsewhere/" + name;
         QFile file(record_of(2));
         ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         file.write(QByteArray::fromStdString(record.dump()));
         file.close();
         server.serve_resumable(files[2]);
       },
       &files[2], {std::nullopt}},
      {"the partial is longer than the file",
       [&] {
         QFile partial(partial_of(2));
         ASSERT_TRUE(partial.open(QIODevice::Append));
         partial.write(QByteArray(4001, 'x'));
         partial.close();
         server.serve_resumable(files[2]);
       },
       &files[2], {std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_catalog::set_transcription_models_for_testing(rows);
    cut_download(2, 3000);
    c.after_cut();
    EXPECT_EQ(downloader().download_model("large-v3-turbo-q8").status, "downloaded");
    EXPECT_EQ(read_all(destination_of(2)).toStdString(), c.expected->content);
    EXPECT_EQ(ranges_asked(name), c.ranges);
    EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(", ").toStdString();
    QFile::remove(destination_of(2));
  }
}

// Models says what a cut kept only where the next download goes on from
// it: a record of this file from this address, and no more than the file.
TEST_F(DownloadTest, TheStatusSaysTheBytesTheNextDownloadGoesOnFrom) {
  const auto kept = [&] {
    for (const ModelStatus& status : downloader().model_statuses(nullptr))
      if (status.id == spec(2).id) return status.kept_bytes;
    return std::int64_t{-1};
  };
  const auto rewrite = [](const QString& file, const QByteArray& bytes, QIODevice::OpenMode mode) {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | mode));
    out.write(bytes);
  };
  EXPECT_EQ(kept(), 0) << "nothing fetched yet";
  struct Case {
    const char* name;
    std::function<void()> after_cut;
    std::int64_t kept;
  };
  const Case cases[] = {
      {"a cut", [] {}, 3000},
      {"no record", [&] { QFile::remove(record_of(2)); }, 0},
      {"a record of another address",
       [&] {
         Json record = Json::parse(read_all(record_of(2)).toStdString());
         record["url"] = "https://127.0.0.1:9/elsewhere/" + files[2].filename;
         rewrite(record_of(2), QByteArray::fromStdString(record.dump()), QIODevice::Truncate);
       },
       0},
      {"more bytes than the file", [&] { rewrite(partial_of(2), QByteArray(4001, 'x'), QIODevice::Append); }, 0},
  };
  for (const Case& c : cases) {
    QFile::remove(partial_of(2));
    QFile::remove(record_of(2));
    cut_download(2, 3000);
    c.after_cut();
    EXPECT_EQ(kept(), c.kept) << c.name;
  }
}

// The digest covers the whole file, the bytes kept included: a partial
// spoilt on disk is found out at the end, removed, and the next download
// starts afresh.
TEST_F(DownloadTest, ACorruptPartialFailsTheDigestAndIsRemoved) {
  cut_download(2, 3000);
  {
    QFile partial(partial_of(2));
    ASSERT_TRUE(partial.open(QIODevice::ReadWrite));
    partial.seek(10);
    partial.write("\x7f", 1);
  }
  server.serve_resumable(files[2]);
  try {
    downloader().download_model("large-v3-turbo-q8");
    ADD_FAILURE();
  } catch (const ModelDownloadError& e) {
    EXPECT_EQ(e.reason(), "model_checksum_mismatch");
    EXPECT_EQ(model_manager::download_error_key(model_manager::download_failure(e)), "model_download_not_verified");
  }
  EXPECT_EQ(ranges_asked(files[2].filename), (std::vector<std::optional<std::string>>{"bytes=3000-"}));
  EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(", ").toStdString();
  EXPECT_FALSE(QFileInfo::exists(destination_of(2)));

  server.clear_requests();
  EXPECT_EQ(downloader().download_model("large-v3-turbo-q8").status, "downloaded");
  EXPECT_EQ(ranges_asked(files[2].filename), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(read_all(destination_of(2)).toStdString(), files[2].content);
}

// A partial nobody resumed for a week, or of a model the record no longer
// lists, goes, its record with it; one in use, or not ours, stays.
TEST_F(DownloadTest, StalePartialsGoAfterAWeekOrWhenTheRecordDropsTheirModel) {
  constexpr double WEEK = 7 * 86400.0;
  const std::vector<TranscriptionModelSpec> rows = model_catalog::TRANSCRIPTION_MODELS();
  for (size_t i = 0; i < 3; ++i) cut_download(i, 1000);
  const time_t t = 1'700'000'000;
  const QString foreign = write_file(QDir(installed_dir()).filePath(".notes.txt.partial"), "not a download");
  for (const QString& p : {partial_of(0), partial_of(1), partial_of(2), foreign}) set_mtime(p, t);
  LockHolder in_use(partial_of(1));
  ASSERT_TRUE(in_use.locked());

  const QStringList dropped{partial_of(2), record_of(2)};
  model_catalog::set_transcription_models_for_testing(std::vector<TranscriptionModelSpec>(rows.begin(), rows.begin() + 2));
  EXPECT_EQ(manager().cleanup_stale_model_downloads(nullptr, t + 1.0), dropped) << "its model left the record";
  EXPECT_TRUE(manager().cleanup_stale_model_downloads(nullptr, t + WEEK - 1).isEmpty()) << "one second too young";
  EXPECT_EQ(manager().cleanup_stale_model_downloads(nullptr, t + WEEK), (QStringList{partial_of(0), record_of(0)}));
  EXPECT_TRUE(QFileInfo::exists(partial_of(1)) && QFileInfo::exists(record_of(1))) << "in use by a download";
  EXPECT_TRUE(QFileInfo::exists(foreign));
}

TEST_F(DownloadTest, OversizeStopsBeforeWritingTheCrossingChunk) {
  server.serve(files[0], ModelServeMode::Oversize);
  std::int64_t last = 0;
  EXPECT_THROW(downloader(5s, 1000).download_model("base-q8", nullptr, [&](auto done, auto, auto&) { last = done; }),
               ModelDownloadError);
  EXPECT_EQ(last, 3000) << "the 3000 bytes before the crossing chunk were written, nothing after";
}

TEST_F(DownloadTest, RefusalsBeforeAnyTransfer) {
  // Unknown model: no folder, no lock file.
  try {
    downloader().download_model("nope");
    ADD_FAILURE();
  } catch (const ModelDownloadError& e) {
    EXPECT_EQ(e.reason(), "model_download_failed");
    EXPECT_STREQ(e.what(), "Unknown transcription model.");
  }
  EXPECT_FALSE(QFileInfo::exists(installed_dir()));

  for (const char* base : {"http://127.0.0.1/models/whisper", "https://user@127.0.0.1/models/whisper"}) {
    ModelManagerOptions options;
    options.embedded_model_config = Json{{"base_url", base}};
    try {
      manager(options).download_model("base-q8");
      ADD_FAILURE() << base;
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(e.reason(), "model_download_url_invalid");
      EXPECT_STREQ(e.what(), "Model download URL is invalid.");
    }
    EXPECT_TRUE(leftovers().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(lock_file(0)));
    EXPECT_TRUE(lock_is_free(0));
  }
}

// A build without a download folder, or without the file's digest, asks no
// host for it: the status offers no download and the download is refused.
TEST_F(DownloadTest, AFileTheBuildCannotVerifyIsNeitherOfferedNorFetched) {
  server.serve(files[0]);
  std::vector<TranscriptionModelSpec> rows;
  for (size_t i = 0; i < files.size(); ++i) rows.push_back(spec(i));
  rows[1].sha256.clear();
  model_catalog::set_transcription_models_for_testing(rows);
  struct Case {
    const char* model_id;
    Json config;
  };
  const Case cases[] = {{"base-q8", Json::object()},
                        {"base-q8", Json{{"base_url", ""}}},
                        {"small-q8", Json{{"base_url", server.models_base_url()}}}};
  for (const Case& c : cases) {
    ModelManagerOptions options;
    options.embedded_model_config = c.config;
    const ModelManager m = manager(options);
    for (const ModelStatus& status : m.model_statuses(nullptr)) {
      if (status.id == c.model_id) {
        EXPECT_FALSE(status.downloadable) << c.model_id << c.config.dump();
      }
    }
    try {
      m.download_model(c.model_id);
      ADD_FAILURE() << c.model_id;
    } catch (const ModelDownloadError& e) {
      EXPECT_EQ(e.reason(), "model_download_unavailable");
    }
  }
  EXPECT_EQ(server.downloads_of(files[0].filename), 0u);
  EXPECT_EQ(server.downloads_of(files[1].filename), 0u);
  EXPECT_FALSE(QFileInfo::exists(installed_dir()));

  // With both, it is offered.
  for (const ModelStatus& status : downloader().model_statuses(nullptr)) {
    EXPECT_EQ(status.downloadable, status.id != "small-q8") << status.id.toStdString();
  }
}

TEST_P(ClientDownloadTest, RaisingProgressCallbackAbortsWithItsText) {
  server.serve(files[2]);
  try {
    downloader().download_model("large-v3-turbo-q8", nullptr,
                                [](std::int64_t done, auto, auto&) {
                                  if (done > 0) throw std::runtime_error("window closed");
                                });
    ADD_FAILURE();
  } catch (const ModelDownloadError& e) {
    EXPECT_EQ(e.reason(), "model_download_failed");
    EXPECT_STREQ(e.what(), "window closed");
  }
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(QDir(installed_dir()).filePath("ggml-large-v3-turbo-q8_0.bin")));
  // The caller stopping (a window closed at quit) is a cut: every byte that
  // arrived is kept, each once. Here that is the whole file, so the next
  // download checks it and asks the host nothing.
  EXPECT_EQ(QFileInfo(partial_of(2)).size(), 7000);
  server.clear_requests();
  EXPECT_EQ(downloader().download_model("large-v3-turbo-q8").status, "downloaded");
  EXPECT_EQ(server.downloads_of(files[2].filename), 0u);
  EXPECT_EQ(read_all(destination_of(2)).toStdString(), files[2].content);
}

TEST_F(DownloadTest, SecondConcurrentDownloadWaitsThenFindsItInstalled) {
  server.serve(files[1], ModelServeMode::Exact, 300ms);
  const ModelManager m = downloader();
  auto first = std::async(std::launch::async, [&] { return m.download_model("small-q8").status; });
  ASSERT_TRUE(wait_until([&] { return server.downloads_of(files[1].filename) == 1; }));
  auto second = std::async(std::launch::async, [&] { return m.download_model("small-q8").status; });
  std::vector<QString> statuses{first.get(), second.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<QString>{"already_installed", "downloaded"}));
  EXPECT_EQ(server.downloads_of(files[1].filename), 1u);
}

TEST_P(ClientDownloadTest, CancellingEndsAStalledDownloadAndOneWaitingForItsLockAtOnce) {
  server.serve(files[1], ModelServeMode::Stalled);
  ModelManager m = downloader(60s);
  auto attempt = [&m] {
    try {
      m.download_model("small-q8");
      return std::string("downloaded");
    } catch (const ModelDownloadError& e) {
      return e.reason() + ": " + e.what();
    }
  };
  auto stalled = std::async(std::launch::async, attempt);
  ASSERT_TRUE(wait_until([&] { return QFileInfo(partial_of(1)).size() > 0; }));
  // A second download of the same model waits for the first one's lock.
  auto waiting = std::async(std::launch::async, attempt);
  const auto cancelled_at = std::chrono::steady_clock::now();
  m.cancel_downloads();
  const std::string expected = "model_download_failed: Model download was cancelled.";
  for (auto* outcome : {&stalled, &waiting}) {
    ASSERT_EQ(outcome->wait_for(3s), std::future_status::ready);
    EXPECT_EQ(outcome->get(), expected);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_TRUE(lock_is_free(1));
  // Later downloads are refused before any request.
  EXPECT_EQ(attempt(), expected);
  EXPECT_EQ(server.downloads_of(files[1].filename), 1u);

  // A quit is no cancel of the user's: the next start asks for the rest.
  EXPECT_EQ(QFileInfo(partial_of(1)).size(), 2500);
  server.serve_resumable(files[1]);
  EXPECT_EQ(downloader().download_model("small-q8").status, "downloaded");
  EXPECT_EQ(ranges_asked(files[1].filename).back(), "bytes=2500-");
  EXPECT_EQ(read_all(destination_of(1)).toStdString(), files[1].content);
}

// The user's own cancel gives the download up: its bytes go, and the next
// download (not refused) starts from the first byte.
TEST_P(ClientDownloadTest, TheUsersCancelEndsTheDownloadAndRemovesItsBytes) {
  ModelManager m = downloader(60s);
  EXPECT_FALSE(m.cancel_download("small-q8")) << "none runs";
  server.serve(files[1], ModelServeMode::Stalled);
  auto stalled = std::async(std::launch::async, [&m] {
    try {
      m.download_model("small-q8");
      return std::string("downloaded");
    } catch (const ModelDownloadError& e) {
      return e.reason() + ": " + e.what();
    }
  });
  ASSERT_TRUE(wait_until([&] { return QFileInfo(partial_of(1)).size() > 0; }));
  EXPECT_FALSE(m.cancel_download("base-q8")) << "another model's download is not cut";
  EXPECT_TRUE(m.cancel_download("small-q8"));
  ASSERT_EQ(stalled.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(stalled.get(), "model_download_failed: Model download was cancelled.");
  EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(", ").toStdString();
  EXPECT_TRUE(lock_is_free(1));

  server.clear_requests();
  server.serve_resumable(files[1]);
  EXPECT_EQ(m.download_model("small-q8").status, "downloaded");
  EXPECT_EQ(ranges_asked(files[1].filename), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(DownloadTest, AWaiterWhoseLockFileWasRemovedLocksTheFileNowAtThePath) {
  QDir().mkpath(installed_dir());
  const int held = ModelManager::_acquire_model_download_lock(installed_dir(), spec(0), 0);
  auto waiter = std::async(std::launch::async,
                           [&] { return ModelManager::_acquire_model_download_lock(installed_dir(), spec(0), 10); });
  // The waiter has the old file open and polls its lock.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // A failing download removes its lock file before it lets go.
  ASSERT_EQ(::unlink(QFile::encodeName(lock_file(0)).constData()), 0);
  ModelManager::_release_model_download_lock(held);
  const int taken = waiter.get();
  ASSERT_TRUE(QFileInfo::exists(lock_file(0)));
  EXPECT_FALSE(lock_is_free(0)) << "the waiter holds the lock of the file at the path, not of the removed one";
  ModelManager::_release_model_download_lock(taken);
  EXPECT_TRUE(lock_is_free(0));
}

TEST_F(DownloadTest, ModelLockRefusesEveryOtherHandle) {
  QDir().mkpath(installed_dir());
  const QString lock_path = QDir(installed_dir()).filePath(".ggml-base-q8_0.bin.download.lock");
  write_file(lock_path, "held before");

  const int held = ModelManager::_acquire_model_download_lock(installed_dir(), spec(0), 0);
  EXPECT_FALSE(lock_is_free(0)) << "a second handle in the same process is refused";
  ModelManager::_release_model_download_lock(held);
  EXPECT_EQ(read_all(lock_path), "held before") << "a lock file with data is not written";

  LockHolder other(lock_path);
  ASSERT_TRUE(other.locked());
  const auto start = std::chrono::steady_clock::now();
  try {
    ModelManager::_release_model_download_lock(
        ModelManager::_acquire_model_download_lock(installed_dir(), spec(0), 0.2));
    ADD_FAILURE();
  } catch (const ModelDownloadError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for another model download.");
    EXPECT_TRUE(e.cause());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  other.kill();
  EXPECT_TRUE(lock_is_free(0)) << "the kernel drops the lock of a dead process";
}

TEST_F(DownloadTest, ALinkAtTheLockFileIsRefusedAndItsTargetLeftAlone) {
  server.serve(files[0]);
  // Empty, as a fresh lock file is: it would get its first byte written.
  const PlantedLink link(QDir(installed_dir()).filePath(".ggml-base-q8_0.bin.download.lock"),
                         path("documents/empty.txt"), QByteArray());
  try {
    downloader().download_model("base-q8");
    ADD_FAILURE();
  } catch (const ModelDownloadError& e) {
    EXPECT_EQ(e.reason(), "model_download_failed");
  }
  EXPECT_TRUE(link.victim_intact());
  EXPECT_EQ(server.downloads_of(files[0].filename), 0u);
  EXPECT_TRUE(leftovers().isEmpty());
}

// Links planted at the partial's or its record's name are never written
// through: the download goes on with files of its own.
TEST_F(DownloadTest, LinksAtThePartialOrItsRecordAreNotFollowed) {
  server.serve_resumable(files[0]);
  const PlantedLink at_partial(partial_of(0), path("documents/partial.txt"), QByteArray(1000, 'p'));
  const PlantedLink at_record(record_of(0), path("documents/record.json"),
                              Json{{"url", ""}, {"size_bytes", 3000}, {"sha256", files[0].sha256}}.dump().c_str());
  EXPECT_EQ(downloader().download_model("base-q8").status, "downloaded");
  EXPECT_EQ(read_all(destination_of(0)).toStdString(), files[0].content);
  EXPECT_TRUE(at_partial.victim_intact());
  EXPECT_TRUE(at_record.victim_intact());
  EXPECT_EQ(ranges_asked(files[0].filename), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(partial_files().isEmpty()) << partial_files().join(", ").toStdString();
}

// A folder or FIFO planted at the partial's or its record's name is removed
// at once: the download goes ahead instead of failing every time, and
// nothing waits on the FIFO.
TEST_F(DownloadTest, AFolderOrFifoAtThePartialOrItsRecordIsClearedAndTheDownloadGoesOn) {
  const struct {
    const char* name;
    bool at_record;
    bool fifo;
  } cases[] = {{"folder at the partial", false, false},
               {"FIFO at the partial", false, true},
               {"folder at the record", true, false},
               {"FIFO at the record", true, true}};
  for (const auto& c : cases) {
    QFile::remove(destination_of(0));
    server.serve_resumable(files[0]);
    QDir().mkpath(installed_dir());
    const QString at = c.at_record ? record_of(0) : partial_of(0);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0) << c.name;
    } else {
      ASSERT_TRUE(QDir().mkpath(at + "/inside")) << c.name;
    }
    auto done = std::async(std::launch::async, [&] { return downloader().download_model("base-q8").status; });
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the download blocked";
      const int writer = ::open(QFile::encodeName(at).constData(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      done.wait();
      continue;
    }
    EXPECT_EQ(done.get(), "downloaded") << c.name;
    EXPECT_EQ(read_all(destination_of(0)).toStdString(), files[0].content) << c.name;
    EXPECT_TRUE(partial_files().isEmpty()) << c.name;
    EXPECT_FALSE(QFileInfo::exists(at)) << c.name;
  }
}

TEST_F(DownloadTest, StaleTemporaryFilesAreRemovedOnlyWhenOldUnlockedAndNamedForTheCatalogue) {
  const QDir dir(installed_dir());
  QDir().mkpath(dir.path());
  const time_t t = 1'700'000'000;
  auto temp = [&](const QString& name) {
    const QString p = write_file(dir.filePath(name), "partial");
    set_mtime(p, t);
    return p;
  };
  const QString stale = temp(".ggml-base-q8_0.bin.abc.download");
  const QString other_model_stale = temp(".ggml-small-q8_0.bin.x.download");
  const QString locked = temp(".ggml-small-q8_0.bin.held.download");
  const QString dead_holder = temp(".ggml-large-v3-turbo-q8_0.bin.dead.download");
  const QString keep[] = {temp(".unknown.bin.abc.download"), temp(".ggml-base-q8_0.bin..download"),
                          temp(".ggml-base-q8_0.bin.download.lock"), temp(model_manager::READY_FILENAME)};
  QDir().mkpath(dir.filePath(".ggml-base-q8_0.bin.folder.download"));
  QFile::link(stale, dir.filePath(".ggml-base-q8_0.bin.link.download"));

  LockHolder holder(locked);
  LockHolder dying(dead_holder);  // a download whose process then dies
  ASSERT_TRUE(holder.locked() && dying.locked());

  EXPECT_TRUE(manager().cleanup_stale_model_downloads(nullptr, t + 86399.0).isEmpty()) << "one second too young";
  dying.kill();
  QStringList removed = manager().cleanup_stale_model_downloads(nullptr, t + 86400.0);
  removed.sort();
  QStringList expected{stale, other_model_stale, dead_holder};
  expected.sort();
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(QFileInfo::exists(locked)) << "in use by a running download";
  for (const QString& p : keep) EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
  EXPECT_TRUE(QFileInfo(dir.filePath(".ggml-base-q8_0.bin.folder.download")).isDir());
  EXPECT_TRUE(QFileInfo(dir.filePath(".ggml-base-q8_0.bin.link.download")).isSymLink());
}

}  // namespace
}  // namespace pv::testing

/*
 * Supplies what the model tests share. SetUp puts three generated rows into the process-wide
 * catalogue and TearDown withdraws them, while manager() builds a new ModelManager over base_dir
 * on each call. The writing helpers change bytes, size and modification time separately, so a test
 * can choose which of the manager's checks should notice. The settings store lives in memory, and
 * the trace capture copies events for as long as it exists.
 */
#pragma once
// A small catalogue of generated model files (the real sizes and digests are
// gigabytes of downloads), a settings store double and trace capture.
#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/catalog/model_catalog.h"
#include "core/diagnostics/diag_trace.h"
#include "core/models/model_manager.h"
#include "fakes/model_download_server.h"
#include "support/temp_env.h"

namespace pv::testing {

// The fields are public so that a test can set a failure beforehand and read the counters
// afterwards.
class FakeSettingsStore : public ModelSettingsStore {
 public:
  // The parameters have the members' names; inside the parentheses the parameter is meant, so each
  // value is moved from the argument.
  explicit FakeSettingsStore(QString model = {}, QString env = QStringLiteral("prod"))
      : model(std::move(model)), env(std::move(env)) {}
  QString app_env() const override { return env; }
  QString transcription_model() const override { return model; }
  void set_transcription_model(const QString& id) override { model = id; }
  bool save_settings() override {
    // Counted before the possible throw, so saves includes the failed attempts.
    ++saves;
    if (fail_save) throw std::runtime_error("disk full");
    return true;
  }

  QString model;
  QString env;
  int saves = 0;
  bool fail_save = false;
};

// Owns its strings, because the hook is handed views that need not outlive the call.
struct TraceRecord {
  std::string component;
  std::string event;
  Json payload;
};

// Collects trace events while alive.
class TraceCapture {
 public:
  // The hook keeps a pointer to this object, so the destructor has to remove it before the records
  // go away.
  TraceCapture() {
    diag_trace::set_forward_hook(
        [this](std::string_view component, std::string_view event, const Json& payload, const std::exception*) {
          // Events may be raised on another thread while a test reads the records.
          std::lock_guard lock(_m);
          _records.push_back({std::string(component), std::string(event), payload});
        });
  }
  ~TraceCapture() { diag_trace::set_forward_hook({}); }
  // Returns copies in order of arrival, so the result stays valid and unchanged while further
  // events come in.
  std::vector<TraceRecord> events(const std::string& event) const {
    std::lock_guard lock(_m);
    std::vector<TraceRecord> out;
    for (const auto& r : _records)
      if (r.event == event) out.push_back(r);
    return out;
  }

 private:
  mutable std::mutex _m;
  std::vector<TraceRecord> _records;
};

// Three small models; the middle-sized one carries the default id.
class ModelTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // Three different sizes, so a mix-up between models already shows in the size.
    files = {fakes::make_fake_model_file("ggml-base-q8_0.bin", 3000),
             fakes::make_fake_model_file("ggml-small-q8_0.bin", 5000),
             fakes::make_fake_model_file("ggml-large-v3-turbo-q8_0.bin", 7000)};
    const char* ids[] = {"base-q8", "small-q8", "large-v3-turbo-q8"};
    std::vector<TranscriptionModelSpec> rows;
    // Row i describes files[i]; spec(i) and put_model(dir, i) rely on this shared index.
    for (size_t i = 0; i < files.size(); ++i) {
      rows.push_back(TranscriptionModelSpec{ids[i], QString::fromStdString(files[i].filename),
                                            QStringLiteral("Model %1").arg(i),
                                            static_cast<std::int64_t>(files[i].content.size()),
                                            QString::fromStdString(files[i].sha256), 50, 50, QString()});
    }
    model_catalog::set_transcription_models_for_testing(rows);
    base_dir = path("app");
  }
  void TearDown() override {
    // The override would otherwise last into the next test of the process.
    model_catalog::set_transcription_models_for_testing(std::nullopt);
    TempEnvTest::TearDown();
  }

  ModelManager manager(ModelManagerOptions options = {}) const {
    // Replaces an unset config by an empty object, so each row's own size and digest apply unless
    // a test passes entries.
    if (!options.embedded_model_config) options.embedded_model_config = Json::object();
    return ModelManager(base_dir, std::move(options));
  }
  const TranscriptionModelSpec& spec(size_t i) const { return model_catalog::TRANSCRIPTION_MODELS().at(i); }
  QString installed_dir(const ModelSettingsStore* store = nullptr) const {
    return manager()._installed_models_dir(store);
  }
  QString repo_dir() const { return QDir(base_dir).filePath("models"); }

  // Writes model i (or other content) into dir; returns its path.
  QString put_model(const QString& dir, size_t i, std::optional<std::string> content = std::nullopt) const {
    QDir().mkpath(dir);
    const QString p = QDir(dir).filePath(QString::fromStdString(files[i].filename));
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Tests whether content was given, not whether it is empty: an empty string writes an empty
    // file.
    const std::string& bytes = content ? *content : files[i].content;
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return p;
  }
  // The same size as model i, other bytes.
  std::string spoilt(size_t i) const {
    std::string s = files[i].content;
    // Flipping one bit is sure to change the byte and keeps the size. The content must not be
    // empty.
    s[0] ^= 0x01;
    return s;
  }
  static QByteArray read_all(const QString& p) {
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // Sets a file's modification time to whole seconds.
  static void set_mtime(const QString& p, time_t seconds, long nanoseconds = 0) {
    // The first element is the access time, the second the modification time.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), times, 0);
  }
  // Rewrites a file with other bytes of the same size and keeps its
  // modification time, so only a full hash can tell.
  static void replace_keeping_mtime(const QString& p, const std::string& bytes) {
    // Read before the file is opened, since truncating it already changes the time to be kept.
    struct stat st {};
    ::stat(QFile::encodeName(p).constData(), &st);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Closing writes out what is buffered. If it came after the time is set, that write would
    // change the time again.
    f.close();
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), times, 0);
  }

  std::vector<fakes::FakeModelFile> files;
  QString base_dir;
};

}  // namespace pv::testing

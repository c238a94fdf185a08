#pragma once
// Small generated model and licence files standing in for the catalogue's
// gigabyte downloads, a settings double, a runtime double that records what
// the manager asks of it, and the llama server stand-in placed where the
// runtime looks for its builds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assistant/assistant_llama.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/assistant_catalog.h"
#include "core/common/digest.h"
#include "core/config/runtime_settings.h"
#include "core/net/http_sessions.h"
#include "platform/process.h"
#include "fakes/model_download_server.h"
#include "fakes/test_tls.h"
#include "support/fake_settings.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv::testing {

inline constexpr const char* FOUR_B = "qwen3.5-4b-q4_k_m";
inline constexpr const char* TWO_B = "qwen3.5-2b-q4_k_m";
inline constexpr const char* TINY = "qwen3.5-0.8b-q8_0";
inline constexpr const char* NINE_B = "qwen3.5-9b-q4_k_m";

// The code of the AssistantModelError the operation throws, or "no error".
inline std::string model_error(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const AssistantModelError& error) {
    return error.code();
  }
  return "no error";
}

// The llama server started as the runtime would start it, without its
// output read: for launchers of tests that act just before the start.
inline std::shared_ptr<ChildProcess> start_llama_child(const QStringList& argv, const QString& dir,
                                                       const QStringList& environment) {
  ChildProcess::Options options;
  options.working_directory = dir;
  options.capture_stdout = options.capture_stderr = false;
  options.environment = environment;
  auto child = std::make_shared<ChildProcess>();
  child->start(argv, options);
  return child;
}

// Another program binding a loopback port as servers do, plain or with
// SO_REUSEADDR; holds it while it lives.
struct OutsiderBind {
  OutsiderBind(int port, bool reuse_address) {
    const int one = 1;
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    error = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  }
  ~OutsiderBind() { ::close(fd); }
  OutsiderBind(const OutsiderBind&) = delete;
  OutsiderBind& operator=(const OutsiderBind&) = delete;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = 0;  // of the bind; 0 when it got the port
};

// A launcher that lets another program try the chosen port, plain and with
// SO_REUSEADDR, just before the server starts; the tries stay in outsiders.
inline AssistantLlamaRuntime::Launcher launcher_after_outsiders(std::vector<std::unique_ptr<OutsiderBind>>& outsiders) {
  return [&outsiders](const QStringList& argv, const QString& dir, const QStringList& environment) {
    const int port = argv[argv.indexOf("--port") + 1].toInt();
    for (const bool reuse_address : {false, true})
      outsiders.push_back(std::make_unique<OutsiderBind>(port, reuse_address));
    return start_llama_child(argv, dir, environment);
  };
}

// Records the manager's calls; answers from its fields.
class RecordingRuntime : public AssistantLlamaRuntime {
 public:
  struct Call {
    std::string op;  // "residency", "transform", "stop", "close"
    QString model_name;
    Json keep_alive;
    QString compute_mode;
    int cpu_threads = 0;
  };

  RecordingRuntime() : AssistantLlamaRuntime(QStringLiteral("/nonexistent/llama-server")) {}
  bool is_available() const override { return available; }
  QString start_failure(const QString& model_name) const override {
    return model_name == failed_model ? QStringLiteral("llama_start_failed") : QString();
  }
  bool is_running() override {
    std::lock_guard lock(_m);
    return !serving.isEmpty();
  }
  void set_model_residency(const QString& model_name, const QString& compute_mode, int cpu_threads,
                           const Json& keep_alive) override {
    std::lock_guard lock(_m);
    calls.push_back({"residency", model_name, keep_alive, compute_mode, cpu_threads});
    if (on_residency) on_residency(calls.back());
    if (keep_alive == Json(0)) {
      if (serving == model_name) serving.clear();
      return;
    }
    serving = model_name;
  }
  QString transform(const LlamaTransformRequest& request) override {
    {
      std::lock_guard lock(_m);
      calls.push_back({"transform", request.model_name, request.keep_alive, request.compute_mode, request.cpu_threads});
      serving = request.model_name;
    }
    if (on_transform) return on_transform(request);
    return "[done] " + request.selected_text;
  }
  void stop_server() override {
    std::lock_guard lock(_m);
    calls.push_back({"stop", {}, {}, {}, 0});
    serving.clear();
  }
  void close() override {
    std::lock_guard lock(_m);
    calls.push_back({"close", {}, {}, {}, 0});
    serving.clear();
  }
  std::vector<Call> take_calls() {
    std::lock_guard lock(_m);
    return std::exchange(calls, {});
  }

  bool available = true;
  QString failed_model;  // the model whose server start failed
  QString serving;
  std::vector<Call> calls;
  std::function<QString(const LlamaTransformRequest&)> on_transform;
  std::function<void(const Call&)> on_residency;  // may throw

 private:
  std::mutex _m;
};

struct FakeAssistantModel {
  fakes::FakeModelFile model;
  fakes::FakeModelFile license;
};

// A temporary profile with a catalogue of the four real ids whose files are
// small and generated, served by a loopback HTTPS server.
class AssistantTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    runtime_settings::RuntimeOverrides overrides;
    overrides.project_root = path("program");
    // The executable's own folder, where a server may lie beside it.
    overrides.executable_path = path("bin/parlovance");
    runtime_settings::set_overrides_for_testing(overrides);
    QDir().mkpath(path("program"));
    http_sessions::set_extra_trusted_ca_for_tests(fakes::TestTls::instance().ca_pem());
    int index = 0;
    for (const AssistantModelSpec& real : assistant_catalog::ASSISTANT_MODELS()) {
      FakeAssistantModel files{fakes::make_fake_model_file(real.filename.toStdString(), 4000 + 1000 * index),
                               fakes::make_fake_model_file(real.id.toStdString() + "-LICENSE", 300 + index % 2)};
      AssistantModelSpec spec = real;
      spec.size_bytes = static_cast<std::int64_t>(files.model.content.size());
      spec.sha256 = QString::fromStdString(files.model.sha256);
      spec.license_size_bytes = static_cast<std::int64_t>(files.license.content.size());
      spec.license_sha256 = QString::fromStdString(files.license.sha256);
      spec.download_url = QString::fromStdString(server.url("/models/Qwen/" + real.id.toStdString() + ".gguf"));
      spec.license_url = QString::fromStdString(server.url("/models/Qwen/" + real.id.toStdString() + "/LICENSE.txt"));
      catalog.push_back(spec);
      fake_files.push_back(files);
      ++index;
    }
    settings.value.qwen_model = QString::fromLatin1(assistant_catalog::DEFAULT_ASSISTANT_MODEL_ID);
  }
  void TearDown() override {
    http_sessions::set_extra_trusted_ca_for_tests({});
    runtime_settings::set_overrides_for_testing({});
    TempEnvTest::TearDown();
  }

  QString assistant_root() const { return path("assistant"); }

  AssistantModelManagerOptions options() const {
    AssistantModelManagerOptions o;
    o.catalog = catalog;
    o.root_dir = assistant_root();
    o.requests_provider = requests;
    return o;
  }
  // A manager over a recording runtime; the runtime stays reachable here.
  std::unique_ptr<AssistantModelManager> make_manager(AssistantModelManagerOptions o, bool with_settings = true) {
    auto owned = std::make_unique<RecordingRuntime>();
    runtime = owned.get();
    return std::make_unique<AssistantModelManager>(with_settings ? &settings : nullptr, std::move(owned), std::move(o));
  }
  std::unique_ptr<AssistantModelManager> make_manager() { return make_manager(options()); }

  // Index in the catalogue of an id.
  size_t index_of(const char* id) const {
    for (size_t i = 0; i < catalog.size(); ++i)
      if (catalog[i].id == QLatin1String(id)) return i;
    throw std::out_of_range(id);
  }
  const AssistantModelSpec& spec(const char* id) const { return catalog[index_of(id)]; }
  const FakeAssistantModel& files(const char* id) const { return fake_files[index_of(id)]; }

  static QString write(const QString& file, const std::string& bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return QFileInfo(file).absoluteFilePath();
  }
  static QByteArray read(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  QString license_file(const char* id) const {
    return QDir(assistant_root()).filePath("licenses/" + QString::fromLatin1(id) + "-LICENSE.txt");
  }
  QString model_file(const char* id) const { return QDir(assistant_root()).filePath("models/" + spec(id).filename); }
  // Puts the licence text in place, as the installer does before provisioning.
  void place_license(const char* id) { write(license_file(id), files(id).license.content); }
  // A staged model file outside the assistant folder.
  QString stage(const char* id, const QString& name = {}) {
    return write(path("staged/" + (name.isEmpty() ? spec(id).filename : name)), files(id).model.content);
  }
  // Installs a model through provisioning from a staged copy.
  void install(AssistantModelManager& manager, const char* id) {
    place_license(id);
    manager.provision_staged_model(QString::fromLatin1(id), stage(id));
  }
  // Serves a model and its licence from the loopback server.
  void serve(const char* id) {
    fakes::ScriptedReply model;
    model.content_type = "application/octet-stream";
    model.body = files(id).model.content;
    server.script("GET", "/models/Qwen/" + std::string(id) + ".gguf", {model});
    fakes::ScriptedReply license = fakes::ScriptedReply::text(200, files(id).license.content);
    server.script("GET", "/models/Qwen/" + std::string(id) + "/LICENSE.txt", {license});
  }

  // The llama server stand-in as the runtime's build of a backend.
  QString install_llama_build(const QString& backend) {
    const QString folder = path("program/runtime/llama-server/" + backend);
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath("llama-server");
    QFile::remove(target);
    QFile::link(QStringLiteral(PV_FAKES_DIR "/llama_server"), target);
    write_server_manifest(target);
    return target;
  }
  // The size and digest file the runtime checks before each start.
  static void write_server_manifest(const QString& executable) {
    const QFileInfo info(executable);
    const Json manifest{{"file", info.fileName()},
                        {"size", info.size()},
                        {"sha256", digest::sha256_file_hex(info.absoluteFilePath())}};
    write(info.dir().filePath(assistant_llama::SERVER_MANIFEST_NAME), manifest.dump());
  }

  fakes::HttpsTestServer server;
  std::vector<AssistantModelSpec> catalog;
  std::vector<FakeAssistantModel> fake_files;
  FakeSettings settings;
  RecordingRuntime* runtime = nullptr;
  TraceCapture traces;
  RequestsProvider requests;  // empty: libcurl in this process
};

}  // namespace pv::testing

// The program as a user meets it: a copy of the program and of the build's
// runtime package in a folder made read-only, a fresh home, no variable for
// any host. The first start opens the set-up assistant; its pages are
// clicked through on the private X server as a user clicks them, with one
// click on the model page's download; then a dictation with speech played
// into the microphone goes to the real whisper-server of the package. The
// test model has no weights, so the dictation's true outcome is that no
// speech was recognised. Any step that needs more (a second click, a
// setting, a write to the program folder) fails the test.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <algorithm>
#include <iostream>
#include <optional>
#include <vector>

#include "core/common/json.h"
#include "fakes/loopback_relay.h"
#include "fakes/model_download_server.h"
#include "fakes/test_tls.h"
#include "support/pulse_test_server.h"
#include "support/temp_env.h"
#include "support/x11_desktop.h"

namespace pv::testing {
namespace {

// The set-up assistant's window: its card and the shadow margin around it.
constexpr int ASSISTANT_WIDTH = 592;
constexpr int ASSISTANT_HEIGHT = 432;
constexpr const char* MODEL_FILE = "ggml-base-q8_0.bin";
constexpr const char* NO_SPEECH =
    "Dictation stopped, but no text was typed: No speech was recognised in this dictation.";

QByteArray sha256_of(const QByteArray& data) {
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray file_bytes(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every change made inside a folder tree from the moment it is watched:
// anything created, written, moved, removed or given other permissions.
class FolderWatch {
 public:
  explicit FolderWatch(const QString& root) : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    QStringList folders{root};
    QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) folders << it.next();
    for (const QString& folder : folders) {
      const int wd = inotify_add_watch(_fd, QFile::encodeName(folder).constData(),
                                       IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE);
      if (wd < 0) _changes << "cannot watch " + folder;
      _folders[wd] = folder;
    }
  }
  ~FolderWatch() { ::close(_fd); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  QStringList changes() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t got; (got = ::read(_fd, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const QString name = event->len ? QString::fromLocal8Bit(event->name) : QString();
        _changes << QStringLiteral("%1/%2 (mask %3)").arg(_folders[event->wd], name).arg(event->mask, 0, 16);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return _changes;
  }

 private:
  int _fd;
  std::map<int, QString> _folders;
  QStringList _changes;
};

// The program's mapped window of the assistant's size; 0 when none.
unsigned long assistant_window(qint64 pid, QRect* geometry) {
  for (const x11::ShownWindow& shown : x11::visible_windows(pid)) {
    if (shown.geometry.size() != QSize(ASSISTANT_WIDTH, ASSISTANT_HEIGHT)) continue;
    if (geometry) *geometry = shown.geometry;
    return shown.id;
  }
  return 0;
}

QImage grab(const QRect& area) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// An area of one exact colour, 4-connected, and its bounds.
struct Patch {
  QRect bounds;
  QRgb colour = 0;
  int pixels = 0;
};

// The patches at least min_width wide and min_height high that fill at least
// half their bounds. A button's fill stays one patch around its label.
std::vector<Patch> patches(const QImage& image, int min_width, int min_height) {
  const int w = image.width(), h = image.height();
  std::vector<char> seen(static_cast<size_t>(w) * h, 0);
  std::vector<Patch> found;
  std::vector<QPoint> todo;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (seen[static_cast<size_t>(y) * w + x]) continue;
      const QRgb colour = image.pixel(x, y);
      seen[static_cast<size_t>(y) * w + x] = 1;
      Patch patch{QRect(x, y, 1, 1), colour, 0};
      todo.assign(1, QPoint(x, y));
      while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        ++patch.pixels;
        patch.bounds |= QRect(p, QSize(1, 1));
        for (const QPoint& n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)}) {
          if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
          char& mark = seen[static_cast<size_t>(n.y()) * w + n.x()];
          if (mark || image.pixel(n) != colour) continue;
          mark = 1;
          todo.push_back(n);
        }
      }
      if (patch.bounds.width() >= min_width && patch.bounds.height() >= min_height &&
          patch.pixels * 2 >= patch.bounds.width() * patch.bounds.height())
        found.push_back(patch);
    }
  }
  return found;
}

// The page's primary button: the largest filled patch wider than twice its
// height (the card's background is not; the welcome page has no other).
// Later pages are read in the colour the first button had, so cards and
// tracks of other colours are never taken for it.
std::optional<Patch> primary_button(const QImage& image, std::optional<QRgb> colour) {
  std::optional<Patch> best;
  for (const Patch& p : patches(image, 80, 24))
    if (p.bounds.width() >= 2 * p.bounds.height() && (!colour || p.colour == *colour) &&
        (!best || p.pixels > best->pixels))
      best = p;
  return best;
}

// How much of the step track at the top of the card is filled with colour.
int steps_filled(const QImage& image, QRgb accent) {
  int n = 0;
  for (int y = 0; y < std::min(image.height(), 80); ++y)
    for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == accent;
  return n;
}

class AssistantRoadTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    const QString missing = x11::missing_tool({"xdotool", "espeak-ng", "paplay", "pactl"});
    ASSERT_TRUE(missing.isEmpty()) << missing.toStdString() << " is needed (scripts/install-deps.sh installs it)";
    // A user's shell: no variable of the program's own, no Windows folders,
    // the desktop's own platform.
    for (const char* name :
         {"PARLOVANCE_DIAGNOSTICS_DIR", "APPDATA", "LOCALAPPDATA", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "LD_PRELOAD"})
      env.unset(name);
    env.set("XDG_STATE_HOME", path("home/.local/state"));
    env.set("XDG_CACHE_HOME", path("home/.cache"));
    env.set("XDG_DATA_HOME", path("home/.local/share"));
    env.set("XDG_CONFIG_HOME", path("home/.config"));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.setWorkingDirectory(path("home"));
  }
  // The user's environment, with the program's every name lookup and
  // connection written down (by a preloaded library that changes nothing).
  QProcessEnvironment program_environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LD_PRELOAD", PV_CONNECTION_LOG_LIBRARY);
    environment.insert("PV_CONNECTION_LOG", path("connections.log"));
    return environment;
  }
  void TearDown() override {
    if (app.state() != QProcess::NotRunning) {
      app.kill();
      app.waitForFinished(5000);
    }
    // The recognition server the program started, should it outlive it.
    for (qint64 pid : servers()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    QFile::remove(PV_ASSISTANT_ROAD_TRUSTED_CA);
    const QString folder = path("program");
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList folders{folder};
    while (it.hasNext()) folders << it.next();
    for (const QString& f : folders)
      QFile::setPermissions(f, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    TempEnvTest::TearDown();
  }

  // The recognition servers running from under this test's folder.
  QList<qint64> servers() const {
    QList<qint64> found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
      const QString exe = QFileInfo("/proc/" + pid + "/exe").symLinkTarget();
      if (exe.startsWith(root()) && QFileInfo(exe).fileName() == "whisper-server") found << pid.toLongLong();
    }
    return found;
  }
  QString data_dir() const { return path("home/.local/share/ParlovanceDev"); }
  QString events() const { return QString::fromUtf8(file_bytes(data_dir() + "/system-audio-trace.log")); }
  // The events of that name, one JSON record each.
  std::vector<Json> events_named(const QString& name) const {
    std::vector<Json> found;
    for (const QString& line : events().split('\n', Qt::SkipEmptyParts)) {
      const Json record = Json::parse(line.trimmed().toStdString(), nullptr, false);
      if (record.is_object() && record.value("event", std::string()) == name.toStdString()) found.push_back(record);
    }
    return found;
  }
  std::string what_happened() {
    output += app.readAll();
    return "program output:\n" + output.toStdString() + "\nevents:\n" + events().right(6000).toStdString();
  }

  // Runs the copy in the program folder with these arguments, as a user in
  // their home does; its exit code.
  int command(const QStringList& arguments, QByteArray* said) {
    QProcess cli;
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.setWorkingDirectory(path("home"));
    cli.setProcessEnvironment(program_environment());
    cli.start(exe, arguments);
    if (!cli.waitForFinished(120000)) return -1;
    if (said) *said = cli.readAll();
    return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
  }

  // Waits until the assistant shows a primary button of the accent colour
  // that has stayed where it is for a quarter of a second (the page's own
  // animations are over), with the step track filled more than `after`.
  std::optional<Patch> settled_button(int after, int* filled) {
    std::optional<Patch> last;
    int last_filled = -1;
    QElapsedTimer still;
    QImage image;
    const bool settled = wait_until(
        [&] {
          image = grab(window);
          const std::optional<Patch> now = primary_button(image, accent);
          const int fill = steps_filled(image, accent.value_or(now ? now->colour : 0));
          const bool same = now && last && now->bounds == last->bounds && fill == last_filled;
          if (!same) still.start();
          last = now;
          last_filled = fill;
          return same && fill > after && still.elapsed() >= 250;
        },
        20000);
    if (!settled) {
      // What the assistant showed, for the failure's reader.
      const QString shown = QFileInfo(PV_ASSISTANT_ROAD_TRUSTED_CA).path() + "/last-assistant-page.png";
      image.save(shown);
      std::cout << "the assistant's last page seen: " << shown.toStdString() << "\n";
      return std::nullopt;
    }
    if (filled) *filled = last_filled;
    return last;
  }
  // Clicks the page's settled primary button once.
  bool click_button(int after, int* filled) {
    const std::optional<Patch> button = settled_button(after, filled);
    return button && click(*button);
  }
  bool click(const Patch& button) {
    if (!accent) accent = button.colour;
    // The pointer leaves at once, so the next page's button is not seen in
    // its hover colour.
    return x11::click(window.topLeft() + button.bounds.center()) &&
           x11::move_pointer(window.bottomRight() + QPoint(20, 20));
  }

  QProcess app;
  QByteArray output;
  QString exe;
  QRect window;
  std::optional<QRgb> accent;
};

TEST_F(AssistantRoadTest, TheReadmesRoadFromTheAssistantsDownloadToADictationThroughTheRealServer) {
  PulseTestServer sound(path("pulse"), env);
  ASSERT_TRUE(sound.running()) << sound.skip_reason;

  // ---- the program and its runtime package, in a folder it cannot write ----
  const QString folder = path("program");
  exe = folder + "/parlovance";
  ASSERT_TRUE(QDir().mkpath(folder + "/runtime/payloads"));
  ASSERT_TRUE(QFile::copy(PV_ASSISTANT_ROAD_PROGRAM, exe));
  const QString package = PV_RUNTIME_PACKAGE_DIR;
  ASSERT_TRUE(QFile::copy(package + "/runtime-manifest.json", folder + "/runtime/runtime-manifest.json"));
  for (const QString& payload : QDir(package + "/payloads").entryList(QDir::Files))
    ASSERT_TRUE(QFile::copy(package + "/payloads/" + payload, folder + "/runtime/payloads/" + payload));
  const auto read_only = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
  const auto read_only_exe = read_only | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
  for (const QString& payload : QDir(folder + "/runtime/payloads").entryList(QDir::Files))
    ASSERT_TRUE(QFile::setPermissions(folder + "/runtime/payloads/" + payload, read_only));
  ASSERT_TRUE(QFile::setPermissions(folder + "/runtime/runtime-manifest.json", read_only));
  for (const QString& f : {exe, folder + "/runtime/payloads", folder + "/runtime", folder})
    ASSERT_TRUE(QFile::setPermissions(f, read_only_exe));
  // Root may write anyway: every change in the folder is seen.
  FolderWatch watch(folder);

  // ---- the loopback model host at the address of the program's record ----
  const QByteArray model = file_bytes(PV_ASSISTANT_ROAD_MODEL);
  ASSERT_FALSE(model.isEmpty());
  fakes::ModelDownloadServer host;
  host.serve(fakes::FakeModelFile{MODEL_FILE, model.toStdString(), sha256_of(model).toStdString()});
  fakes::LoopbackRelay relay(PV_ASSISTANT_ROAD_PORT, host.port());
  ASSERT_EQ(relay.error(), "");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(PV_ASSISTANT_ROAD_TRUSTED_CA).path()));
  {
    QFile authority(PV_ASSISTANT_ROAD_TRUSTED_CA);
    ASSERT_TRUE(authority.open(QIODevice::WriteOnly));
    authority.write(fakes::TestTls::instance().ca_pem());
  }

  // ---- the first start opens the set-up assistant ----
  QElapsedTimer clock;
  clock.start();
  app.setProcessEnvironment(program_environment());
  app.start(exe, {});
  ASSERT_TRUE(app.waitForStarted(5000));
  ASSERT_TRUE(wait_until([&] { return assistant_window(app.processId(), &window) != 0; }, 30000))
      << "no set-up assistant on the first start\n"
      << what_happened();

  // Welcome, how to dictate, the shortcut: one click each. Each page is
  // told from the one before by its step track, filled one step further.
  int filled = -1;
  for (const char* page : {"welcome", "how to dictate", "shortcut"}) {
    ASSERT_TRUE(click_button(filled, &filled)) << "the " << page << " page has no button to go on\n" << what_happened();
  }
  // The progress bar's filled part below the step track.
  const auto bar_fill = [&](const QImage& image) {
    int widest = 0;
    for (const Patch& p : patches(image, 20, 5))
      if (p.colour == *accent && p.bounds.height() <= 10 && p.bounds.top() > 80)
        widest = std::max(widest, p.bounds.width());
    return widest;
  };
  // The model page: one click downloads.
  int model_page = 0;
  const std::optional<Patch> download = settled_button(filled, &model_page);
  ASSERT_TRUE(download) << "the model page has no download button\n" << what_happened();
  EXPECT_EQ(bar_fill(grab(window)), 0) << "the progress bar is filled before the download";
  ASSERT_TRUE(click(*download));
  ASSERT_TRUE(wait_until([&] { return !events_named("model_step.download_started").empty(); }, 10000))
      << "one click did not start the download\n"
      << what_happened();
  ASSERT_TRUE(wait_until(
      [&] {
        return !events_named("model_step.downloaded").empty() || !events_named("model_step.download_failed").empty();
      },
      30000))
      << what_happened();
  ASSERT_TRUE(events_named("model_step.download_failed").empty()) << what_happened();
  EXPECT_EQ(events_named("model_step.downloaded").front()["payload"].value("model_id", std::string()), "base-q8");
  // The download streamed through the request child: neither libcurl nor a
  // TLS library came into the program.
  QFile maps(QStringLiteral("/proc/%1/maps").arg(app.processId()));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  const QString mapped = QString::fromUtf8(maps.readAll());
  ASSERT_TRUE(mapped.contains("libQt6Widgets")) << "the maps read are not the program's";
  static const QRegularExpression tls(
      QStringLiteral("/\\S*(libcurl|libssl|libcrypto|libgnutls|libnghttp2|libkrb5|libgssapi_krb5)\\.so\\S*"));
  QStringList tls_mapped;
  for (auto found = tls.globalMatch(mapped); found.hasNext();) tls_mapped << found.next().captured(0);
  tls_mapped.removeDuplicates();
  EXPECT_EQ(tls_mapped, QStringList()) << "the download loaded TLS into the program";
  EXPECT_EQ(host.downloads_of(MODEL_FILE), 1u);
  EXPECT_EQ(events_named("model_step.download_started").size(), 1u);
  // The end as the page shows it: the progress bar filled from end to end.
  const std::optional<Patch> continue_button = settled_button(filled, &filled);
  ASSERT_TRUE(continue_button) << "no button to go on after the download\n" << what_happened();
  EXPECT_EQ(filled, model_page) << "the download's click left the model page";
  // At the download's end the bar is filled from end to end.
  EXPECT_GE(bar_fill(grab(window)), 400) << "the progress bar is not full at the download's end";
  QString installed;
  QDirIterator found(path("home"), {MODEL_FILE}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  if (found.hasNext()) installed = found.next();
  ASSERT_FALSE(installed.isEmpty()) << "the downloaded model is nowhere in the user's folders";
  EXPECT_EQ(sha256_of(file_bytes(installed)), sha256_of(model));

  // Continue, then the language page's finish.
  ASSERT_TRUE(click_button(model_page - 1, &filled)) << what_happened();
  ASSERT_TRUE(click_button(model_page, &filled)) << "the last page has no finish button\n" << what_happened();
  ASSERT_TRUE(wait_until([&] { return assistant_window(app.processId(), nullptr) == 0; }, 10000))
      << "the assistant did not close on finish\n"
      << what_happened();
  std::cout << "assistant done after " << clock.elapsed() << " ms\n";

  // ---- a dictation with speech into the microphone ----
  const QString speech = path("speech.wav");
  ASSERT_EQ(QProcess::execute("espeak-ng", {"-v", "en", "-s", "150", "-w", speech,
                                            "Parlovance hears this sentence through the sound server."}),
            0);
  const auto play_speech = [&] {
    return QProcess::execute("paplay", {QStringLiteral("--device=%1").arg(TEST_SINK), speech}) == 0;
  };
  const auto unheard = [&] {
    int n = 0;
    for (const Json& e : events_named("transcribe.completed")) n += e["payload"].value("meaningful", true) == false;
    return n;
  };
  const auto answered = [&] {
    int n = 0;
    for (const Json& e : events_named("local_inference.request_completed"))
      n += e["payload"].value("status_code", 0) == 200;
    return n;
  };
  // The README's dictation: Ctrl+Space held while speaking.
  x11::run({"xdotool", "keydown", "ctrl", "keydown", "space"});
  const bool played = play_speech();
  x11::run({"xdotool", "keyup", "space", "keyup", "ctrl"});
  ASSERT_TRUE(played);
  // The server's first answer takes it longest: half a minute on a busy machine.
  ASSERT_TRUE(wait_until([&] { return unheard() == 1; }, 90000))
      << "the hotkey's dictation did not end in the no-speech outcome\n"
      << what_happened();
  EXPECT_EQ(answered(), 1) << "the real server did not answer the hotkey's dictation\n" << what_happened();
  std::cout << "hotkey dictation done after " << clock.elapsed() << " ms\n";

  // The same from the command line, which says the outcome in words. The
  // hotkey's result stays on screen a few seconds and holds new starts
  // until it closes by itself, as a user sees it.
  QByteArray said;
  ASSERT_TRUE(wait_until([&] { return command({"dictate"}, &said) == 0; }, 30000))
      << said.toStdString() << what_happened();
  ASSERT_TRUE(said.contains("Listening")) << said.toStdString();
  ASSERT_TRUE(play_speech());
  EXPECT_EQ(command({"dictate"}, &said), 1) << said.toStdString();
  EXPECT_TRUE(said.contains(NO_SPEECH)) << said.toStdString() << what_happened();
  EXPECT_TRUE(wait_until([&] { return unheard() == 2 && answered() == 2; }, 60000)) << what_happened();
  std::cout << "command-line dictation done after " << clock.elapsed() << " ms\n";
  for (const char* failure : {"transcribe.failed", "transcribe.cloud_failed", "local_inference.request_failed"})
    EXPECT_TRUE(events_named(failure).empty()) << failure << "\n" << what_happened();

  // The server is the package's, installed into the user's data folder, with
  // its lock and its log there too.
  const QList<qint64> running = servers();
  ASSERT_EQ(running.size(), 1) << what_happened();
  const QString server = QFileInfo(QStringLiteral("/proc/%1/exe").arg(running.front())).symLinkTarget();
  EXPECT_TRUE(server.startsWith(data_dir() + "/runtime/")) << server.toStdString();
  const Json manifest = Json::parse(file_bytes(folder + "/runtime/runtime-manifest.json").toStdString());
  std::string packaged;
  for (const Json& f : manifest["files"])
    if (f.value("bundle_relpath", std::string()) == manifest["layout"].value("server_exe", std::string()))
      packaged = f.value("plaintext_sha256", std::string());
  EXPECT_EQ(sha256_of(file_bytes(server)).toStdString(), packaged) << "the running server is not the package's";
  EXPECT_TRUE(QFileInfo::exists(data_dir() + "/runtime/whisper_server.lock"));
  QStringList logs;
  QDirIterator log_files(root(), {"whisper-server.log"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (log_files.hasNext()) logs << log_files.next();
  ASSERT_EQ(logs.size(), 1) << logs.join(' ').toStdString();
  EXPECT_TRUE(logs.front().startsWith(path("home") + "/")) << logs.front().toStdString();

  // ---- quit: nothing was ever written in the program folder ----
  EXPECT_EQ(command({"--quit-existing"}, &said), 0) << said.toStdString();
  ASSERT_TRUE(app.waitForFinished(30000)) << what_happened();
  EXPECT_EQ(app.exitCode(), 0) << what_happened();
  // It asked no host but the loopback model host the record names.
  const QStringList connections =
      QString::fromUtf8(file_bytes(path("connections.log"))).split('\n', Qt::SkipEmptyParts);
  EXPECT_TRUE(connections.contains("loaded 1")) << "the connection log was not loaded";
  EXPECT_TRUE(connections.contains("connect 127.0.0.1")) << "the download was not seen";
  for (const QString& line : connections)
    EXPECT_TRUE(line == "loaded 1" || line == "resolve 127.0.0.1" || line == "resolve localhost" ||
                line.startsWith("connect 127.") || line == "connect ::1")
        << line.toStdString();
  const QStringList written = watch.changes();
  EXPECT_TRUE(written.isEmpty()) << "written in the program folder:\n" << written.join('\n').toStdString();
  std::cout << "whole road in " << clock.elapsed() << " ms\n";
}

}  // namespace
}  // namespace pv::testing

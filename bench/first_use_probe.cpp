// One cold run of something the user does first, for first_use_bench: each
// run is a new process, so that nothing of an earlier run is warm. Prints
// one line of "name=milliseconds" pairs.
//   window [eager]: the setup window's first opening on the home page (built,
//     shown and painted), the longest the event loop then stalls while the
//     user reads, a later opening, each page's first visit, the resident
//     memory before the window, after every page and a while after the
//     close, and the opening after that close; "eager"
//     builds every page at the window's making, as the window did before it
//     built pages at their first visit.
//   press [settle_ms]: a new engine over a private PulseAudio server's sine
//     source and the recognition-server stand-in, pressed settle_ms after
//     its start; the first press to the capture running, and a later one.
//   playback [prepared] [cold]: the history player's first recording (a
//     PCM WAV, as the history keeps them) and a later one, from the load to
//     the first sound at a private PulseAudio server's sink and to the first
//     position reported, and how long the first load's calls held the
//     thread; "prepared" lets the player ready itself first, as the history
//     page has it do once it lists a recording; "cold" drops the recording
//     and the libraries a first player may open from the page cache;
//     "module" plays it through the playback module (Qt's FFmpeg player)
//     as other sources are; and the memory once it is all at rest.
#include <fcntl.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/engine/audio_engine.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "platform/process.h"
#include "sine_microphone.h"
#include "stand_in_engine.h"
#include "support/fake_settings.h"
#include "ui/foundations/theme.h"
#include "ui/history/history_player.h"
#include "ui/setup/setup_window_widget.h"

namespace {

using namespace pv;

// Counts the paints of one widget.
class PaintCount : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

bool wait_for(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

double ms(const QElapsedTimer& clock) { return clock.nsecsElapsed() / 1e6; }

// This process's resident memory, MiB: all of it ("VmRSS"), or its own
// pages that no file backs ("RssAnon").
double resident_mib(const QByteArray& field = "VmRSS") {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  const QByteArray key = field + ':';
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
  return 0;
}

// Runs the event loop for duration_ms.
void rest(int duration_ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The longest the event loop went without running a 5 ms timer over the
// next duration_ms.
double longest_stall(int duration_ms) {
  QElapsedTimer clock, since;
  clock.start();
  since.start();
  double longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    longest = std::max(longest, ms(since));
    since.restart();
  });
  tick.start(5);
  while (clock.elapsed() < duration_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return longest;
}

// Shows the window and waits for its first paint after now.
bool show_and_paint(QWidget& window, PaintCount& paints) {
  const int before = paints.paints;
  window.show();
  return wait_for([&] { return window.windowHandle() && window.windowHandle()->isExposed() && paints.paints > before; });
}

int run_window(bool eager) {
  QTemporaryDir folder;
  const QString db = QDir(folder.path()).filePath(QStringLiteral("history.db"));
  { HistoryRepository create(db); }
  HistoryService history(std::make_unique<HistoryRepository>(db));
  pv::testing::FakeSettings settings;
  theme::apply_ui_theme(QStringLiteral("light"));
  // The bubble is up before the window is first asked for.
  QLabel bubble(QStringLiteral("Parlovance"));
  bubble.setWindowFlags(Qt::FramelessWindowHint | Qt::Tool);
  bubble.resize(120, 48);
  bubble.show();
  if (!wait_for([&] { return bubble.windowHandle() && bubble.windowHandle()->isExposed(); })) return 2;
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();

  SetupWindowHost host;
  host.history_service = [&history] { return &history; };
  rest(500);
  const double resident_before = resident_mib();
  const double anon_before = resident_mib("RssAnon");
  PaintCount paints;
  QElapsedTimer clock;
  clock.start();
  // Under callgrind only the opening's own work on this thread is counted:
  // the build, the layout and one paint, without the wait for the server.
  CALLGRIND_TOGGLE_COLLECT;
  SetupWindowWidget window(settings, host);
  if (eager)
    for (const auto& [key, text] : setup_window::NAV_PAGES()) window.page_widget(key);
  window.installEventFilter(&paints);
  window.show_page(QStringLiteral("menu"));
  window.prepare_initial_size();
  if (RUNNING_ON_VALGRIND) {
    window.show();
    QCoreApplication::sendPostedEvents();
    window.repaint();
  }
  CALLGRIND_TOGGLE_COLLECT;
  if (!show_and_paint(window, paints)) return 3;
  const double first = ms(clock);
  // The user reads the home page a moment: what the window builds meanwhile
  // holds the event loop at most this long.
  const double reading_stall = longest_stall(1500);

  window.hide();
  // A closed window may let its native window go.
  wait_for([&] { return !window.windowHandle() || !window.windowHandle()->isExposed(); }, 2000);
  clock.restart();
  window.show_page(QStringLiteral("menu"));
  if (!show_and_paint(window, paints)) return 3;
  const double later = ms(clock);

  double slowest_visit = 0;
  QString visits;
  for (const auto& [key, text] : setup_window::NAV_PAGES()) {
    if (key == QLatin1String("menu")) continue;
    const int before = paints.paints;
    clock.restart();
    window.show_page(key);
    window.update();
    if (!wait_for([&] { return paints.paints > before; })) return 3;
    const double visit = ms(clock);
    slowest_visit = std::max(slowest_visit, visit);
    visits += QStringLiteral(" visit_%1_ms=%2").arg(key).arg(visit, 0, 'f', 2);
  }
  rest(500);
  const double resident_visited = resident_mib();
  const double anon_visited = resident_mib("RssAnon");
  // Closed a while, as between two uses; then opened again.
  window.hide();
  rest(1500);
  const double resident_closed = resident_mib();
  const double anon_closed = resident_mib("RssAnon");
  clock.restart();
  window.show_page(QStringLiteral("menu"));
  if (!show_and_paint(window, paints)) return 3;
  const double reopened = ms(clock);
  std::printf(
      "first_ms=%.2f later_ms=%.2f reading_stall_ms=%.2f slowest_first_visit_ms=%.2f%s resident_before_mib=%.1f "
      "resident_visited_mib=%.1f resident_closed_mib=%.1f anon_before_mib=%.1f anon_visited_mib=%.1f "
      "anon_closed_mib=%.1f reopened_ms=%.2f\n",
      first, later, reading_stall, slowest_visit, qPrintable(visits), resident_before, resident_visited,
      resident_closed, anon_before, anon_visited, anon_closed, reopened);
  return 0;
}

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

int run_press(int settle_ms) {
  bench::SineMicrophoneHome home;
  if (!home.ready()) return 4;
  home.sound->run({"pactl", "set-default-source", "pv_sine"});
  const QDir& root = home.root;
  StandInEngine made = engine_over_stand_in(root);
  AudioEngine& engine = *made.engine;
  if (!engine.set_transcription_model(made.model) || !engine.wait_for_server_ready(20)) return 5;

  std::mutex lock;
  std::condition_variable changed;
  std::int64_t ready = 0, finished = 0;
  Clock::time_point ready_at;
  QObject::connect(
      &engine, &AudioEngine::capture_ready, &engine,
      [&](qint64 id) {
        std::lock_guard guard(lock);
        ready = id;
        ready_at = Clock::now();
        changed.notify_all();
      },
      Qt::DirectConnection);
  QObject::connect(
      &engine, &AudioEngine::text_recognized, &engine,
      [&](qint64 id, const QString&) {
        std::lock_guard guard(lock);
        finished = id;
        changed.notify_all();
      },
      Qt::DirectConnection);
  engine.start();
  // As long as the program's start takes to settle before a user presses.
  QThread::msleep(static_cast<unsigned long>(settle_ms));
  std::vector<double> presses;
  for (std::int64_t session = 1; session <= 3; ++session) {
    const Clock::time_point pressed = Clock::now();
    engine.set_recording(true, session, "ptt");
    std::unique_lock guard(lock);
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return ready == session; })) return 6;
    presses.push_back(ms_between(pressed, ready_at));
    guard.unlock();
    QThread::msleep(400);
    engine.set_recording(false);
    guard.lock();
    if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return finished == session; })) return 6;
    guard.unlock();
    QThread::msleep(200);
  }
  std::printf("first_press_ms=%.2f later_press_ms=%.2f\n", presses[0], std::min(presses[1], presses[2]));
  made.engine.reset();
  return 0;
}

// The playback module: this build's, or PV_BENCH_PLAYBACK_MODULE's (another
// build's, to compare in one run).
QString playback_module() {
  const QString other = qEnvironmentVariable("PV_BENCH_PLAYBACK_MODULE");
  return other.isEmpty() ? QStringLiteral(PV_PLAYBACK_MODULE) : other;
}

// Where the sound library lies, as the loader's cache has it, without
// opening it; empty when absent.
QString pulse_library() {
  ChildProcess ldconfig;
  ldconfig.start({QStringLiteral("/sbin/ldconfig"), QStringLiteral("-p")});
  ldconfig.wait_for(10.0);
  for (const QByteArray& line : ldconfig.stdout_data().split('\n')) {
    const int arrow = line.indexOf("=> /");
    if (line.trimmed().startsWith("libpulse.so.0 ") && arrow >= 0) return QString::fromLocal8Bit(line.mid(arrow + 3).trimmed());
  }
  return {};
}

// The files a first playback may open that this process has not: the
// recording, the sound library and every library it links for a PCM WAV;
// the playback module, Qt Multimedia's FFmpeg back end and every library
// either links for anything else.
QStringList playback_files(const QString& recording) {
  QStringList files{recording, playback_module()};
  if (const QString pulse = pulse_library(); !pulse.isEmpty()) files << pulse;
  for (const QString& folder : QCoreApplication::libraryPaths()) {
    const QString plugin = QDir(folder).filePath(QStringLiteral("multimedia/libffmpegmediaplugin.so"));
    if (QFileInfo::exists(plugin)) files << plugin;
  }
  QStringList libraries;
  for (const QString& file : files.mid(1)) {
    ChildProcess ldd;
    ldd.start({QStringLiteral("ldd"), file});
    ldd.wait_for(10.0);
    for (const QByteArray& line : ldd.stdout_data().split('\n')) {
      const int arrow = line.indexOf("=> /");
      if (arrow >= 0) libraries << QString::fromLocal8Bit(line.mid(arrow + 3).split(' ').value(0));
    }
  }
  files << libraries;
  files.removeDuplicates();
  return files;
}

// Drops the page cache of those files, as after a reboot: pages that a
// running process maps stay, as they would.
void make_cold(const QStringList& files) {
  for (const QString& file : files) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Records the sink's monitor through parec, a child of its own, so that this
// process opens no sound library before the player does, and notes when the
// first sound arrives there.
class SinkListener {
 public:
  // Returns once the monitor delivers: a null sink renders its first two
  // seconds in one block, and plays nothing new until that has passed.
  SinkListener() {
    ChildProcess::Options options;
    options.keep_output = false;
    options.capture_stderr = false;
    options.on_stdout = [this](const QByteArray& chunk) { heard(chunk); };
    _recorder.start({QStringLiteral("parec"), QStringLiteral("--device=%1.monitor").arg(pv::testing::TEST_SINK),
                     QStringLiteral("--rate=48000"), QStringLiteral("--channels=1"), QStringLiteral("--format=s16le"),
                     QStringLiteral("--latency-msec=1"), QStringLiteral("--raw")},
                    options);
    std::unique_lock guard(_lock);
    if (!_heard.wait_for(guard, std::chrono::seconds(10), [&] { return _live; }))
      throw std::runtime_error("the test sink's monitor delivers nothing");
  }
  ~SinkListener() { _recorder.stop(1.0); }
  // The press: from now on the first sound is noted, though it may come
  // before anyone waits for it (as it does before the first position).
  void press() {
    std::lock_guard guard(_lock);
    _sound.reset();
    _from = Clock::now();
  }
  // Waits for the first sound since the press; milliseconds from it, or -1.
  double first_sound(std::chrono::seconds wait) {
    std::unique_lock guard(_lock);
    if (!_heard.wait_for(guard, wait, [&] { return _sound.has_value(); })) return -1;
    return std::chrono::duration<double, std::milli>(*_sound - _from).count();
  }

 private:
  // On the recorder's reader thread.
  void heard(const QByteArray& chunk) {
    bool loud = false;
    for (qsizetype i = 0; i + 1 < chunk.size() && !loud; i += 2)
      loud = std::abs(qFromLittleEndian<qint16>(chunk.constData() + i)) > 327;  // 0.01 of full scale
    const Clock::time_point now = Clock::now();
    std::lock_guard guard(_lock);
    const bool heard = loud && !_sound && now > _from;
    if (heard) _sound = now;
    if (heard || !_live) _heard.notify_all();
    _live = true;
  }
  std::mutex _lock;
  std::condition_variable _heard;
  bool _live = false;
  Clock::time_point _from = Clock::time_point::max();
  std::optional<Clock::time_point> _sound;
  ChildProcess _recorder;  // last: stopped first
};

int run_playback(bool prepared, bool cold, bool module_only) {
  QTemporaryDir sandbox;
  pv::testing::ScopedEnv env;
  const QDir root(sandbox.path());
  pv::testing::PulseTestServer sound(root.filePath("pulse"), env);
  if (!sound.running()) return 4;
  const QString wav = root.filePath("tone.wav");
  pv::testing::PulseTestServer::write_tone(wav, 440.0, 2.0);
  QFile file(wav);  // outlives the player, which reads it
  if (!file.open(QIODevice::ReadOnly)) return 2;
  std::unique_ptr<SinkListener> listener;
  try {
    listener = std::make_unique<SinkListener>();
  } catch (const std::exception&) {
    return 4;
  }
  if (cold) make_cold(playback_files(wav));
  QtHistoryPlayer player(nullptr, playback_module(),
                         module_only ? QtHistoryPlayer::Route::module_only : QtHistoryPlayer::Route::wav_direct);
  double reading_stall = 0;
  if (prepared) {
    player.prepare();
    // A user reads the page a while before pressing play: how long the
    // preparation holds the event loop meanwhile.
    reading_stall = longest_stall(2000);
  }
  bool playing = false;
  QObject::connect(&player, &HistoryPlayer::position_changed, [&](qint64 position) { playing = position > 0; });
  QElapsedTimer clock;
  clock.start();
  listener->press();
  CALLGRIND_TOGGLE_COLLECT;
  player.set_source_device(&file, QUrl::fromLocalFile(wav));
  player.play();
  CALLGRIND_TOGGLE_COLLECT;
  const double asked = ms(clock);
  if (!wait_for([&] { return playing; })) return 3;
  const double first = ms(clock);
  const double first_sound = listener->first_sound(std::chrono::seconds(10));
  // A later recording, as the user picks the next one, after the first's
  // sound has left the sink.
  player.stop();
  player.clear_source();
  rest(300);
  file.seek(0);
  playing = false;
  clock.restart();
  listener->press();
  player.set_source_device(&file, QUrl::fromLocalFile(wav));
  player.play();
  if (!wait_for([&] { return playing; })) return 3;
  const double later = ms(clock);
  const double later_sound = listener->first_sound(std::chrono::seconds(10));
  player.stop();
  player.clear_source();
  // At rest again, as after the user listened: what stays of the playback.
  rest(500);
  std::printf(
      "first_sound_ms=%.2f later_sound_ms=%.2f first_play_ms=%.2f later_play_ms=%.2f "
      "first_load_and_play_calls_ms=%.2f prepare_stall_ms=%.2f resident_after_mib=%.1f anon_after_mib=%.1f\n",
      first_sound, later_sound, first, later, asked, reading_stall, resident_mib(), resident_mib("RssAnon"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program plays: Qt Multimedia's FFmpeg back end.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  // Only the window needs a display.
  if (mode != QLatin1String("window")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString option = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  if (mode == QLatin1String("window")) return run_window(option == QLatin1String("eager"));
  if (mode == QLatin1String("press")) return run_press(option.isEmpty() ? 2000 : option.toInt());
  if (mode == QLatin1String("playback")) {
    const QStringList options = QCoreApplication::arguments().mid(2);
    return run_playback(options.contains(QLatin1String("prepared")), options.contains(QLatin1String("cold")),
                        options.contains(QLatin1String("module")));
  }
  std::fprintf(stderr, "usage: first_use_probe window [eager] | press [settle_ms] | playback [prepared] [cold] [module]\n");
  return 1;
}

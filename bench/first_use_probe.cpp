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
//   playback [prepared]: the history player's first recording and a later
//     one, from the load to the first position reported, over a private
//     PulseAudio server, and how long the first load's calls held the
//     thread; "prepared" lets the player ready itself first, as the history
//     page has it do when shown.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/engine/audio_engine.h"
#include "core/history/history_repository.h"
#include "core/history/history_service.h"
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

// This process's resident memory, MiB.
double resident_mib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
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
  PaintCount paints;
  QElapsedTimer clock;
  clock.start();
  SetupWindowWidget window(settings, host);
  if (eager)
    for (const auto& [key, text] : setup_window::NAV_PAGES()) window.page_widget(key);
  window.installEventFilter(&paints);
  window.show_page(QStringLiteral("menu"));
  window.prepare_initial_size();
  if (!show_and_paint(window, paints)) return 3;
  const double first = ms(clock);
  // The user reads the home page a moment: what the window builds meanwhile
  // holds the event loop at most this long.
  const double reading_stall = longest_stall(1500);

  window.hide();
  wait_for([&] { return !window.windowHandle()->isExposed(); }, 2000);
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
  // Closed a while, as between two uses; then opened again.
  window.hide();
  rest(1500);
  const double resident_closed = resident_mib();
  clock.restart();
  window.show_page(QStringLiteral("menu"));
  if (!show_and_paint(window, paints)) return 3;
  const double reopened = ms(clock);
  std::printf(
      "first_ms=%.2f later_ms=%.2f reading_stall_ms=%.2f slowest_first_visit_ms=%.2f%s resident_before_mib=%.1f "
      "resident_visited_mib=%.1f resident_closed_mib=%.1f reopened_ms=%.2f\n",
      first, later, reading_stall, slowest_visit, qPrintable(visits), resident_before, resident_visited,
      resident_closed, reopened);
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

int run_playback(bool prepared) {
  QTemporaryDir sandbox;
  pv::testing::ScopedEnv env;
  const QDir root(sandbox.path());
  pv::testing::PulseTestServer sound(root.filePath("pulse"), env);
  if (!sound.running()) return 4;
  const QString wav = root.filePath("tone.wav");
  pv::testing::PulseTestServer::write_tone(wav, 440.0, 2.0);
  QFile file(wav);  // outlives the player, which reads it
  if (!file.open(QIODevice::ReadOnly)) return 2;
  QtHistoryPlayer player(nullptr, QStringLiteral(PV_PLAYBACK_MODULE));
  if (prepared) {
    player.prepare();
    // A user reads the page a while before pressing play.
    QElapsedTimer rest;
    rest.start();
    while (rest.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  bool playing = false;
  QObject::connect(&player, &HistoryPlayer::position_changed, [&](qint64 position) { playing = position > 0; });
  QElapsedTimer clock;
  clock.start();
  player.set_source_device(&file, QUrl::fromLocalFile(wav));
  player.play();
  const double asked = ms(clock);
  if (!wait_for([&] { return playing; })) return 3;
  const double first = ms(clock);
  // A later recording, as the user picks the next one.
  player.stop();
  player.clear_source();
  file.seek(0);
  playing = false;
  clock.restart();
  player.set_source_device(&file, QUrl::fromLocalFile(wav));
  player.play();
  if (!wait_for([&] { return playing; })) return 3;
  std::printf("first_play_ms=%.2f later_play_ms=%.2f first_load_and_play_calls_ms=%.2f\n", first, ms(clock), asked);
  player.stop();
  player.clear_source();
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
  if (mode == QLatin1String("playback")) return run_playback(option == QLatin1String("prepared"));
  std::fprintf(stderr, "usage: first_use_probe window [eager] | press [settle_ms] | playback [prepared]\n");
  return 1;
}

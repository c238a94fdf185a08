// The user's clipboard around a dictation on a private X server, at 1, 32
// and 128 MiB: the backup (every format read from the owner), the restore
// (our offer read back whole by another client) and the hand-on at quit
// (until the keeper owns it), each timed, with this process's peak memory
// above what it held before and the keeper's resident memory as it serves.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/input/clipboard_keeper.h"
#include "core/input/clipboard_text_writer.h"
#include "platform/x11_selection_notify.h"
#include "private_x_server.h"

namespace {

using namespace pv;

long long proc_kib(const QString& pid, const char* file, const QByteArray& key) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid, QLatin1String(file)));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// The peak resident memory starts again from what is resident now.
void reset_peak() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) { return x11::intern_atom(c, name); }

// Another client pasting: the clipboard's text, read whole (INCR too) on a
// connection of its own; the number of bytes, -1 when refused.
long long paste_size() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t property = atom(c, "PV_PASTE"), incr = atom(c, "INCR");
  xcb_convert_selection(c, window, atom(c, "CLIPBOARD"), atom(c, "UTF8_STRING"), property, XCB_CURRENT_TIME);
  xcb_flush(c);
  long long size = -1;
  bool steps = false;
  const auto take = [&] {
    long long length = 0;
    for (std::uint32_t offset = 0;;) {
      auto* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20), nullptr);
      if (!reply) break;
      steps = steps || reply->type == incr;
      const int n = xcb_get_property_value_length(reply);
      length += reply->type == incr ? 0 : n;
      offset += static_cast<std::uint32_t>(n / 4);
      const bool more = reply->bytes_after > 0 && n > 0;
      std::free(reply);
      if (!more) break;
    }
    xcb_delete_property(c, window, property);
    xcb_flush(c);
    return length;
  };
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const int type = event->response_type & 0x7f;
    const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
    const auto* changed = reinterpret_cast<xcb_property_notify_event_t*>(event);
    bool done = false;
    if (type == XCB_SELECTION_NOTIFY) {
      if (notify->property == XCB_ATOM_NONE) {
        done = true;
      } else {
        size = take();
        done = !steps;
      }
    } else if (type == XCB_PROPERTY_NOTIFY && steps && changed->atom == property &&
               changed->state == XCB_PROPERTY_NEW_VALUE) {
      const long long step = take();
      size += step;
      done = step == 0;
    }
    std::free(event);
    if (done) break;
  }
  xcb_disconnect(c);
  return size;
}

void BM_ClipboardAroundADictation(benchmark::State& state) {
  const qsizetype size = state.range(0) * 1024 * 1024;
  ChildProcess xvfb;
  if (!bench::start_private_x_server(xvfb)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "clipboard_backup_bench";
  char* argv[] = {name, nullptr};
  auto app = std::make_unique<QGuiApplication>(argc, argv);
  clipboard_keeper::set_program(QStringLiteral(PV_CLIPBOARD_KEEPER_EXE));
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  const xcb_atom_t clipboard = atom(x, "CLIPBOARD");
  QByteArray text(size, 'a');
  for (qsizetype i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
  QClipboard* qt = QGuiApplication::clipboard();
  double backup_s = 0, restore_s = 0, hand_on_s = 0, backup_peak = 0, restore_peak = 0, keeper_rss = 0;
  for (auto _ : state) {
    // The user's copy: a keeper serves it as any owner would.
    std::atomic<bool> changed{false};
    const auto watch = QObject::connect(qt, &QClipboard::changed, [&](QClipboard::Mode m) {
      changed = changed || m == QClipboard::Clipboard;
    });
    const auto user = clipboard_keeper::start(clipboard_keeper::Road::X11,
                                              {{{{QStringLiteral("text/plain"), text}}}, {}});
    if (!user || !bench::wait_for([&] { return changed.load(); }, 10000)) {
      state.SkipWithError("the user's copy did not arrive");
      break;
    }
    QObject::disconnect(watch);
    const long long before = proc_kib(QStringLiteral("self"), "status", "VmRSS:");
    reset_peak();
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QMimeData> backup = ClipboardTextWriter::_backup_clipboard(qt);
    backup_s = timer.nsecsElapsed() / 1e9;
    backup_peak = (proc_kib(QStringLiteral("self"), "status", "VmHWM:") - before) / 1024.0;
    // Ours again (the user's owner goes as a program that quit), read whole
    // by another client.
    ::kill(*user, SIGTERM);
    reset_peak();
    timer.restart();
    qt->setMimeData(backup.release());
    std::atomic<long long> pasted{-2};
    std::thread reader([&] { pasted = paste_size(); });
    bench::wait_for([&] { return pasted.load() != -2; }, 60000);
    reader.join();
    restore_s = timer.nsecsElapsed() / 1e9;
    restore_peak = (proc_kib(QStringLiteral("self"), "status", "VmHWM:") - before) / 1024.0;
    if (pasted.load() != size) {
      state.SkipWithError("the restored clipboard came back short");
      break;
    }
    // Quit: what we offer goes to a keeper.
    clipboard_keeper::Kept kept;
    kept.clipboard = clipboard_keeper::contents_of(*qt->mimeData());
    timer.restart();
    if (!clipboard_keeper::hand_on_x11(kept)) {
      state.SkipWithError("the keeper did not take over");
      break;
    }
    hand_on_s = timer.nsecsElapsed() / 1e9;
    if (x11::selection_owner(x, clipboard) == XCB_NONE || paste_size() != size) state.SkipWithError("the keeper served it short");
    // The keeper serving this bench's own X server; a keeper of the user's
    // desktop, on another display, is left alone.
    const QByteArray display = qgetenv("DISPLAY");
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
      if (!cmdline.open(QIODevice::ReadOnly)) continue;
      const QList<QByteArray> argv = cmdline.readAll().split('\0');
      if (argv.size() < 4 || argv[1] != clipboard_keeper::SERVE_SWITCH || argv[2] != "x11" || argv[3] != display)
        continue;
      keeper_rss = proc_kib(entry, "status", "VmRSS:") / 1024.0;
      ::kill(entry.toInt(), SIGTERM);
    }
    state.SetIterationTime(backup_s + restore_s + hand_on_s);
  }
  state.counters["backup_s"] = backup_s;
  state.counters["backup_peak_MiB"] = backup_peak;
  state.counters["restore_and_read_s"] = restore_s;
  state.counters["restore_peak_MiB"] = restore_peak;
  state.counters["hand_on_s"] = hand_on_s;
  state.counters["keeper_resident_MiB"] = keeper_rss;
  std::fprintf(stderr,
               "%lld MiB: backup %.3f s (peak +%.0f MiB), restore read back %.3f s (peak +%.0f MiB), hand-on %.3f s, "
               "keeper resident %.1f MiB\n",
               static_cast<long long>(state.range(0)), backup_s, backup_peak, restore_s, restore_peak, hand_on_s,
               keeper_rss);
  xcb_disconnect(x);
  clipboard_keeper::set_program({});
  app.reset();
  xvfb.stop(2.0);
}
BENCHMARK(BM_ClipboardAroundADictation)->Arg(1)->Arg(32)->Arg(128)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

#include "core/input/clipboard_text_writer.h"

#include <QtGui/qguiapplication_platform.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QScopeGuard>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <tuple>

#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/desktop_windows.h"
#include "platform/x11_clipboard_watch.h"
#include "platform/x11_keyboard.h"
#include "platform/x11_selection_read.h"

namespace pv {
namespace {

using diag_trace::trace_event;
using diag_trace::trace_exception;
using text_utils::trimmed;

xcb_connection_t* application_x11_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

class X11ReadWatch : public ClipboardReadWatch {
 public:
  X11ReadWatch() : _watch(application_x11_connection()) {}
  std::optional<std::chrono::steady_clock::time_point> last_read() const override { return _watch.last_read(); }
  void begin_offer() override { _watch.begin_offer(); }
  void begin_offer_to(std::uint64_t target_window) override {
    _watch.begin_offer(static_cast<std::uint32_t>(target_window));
  }
  bool tells_target_reads() const override { return true; }
  std::optional<std::chrono::steady_clock::time_point> last_target_formats_query() const override {
    return _watch.last_target_formats_query();
  }
  std::optional<std::chrono::steady_clock::time_point> last_target_text_read() const override {
    return _watch.last_target_text_read();
  }
  std::optional<std::chrono::steady_clock::time_point> last_formats_query() const override {
    return _watch.last_compositor_targets_query();
  }
  std::optional<std::chrono::steady_clock::time_point> last_primary_formats_query() const override {
    return _watch.last_compositor_primary_targets_query();
  }
  bool active() const { return _watch.active(); }

 private:
  X11ClipboardWatch _watch;
};

// What an X owner says about itself, not data (Qt adds its own when it
// owns the clipboard again), and Qt's name for "an image is there", whose
// image would come back in every format Qt can write: the image's own
// formats are copied byte for byte instead.
const QStringList& not_data_formats() {
  static const QStringList NOT_DATA = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                       "INSERT_SELECTION", "INSERT_PROPERTY", "application/x-qt-image"};
  return NOT_DATA;
}

// An owner is there, but it offers nothing of data.
bool owner_without_data(const QMimeData* source) {
  if (!source) return false;
  const QStringList formats = source->formats();
  return !formats.isEmpty() &&
         std::all_of(formats.begin(), formats.end(), [](const QString& f) { return not_data_formats().contains(f); });
}

// Read ahead while the user speaks, an owner may go this long without a
// sign of life (Qt encodes a 4K picture as XPM or TGA in seconds, xclip
// serves one reader at a time), until the text comes. An owner that shows
// life is waited for however long its copy takes.
constexpr int PATIENT_ANSWER_MS = 30000;
constexpr int OWNER_CHANGE_SEEN_MS = 20;
constexpr int KEEPER_SEEN_MS = 1000;

int elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

bool wait_in_event_loop(int timeout_ms, const std::function<bool()>& done) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  poll.start(2);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  return done();
}

QMimeData* transient_text_mime(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  data->setData(QString::fromLatin1(NO_HISTORY_FORMAT), QByteArray(NO_HISTORY_VALUE));
  return data;
}

std::shared_ptr<ClipboardReadWatch> make_x11_clipboard_read_watch() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto watch = std::make_shared<X11ReadWatch>();
  if (!watch->active()) return nullptr;
  return watch;
}

bool is_terminal_window_class(const QString& window_class) {
  // WM_CLASS classes and Wayland app ids of the terminal emulators; "st"
  // names its class after the terminal type ("st-256color").
  static const QStringList TERMINALS = {
      "xterm",       "uxterm",        "gnome-terminal", "gnome-terminal-server",              "konsole",
      "xfce4-terminal",               "kitty",          "alacritty",       "org.wezfurlong.wezterm",
      "terminator",  "tilix",         "urxvt",          "rxvt",            "mate-terminal",   "lxterminal",
      "qterminal",   "terminology",   "guake",          "tilda",           "sakura",
      "deepin-terminal",              "io.elementary.terminal",            "st-256color",
      "st",          "eterm",         "aterm",          "kgx",             "foot",            "footclient",
      "yakuake",     "cool-retro-term",                 "hyper",           "tabby",
      "contour",     "ghostty",       "com.mitchellh.ghostty",             "blackbox",        "ptyxis",
      "org.gnome.Terminal",           "org.gnome.Console",                 "org.gnome.Ptyxis",
      "org.gnome.Ptyxis.Devel",       "org.kde.konsole",                   "org.kde.yakuake",
      "com.gexperts.Tilix",           "com.raggesilver.BlackBox",          "org.codeberg.dnkl.foot",
      "org.contourterminal.Contour",  "org.xfce.terminal",                 "dev.warp.Warp",
  };
  const QString name = window_class.trimmed();
  if (TERMINALS.contains(name, Qt::CaseInsensitive)) return true;
  // The rest name themselves so: "com.example.FooTerm", "cosmic-term",
  // "org.example.terminal" (the last part of a reverse-DNS id).
  const QString last = name.section(QLatin1Char('.'), -1).toLower();
  return last.endsWith(QLatin1String("terminal")) || last.endsWith(QLatin1String("term"));
}

PasteChord paste_chord_for_window_class(const QString& window_class) {
  // Their Shift+Insert reads PRIMARY (then CUT_BUFFER0); Ctrl+Shift+V is
  // unbound in a stock xterm and starts a Unicode entry in rxvt-unicode.
  static const QStringList SHIFT_INSERT_TERMINALS = {"xterm", "uxterm", "urxvt", "rxvt", "aterm", "eterm"};
  if (SHIFT_INSERT_TERMINALS.contains(window_class.trimmed(), Qt::CaseInsensitive)) return PasteChord::ShiftInsert;
  return is_terminal_window_class(window_class) ? PasteChord::CtrlShiftV : PasteChord::CtrlV;
}

struct ClipboardTextWriter::Prefetch {
  std::unique_ptr<QThread> thread;
  // Written by the thread alone until it is joined.
  std::optional<std::unique_ptr<QMimeData>> snapshot;
  QStringList left_behind;
  x11::SelectionReader::Owner owner;
  // The text has come: an owner showing no life is waited for no longer.
  std::atomic<bool> hurry{false};
  // The writer goes: nothing more is waited for.
  std::atomic<bool> stop{false};
  std::unique_ptr<x11::SelectionReader> reader;
  bool unanswered = false;
};

ClipboardTextWriter::ClipboardTextWriter(ClipboardProvider clipboard_provider, Defer defer,
                                         PasteShortcut paste_shortcut, std::shared_ptr<ClipboardReadWatch> read_watch,
                                         Now now, TargetChord target_chord)
    : _clipboard_provider(std::move(clipboard_provider)),
      _defer(std::move(defer)),
      _paste_shortcut(std::move(paste_shortcut)),
      _read_watch(std::move(read_watch)),
      _now(std::move(now)),
      _target_chord(std::move(target_chord)) {
  if (!_clipboard_provider) _clipboard_provider = [] { return QGuiApplication::clipboard(); };
  if (!_defer)
    _defer = [](int delay_ms, std::function<void()> callback) {
      QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(callback));
    };
  if (!_paste_shortcut)
    _paste_shortcut = [](PasteChord chord) {
      if (chord == PasteChord::ShiftInsert)
        x11_keyboard::send_shortcut({"Shift_L"}, "Insert");
      else
        x11_keyboard::send_ctrl_shortcut("v", chord == PasteChord::CtrlShiftV);
    };
  if (!_target_chord)
    _target_chord = [] {
      const auto windows = desktop_windows();
      return paste_chord_for_window_class(windows->window_class(windows->active_window()));
    };
  if (!_now) _now = [] { return std::chrono::steady_clock::now(); };
  if (!_read_watch) _read_watch = make_x11_clipboard_read_watch();
  _hand_on = [](const clipboard_keeper::Kept& kept) {
    return QGuiApplication::platformName() == QLatin1String("xcb") && clipboard_keeper::hand_on_x11(kept);
  };
  _offer_exactly = [this](const clipboard_keeper::Kept& kept) -> std::optional<pid_t> {
    // GNOME's X side too: mutter hands the owner's own names on to Wayland.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
    return clipboard_keeper::hand_on_x11_keeper(kept);
  };
}

ClipboardTextWriter::~ClipboardTextWriter() {
  *_alive = false;
  if (_prefetch) {
    _prefetch->stop = true;
    _prefetch->thread->wait();
  }
}

void ClipboardTextWriter::confirm_target_reads(WaitUntil wait_until, TargetWindow target_window) {
  _confirm_reads = true;
  _wait_until = wait_until ? std::move(wait_until) : WaitUntil(wait_in_event_loop);
  _target_window = target_window ? std::move(target_window) : TargetWindow([] {
    return static_cast<std::uint64_t>(desktop_windows()->active_window());
  });
}

namespace {

// A snapshot whose formats are an X owner's own names.
constexpr const char* X_NAMES_PROPERTY = "pv_x_names";

bool has_x_names(const QMimeData* data) { return data && data->property(X_NAMES_PROPERTY).toBool(); }

// A snapshot under X's names as Qt's own clipboard would offer it: the text
// under Qt's one name (from which Qt makes X's), the rest as they are.
QMimeData* qt_named(std::unique_ptr<QMimeData> snapshot) {
  if (!has_x_names(snapshot.get())) return snapshot.release();
  auto* data = new QMimeData;
  static const QList<QByteArray> X_TEXT = {"UTF8_STRING", "TEXT", "STRING", "COMPOUND_TEXT"};
  for (const QString& format : snapshot->formats()) {
    if (!X_TEXT.contains(format.toLatin1())) data->setData(format, snapshot->data(format));
  }
  if (!data->hasFormat(QStringLiteral("text/plain"))) {
    if (snapshot->hasFormat(QStringLiteral("UTF8_STRING")))
      data->setData(QStringLiteral("text/plain"), snapshot->data(QStringLiteral("UTF8_STRING")));
    else if (snapshot->hasFormat(QStringLiteral("STRING")))
      data->setData(QStringLiteral("text/plain"),
                    QString::fromLatin1(snapshot->data(QStringLiteral("STRING"))).toUtf8());
  }
  return data;
}

// An X target that names no data of its own: the owner's bookkeeping.
bool x_bookkeeping(const QByteArray& target) { return not_data_formats().contains(QString::fromLatin1(target)); }

// The owner's whole selection once, under the names it lists with their
// bytes as it gives them (nothing converted, nothing added); the formats
// read go into snapshot in the owner's order, those that could not be read
// to left_behind.
void read_x_formats(x11::SelectionReader& reader, const QList<QByteArray>& targets, qint64 room, QMimeData& snapshot,
                    QStringList& left_behind) {
  QStringList formats;
  for (const QByteArray& target : targets)
    if (!x_bookkeeping(target) && !formats.contains(QString::fromLatin1(target)))
      formats << QString::fromLatin1(target);
  // The most faithful first, so that what the room holds is what matters most.
  QStringList by_faith = formats;
  std::stable_sort(by_faith.begin(), by_faith.end(), [](const QString& a, const QString& b) {
    return clipboard_keeper::faithfulness(a) < clipboard_keeper::faithfulness(b);
  });
  std::map<QString, QByteArray> read;
  std::vector<QByteArray> earlier;
  qint64 held = 0;  // bytes of our own, a format equal to one before counted once
  for (qsizetype i = 0; i < by_faith.size(); ++i) {
    const QString& format = by_faith[i];
    const qsizetype left = room < 0 ? -1 : static_cast<qsizetype>(std::max<qint64>(0, room - held));
    x11::SelectionReader::Read got = reader.read(format.toLatin1(), earlier, left);
    if (got.outcome == x11::SelectionReader::Outcome::OverRoom) {
      left_behind << format;
      continue;
    }
    if (got.outcome == x11::SelectionReader::Outcome::Unanswered) {
      // An owner that stopped answering answers no later format either.
      trace_event("clipboard_text_writer", "backup_unanswered",
                  {{"format", format}, {"kept_formats", static_cast<qint64>(read.size())}});
      left_behind << by_faith.mid(i);
      break;
    }
    if (got.outcome != x11::SelectionReader::Outcome::Read) continue;
    if (std::none_of(earlier.begin(), earlier.end(),
                     [&](const QByteArray& e) { return e.constData() == got.bytes.constData(); })) {
      earlier.push_back(got.bytes);
      held += got.bytes.size();
    }
    read[format] = std::move(got.bytes);
  }
  for (const QString& format : formats)
    if (auto it = read.find(format); it != read.end()) snapshot.setData(format, it->second);
  snapshot.setProperty(X_NAMES_PROPERTY, true);
}

// Another client's X selection, as steady through one whole read; null
// when a copy came in the middle of each attempt, nullopt without an X
// connection of our own. A later attempt is the newer copy, told as such;
// what the first listed and the last did not read (the same copy given
// with less) is left behind, and one that then gives nothing is not seen.
// The same owner still offers what it offered before (one that left a
// request unanswered is not asked again: its window tells).
bool same_owner(x11::SelectionReader& reader, const x11::SelectionReader::Owner& before) {
  const x11::SelectionReader::Owner now = reader.owner();
  return now == before || (now.window == before.window && reader.silent(now.window));
}

std::optional<std::unique_ptr<QMimeData>> x_selection_backup(x11::SelectionReader& reader, qint64 room,
                                                             QStringList* left_behind,
                                                             x11::SelectionReader::Owner* read_owner = nullptr,
                                                             const std::atomic<bool>* hurry = nullptr,
                                                             const std::atomic<bool>* stop = nullptr,
                                                             bool* unanswered = nullptr) {
  if (!reader.ok()) return std::nullopt;
  // Read ahead: slow formats are waited for until the text comes.
  const bool ui_thread = hurry == nullptr;
  if (hurry) reader.set_patience(std::chrono::milliseconds(PATIENT_ANSWER_MS), hurry, stop);
  // Qt takes a selection at the time of the last X event it saw, which the
  // server refuses when older than a copy made meanwhile: the notice of
  // that copy reaches Qt first.
  bool changed = false;
  const auto newer_copy_seen = qScopeGuard([&] {
    if (changed && ui_thread) wait_in_event_loop(OWNER_CHANGE_SEEN_MS, [] { return false; });
  });
  std::optional<x11::SelectionReader::Owner> first_owner;
  QStringList first_formats;
  for (int attempt = 1; attempt <= ClipboardTextWriter::BACKUP_ATTEMPTS; ++attempt) {
    auto snapshot = std::make_unique<QMimeData>();
    const x11::SelectionReader::Owner before = reader.owner();
    if (before.window == 0) return snapshot;
    // An owner busy with another reader (xclip serves one at a time) or
    // hung: its copy is there but unseen, not an empty clipboard.
    if (!before.targets && reader.silent(before.window)) {
      trace_event("clipboard_text_writer", "backup_unanswered", {{"format", "TARGETS"}, {"attempt", attempt}});
      if (read_owner) *read_owner = before;
      if (unanswered) *unanswered = true;
      return std::unique_ptr<QMimeData>();
    }
    QStringList left;
    if (before.targets) read_x_formats(reader, *before.targets, room, *snapshot, left);
    if (!first_owner) {
      first_owner = before;
      for (const QByteArray& target : before.targets.value_or(QList<QByteArray>()))
        if (!x_bookkeeping(target)) first_formats << QString::fromLatin1(target);
    }
    if (same_owner(reader, before)) {
      if (read_owner) *read_owner = before;
      if (attempt > 1) {
        // The same copy when its owner's window and time are the first's.
        const bool same_copy = before.window == first_owner->window && before.since == first_owner->since;
        if (same_copy)
          for (const QString& format : first_formats)
            if (!snapshot->hasFormat(format) && !left.contains(format)) left << format;
        trace_event("clipboard_text_writer", "backup_after_change",
                    {{"attempt", attempt},
                     {"same_copy", same_copy},
                     {"formats", snapshot->formats().size()},
                     {"first_formats", first_formats.size()}});
        if (same_copy && snapshot->formats().isEmpty() && !first_formats.isEmpty()) return std::unique_ptr<QMimeData>();
      }
      if (!left.isEmpty())
        trace_event("clipboard_text_writer", "backup_left_behind",
                    {{"formats", left.join(QLatin1Char(' '))}, {"room_bytes", room}});
      if (left_behind) *left_behind = left;
      return snapshot;
    }
    // What was read mixes two copies: only the newer one is the user's.
    changed = true;
    trace_event("clipboard_text_writer", "backup_owner_changed", {{"attempt", attempt}});
  }
  return std::unique_ptr<QMimeData>();
}

}  // namespace

std::unique_ptr<QMimeData> ClipboardTextWriter::_backup_clipboard(QClipboard* clipboard, QClipboard::Mode mode,
                                                                  const Now& now, qint64 room, QStringList* left_behind,
                                                                  bool* unanswered) {
  const QStringList& NOT_DATA = not_data_formats();
  if (left_behind) left_behind->clear();
  const QMimeData* source = clipboard->mimeData(mode);
  if (!source) return std::make_unique<QMimeData>();
  // Another client's: read as bytes, not through Qt, which reads each
  // format whole and the text through UTF-16 (three times its size).
  const bool ours = mode == QClipboard::Selection ? clipboard->ownsSelection() : clipboard->ownsClipboard();
  if (!ours && QGuiApplication::platformName() == QLatin1String("xcb")) {
    x11::SelectionReader reader(mode == QClipboard::Selection ? "PRIMARY" : "CLIPBOARD");
    if (auto read = x_selection_backup(reader, room, left_behind, nullptr, nullptr, nullptr, unanswered))
      return std::move(*read);
  }
  auto snapshot = std::make_unique<QMimeData>();
  bool image_bytes = false;
  const auto clock = now ? now : Now([] { return std::chrono::steady_clock::now(); });
  const QStringList formats = source->formats();
  for (const QString& format : formats) {
    if (NOT_DATA.contains(format)) continue;
    const auto asked = clock();
    QByteArray bytes = source->data(format);
    if (bytes.isEmpty() && elapsed_ms(asked, clock()) >= UNANSWERED_READ_MS) {
      trace_event("clipboard_text_writer", "backup_unanswered",
                  {{"format", format}, {"kept_formats", snapshot->formats().size()}});
      return snapshot;
    }
    snapshot->setData(format, bytes);
    image_bytes = image_bytes || format.startsWith(QLatin1String("image/"));
  }
  // An image only this process holds, as an image and in no format yet.
  // Asked only where it can be: another owner's hasImage() asks it for each
  // image format Qt reads, a round trip each (3 ms before every paste).
  if (!image_bytes && formats.contains(QLatin1String("application/x-qt-image")) && source->hasImage())
    snapshot->setImageData(source->imageData());
  return snapshot;
}

bool ClipboardTextWriter::write_text(const QString& text) {
  _last_failure.clear();
  if (text.isEmpty()) return false;
  const bool confirming = _confirming();
  trace_event("clipboard_text_writer", "write_started", {{"confirm_read", confirming}});
  try {
    QClipboard* clipboard = _clipboard_provider();
    if (!clipboard) throw std::runtime_error("No clipboard");
    auto pair = std::make_shared<PendingRestore>();
    if (_pending_restore && _pending_restore->temporary &&
        clipboard->mimeData() == _pending_restore->temporary.data()) {
      // Still our own text: the user's clipboard is the earlier backup.
      pair->backup = std::move(_pending_restore->backup);
    } else {
      std::weak_ptr<bool> alive = _alive;
      pair->backup = _backup_user_clipboard(clipboard);
      if (alive.expired()) return false;
    }
    const QString offered_text = trimmed(text) + QLatin1Char(' ');
    QMimeData* data = transient_text_mime(offered_text);
    pair->temporary = data;
    if (confirming)
      _read_watch->begin_offer_to(_target_window());
    else if (_read_watch)
      _read_watch->begin_offer();
    const auto offered = _now();
    clipboard->setMimeData(data);
    if (clipboard->mimeData() != data && QGuiApplication::platformName() == QLatin1String("xcb")) {
      // Qt takes the clipboard at the time of the last X event it saw,
      // which the server refuses when older than the owner's (one that
      // took it while Qt was busy): once Qt has seen that, it can. The
      // refused data is still Qt's, so a new one goes.
      trace_event("clipboard_text_writer", "offer_refused_once");
      wait_in_event_loop(OWNER_CHANGE_SEEN_MS, [] { return false; });
      data = transient_text_mime(offered_text);
      pair->temporary = data;
      clipboard->setMimeData(data);
    }
    if (clipboard->mimeData() != data) {
      if (_pending_restore && !_pending_restore->backup) _pending_restore->backup = std::move(pair->backup);
      throw std::runtime_error("Clipboard did not accept the temporary text.");
    }
    std::weak_ptr<bool> alive = _alive;
    const auto since_offer = [&](std::optional<std::chrono::steady_clock::time_point> at) {
      return at ? Json(elapsed_ms(offered, *at)) : Json(nullptr);
    };
    if (confirming) {
      _wait_until(TARGET_QUERY_WAIT_MS, [&] { return _read_watch->last_target_formats_query().has_value(); });
      if (alive.expired()) return false;
    }
    if (_target_closed && _target_closed()) {
      _pending_restore = pair;
      restore_clipboard(pair);
      trace_event("clipboard_text_writer", "target_closed", {{"waited_ms", elapsed_ms(offered, _now())}});
      _last_failure = QString::fromLatin1(WINDOW_CLOSED);
      return false;
    }
    // From here on the restore is scheduled whatever fails.
    std::exception_ptr paste_error;
    try {
      const PasteChord chord = _target_chord();
      _take_selection(clipboard, *pair, chord == PasteChord::ShiftInsert ? data->text() : QString());
      _paste_shortcut(chord);
    } catch (...) {
      paste_error = std::current_exception();
    }
    _pending_restore = pair;
    pair->chord_sent = _now();
    _schedule_restore(pair, RESTORE_DELAY_MS);
    if (paste_error) std::rethrow_exception(paste_error);
    if (confirming) {
      const bool read =
          _wait_until(TEXT_READ_WAIT_MS, [&] { return _read_watch->last_target_text_read().has_value(); });
      if (alive.expired()) return false;
      const Json times{{"targets_ms", since_offer(_read_watch->last_target_formats_query())},
                       {"text_ms", since_offer(_read_watch->last_target_text_read())},
                       {"chord_ms", elapsed_ms(offered, pair->chord_sent)}};
      if (!read) {
        trace_event("clipboard_text_writer", "text_not_read", times);
        _last_failure = QString::fromLatin1(TEXT_NOT_READ);
        return false;
      }
      trace_event("clipboard_text_writer", "write_completed", times);
      return true;
    }
    trace_event("clipboard_text_writer", "write_completed");
    return true;
  } catch (const std::exception& error) {
    trace_exception("clipboard_text_writer", "write_failed", "CLIPBOARD_WRITE_FAILED", &error);
  } catch (...) {
    trace_exception("clipboard_text_writer", "write_failed", "CLIPBOARD_WRITE_FAILED");
  }
  _last_failure = QStringLiteral("paste_failed");
  return false;
}

ClipboardLoss ClipboardTextWriter::last_clipboard_loss() const {
  ClipboardLoss loss;
  loss.clipboard_unseen = _user_clipboard_unseen;
  loss.left_behind = _left_behind;
  return loss;
}

void ClipboardTextWriter::set_wayland_session(WaylandClipboardRead read_wayland) {
  _wayland_session = true;
  _read_wayland = std::move(read_wayland);
}

void ClipboardTextWriter::prefetch_user_clipboard() {
  QClipboard* clipboard = _clipboard_provider ? _clipboard_provider() : nullptr;
  // Only another client's X clipboard is read apart from Qt; a clipboard
  // still holding our text has its backup already.
  if (!clipboard || _wayland_session || QGuiApplication::platformName() != QLatin1String("xcb") ||
      clipboard->ownsClipboard())
    return;
  if (_prefetch && !_prefetch->thread->isFinished()) return;
  if (_prefetch) _prefetch->thread->wait();
  auto prefetch = std::make_unique<Prefetch>();
  Prefetch* into = prefetch.get();
  const qint64 room = _room ? _room() : -1;
  QThread* ui = QCoreApplication::instance()->thread();
  prefetch->thread.reset(QThread::create([into, room, ui] {
    try {
      into->reader = std::make_unique<x11::SelectionReader>("CLIPBOARD");
      into->snapshot = x_selection_backup(*into->reader, room, &into->left_behind, &into->owner, &into->hurry,
                                          &into->stop, &into->unanswered);
      if (into->snapshot && *into->snapshot) (*into->snapshot)->moveToThread(ui);
    } catch (const std::exception& error) {
      into->snapshot.reset();
      trace_exception("clipboard_text_writer", "prefetch_failed", "CLIPBOARD_BACKUP_FAILED", &error);
    } catch (...) {
      into->snapshot.reset();
      trace_exception("clipboard_text_writer", "prefetch_failed", "CLIPBOARD_BACKUP_FAILED");
    }
  }));
  prefetch->thread->setObjectName(QStringLiteral("ParlovanceClipboardBackup"));
  prefetch->thread->start();
  _prefetch = std::move(prefetch);
}

// The prefetched backup when its owner still offers the copy it read;
// null otherwise (then read now). The read ahead is waited for with the
// event loop running, as long as its owner shows life; gone is set when
// the writer went meanwhile.
std::unique_ptr<QMimeData> ClipboardTextWriter::_take_prefetched(bool* unanswered, bool* gone) {
  if (!_prefetch) return nullptr;
  QElapsedTimer waited;
  waited.start();
  _prefetch->hurry = true;
  const std::weak_ptr<bool> alive = _alive;
  for (Prefetch* waiting = _prefetch.get(); !waiting->thread->isFinished();) {
    wait_in_event_loop(1000, [&] { return alive.expired() || waiting->thread->isFinished(); });
    if (alive.expired()) {
      *gone = true;
      return nullptr;
    }
    // A write meanwhile took it.
    if (_prefetch.get() != waiting) return nullptr;
  }
  const std::unique_ptr<Prefetch> prefetch = std::move(_prefetch);
  prefetch->thread->wait();
  // The owner that left it unanswered and has shown no life since is not
  // waited for a second time; one that answered late is read now.
  if (prefetch->unanswered && prefetch->reader && prefetch->reader->silent(prefetch->owner.window) &&
      prefetch->reader->owner().window == prefetch->owner.window) {
    *unanswered = true;
    return nullptr;
  }
  if (!prefetch->snapshot || !*prefetch->snapshot || prefetch->owner.window == 0) return nullptr;
  // Asked on the reader that read it: an owner that left one of its
  // requests unanswered is not waited for again.
  if (!prefetch->reader) return nullptr;
  if (!same_owner(*prefetch->reader, prefetch->owner)) {
    // An owner that went without a new copy taking its place (it quit, or
    // was killed) leaves the copy read ahead as the user's last: read now,
    // there would be nothing.
    if (prefetch->reader->owner().window != 0) {
      trace_event("clipboard_text_writer", "prefetch_outdated");
      return nullptr;
    }
    trace_event("clipboard_text_writer", "prefetch_owner_left");
  }
  trace_event("clipboard_text_writer", "backup_prefetched",
              {{"waited_ms", waited.elapsed()}, {"formats", (*prefetch->snapshot)->formats().size()}});
  if (!prefetch->left_behind.isEmpty())
    trace_event("clipboard_text_writer", "backup_left_behind",
                {{"formats", prefetch->left_behind.join(QLatin1Char(' '))}});
  _left_behind = prefetch->left_behind;
  return std::move(*prefetch->snapshot);
}

// The user's clipboard for the restore; null when it cannot be seen.
std::unique_ptr<QMimeData> ClipboardTextWriter::_backup_user_clipboard(QClipboard* clipboard) {
  _user_clipboard_unseen = false;
  _left_behind.clear();
  // Read while the user spoke, unless its owner has changed since.
  bool unanswered = false, gone = false;
  std::unique_ptr<QMimeData> backup = _take_prefetched(&unanswered, &gone);
  if (gone) return nullptr;
  if (!backup && !unanswered)
    backup =
        _backup_clipboard(clipboard, QClipboard::Clipboard, _now, _room ? _room() : -1, &_left_behind, &unanswered);
  if (!backup) {
    // A copy in the middle of every read, or an owner that never gave its
    // formats: none is the user's whole.
    _user_clipboard_unseen = true;
    trace_event("clipboard_text_writer", "user_clipboard_unseen",
                {{"holds", "dictated_text"}, {"reason", unanswered ? "unanswered" : "changing"}});
    return nullptr;
  }
  // Ours (a restore of nothing) would make a read through the compositor
  // wait for this very thread.
  if (!_wayland_session || !backup->formats().isEmpty() || clipboard->ownsClipboard()) return backup;
  // Nothing on the X side: the Wayland clipboard may still hold something.
  if (_read_wayland) {
    if (const std::optional<SelectionContents> seen = _read_wayland()) {
      trace_event("clipboard_text_writer", "backup_through_wayland", {{"formats", seen->formats.size()}});
      return std::unique_ptr<QMimeData>(clipboard_keeper::mime_of(*seen));
    }
  }
  if (!owner_without_data(clipboard->mimeData())) return backup;
  _user_clipboard_unseen = true;
  trace_event("clipboard_text_writer", "user_clipboard_unseen", {{"holds", "dictated_text"}});
  return nullptr;
}

// Puts text on the PRIMARY selection too (none: leaves it alone) and keeps
// the user's selection for the restore; a selection still ours from an
// earlier write keeps that write's backup.
void ClipboardTextWriter::_take_selection(QClipboard* clipboard, PendingRestore& pair, const QString& text) {
  if (!clipboard->supportsSelection()) return;
  const bool still_ours = _pending_restore && _pending_restore->selection_temporary &&
                          clipboard->mimeData(QClipboard::Selection) == _pending_restore->selection_temporary.data();
  if (still_ours) {
    pair.selection_backup = std::move(_pending_restore->selection_backup);
    pair.selection_temporary = _pending_restore->selection_temporary;
  }
  if (text.isEmpty()) return;
  if (!still_ours) pair.selection_backup = _backup_clipboard(clipboard, QClipboard::Selection, _now, _room ? _room() : -1);
  QMimeData* selection = transient_text_mime(text);
  clipboard->setMimeData(selection, QClipboard::Selection);
  pair.selection_temporary = selection;
}

void ClipboardTextWriter::_schedule_restore(const std::shared_ptr<PendingRestore>& restore, int delay_ms) {
  std::weak_ptr<bool> alive = _alive;
  _defer(delay_ms, [this, alive, restore] {
    if (alive.expired()) return;
    _restore_when_read(restore);
  });
}

// Without a read watch the restore comes after the fixed delay. With one it
// waits for the target to have read our text, but never past the deadline.
void ClipboardTextWriter::_restore_when_read(const std::shared_ptr<PendingRestore>& restore) {
  if (_pending_restore != restore) return;
  if (_read_watch) {
    const auto now = _now();
    const int since_chord = elapsed_ms(restore->chord_sent, now);
    const int to_deadline = RESTORE_DEADLINE_MS - since_chord;
    const auto read = _read_watch->last_read();
    // Until a read shows up, look again every RESTORE_DELAY_MS.
    int wait = std::min(to_deadline, RESTORE_DELAY_MS);
    if (read && *read >= restore->chord_sent) wait = std::min(to_deadline, RESTORE_DELAY_MS - elapsed_ms(*read, now));
    if (wait > 0) {
      _schedule_restore(restore, wait);
      return;
    }
  }
  restore_clipboard(restore);
}

void ClipboardTextWriter::restore_clipboard(const std::shared_ptr<PendingRestore>& restore) {
  if (_pending_restore != restore) return;
  _pending_restore.reset();
  try {
    QClipboard* clipboard = _clipboard_provider();
    if (!clipboard) throw std::runtime_error("No clipboard");
    const bool clipboard_ours =
        restore->temporary && clipboard->mimeData() == restore->temporary.data() && restore->backup;
    const bool selection_ours = restore->selection_temporary &&
                                clipboard->mimeData(QClipboard::Selection) == restore->selection_temporary.data();
    const auto held = [](const std::unique_ptr<QMimeData>& backup) { return backup && !backup->formats().isEmpty(); };
    // Offered by a keeper of ours, exactly as read: Qt's own offer would
    // convert and add formats. It outlives this process as it is.
    clipboard_keeper::Kept kept;
    kept.x_names = true;
    for (const auto& [ours, backup, contents] :
         {std::tuple{clipboard_ours, &restore->backup, &kept.clipboard},
          std::tuple{selection_ours, &restore->selection_backup, &kept.primary}}) {
      if (!ours || !held(*backup)) continue;
      *contents = clipboard_keeper::contents_of(**backup);
      kept.x_names = kept.x_names && has_x_names(backup->get());
    }
    _keeper.reset();
    if (!kept.empty() && _offer_exactly) _keeper = _offer_exactly(kept);
    if (_keeper) {
      trace_event("clipboard_text_writer", "restored_by_keeper", {{"x_names", kept.x_names}});
      // Qt owns the next paste's text at the time of the last X event it
      // saw, which the server refuses when older than the keeper's: its
      // notice of the keeper reaches Qt first.
      wait_in_event_loop(KEEPER_SEEN_MS, [&] {
        return (kept.clipboard.empty() || !clipboard->ownsClipboard()) &&
               (kept.primary.empty() || !clipboard->ownsSelection());
      });
    }
    if (clipboard_ours) {
      // A clipboard nobody owned goes back to nobody: an empty one of ours
      // would pass for the user's, and a compositor would hand it on to
      // Wayland over what the user copies there.
      if (!held(restore->backup)) {
        clipboard->clear(QClipboard::Clipboard);
      } else if (!_keeper) {
        _restored = qt_named(std::move(restore->backup));
        clipboard->setMimeData(_restored.data());
      }
    }
    if (selection_ours) {
      // A selection nobody owned goes back to nobody.
      if (!held(restore->selection_backup)) {
        clipboard->clear(QClipboard::Selection);
      } else if (!_keeper) {
        _restored_selection = qt_named(std::move(restore->selection_backup));
        clipboard->setMimeData(_restored_selection.data(), QClipboard::Selection);
      }
    }
  } catch (const std::exception& error) {
    trace_exception("clipboard_text_writer", "restore_failed", "CLIPBOARD_RESTORE_FAILED", &error);
  } catch (...) {
    trace_exception("clipboard_text_writer", "restore_failed", "CLIPBOARD_RESTORE_FAILED");
  }
}

std::optional<SelectionContents> ClipboardTextWriter::offered_user_clipboard(QClipboard::Mode mode) const {
  const QPointer<QMimeData>& restored = mode == QClipboard::Selection ? _restored_selection : _restored;
  QClipboard* clipboard = _clipboard_provider ? _clipboard_provider() : nullptr;
  if (!restored || !clipboard || clipboard->mimeData(mode) != restored.data()) return std::nullopt;
  return clipboard_keeper::contents_of(*restored);
}

bool ClipboardTextWriter::keep_user_clipboard() {
  // A copy: the restore drops the writer's own.
  if (const auto pending = _pending_restore) restore_clipboard(pending);
  // The keeper that restored it still offers it (it ends at the next copy).
  if (_keeper && ::kill(*_keeper, 0) == 0) return true;
  try {
    QClipboard* clipboard = _clipboard_provider();
    if (!clipboard) return false;
    clipboard_keeper::Kept kept;
    // A pointer Qt still hands back is still on offer: nothing copied since.
    if (_restored && clipboard->mimeData() == _restored.data())
      kept.clipboard = clipboard_keeper::contents_of(*_restored);
    if (_restored_selection && clipboard->supportsSelection() &&
        clipboard->mimeData(QClipboard::Selection) == _restored_selection.data())
      kept.primary = clipboard_keeper::contents_of(*_restored_selection);
    if (kept.empty() || !_hand_on) return false;
    // Once: quit runs this from more than one step, and a keeper that did
    // not take over in time is not helped by a second one.
    _restored.clear();
    _restored_selection.clear();
    return _hand_on(kept);
  } catch (const std::exception& error) {
    trace_exception("clipboard_text_writer", "keep_failed", "CLIPBOARD_KEEP_FAILED", &error);
  } catch (...) {
    trace_exception("clipboard_text_writer", "keep_failed", "CLIPBOARD_KEEP_FAILED");
  }
  return false;
}

}  // namespace pv

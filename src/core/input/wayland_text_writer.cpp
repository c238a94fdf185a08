#include "core/input/wayland_text_writer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>

#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/input/clipboard_keeper.h"

namespace pv {
namespace {

using diag_trace::trace_event;
using diag_trace::trace_exception;
using Clock = std::chrono::steady_clock;

constexpr unsigned KEY_LEFTCTRL = 29, KEY_LEFTSHIFT = 42, KEY_V = 47, KEY_INSERT = 110;
constexpr unsigned MODIFIER_KEYS[] = {KEY_LEFTCTRL, 97 /* right Ctrl */, KEY_LEFTSHIFT, 54 /* right Shift */,
                                      56 /* left Alt */, 100 /* AltGr */, 125 /* left Meta */, 126 /* right Meta */};

int elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

SelectionContents text_selection(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  SelectionContents contents;
  for (const char* format : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"})
    contents.formats.emplace_back(QString::fromLatin1(format), bytes);
  return contents;
}

SelectionContents transient_text_selection(const QString& text) {
  SelectionContents contents = text_selection(text);
  contents.formats.emplace_back(QString::fromLatin1(NO_HISTORY_FORMAT), QByteArray(NO_HISTORY_VALUE));
  return contents;
}

std::pair<std::vector<unsigned>, unsigned> evdev_chord(PasteChord chord) {
  switch (chord) {
    case PasteChord::CtrlShiftV: return {{KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V};
    case PasteChord::ShiftInsert: return {{KEY_LEFTSHIFT}, KEY_INSERT};
    case PasteChord::CtrlV: break;
  }
  return {{KEY_LEFTCTRL}, KEY_V};
}

std::vector<unsigned> evdev_modifiers_to_let_go(const std::vector<unsigned>& chord_modifiers) {
  std::vector<unsigned> let_go;
  for (unsigned key : MODIFIER_KEYS)
    if (std::find(chord_modifiers.begin(), chord_modifiers.end(), key) == chord_modifiers.end()) let_go.push_back(key);
  return let_go;
}

// Written by its thread alone and read after the join.
struct WaylandTextWriter::Prefetch {
  std::unique_ptr<QThread> thread;
  std::atomic<bool> stop{false};
  std::uint64_t serial = 0;  // the seat's selection serial as the read began
  Backup backup;
};

WaylandTextWriter::WaylandTextWriter(Parts parts) : _parts(std::move(parts)) {
  if (_parts.x11_writer) _parts.x11_writer->set_wayland_session(_wayland_clipboard_read());
  if (!_parts.defer)
    _parts.defer = [](int delay_ms, std::function<void()> callback) {
      QTimer::singleShot(delay_ms, QCoreApplication::instance(), std::move(callback));
    };
  if (!_parts.now) _parts.now = [] { return Clock::now(); };
  if (!_parts.hand_on)
    _parts.hand_on = [seat = _parts.seat](const clipboard_keeper::WaylandOffers& offers) {
      return seat && clipboard_keeper::hand_on_wayland(*seat, offers);
    };
  if (!_parts.wait_until) _parts.wait_until = wait_in_event_loop;
}

WaylandTextWriter::~WaylandTextWriter() {
  *_alive = false;
  if (_prefetch) {
    _prefetch->stop = true;
    _prefetch->thread->wait();
  }
}

void WaylandTextWriter::prefetch_user_clipboard() {
  const std::shared_ptr<WaylandSeat> seat = _parts.seat;
  if (!seat || !seat->has_data_control()) return;
  if (_prefetch && !_prefetch->thread->isFinished()) return;
  if (_prefetch) _prefetch->thread->wait();
  auto prefetch = std::make_unique<Prefetch>();
  Prefetch* into = prefetch.get();
  const qint64 room = clipboard_keeper::clipboard_room();
  prefetch->thread.reset(QThread::create([into, seat, room] {
    try {
      into->serial = seat->selection_serial(WaylandSeat::Selection::Clipboard);
      if (into->serial == 0) return;
      // Its own connection: the seat's thread stays free for the hold's
      // questions while an owner takes its time.
      const std::unique_ptr<WaylandSeat> reader = WaylandSeat::connect(false);
      if (!reader || !reader->has_data_control()) return;
      const auto read = reader->begin_read(WaylandSeat::Selection::Clipboard, room);
      while (!read->done()) {
        if (into->stop) read->cancel();
        QThread::msleep(20);
      }
      into->backup.contents = read->contents();
      into->backup.left_behind = read->left_behind();
      into->backup.finished = !into->stop;
    } catch (...) {
      into->backup = Backup{};
      trace_exception("clipboard_text_writer", "prefetch_failed", "CLIPBOARD_BACKUP_FAILED");
    }
  }));
  prefetch->thread->setObjectName(QStringLiteral("ParlovanceWaylandClipboardBackup"));
  prefetch->thread->start();
  _prefetch = std::move(prefetch);
}

std::optional<WaylandTextWriter::Backup> WaylandTextWriter::_take_prefetched(WaylandSeat& seat) {
  if (!_prefetch) return std::nullopt;
  const std::unique_ptr<Prefetch> prefetch = std::move(_prefetch);
  QElapsedTimer waited;
  waited.start();
  const std::weak_ptr<bool> alive = _alive;
  const bool ended = _parts.wait_until(WaylandSeat::CALL_TIMEOUT_MS + WaylandSeat::READ_TOTAL_MS,
                                       [&] { return prefetch->thread->isFinished(); });
  if (!ended || alive.expired()) prefetch->stop = true;
  prefetch->thread->wait();
  // The writer went during the wait: nothing of it is touched.
  if (alive.expired()) return Backup{};
  if (!ended) {
    trace_event("clipboard_text_writer", "backup_unfinished", {{"primary", false}, {"read_ahead", true}});
    return Backup{};
  }
  if (!prefetch->backup.finished || prefetch->serial == 0 ||
      seat.selection_serial(WaylandSeat::Selection::Clipboard) != prefetch->serial) {
    trace_event("clipboard_text_writer", "prefetch_outdated", {{"road", "wayland"}});
    return std::nullopt;
  }
  trace_event(
      "clipboard_text_writer", "backup_prefetched",
      {{"waited_ms", waited.elapsed()},
       {"formats", prefetch->backup.contents ? static_cast<qint64>(prefetch->backup.contents->formats.size()) : 0},
       {"road", "wayland"}});
  return std::move(prefetch->backup);
}

bool WaylandTextWriter::_fail(const QString& reason, const QString& detail) {
  _last_failure = reason;
  Json payload{{"reason", reason}, {"road", _last_road}};
  if (!detail.isEmpty()) payload["detail"] = detail;
  trace_event("clipboard_text_writer", "write_failed", payload);
  return false;
}

bool WaylandTextWriter::_send_chord(PasteChord chord) {
  WaylandSeat* seat = _parts.seat.get();
  if (!_parts.portal_keyboard && seat && seat->has_virtual_keyboard()) {
    _last_road = QStringLiteral("virtual_keyboard");
    const auto [modifiers, key] = evdev_chord(chord);
    return seat->send_chord(modifiers, key);
  }
  _last_road = QStringLiteral("portal");
  return _parts.portal_chord && _let_stop_keys_go() && _parts.portal_chord(chord);
}

bool WaylandTextWriter::_let_stop_keys_go() {
  const auto stopped = _parts.last_stop ? _parts.last_stop() : std::nullopt;
  if (!stopped) return true;
  const int left = STOP_KEYS_LET_GO_MS - elapsed_ms(*stopped, _parts.now());
  if (left <= 0) return true;
  std::weak_ptr<bool> alive = _alive;
  trace_event("clipboard_text_writer", "chord_waits_for_stop_keys", {{"wait_ms", left}});
  _parts.wait_until(left, [] { return false; });
  return !alive.expired();
}

bool WaylandTextWriter::write_text(const QString& text) {
  if (text.isEmpty()) return false;
  _last_road.clear();
  _last_loss = {};
  trace_event("clipboard_text_writer", "write_started");
  if (_parts.x11_writer && _parts.xwayland_focused && _parts.xwayland_focused()) {
    _last_road = QStringLiteral("xwayland");
    const bool written = _parts.x11_writer->write_text(text);
    _last_loss = _parts.x11_writer->last_clipboard_loss();
    if (!written && _parts.x11_writer->last_failure() == QLatin1String(WINDOW_CLOSED)) return _fail(WINDOW_CLOSED);
    if (!written) return _fail(XWAYLAND_PASTE_FAILED);
    _last_failure.clear();
    return true;
  }
  WaylandSeat* seat = _parts.seat.get();
  const bool data_control = seat && seat->has_data_control();
  if (_parts.portal_keyboard) {
    _last_road = QStringLiteral("portal");
    if (!data_control && !_parts.portal_x11_clipboard) return _fail(NO_CLIPBOARD_ROAD);
    if (!_parts.portal_ready || !_parts.portal_chord) return _fail(NO_KEYBOARD_ROAD);
    // Before the clipboard is touched: the user may take a while to answer.
    const QString not_ready = _parts.portal_ready();
    if (!not_ready.isEmpty()) return _fail(not_ready);
    // The question may have been up for a while.
    if (_target_closed()) return _fail(WINDOW_CLOSED);
    if (!data_control) return _write_through_x11_clipboard(text);
  } else {
    if (!data_control) return _fail(NO_CLIPBOARD_ROAD);
    if (!seat->has_virtual_keyboard() && !_parts.portal_chord) return _fail(NO_KEYBOARD_ROAD);
  }

  auto pending = std::make_shared<Pending>();
  // Still our own text: the user's selection is the earlier backup.
  if (_pending && seat->owns_selection(_pending->token)) {
    pending->backup = _pending->backup;
    pending->loss = _pending->loss;
  } else if (auto offered = _x11_offered_user_clipboard(WaylandSeat::Selection::Clipboard)) {
    pending->backup = std::move(offered);
  } else {
    std::weak_ptr<bool> alive = _alive;
    std::optional<Backup> ahead = _take_prefetched(*seat);
    if (alive.expired()) return false;
    Backup read =
        ahead ? std::move(*ahead) : _read_user_selection(*seat, WaylandSeat::Selection::Clipboard, _parts.wait_until);
    if (alive.expired()) return false;
    if (!read.finished) return _fail(BACKUP_UNFINISHED);
    pending->backup = std::move(read.contents);
    pending->loss.left_behind = read.left_behind;
  }
  pending->loss.clipboard_unseen = !pending->backup;
  const SelectionContents contents = transient_text_selection(text_utils::trimmed(text) + QLatin1Char(' '));
  // A call that fails after all puts the backup back itself.
  pending->token = seat->set_selection(contents, pending->backup);
  if (pending->token == 0) return _fail(CLIPBOARD_REFUSED);
  const QString app_id = seat->activated_app_id();
  const PasteChord chord = _target_chord();
  // Terminals paste the primary selection on Shift+Insert.
  if (chord == PasteChord::ShiftInsert && seat->has_primary_selection()) {
    using Which = WaylandSeat::Selection;
    if (_pending && _pending->primary_token != 0 && seat->owns_selection(_pending->primary_token))
      pending->primary_backup = _pending->primary_backup;
    else if (auto offered = _x11_offered_user_clipboard(Which::Primary))
      pending->primary_backup = std::move(offered);
    else {
      std::weak_ptr<bool> alive = _alive;
      Backup read = _read_user_selection(*seat, Which::Primary, _parts.wait_until);
      if (alive.expired()) return false;
      if (!read.finished) {
        // Our text is on the clipboard already: the user's comes back.
        _pending = pending;
        _restore(pending);
        return _fail(BACKUP_UNFINISHED);
      }
      pending->primary_backup = std::move(read.contents);
    }
    pending->primary_token = seat->set_selection(contents, pending->primary_backup, Which::Primary);
    pending->loss.primary_unseen = pending->primary_token != 0 && !pending->primary_backup;
  }
  _pending = pending;
  _last_loss = pending->loss;
  if (!_last_loss.empty())
    trace_event("clipboard_text_writer", "user_clipboard_not_kept",
                {{"clipboard_unseen", _last_loss.clipboard_unseen},
                 {"primary_unseen", _last_loss.primary_unseen},
                 {"left_behind", _last_loss.left_behind.join(QLatin1Char(' '))}});
  if (_target_closed()) {
    _restore(pending);
    return _fail(WINDOW_CLOSED);
  }
  const bool sent = _send_chord(chord);
  pending->chord_sent = _parts.now();
  if (!sent) {
    // Nothing will read our text: the user's selection comes back now.
    _restore(pending);
    return _fail(CHORD_FAILED);
  }
  _schedule_restore(pending, ClipboardTextWriter::RESTORE_DELAY_MS);
  _last_failure.clear();
  trace_event("clipboard_text_writer", "write_completed",
              {{"road", _last_road},
               {"target", app_id},
               {"primary", pending->primary_token != 0},
               {"data_control", seat->data_control_interface()}});
  return true;
}

// The Wayland clipboard through data control, for the X roads: XWayland's
// clipboard need not show it.
ClipboardTextWriter::WaylandClipboardRead WaylandTextWriter::_wayland_clipboard_read() const {
  return [seat = _parts.seat, wait_until = _parts.wait_until]() -> std::optional<SelectionContents> {
    if (!seat || !seat->has_data_control()) return std::nullopt;
    return _read_user_selection(*seat, WaylandSeat::Selection::Clipboard, wait_until).contents;
  };
}

WaylandTextWriter::Backup WaylandTextWriter::_read_user_selection(WaylandSeat& seat, WaylandSeat::Selection which,
                                                                  const WaitUntil& wait_until) {
  const auto read = seat.begin_read(which, clipboard_keeper::clipboard_room());
  Backup backup;
  // The UI goes on while an owner takes its time; the seat's own bound
  // ends the read first.
  backup.finished = (wait_until ? wait_until : WaitUntil(wait_in_event_loop))(
      WaylandSeat::CALL_TIMEOUT_MS + WaylandSeat::READ_TOTAL_MS, [&] { return read->done(); });
  if (!backup.finished) {
    read->cancel();
    trace_event("clipboard_text_writer", "backup_unfinished", {{"primary", which == WaylandSeat::Selection::Primary}});
    return backup;
  }
  backup.contents = read->contents();
  backup.left_behind = read->left_behind();
  return backup;
}

// After a paste into an XWayland window our X road offers the user's
// clipboard again, and the compositor hands it on to Wayland from us: a read
// of it through the compositor would wait for our own thread, which waits
// for the read. What that road offers is taken as it is.
std::optional<SelectionContents> WaylandTextWriter::_x11_offered_user_clipboard(WaylandSeat::Selection which) const {
  const QClipboard::Mode mode = which == WaylandSeat::Selection::Primary ? QClipboard::Selection : QClipboard::Clipboard;
  for (const ClipboardTextWriter* writer : {_parts.x11_writer.get(), _x11_clipboard_writer.get()})
    if (auto offered = writer ? writer->offered_user_clipboard(mode) : std::nullopt) return offered;
  return std::nullopt;
}

// Where the desktop names no window, a terminal cannot be told from a text
// field: Shift+Insert pastes the clipboard in GTK and Qt fields and in
// Konsole, the primary selection in VTE terminals, foot and xterm, and both
// hold the text for that chord.
PasteChord WaylandTextWriter::_target_chord() const {
  const QString app_id = _parts.seat ? _parts.seat->activated_app_id() : QString();
  if (app_id.isEmpty()) return PasteChord::ShiftInsert;
  return paste_chord_for_window_class(app_id);
}

// The X clipboard writer keeps its own backup and restore; only its chord
// goes through the portal.
bool WaylandTextWriter::_write_through_x11_clipboard(const QString& text) {
  if (!_x11_clipboard_writer) {
    if (!_parts.x11_clipboard_watch) _parts.x11_clipboard_watch = make_x11_clipboard_read_watch();
    _x11_clipboard_writer = std::make_unique<ClipboardTextWriter>(
        ClipboardTextWriter::ClipboardProvider(), _parts.defer, [this](PasteChord chord) { _paste_x11_clipboard(chord); },
        _parts.x11_clipboard_watch, _parts.now, [this] { return _target_chord(); });
    _x11_clipboard_writer->set_wayland_session(_wayland_clipboard_read());
  }
  _x11_chord_sent = false;
  _x11_failure.clear();
  std::weak_ptr<bool> alive = _alive;
  const bool written = _x11_clipboard_writer->write_text(text);
  if (alive.expired()) return false;
  _last_loss = _x11_clipboard_writer->last_clipboard_loss();
  if (!written) return _fail(CLIPBOARD_REFUSED);
  if (!_x11_failure.isEmpty()) return _fail(_x11_failure);
  if (!_x11_chord_sent) return _fail(CHORD_FAILED);
  _last_failure.clear();
  trace_event("clipboard_text_writer", "write_completed", {{"road", _last_road}, {"clipboard", "x11"}});
  return true;
}

// Our text is on the X clipboard now. The chord waits until the compositor
// has taken it over, and for Shift+Insert the primary selection too. Whether
// the target then read it cannot be told: a target or a clipboard watcher
// that read it at once may paste from what it read, and a read after the
// chord may be a watcher's. So it counts as sent.
void WaylandTextWriter::_paste_x11_clipboard(PasteChord chord) {
  const std::shared_ptr<ClipboardReadWatch> watch = _parts.x11_clipboard_watch;
  std::weak_ptr<bool> alive = _alive;
  if (watch) {
    // A query stamped before this offer was for an earlier one.
    const auto offered = _parts.now();
    using Query = std::optional<Clock::time_point> (ClipboardReadWatch::*)() const;
    const auto taken_after = [&](Query query) -> std::optional<int> {
      const auto at = (watch.get()->*query)();
      if (!at || *at < offered) return std::nullopt;
      return elapsed_ms(offered, *at);
    };
    const auto handed_on = [&](Query query) {
      return _parts.wait_until(HANDOFF_TIMEOUT_MS, [&] { return taken_after(query).has_value(); });
    };
    const bool clipboard_taken = handed_on(&ClipboardReadWatch::last_formats_query);
    if (alive.expired()) return;
    const bool primary_wanted = clipboard_taken && chord == PasteChord::ShiftInsert;
    const bool primary_taken = primary_wanted && handed_on(&ClipboardReadWatch::last_primary_formats_query);
    if (alive.expired()) return;
    // When each was taken after the offer; null: not within the bound.
    const auto when = [&](Query query) {
      const auto ms = taken_after(query);
      return ms ? Json(*ms) : Json(nullptr);
    };
    Json times{{"clipboard_ms", when(&ClipboardReadWatch::last_formats_query)}};
    if (primary_wanted) times["primary_ms"] = when(&ClipboardReadWatch::last_primary_formats_query);
    trace_event("clipboard_text_writer", "x11_handed_on", times);
    if (!clipboard_taken || (primary_wanted && !primary_taken)) {
      _x11_failure = QString::fromLatin1(clipboard_taken ? PRIMARY_NOT_HANDED_ON : CLIPBOARD_NOT_HANDED_ON);
      return;
    }
    _parts.wait_until(HANDOFF_SETTLE_MS, [] { return false; });
    if (alive.expired()) return;
  }
  if (!_let_stop_keys_go()) return;
  if (_target_closed()) {
    _x11_failure = QString::fromLatin1(WINDOW_CLOSED);
    return;
  }
  _x11_chord_sent = _parts.portal_chord(chord);
}

void WaylandTextWriter::_schedule_restore(const std::shared_ptr<Pending>& pending, int delay_ms) {
  std::weak_ptr<bool> alive = _alive;
  _parts.defer(delay_ms, [this, alive, pending] {
    if (alive.expired()) return;
    _restore_when_read(pending);
  });
}

// The target reads our offer after the chord arrives: wait until
// RESTORE_DELAY_MS after its last read, never past the deadline.
void WaylandTextWriter::_restore_when_read(const std::shared_ptr<Pending>& pending) {
  if (_pending != pending) return;
  const auto now = _parts.now();
  const int to_deadline = ClipboardTextWriter::RESTORE_DEADLINE_MS - elapsed_ms(pending->chord_sent, now);
  int wait = std::min(to_deadline, ClipboardTextWriter::RESTORE_DELAY_MS);
  auto read = _parts.seat->last_read(pending->token);
  if (pending->primary_token != 0) {
    const auto primary_read = _parts.seat->last_read(pending->primary_token);
    if (primary_read && (!read || *primary_read > *read)) read = primary_read;
  }
  if (read && *read >= pending->chord_sent)
    wait = std::min(to_deadline, ClipboardTextWriter::RESTORE_DELAY_MS - elapsed_ms(*read, now));
  if (wait > 0 && to_deadline > 0) {
    _schedule_restore(pending, wait);
    return;
  }
  _restore(pending);
}

void WaylandTextWriter::_restore(const std::shared_ptr<Pending>& pending) {
  _pending.reset();
  WaylandSeat& seat = *_parts.seat;
  // Something copied or selected meanwhile stays; an unreadable backup is
  // not guessed. An empty one clears the selection that nobody owned.
  if (pending->primary_token != 0 && pending->primary_backup && seat.owns_selection(pending->primary_token)) {
    const std::uint64_t token = seat.set_selection(*pending->primary_backup, std::nullopt, WaylandSeat::Selection::Primary);
    if (token == 0)
      trace_event("clipboard_text_writer", "restore_failed", {{"reason", CLIPBOARD_REFUSED}, {"selection", "primary"}});
    _restored_primary_token = token;
    _restored_primary = *pending->primary_backup;
  }
  if (!pending->backup || !seat.owns_selection(pending->token)) return;
  const std::uint64_t token = seat.set_selection(*pending->backup);
  if (token == 0) {
    trace_event("clipboard_text_writer", "restore_failed", {{"reason", CLIPBOARD_REFUSED}});
    return;
  }
  _restored_token = token;
  _restored = *pending->backup;
}

bool WaylandTextWriter::keep_user_clipboard() {
  // A copy: the restore drops the writer's own.
  if (const auto pending = _pending) _restore(pending);
  bool handed_on = false;
  clipboard_keeper::WaylandOffers offers;
  if (_parts.seat) {
    const auto ours = [this](std::uint64_t token, const SelectionContents& contents) {
      return token != 0 && !contents.empty() && _parts.seat->owns_selection(token);
    };
    if (ours(_restored_token, _restored)) {
      offers.clipboard_token = _restored_token;
      offers.kept.clipboard = _restored;
    }
    if (ours(_restored_primary_token, _restored_primary)) {
      offers.primary_token = _restored_primary_token;
      offers.kept.primary = _restored_primary;
    }
  }
  if (!offers.kept.empty()) handed_on = _parts.hand_on(offers);
  _restored_token = _restored_primary_token = 0;
  _restored = _restored_primary = {};
  // The X roads keep their own.
  for (ClipboardTextWriter* writer : {_parts.x11_writer.get(), _x11_clipboard_writer.get()})
    if (writer && writer->keep_user_clipboard()) handed_on = true;
  return handed_on;
}

}  // namespace pv

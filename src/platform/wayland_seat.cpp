/*
 * Runs a Wayland connection on its own thread and offers calls on it: reading and setting the
 * clipboard and primary selection, typing on a virtual keyboard, and following the activated
 * toplevel. WaylandSeat::connect() prepares everything on the calling thread, then starts _run(),
 * which alternates between queued tasks and pump(), where the socket is polled and read. From then
 * on State belongs to that thread; callers reach it through _call() or begin_read(), which queue a
 * task under _lock and write to the wake eventfd. A task that must wait does so inside pump()
 * again, so readers of our offers are still served.
 */
#include "platform/wayland_seat.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/gathered_bytes.h"
#include "platform/wayland_data_control.h"
#include "platform/x11_keyboard.h"
#include "wayland_protocols/virtual-keyboard-unstable-v1-client.h"
#include "wayland_protocols/wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

// A reader of our offer that takes nothing for this long is given up on.
constexpr int WRITE_STALL_MS = 5000;
constexpr int READ_TOTAL_MS = WaylandSeat::READ_TOTAL_MS;
constexpr qsizetype PIECE_BYTES = 65536;

constexpr unsigned KEY_LEFTCTRL = 29, KEY_RIGHTCTRL = 97, KEY_LEFTSHIFT = 42, KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56,
                   KEY_RIGHTALT = 100, KEY_LEFTMETA = 125, KEY_RIGHTMETA = 126;

// Milliseconds of the steady clock cut to 32 bits, so the value wraps about every 49.7 days. It
// serves as the time of key events.
std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Waits for fd until the deadline; false when it passed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Computed anew on each turn, so an interrupted poll() does not start the full wait again. The
    // cast rounds down: with less than 1 ms left the result is 0 and the wait counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Any event counts, a hang-up included: the read() that follows then reports the end or the
    // error.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A reader that closed its end (a paste that gave up, a watcher piped into
// `head`) makes write() raise SIGPIPE, which would end the whole program.
// The signal is held back on this thread while it writes, and taken off
// again if the write raised it.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&_pipe);
    ::sigaddset(&_pipe, SIGPIPE);
    sigset_t pending;
    ::sigpending(&pending);
    // A SIGPIPE that was pending before the write is not ours to take; the destructor leaves it
    // alone.
    _was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
  }
  ~SigpipeHeld() {
    const int saved = errno;
    if (!_was_pending) {
      // A zero timeout makes sigtimedwait() a look and not a wait. It has to come before the old
      // mask is restored, which would deliver a SIGPIPE still pending.
      const timespec none{};
      while (::sigtimedwait(&_pipe, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    errno = saved;
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t _pipe{};
  sigset_t _previous{};
  bool _was_pending = false;
};

}  // namespace

std::optional<QByteArray> read_pipe_whole(int fd, int stall_ms, std::chrono::steady_clock::time_point deadline,
                                          const std::vector<QByteArray>& earlier, const WaitReadable& wait,
                                          qsizetype room, bool* over_room) {
  if (over_room) *over_room = false;
  GatheredBytes gathered(earlier, room);
  char buffer[PIECE_BYTES];
  for (;;) {
    // Two limits at once: each piece restarts the stall limit, while deadline stays fixed. With a
    // stall limit of 500 ms and 200 ms left to the deadline, this wait lasts at most 200 ms.
    const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(stall_ms));
    // An empty wait falls back to a plain poll(). A read on the connection thread passes its own,
    // so that the display is served while the pipe is silent.
    if (!(wait ? wait(fd, until) : wait_fd(fd, POLLIN, until))) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // Neither is the end of the data: the loop goes back to waiting, with a fresh stall limit.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (!gathered.add(buffer, n)) break;
  }
  std::optional<QByteArray> whole = gathered.take();
  if (over_room) *over_room = gathered.over_room();
  return whole;
}

namespace {
class DataControl;
}

// What the connection thread works on. connect() fills it before the thread starts and the
// destructor takes it apart after the join; in between, only tasks and listeners on that thread
// touch it, so its fields have no lock.
struct WaylandSeat::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  // The data-control globals offered: interface -> (name, version).
  std::map<QString, std::pair<std::uint32_t, std::uint32_t>> data_control_globals;
  // Null when no data control was bound. Sources are destroyed through it, so it has to outlive
  // them.
  std::unique_ptr<DataControl> data_control;
  zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  QStringList globals;
  // The seat's wake-up and quit request, watched by every wait.
  int wake_fd = -1;
  // Null until connect() has made its object; pump() runs without a quit check until then.
  const std::atomic<bool>* quit = nullptr;
  // Told on the connection thread when one of our offers was replaced.
  std::function<void(std::uint64_t token)> replaced;

  // One offer of ours. Its address is the listener data of the protocol's source, so it is held by
  // unique_ptr and must stay where it is until that protocol object is destroyed.
  struct Source {
    WaylandSeat::State* state = nullptr;
    wl_proxy* object = nullptr;  // the protocol's source, once offered
    SelectionContents contents;
    std::uint64_t token = 0;
    bool primary = false;
    // Only a mark: drop_cancelled() frees the offer later, from a task and not from within the
    // event that reported it.
    bool cancelled = false;
    std::optional<Clock::time_point> last_read;
  };
  std::vector<std::unique_ptr<Source>> sources;
  // Starts at 1, because set_selection() answers 0 for failure.
  std::uint64_t next_token = 1;

  // A reader's pipe being given our offer's bytes, in pieces as it reads,
  // so that a large selection never holds up the connection.
  struct Write {
    int fd = -1;
    QByteArray bytes;  // shared with the offer, which may go meanwhile
    qsizetype done = 0;
    // The offer is looked up by number, since it may have been dropped while its bytes are still
    // being written.
    std::uint64_t token = 0;
    Clock::time_point stalled_after;
  };
  std::vector<Write> writes;

  // The compositor sends the properties one by one and then a done event. The pending_ values
  // collect them and toplevel_done() copies them over together, so a task does not see half an
  // update.
  struct Toplevel {
    std::uint64_t id = 0;  // ours, never used again
    QString app_id;
    QString pending_app_id;
    bool activated = false;
    bool pending_activated = false;
  };
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;
  // Starts at 1, so that 0 can mean no toplevel.
  std::uint64_t next_toplevel_id = 1;

  std::uint32_t modifier_masks[4] = {0, 0, 0, 0};  // ctrl, shift, alt, logo
  std::uint32_t depressed = 0;

  // The newest offer not yet replaced: the compositor takes them in order.
  Source* live_source(bool for_primary) {
    // Searched from the back, as offers are appended in the order they are made: with 5 cancelled
    // and 6 and 7 live, 7 is found.
    for (auto it = sources.rbegin(); it != sources.rend(); ++it)
      if (!(*it)->cancelled && (*it)->primary == for_primary) return it->get();
    return nullptr;
  }
  void drop_cancelled();
  // Our device still serves the seat's selection.
  bool has_device() const;
  std::uint32_t mask_of(unsigned key) const {
    switch (key) {
      case KEY_LEFTCTRL:
      case KEY_RIGHTCTRL: return modifier_masks[0];
      case KEY_LEFTSHIFT:
      case KEY_RIGHTSHIFT: return modifier_masks[1];
      case KEY_LEFTALT:
      case KEY_RIGHTALT: return modifier_masks[2];
      case KEY_LEFTMETA:
      case KEY_RIGHTMETA: return modifier_masks[3];
      default: return 0;
    }
  }
};

namespace {

using State = WaylandSeat::State;

// --- data control ----------------------------------------------------------

// Writes what the reader takes now; false once the write is over (all
// given, the reader gone or stalled), its fd closed.
bool write_some(State& s, State::Write& write, Clock::time_point now) {
  const SigpipeHeld held;
  bool progressed = false;
  while (write.done < write.bytes.size()) {
    // One call hands over at most 16 * 65536 = 1,048,576 bytes. The descriptor is non-blocking, so
    // a pipe with less room takes a part or answers EAGAIN.
    const qsizetype piece = std::min<qsizetype>(write.bytes.size() - write.done, 16 * PIECE_BYTES);
    const ssize_t n = ::write(write.fd, write.bytes.constData() + write.done, static_cast<size_t>(piece));
    if (n > 0) {
      write.done += n;
      progressed = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      // The reader is gone or the descriptor failed. Counting all bytes as done makes the test
      // below fail, so the descriptor is closed and the write reported as over.
      write.done = write.bytes.size();
      break;
    }
  }
  // Only bytes that were taken renew the time allowed: a reader that takes some after 4 s has
  // until 9 s, one that takes nothing is given up on after 5 s.
  if (progressed) {
    write.stalled_after = now + std::chrono::milliseconds(WRITE_STALL_MS);
    // A target still reading is still pasting.
    for (auto& source : s.sources)
      if (source->token == write.token) source->last_read = now;
  }
  if (write.done < write.bytes.size() && now < write.stalled_after) return true;
  ::close(write.fd);
  return false;
}

// Moves every write on as far as its reader takes, dropping those that are over.
void pump_writes(State& s) {
  const auto now = Clock::now();
  std::erase_if(s.writes, [&](State::Write& write) { return !write_some(s, write, now); });
}

// Gives what our offer holds in that format to a reader, and closes its end
// once all is written.
void serve_read(State::Source* source, const char* mime, int fd) {
  const auto now = Clock::now();
  // Noted before anything is written, so last_read() tells of a request even when its format is
  // not among ours.
  source->last_read = now;
  const QString wanted = QString::fromUtf8(mime);
  // If no format matches, bytes stays empty; write_some() then closes the descriptor at once and
  // the reader sees an end of file.
  State::Write write{fd, {}, 0, source->token, now + std::chrono::milliseconds(WRITE_STALL_MS)};
  for (const auto& [format, bytes] : source->contents.formats) {
    if (format != wanted) continue;
    write.bytes = bytes;
    break;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // What the pipe takes goes out now. Only an unfinished write is queued, for pump() to carry on
  // with; a finished one has its descriptor closed already and must not be kept.
  if (write_some(*source->state, write, now)) source->state->writes.push_back(std::move(write));
}

// Runs within the protocol's cancelled event, so the source is only flagged here. The replaced
// callback then records the token under the seat's _lock and wakes wait_until_replaced().
void mark_replaced(State::Source* source) {
  source->cancelled = true;
  if (source->state->replaced) source->state->replaced(source->token);
}

// The seat's selection through the data control the compositor offers.
class DataControl {
 public:
  virtual ~DataControl() = default;
  virtual QString interface() const = 0;
  virtual bool primary_selection() const = 0;
  virtual bool has_device() const = 0;
  // The formats another client's selection (or primary selection) offers;
  // nullopt when none is offered.
  virtual std::optional<QStringList> offered(bool primary) = 0;
  // Counts the offers that selection has had: another copy changes it.
  virtual std::uint64_t offer_serial(bool primary) const = 0;
  virtual void receive(bool primary, const QString& format, int fd) = 0;
  // Offers source's contents and makes them the selection; null clears it.
  virtual void set_selection(State::Source* source, bool primary) = 0;
  virtual void destroy(State::Source& source) = 0;
};


// One implementation for both protocols: P supplies the object types, the listener types and the
// requests. The object's address is the listener data of its device and offers, which is why it
// cannot be copied.
template <typename P>
class DataControlOf final : public DataControl {
 public:
  DataControlOf(typename P::Manager* manager, std::uint32_t version, wl_seat* seat)
      : _manager(manager), _version(version), _device(P::get_device(manager, seat)) {
    P::listen(_device, &DEVICE_LISTENER, this);
  }
  ~DataControlOf() override {
    // _selection and _primary are keys of _offers as well, so this loop covers them. Offers and
    // device go before the manager they came from.
    for (const auto& [offer, formats] : _offers) P::destroy(offer);
    if (_device) P::destroy(_device);
    P::destroy(_manager);
  }
  DataControlOf(const DataControlOf&) = delete;
  DataControlOf& operator=(const DataControlOf&) = delete;

  QString interface() const override { return QString::fromLatin1(P::manager_interface().name); }
  bool primary_selection() const override { return _version >= P::PRIMARY_SINCE; }
  bool has_device() const override { return _device != nullptr; }

  std::optional<QStringList> offered(bool primary) override {
    typename P::Offer* offer = primary ? _primary : _selection;
    // No offer differs from an offer without formats: the first gives nullopt, the second an empty
    // list.
    if (!offer) return std::nullopt;
    return _offers[offer];
  }
  std::uint64_t offer_serial(bool primary) const override { return _serial[primary ? 1 : 0]; }
  void receive(bool primary, const QString& format, int fd) override {
    // Without an offer nothing is sent and fd is left alone; once the caller closes its write end,
    // the read ends with no bytes.
    if (typename P::Offer* offer = primary ? _primary : _selection) P::receive(offer, format.toUtf8().constData(), fd);
  }
  void set_selection(State::Source* source, bool primary) override {
    // Once the device is finished nothing is offered and source->object stays null, which
    // destroy() accepts.
    if (!_device) return;
    typename P::Source* object = nullptr;
    // With no source, object stays null, which the protocol takes as clearing the selection. The
    // formats are announced before the source is set, since the protocol refuses further ones on a
    // source already in use.
    if (source) {
      object = P::create_source(_manager);
      P::listen(object, &SOURCE_LISTENER, source);
      for (const auto& format : source->contents.formats) P::offer(object, format.first.toUtf8().constData());
      source->object = reinterpret_cast<wl_proxy*>(object);
    }
    if (primary)
      P::set_primary_selection(_device, object);
    else
      P::set_selection(_device, object);
  }
  void destroy(State::Source& source) override {
    if (source.object) P::destroy(reinterpret_cast<typename P::Source*>(source.object));
    source.object = nullptr;
  }

 private:
  static void offer_mime(void* data, typename P::Offer* offer, const char* mime) {
    static_cast<DataControlOf*>(data)->_offers[offer].append(QString::fromUtf8(mime));
  }
  static void data_offer(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    // The compositor introduces an offer first, then lists its formats, and then says which
    // selection it belongs to. The entry and the listener have to exist now, or the formats would
    // be missed.
    self->_offers[offer];
    P::listen(offer, &OFFER_LISTENER, self);
  }
  // The previous offer of that selection is ours to destroy.
  void replace(typename P::Offer*& current, typename P::Offer* offer, std::uint64_t& serial) {
    // offer is null when the selection became empty, and that counts as a change too. With the
    // serial at 3, a new copy makes it 4 and the old offer is destroyed; the same offer reported
    // again leaves it at 3.
    if (current != offer) ++serial;
    if (current && current != offer) {
      _offers.erase(current);
      P::destroy(current);
    }
    current = offer;
  }
  static void selection(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    self->replace(self->_selection, offer, self->_serial[0]);
  }
  static void primary(void* data, typename P::Device*, typename P::Offer* offer) {
    auto* self = static_cast<DataControlOf*>(data);
    self->replace(self->_primary, offer, self->_serial[1]);
  }
  static void finished(void* data, typename P::Device* device) {
    auto* self = static_cast<DataControlOf*>(data);
    P::destroy(device);
    // From here on has_device() is false, so reads give no contents and set_selection() answers 0,
    // although the connection itself goes on.
    self->_device = nullptr;
  }
  static void send(void* data, typename P::Source*, const char* mime, int32_t fd) {
    serve_read(static_cast<State::Source*>(data), mime, fd);
  }
  static void cancelled(void* data, typename P::Source*) { mark_replaced(static_cast<State::Source*>(data)); }

  static constexpr typename P::OfferListener OFFER_LISTENER = {offer_mime};
  // Filled by position, in the protocol's event order, where finished stands before the primary
  // selection. selection and primary have the same signature, so swapping them would compile and
  // mix up the two selections.
  static constexpr typename P::DeviceListener DEVICE_LISTENER = {data_offer, selection, finished, primary};
  static constexpr typename P::SourceListener SOURCE_LISTENER = {send, cancelled};

  typename P::Manager* _manager;
  std::uint32_t _version;
  typename P::Device* _device;
  std::map<typename P::Offer*, QStringList> _offers;
  typename P::Offer* _selection = nullptr;
  typename P::Offer* _primary = nullptr;
  std::uint64_t _serial[2] = {0, 0};
};

}  // namespace

void WaylandSeat::State::drop_cancelled() {
  std::erase_if(sources, [this](const std::unique_ptr<Source>& s) {
    if (!s->cancelled) return false;
    // The protocol object goes first, as its listener data points at the Source that erase_if
    // frees afterwards. Writes under way hold the bytes themselves and go on.
    data_control->destroy(*s);
    return true;
  });
}

bool WaylandSeat::State::has_device() const { return data_control && data_control->has_device(); }

namespace {

template <typename P>
std::unique_ptr<DataControl> bind_data_control(State& s, std::uint32_t name, std::uint32_t version) {
  auto* manager = static_cast<typename P::Manager*>(wl_registry_bind(s.registry, name, &P::manager_interface(), version));
  return std::make_unique<DataControlOf<P>>(manager, version, s.seat);
}

// Binds the data control chosen among the compositor's globals; none when
// it offers neither.
std::unique_ptr<DataControl> bind_data_control(State& s) {
  std::vector<std::pair<QString, std::uint32_t>> offered;
  for (const auto& [interface, global] : s.data_control_globals) offered.emplace_back(interface, global.second);
  const auto choice = choose_data_control(offered);
  if (!choice) return nullptr;
  const std::uint32_t name = s.data_control_globals.at(choice->interface).first;
  if (choice->interface == QLatin1String(ExtDataControl::manager_interface().name))
    return bind_data_control<ExtDataControl>(s, name, choice->version);
  return bind_data_control<WlrDataControl>(s, name, choice->version);
}

// --- listeners -------------------------------------------------------------

void toplevel_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void toplevel_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
  static_cast<State*>(data)->toplevels[handle].pending_app_id = QString::fromUtf8(app_id);
}
void toplevel_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void toplevel_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
  // The event lists all states that hold now, so it starts from false each time: an absent entry
  // means the window is no longer activated.
  bool activated = false;
  const auto* begin = static_cast<const std::uint32_t*>(states->data);
  for (size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
    if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) activated = true;
  static_cast<State*>(data)->toplevels[handle].pending_activated = activated;
}
void toplevel_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  auto& toplevel = static_cast<State*>(data)->toplevels[handle];
  toplevel.app_id = toplevel.pending_app_id;
  toplevel.activated = toplevel.pending_activated;
}
void toplevel_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  // The map is keyed by the handle's address, which may be used again for a later toplevel once
  // the handle is destroyed. The entry must be gone by then, and callers are given the id instead
  // of the handle.
  static_cast<State*>(data)->toplevels.erase(handle);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
}
void toplevel_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
// Filled by position, in the protocol's event order; toplevel_output stands twice, for entering
// and for leaving an output.
const zwlr_foreign_toplevel_handle_v1_listener TOPLEVEL_LISTENER = {
    toplevel_title, toplevel_app_id, toplevel_output, toplevel_output,
    toplevel_state, toplevel_done,   toplevel_closed, toplevel_parent};

void manager_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* state = static_cast<State*>(data);
  // The entry gets its id before the listener is set, so the events that follow find it complete.
  state->toplevels[handle].id = state->next_toplevel_id++;
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &TOPLEVEL_LISTENER, state);
}
void manager_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  auto* state = static_cast<State*>(data);
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  // toplevel_open() takes this null as not knowing and answers true.
  state->toplevel_manager = nullptr;
}
const zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER = {manager_toplevel, manager_finished};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* state = static_cast<State*>(data);
  const QString id = QString::fromUtf8(interface);
  state->globals.append(id);
  // Only the first seat is taken; the data control and the virtual keyboard are both made for it.
  if (id == QLatin1String(wl_seat_interface.name) && !state->seat) {
    state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (id == QLatin1String(zwlr_data_control_manager_v1_interface.name) ||
             id == QLatin1String(ext_data_control_manager_v1_interface.name)) {
    // Bound once all globals are known: which one depends on the others.
    state->data_control_globals[id] = {name, version};
  } else if (id == QLatin1String(zwp_virtual_keyboard_manager_v1_interface.name)) {
    state->keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (id == QLatin1String(zwlr_foreign_toplevel_manager_v1_interface.name)) {
    // Binding above the offered version is a protocol error, and 3 is the highest version
    // TOPLEVEL_LISTENER has handlers for: an offer of 2 binds 2, an offer of 5 binds 3.
    state->toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
    zwlr_foreign_toplevel_manager_v1_add_listener(state->toplevel_manager, &MANAGER_LISTENER, state);
  }
}
void registry_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {registry_global, registry_global_remove};

// The evdev/pc105/us keymap on the virtual keyboard, and the masks of its
// modifiers; false when the keymap could not be made.
bool give_keymap(State& state) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return false;
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  bool ok = false;
  if (keymap) {
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    // In the order of modifier_masks, which mask_of() reads by index.
    const char* modifiers[4] = {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO};
    for (int i = 0; i < 4; ++i) {
      const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, modifiers[i]);
      // The index becomes one bit: index 2 gives 1 << 2 = 4. A modifier the keymap lacks keeps
      // mask 0, and key_event() then sends no modifier state for its keys.
      if (index != XKB_MOD_INVALID) state.modifier_masks[i] = 1u << index;
    }
    const int fd = text ? ::memfd_create("parlovance-keymap", MFD_CLOEXEC) : -1;
    if (fd >= 0) {
      // The closing NUL belongs to the text, both in the file and in the size announced with it.
      const size_t size = std::strlen(text) + 1;
      if (::write(fd, text, size) == static_cast<ssize_t>(size)) {
        // The descriptor can be closed right after this call, as libwayland keeps a duplicate of
        // its own until the request is sent.
        zwp_virtual_keyboard_v1_keymap(state.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        ok = true;
      }
      ::close(fd);
    }
    std::free(text);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return ok;
}

// Failed stands for a broken connection and for a quit request alike; _run() ends on either.
enum class Pumped { Done, Woken, TimedOut, Failed };

// Reads and dispatches the compositor's events until done() holds, the
// deadline passes, or (when woken_ends) the wake-up fd is written. A quit
// request ends every wait at once.
Pumped pump(State& s, Clock::time_point deadline, const std::function<bool()>& done, bool woken_ends,
            int watched_fd = -1) {
  const int display_fd = wl_display_get_fd(s.display);
  for (;;) {
    if (s.quit && s.quit->load()) return Pumped::Failed;
    // wl_display_prepare_read() refuses while events are queued, so those are dispatched first.
    // Once it succeeds, each way out of this turn has to read the events or cancel the read, since
    // libwayland counts on one or the other.
    while (wl_display_prepare_read(s.display) != 0)
      if (wl_display_dispatch_pending(s.display) < 0) return Pumped::Failed;
    // Asked once everything that had arrived is dispatched and before any sleep, so a condition
    // that already holds costs no wait.
    if (done()) {
      wl_display_cancel_read(s.display);
      return Pumped::Done;
    }
    // EAGAIN means the socket is full and some requests are still held here; POLLOUT then wakes
    // the loop to flush the rest.
    const bool unsent = wl_display_flush(s.display) < 0;
    if (unsent && errno != EAGAIN) {
      wl_display_cancel_read(s.display);
      return Pumped::Failed;
    }
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait too
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        wl_display_cancel_read(s.display);
        return Pumped::TimedOut;
      }
      // A long wait is cut into turns of at most a minute, which also keeps the value within an
      // int; the loop simply goes round again.
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    // The display, the wake-up, then every reader of ours still to be given bytes.
    std::vector<pollfd> fds = {{display_fd, static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0},
                               {s.wake_fd, 0, 0}};
    // Slots 0 and 1 are fixed, because they are read by index below. During connect() wake_fd is
    // -1, a descriptor poll() skips.
    if (s.wake_fd >= 0) fds[1].events = POLLIN;
    // A pipe being read wakes the wait too; done() reads it.
    if (watched_fd >= 0) fds.push_back({watched_fd, POLLIN, 0});
    for (const State::Write& write : s.writes) {
      fds.push_back({write.fd, POLLOUT, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(write.stalled_after - Clock::now()).count();
      // The sleep ends no later than the nearest stall limit. With 4200 ms to the deadline and a
      // reader to give up on in 300 ms, poll() gets 300; with no deadline, the 300 takes the place
      // of -1.
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
    }
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
      wl_display_cancel_read(s.display);
      return Pumped::Failed;
    }
    // Done after a timeout as well, since that is how a stalled reader comes to be dropped.
    if (!s.writes.empty()) pump_writes(s);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      if (wl_display_read_events(s.display) < 0) return Pumped::Failed;
    } else {
      // There is nothing to read, yet the read prepared above must be withdrawn. A hang-up ends
      // the connection only in this branch, so data that came along with it is read first.
      wl_display_cancel_read(s.display);
      if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP))) return Pumped::Failed;
    }
    if (wl_display_dispatch_pending(s.display) < 0) return Pumped::Failed;
    if (s.wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      // The tasks it announces run once the current one returns.
      std::uint64_t count = 0;
      // Reading sets the eventfd back to 0. When woken_ends is false the wake-up is used up here,
      // but no task is lost: _run() looks at the queue again before it next waits.
      [[maybe_unused]] const ssize_t r = ::read(s.wake_fd, &count, sizeof count);
      if (woken_ends) return Pumped::Woken;
    }
  }
}

void sync_done(void* data, wl_callback* callback, uint32_t) {
  *static_cast<bool*>(data) = true;
  // Once this has run the callback is gone, so roundtrip() destroys it only when the flag is still
  // false.
  wl_callback_destroy(callback);
}
const wl_callback_listener SYNC_LISTENER = {sync_done};

// wl_display_roundtrip with a deadline: false when the compositor did not
// answer within timeout_ms, the connection failed, or quit was asked.
bool roundtrip(State& s, int timeout_ms = WaylandSeat::CALL_TIMEOUT_MS) {
  auto answered = std::make_unique<bool>(false);
  wl_callback* callback = wl_display_sync(s.display);
  if (!callback) return false;
  wl_callback_add_listener(callback, &SYNC_LISTENER, answered.get());
  const Pumped pumped =
      pump(s, Clock::now() + std::chrono::milliseconds(timeout_ms), [&] { return *answered; }, false);
  // A late answer goes to no listener once the callback is gone.
  if (!*answered) wl_callback_destroy(callback);
  return pumped == Pumped::Done;
}

// Waits until fd can be read, serving our offers meanwhile: the owner we
// read from may itself be reading our clipboard (a clipboard manager reads
// every change), and would not answer until we do.
bool wait_readable_serving(State& s, int fd, Clock::time_point until) {
  const auto readable = [fd] {
    // A timeout of 0 only looks. The sleeping is done by pump(), which has fd among its
    // descriptors and asks this again on each turn.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  return pump(s, until, readable, false, fd) == Pumped::Done;
}

// Makes contents our offer and the selection (or the primary selection;
// empty: clears it), without waiting for the compositor; the offer's token.
std::uint64_t offer_selection(State& s, const SelectionContents& contents, bool primary) {
  if (contents.empty()) {
    // Cleared contents have no source, so the token returned matches no offer and owns_selection()
    // answers false for it. Our offers of this selection are flagged at once, without waiting for
    // their cancelled events.
    s.data_control->set_selection(nullptr, primary);
    for (auto& source : s.sources)
      if (source->primary == primary) source->cancelled = true;
    s.drop_cancelled();
    return s.next_token++;
  }
  auto source = std::make_unique<State::Source>();
  source->state = &s;
  source->contents = contents;
  source->token = s.next_token++;
  source->primary = primary;
  // The listener gets the raw pointer here. Moving the unique_ptr into sources afterwards does not
  // move the Source it points at.
  s.data_control->set_selection(source.get(), primary);
  const std::uint64_t token = source->token;
  s.sources.push_back(std::move(source));
  return token;
}

}  // namespace

std::optional<DataControlChoice> choose_data_control(const std::vector<std::pair<QString, std::uint32_t>>& globals) {
  // 0 means not offered; a name listed twice counts with its higher version.
  const auto offered = [&globals](const wl_interface& manager) -> std::uint32_t {
    std::uint32_t version = 0;
    for (const auto& [interface, v] : globals)
      if (interface == QLatin1String(manager.name)) version = std::max(version, v);
    return version;
  };
  const auto pick =
      pick_data_control(offered(ExtDataControl::manager_interface()), offered(WlrDataControl::manager_interface()));
  if (!pick) return std::nullopt;
  return DataControlChoice{QString::fromLatin1(pick->manager->name), pick->version, pick->primary_selection};
}

QString us_keysym_name(unsigned evdev_code) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return {};
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  QString name;
  if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
    const xkb_keysym_t* syms = nullptr;
    // XKB keycodes are evdev codes plus 8, so left Ctrl, 29, is looked up as 37. Layout 0 and
    // level 0 give the key without modifiers. A key with no symbol leaves name empty.
    if (xkb_keymap_key_get_syms_by_level(keymap, evdev_code + 8, 0, 0, &syms) > 0) {
      char buffer[64];
      if (xkb_keysym_get_name(syms[0], buffer, sizeof buffer) > 0) name = QString::fromLatin1(buffer);
    }
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return name;
}

// --- the connection --------------------------------------------------------

namespace {

// Our objects go before the connection they live on.
void close_connection(State& s) {
  // data_control is null when none was bound, but sources is empty then, as offers are made only
  // while there is a device.
  for (auto& source : s.sources) s.data_control->destroy(*source);
  s.sources.clear();
  for (const State::Write& write : s.writes) ::close(write.fd);
  s.writes.clear();
  s.data_control.reset();
  if (s.keyboard) zwp_virtual_keyboard_v1_destroy(s.keyboard);
  s.keyboard = nullptr;
  // The destroy requests above are only queued, and wl_display_disconnect() does not send them by
  // itself.
  wl_display_flush(s.display);
  wl_display_disconnect(s.display);
  s.display = nullptr;
}

}  // namespace


std::unique_ptr<WaylandSeat> WaylandSeat::connect(bool virtual_keyboard) {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  auto state = std::make_unique<State>();
  state->display = display;
  state->registry = wl_display_get_registry(display);
  wl_registry_add_listener(state->registry, &REGISTRY_LISTENER, state.get());
  // The answer comes after the globals have been announced, so the choice of data control can be
  // made from here on. Without a seat there is nothing to bind it to.
  if (!roundtrip(*state) || !state->seat) {
    wl_display_disconnect(display);
    return nullptr;
  }
  state->data_control = bind_data_control(*state);
  if (state->keyboard_manager && virtual_keyboard) {
    state->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state->keyboard_manager, state->seat);
    // The protocol accepts no key before a keymap, so a keyboard without one is given up;
    // send_chord() and send_key() then answer false.
    if (!give_keymap(*state)) {
      zwp_virtual_keyboard_v1_destroy(state->keyboard);
      state->keyboard = nullptr;
    }
  }
  // The current selection and toplevels arrive now; a refused keyboard
  // ends the connection here.
  if (!roundtrip(*state) || !roundtrip(*state)) {
    close_connection(*state);
    return nullptr;
  }
  std::unique_ptr<WaylandSeat> seat(new WaylandSeat);
  state->globals.sort();
  seat->_globals = state->globals;
  // These copies are made before the thread exists and not changed afterwards, so the plain
  // getters need neither _lock nor a task.
  seat->_data_control = state->has_device();
  seat->_primary_selection = seat->_data_control && state->data_control->primary_selection();
  if (seat->_data_control) seat->_data_control_interface = state->data_control->interface();
  seat->_virtual_keyboard = state->keyboard != nullptr;
  seat->_toplevels = state->toplevel_manager != nullptr;
  seat->_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state->wake_fd = seat->_wake_fd;
  state->quit = &seat->_quit;
  // raw stays valid when the unique_ptr is handed to the caller, as the object itself does not
  // move. The callback runs on the connection thread, which the destructor joins.
  state->replaced = [raw = seat.get()](std::uint64_t token) {
    constexpr std::size_t KEPT = 64;
    std::lock_guard guard(raw->_lock);
    raw->_replaced.insert(token);
    if (raw->_replaced.size() > KEPT) raw->_replaced.erase(raw->_replaced.begin());
    raw->_done.notify_all();
  };
  seat->_state = std::move(state);
  // Started last, once the fields that the thread uses are set.
  seat->_thread = std::thread([raw = seat.get()] { raw->_run(); });
  return seat;
}

WaylandSeat::~WaylandSeat() {
  if (_thread.joinable()) {
    // Set before the wake-up, so that the woken thread finds it. A pump() inside a task checks it
    // too, so a long read does not hold up the join.
    _quit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
    _thread.join();
  }
  // Only with the thread gone may another one touch the connection. The thread itself leaves it
  // open when it ends early, so it is closed here in that case as well.
  if (_state && _state->display) close_connection(*_state);
  if (_wake_fd >= 0) ::close(_wake_fd);
}

void WaylandSeat::_run() {
  pthread_setname_np(pthread_self(), "ParlovanceWaylnd");
  State& s = *_state;
  while (!_quit) {
    for (;;) {
      // Declared outside the locked block, so the task runs and is destroyed without _lock:
      // callers can queue more meanwhile, and the task can take _lock to hand over its answer.
      std::function<void()> task;
      {
        std::lock_guard guard(_lock);
        if (_tasks.empty()) break;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      // Nothing unwinds through the connection thread.
      try {
        task();
      } catch (...) {
      }
      if (_quit) break;
    }
    if (_quit) break;
    const Pumped pumped = pump(s, Clock::time_point::max(), [] { return false; }, true);
    if (pumped == Pumped::Failed) break;
  }
  // Setting _dead and emptying the queue in one hold of _lock leaves no gap in which a task could
  // be queued and then forgotten. Dropping the tasks ends pending reads through their Finisher,
  // which takes PendingRead's own lock and not this one.
  std::lock_guard guard(_lock);
  _dead = true;
  _tasks.clear();
  _done.notify_all();
}

// Runs task on the connection thread and waits up to timeout_ms for its value; nullopt stands for
// a timeout, a dead connection or a task that threw. It must not be called from a task, which
// would wait for work that only its own thread can do. If the value comes after the caller has
// left, late gets it on the connection thread, to undo what the caller was told had failed.
template <typename T>
std::optional<T> WaylandSeat::_call(std::function<T(State&)> task, int timeout_ms,
                                    std::function<void(State&, const T&)> late) const {
  // The caller and the connection thread meet here, under _lock.
  struct Answer {
    // At most one of the two flags is ever set: each side looks at the other's flag and sets its
    // own in one hold of _lock.
    bool given_up = false;
    bool answered = false;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard guard(_lock);
    if (_dead) return std::nullopt;
    _tasks.push_back([this, task = std::move(task), late = std::move(late), answer] {
      {
        std::lock_guard inner(_lock);
        if (answer->given_up) return;  // nobody waits for it any more
      }
      // A throw leaves this empty but is still handed over as an answer, so the caller is not kept
      // until its timeout.
      std::optional<T> value;
      try {
        value = task(*_state);
      } catch (...) {
      }
      bool given_up = false;
      {
        std::lock_guard inner(_lock);
        given_up = answer->given_up;
        if (!given_up) {
          answer->answered = true;
          answer->value = std::move(value);
          _done.notify_all();
          return;
        }
      }
      if (late && value) late(*_state, *value);
    });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
  std::unique_lock guard(_lock);
  // Also ends on _dead, because a task dropped with the queue gives no answer.
  _done.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return answer->answered || _dead; });
  if (!answer->answered) {
    answer->given_up = true;
    return std::nullopt;
  }
  return std::move(answer->value);
}

QStringList WaylandSeat::globals() const { return _globals; }
bool WaylandSeat::has_data_control() const { return _data_control; }
QString WaylandSeat::data_control_interface() const { return _data_control_interface; }
bool WaylandSeat::has_primary_selection() const { return _primary_selection; }
bool WaylandSeat::has_virtual_keyboard() const { return _virtual_keyboard; }
bool WaylandSeat::has_toplevels() const { return _toplevels; }

namespace {

// No value in contents means the read failed, was cancelled or was overtaken by newer copies; a
// value without formats means nothing was there to read. left_behind names offered formats that
// were not taken.
struct SelectionRead {
  std::optional<SelectionContents> contents;
  QStringList left_behind;
};

// How often a read looks whether its caller gave up on it.
constexpr int CANCEL_LOOK_MS = 50;

// The selection read on the connection thread; cancelled (when given) ends
// it at its next look.
SelectionRead read_offer(State& s, bool primary, qint64 max_bytes, const std::atomic<bool>* cancelled,
                         Clock::time_point deadline);

SelectionRead read_now(State& s, bool primary, qint64 max_bytes, const std::atomic<bool>* cancelled) {
  if (!s.has_device()) return {};
  // One deadline for all attempts, so that repeated copies do not stretch the read.
  const auto deadline = Clock::now() + std::chrono::milliseconds(READ_TOTAL_MS);
  for (int attempt = 1; attempt <= WaylandSeat::READ_ATTEMPTS; ++attempt) {
    // Taken before the read and compared after it: 5 and 5 means a single offer was read, 5 and 6
    // that it changed meanwhile and the read starts over. When the last attempt is overtaken too,
    // the result has no value.
    const std::uint64_t serial = s.data_control->offer_serial(primary);
    SelectionRead read = read_offer(s, primary, max_bytes, cancelled, deadline);
    // A copy made during the read: what was read mixes two offers, and
    // only the newer one is the user's.
    if (!s.has_device() || s.data_control->offer_serial(primary) == serial) return read;
  }
  return {};
}

// One read of the offer there is now, whole by the deadline.
SelectionRead read_offer(State& s, bool primary, qint64 max_bytes, const std::atomic<bool>* cancelled,
                         Clock::time_point deadline) {
  s.drop_cancelled();
  // A live offer of our own is answered from memory, without a pipe and without waiting.
  if (State::Source* own = s.live_source(primary)) return {own->contents, {}};
  SelectionRead read{SelectionContents{}, {}};
  const std::optional<QStringList> offered = s.data_control->offered(primary);
  if (!offered) return read;
  const QStringList formats = *offered;
  const auto gave_up = [cancelled] { return cancelled && cancelled->load(); };
  // Serving our offers meanwhile, and looking for the caller's cancel.
  const auto wait = [&s, &gave_up](int fd, Clock::time_point until) {
    // Waits in slices: with 120 ms to go it sleeps up to 50, 50 and 20 ms and looks at the cancel
    // flag before each. pump() returns at once on a quit request, so the loop has to check for it
    // as well or it would spin until the deadline.
    for (;;) {
      if (gave_up()) return false;
      if (wait_readable_serving(s, fd, std::min(until, Clock::now() + std::chrono::milliseconds(CANCEL_LOOK_MS))))
        return true;
      if (Clock::now() >= until || (s.quit && s.quit->load())) return false;
    }
  };
  std::vector<QByteArray> earlier;
  qint64 held = 0;  // bytes of our own, an equal format shared counted once
  for (qsizetype i = 0; i < formats.size(); ++i) {
    const QString& format = formats[i];
    std::optional<QByteArray> bytes;
    bool over_room = false;
    int fds[2];
    // Once the format limit is reached, or when no pipe can be made, bytes stays without a value,
    // and the branch for that below lists this format and those after it as left behind.
    if (static_cast<int>(read.contents->formats.size()) < WaylandSeat::MAX_SELECTION_FORMATS &&
        ::pipe2(fds, O_CLOEXEC) == 0) {
      // Closed however the read ends, a bad_alloc included.
      const std::unique_ptr<int, void (*)(int*)> reading(&fds[0], [](int* fd) { ::close(*fd); });
      // The owner gets a copy of the write end. Ours is closed right after, since the read sees an
      // end of file only when no write end is open any more.
      s.data_control->receive(primary, format, fds[1]);
      ::close(fds[1]);
      wl_display_flush(s.display);
      // -1 means no limit. With max_bytes at 1000 and 700 held, the next format may take 300. The
      // floor of 0 keeps a used-up limit from turning negative, which would not read as a limit.
      const qsizetype room = max_bytes < 0 ? -1 : std::max<qint64>(0, max_bytes - held);
      bytes = read_pipe_whole(fds[0], WaylandSeat::OWNER_STALL_MS, deadline, earlier, wait, room, &over_room);
    }
    // A cancelled read gives no contents at all, not the formats it had got so far.
    if (gave_up()) return {};
    if (over_room) {
      // Too large for the memory there is: this one is left, the
      // smaller ones after it may still fit.
      read.left_behind << format;
      continue;
    }
    if (!bytes) {
      // An owner that stopped answering answers no later format either.
      read.left_behind = formats.mid(i);
      break;
    }
    // Compared by buffer and not by content: two formats of 400 bytes that share one buffer add
    // 400 to held, not 800.
    if (std::none_of(earlier.begin(), earlier.end(),
                     [&](const QByteArray& e) { return e.constData() == bytes->constData(); })) {
      earlier.push_back(*bytes);
      held += bytes->size();
    }
    read.contents->formats.emplace_back(format, std::move(*bytes));
  }
  // Nothing read of what was offered: nothing to restore safely.
  if (read.contents->empty() && !read.left_behind.isEmpty()) read.contents.reset();
  return read;
}

}  // namespace

std::optional<SelectionContents> WaylandSeat::read_selection(Selection which, QStringList* left_behind,
                                                             qint64 max_bytes) {
  const bool primary = which == Selection::Primary;
  if (primary && !_primary_selection) return std::nullopt;
  // The caller waits CALL_TIMEOUT_MS longer than the read's own deadline, which leaves time for
  // tasks queued ahead of it.
  const auto answer = _call<SelectionRead>(
      [primary, max_bytes](State& s) { return read_now(s, primary, max_bytes, nullptr); },
      CALL_TIMEOUT_MS + READ_TOTAL_MS);
  if (!answer) return std::nullopt;
  // When the read failed, the caller's list is left as it was.
  if (left_behind && answer->contents) *left_behind = answer->left_behind;
  return answer->contents;
}

bool WaylandSeat::PendingRead::done() const {
  std::lock_guard guard(_lock);
  return _done;
}

std::optional<SelectionContents> WaylandSeat::PendingRead::contents() const {
  std::lock_guard guard(_lock);
  return _contents;
}

QStringList WaylandSeat::PendingRead::left_behind() const {
  std::lock_guard guard(_lock);
  return _left_behind;
}

// The first call decides. After a task has reported its result, the Finisher calls again with
// nothing and changes nothing. A cancelled read becomes done without contents, even if the data
// had arrived.
void WaylandSeat::PendingRead::_finish(std::optional<SelectionContents> contents, QStringList left_behind) {
  std::lock_guard guard(_lock);
  if (_done) return;
  _done = true;
  if (_cancelled) return;
  _contents = std::move(contents);
  if (_contents) _left_behind = std::move(left_behind);
}

std::shared_ptr<WaylandSeat::PendingRead> WaylandSeat::begin_read(Selection which, qint64 max_bytes) {
  auto pending = std::make_shared<PendingRead>();
  const bool primary = which == Selection::Primary;
  // Done however the task ends: run, or dropped with the connection.
  struct Finisher {
    std::shared_ptr<PendingRead> pending;
    ~Finisher() { pending->_finish(std::nullopt, {}); }
  };
  // Shared, since a task kept in a std::function has to be copyable; the last copy to go finishes
  // the read. On the early returns below this is the last one, so the caller gets a read that is
  // already done.
  const auto finisher = std::shared_ptr<Finisher>(new Finisher{pending});
  if (primary && !_primary_selection) return pending;
  {
    std::lock_guard guard(_lock);
    if (_dead) return pending;
    _tasks.push_back([this, finisher, primary, max_bytes] {
      SelectionRead read;
      try {
        // The cancel flag lives in the PendingRead, which finisher keeps alive while the task
        // exists, even when the caller has let go of its pointer.
        read = read_now(*_state, primary, max_bytes, &finisher->pending->_cancelled);
      } catch (...) {
      }
      finisher->pending->_finish(std::move(read.contents), std::move(read.left_behind));
    });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
  return pending;
}

std::uint64_t WaylandSeat::set_selection(const SelectionContents& contents,
                                         const std::optional<SelectionContents>& put_back, Selection which) {
  const bool primary = which == Selection::Primary;
  if (primary && !_primary_selection) return 0;
  // Sent, but its caller is told it failed: what was there comes back.
  auto restore = [put_back, primary](State& s) {
    // Works on its own copy of put_back, because it may run after set_selection() has returned to
    // its caller.
    if (put_back && s.has_device()) offer_selection(s, *put_back, primary);
  };
  const auto token = _call<std::uint64_t>(
      [contents, restore, primary](State& s) -> std::uint64_t {
        if (!s.has_device()) return 0;
        const std::uint64_t offered = offer_selection(s, contents, primary);
        // The earlier offer is cancelled and ours echoed back as the selection.
        if (!roundtrip(s)) {
          restore(s);
          return 0;
        }
        s.drop_cancelled();
        if (contents.empty()) return offered;
        // Checks that nobody else took the selection during the round trip. If the earlier offer
        // was 7 and this one is 8, the answer is 8 while 8 is live, and 0 when its cancelled event
        // has come as well.
        const State::Source* live = s.live_source(primary);
        return live && live->token == offered ? offered : 0;
      },
      CALL_TIMEOUT_MS, [restore](State& s, const std::uint64_t& offered) {
        // The offer was made, but its caller had already been answered 0. A 0 here means there was
        // no device, the offer did not hold, or the task has called restore itself.
        if (offered != 0) restore(s);
      });
  return token.value_or(0);
}

bool WaylandSeat::owns_selection(std::uint64_t token) const {
  return _call<bool>([token](State& s) {
           for (const auto& source : s.sources)
             if (source->token == token && !source->cancelled) return true;
           return false;
         }).value_or(false);
}

std::uint64_t WaylandSeat::selection_serial(Selection which) const {
  const bool primary = which == Selection::Primary;
  // Two values are compared to see whether the selection changed; 0 also stands for no device or
  // no answer.
  return _call<std::uint64_t>([primary](State& s) -> std::uint64_t {
           return s.has_device() ? s.data_control->offer_serial(primary) : 0;
         })
      .value_or(0);
}

std::optional<std::chrono::steady_clock::time_point> WaylandSeat::last_read(std::uint64_t token) const {
  using Read = std::optional<Clock::time_point>;
  // _call() puts the optional inside another one; value_or() folds no answer, an unknown token and
  // an offer not yet read into the same nullopt.
  return _call<Read>([token](State& s) -> Read {
           for (const auto& source : s.sources)
             if (source->token == token) return source->last_read;
           return std::nullopt;
         }).value_or(std::nullopt);
}

bool WaylandSeat::wait_until_replaced(std::uint64_t token, int timeout_ms) const {
  // An offer dropped before this wait began is no longer ours either.
  if (!owns_selection(token)) return true;
  // An offer replaced between the check above and this lock is not missed: its token is recorded
  // under _lock, and gone is tested before the first sleep.
  std::unique_lock guard(_lock);
  const auto gone = [&] { return _dead || _replaced.contains(token); };
  // A negative timeout waits without limit; the end of the connection counts as replaced and ends
  // it too.
  if (timeout_ms < 0) {
    _done.wait(guard, gone);
    return true;
  }
  return _done.wait_for(guard, std::chrono::milliseconds(timeout_ms), gone);
}

namespace {

void key_event(State& s, unsigned code, bool down) {
  zwp_virtual_keyboard_v1_key(s.keyboard, now_ms(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The modifier state is sent apart from the key itself. Pressing a key whose mask is 4 sends 0 |
  // 4 = 4, releasing it sends 4 & ~4 = 0. The three zeros are the latched and locked modifiers and
  // the layout group.
  if (const std::uint32_t mask = s.mask_of(code)) {
    s.depressed = down ? (s.depressed | mask) : (s.depressed & ~mask);
    zwp_virtual_keyboard_v1_modifiers(s.keyboard, s.depressed, 0, 0, 0);
  }
}

}  // namespace

bool WaylandSeat::send_chord(const std::vector<unsigned>& modifiers, unsigned key) {
  if (modifiers.empty()) return false;
  return _call<bool>([modifiers, key](State& s) {
           if (!s.keyboard) return false;
           x11_keyboard::send_chord([&s](unsigned code, bool down) { key_event(s, code, down); }, modifiers, key);
           // The round trip shows that the compositor has got as far as these key events, not
           // merely that they were queued here.
           return roundtrip(s);
         }).value_or(false);
}

bool WaylandSeat::send_key(unsigned key, bool down) {
  return _call<bool>([key, down](State& s) {
           if (!s.keyboard) return false;
           key_event(s, key, down);
           return roundtrip(s);
         }).value_or(false);
}

// An activated toplevel without an app id and no activated toplevel look the same here;
// activated_toplevel() tells them apart.
QString WaylandSeat::activated_app_id() const { return activated_toplevel().value_or(QString()); }

std::optional<QString> WaylandSeat::activated_toplevel() const {
  return _call<std::optional<QString>>(
             [](State& s) {
               // Answered from the events dispatched so far, without asking the compositor. If
               // several toplevels are marked activated, the last in map order counts.
               std::optional<QString> app_id;
               for (const auto& [handle, toplevel] : s.toplevels)
                 if (toplevel.activated) app_id = toplevel.app_id;
               return app_id;
             },
             READ_TIMEOUT_MS)
      .value_or(std::nullopt);
}

std::uint64_t WaylandSeat::activated_toplevel_id() const {
  return _call<std::uint64_t>(
             [](State& s) {
               std::uint64_t id = 0;
               for (const auto& [handle, toplevel] : s.toplevels)
                 if (toplevel.activated) id = toplevel.id;
               return id;
             },
             READ_TIMEOUT_MS)
      .value_or(0);
}

bool WaylandSeat::toplevel_open(std::uint64_t id) const {
  if (id == 0) return false;
  // In doubt the window counts as open: no answer in time, a failed round trip and a missing
  // manager give true, so false means that the id was not listed after a round trip. That inner
  // wait gets half of READ_TIMEOUT_MS, so that it can end before the outer one.
  return _call<bool>(
             [id](State& s) {
               // A close the compositor sent a moment ago is read first.
               if (!roundtrip(s, READ_TIMEOUT_MS / 2) || !s.toplevel_manager) return true;
               return std::any_of(s.toplevels.begin(), s.toplevels.end(),
                                  [id](const auto& entry) { return entry.second.id == id; });
             },
             READ_TIMEOUT_MS)
      .value_or(true);
}

}  // namespace pv

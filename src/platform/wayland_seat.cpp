#include "platform/wayland_seat.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/x11_keyboard.h"
#include "wayland_protocols/virtual-keyboard-unstable-v1-client.h"
#include "wayland_protocols/wlr-data-control-unstable-v1-client.h"
#include "wayland_protocols/wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

// A selection larger than this is not kept for the restore.
constexpr qsizetype MAX_SELECTION_BYTES = 32 * 1024 * 1024;
constexpr int MAX_SELECTION_FORMATS = 32;

constexpr unsigned KEY_LEFTCTRL = 29, KEY_RIGHTCTRL = 97, KEY_LEFTSHIFT = 42, KEY_RIGHTSHIFT = 54, KEY_LEFTALT = 56,
                   KEY_RIGHTALT = 100, KEY_LEFTMETA = 125, KEY_RIGHTMETA = 126;

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Waits for fd until the deadline; false when it passed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void write_all(int fd, const QByteArray& bytes) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n > 0) {
      done += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_fd(fd, POLLOUT, deadline)) return;
    } else {
      return;
    }
  }
}

// Everything the pipe gives until its end; nullopt when the writer did not
// finish before the deadline.
std::optional<QByteArray> read_all(int fd, Clock::time_point deadline) {
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    bytes.append(buffer, n);
    if (bytes.size() > MAX_SELECTION_BYTES) return std::nullopt;
  }
}

}  // namespace

struct WaylandSeat::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_manager_v1* data_control = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  QStringList globals;
  bool stop = false;

  std::map<zwlr_data_control_offer_v1*, QStringList> offers;
  zwlr_data_control_offer_v1* selection = nullptr;

  struct Source {
    WaylandSeat::State* state = nullptr;
    zwlr_data_control_source_v1* source = nullptr;
    SelectionContents contents;
    std::uint64_t token = 0;
    bool cancelled = false;
    std::optional<Clock::time_point> last_read;
  };
  std::vector<std::unique_ptr<Source>> sources;
  std::uint64_t next_token = 1;

  struct Toplevel {
    QString app_id;
    QString pending_app_id;
    bool activated = false;
    bool pending_activated = false;
  };
  std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> toplevels;

  std::uint32_t modifier_masks[4] = {0, 0, 0, 0};  // ctrl, shift, alt, logo
  std::uint32_t depressed = 0;

  Source* live_source() {
    for (auto& s : sources)
      if (!s->cancelled) return s.get();
    return nullptr;
  }
  void drop_cancelled() {
    std::erase_if(sources, [](const std::unique_ptr<Source>& s) {
      if (!s->cancelled) return false;
      zwlr_data_control_source_v1_destroy(s->source);
      return true;
    });
  }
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

// --- listeners -------------------------------------------------------------

void offer_mime(void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
  auto* state = static_cast<State*>(data);
  state->offers[offer].append(QString::fromUtf8(mime));
}
const zwlr_data_control_offer_v1_listener OFFER_LISTENER = {offer_mime};

void device_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* state = static_cast<State*>(data);
  state->offers[offer];
  zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, state);
}
void device_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* state = static_cast<State*>(data);
  if (state->selection && state->selection != offer) {
    state->offers.erase(state->selection);
    zwlr_data_control_offer_v1_destroy(state->selection);
  }
  state->selection = offer;
}
void device_finished(void* data, zwlr_data_control_device_v1* device) {
  auto* state = static_cast<State*>(data);
  zwlr_data_control_device_v1_destroy(device);
  state->device = nullptr;
}
void device_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // We leave the primary selection alone; its offers are only dropped.
  auto* state = static_cast<State*>(data);
  if (!offer || offer == state->selection) return;
  state->offers.erase(offer);
  zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener DEVICE_LISTENER = {device_data_offer, device_selection, device_finished,
                                                              device_primary_selection};

void source_send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
  auto* source = static_cast<State::Source*>(data);
  source->last_read = Clock::now();
  const QString wanted = QString::fromUtf8(mime);
  for (const auto& [format, bytes] : source->contents.formats) {
    if (format != wanted) continue;
    write_all(fd, bytes);
    break;
  }
  ::close(fd);
}
void source_cancelled(void* data, zwlr_data_control_source_v1*) {
  static_cast<State::Source*>(data)->cancelled = true;
}
const zwlr_data_control_source_v1_listener SOURCE_LISTENER = {source_send, source_cancelled};

void toplevel_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void toplevel_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
  static_cast<State*>(data)->toplevels[handle].pending_app_id = QString::fromUtf8(app_id);
}
void toplevel_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void toplevel_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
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
  static_cast<State*>(data)->toplevels.erase(handle);
  zwlr_foreign_toplevel_handle_v1_destroy(handle);
}
void toplevel_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
const zwlr_foreign_toplevel_handle_v1_listener TOPLEVEL_LISTENER = {
    toplevel_title, toplevel_app_id, toplevel_output, toplevel_output,
    toplevel_state, toplevel_done,   toplevel_closed, toplevel_parent};

void manager_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
  auto* state = static_cast<State*>(data);
  state->toplevels[handle];
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &TOPLEVEL_LISTENER, state);
}
void manager_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager) {
  auto* state = static_cast<State*>(data);
  zwlr_foreign_toplevel_manager_v1_destroy(manager);
  state->toplevel_manager = nullptr;
}
const zwlr_foreign_toplevel_manager_v1_listener MANAGER_LISTENER = {manager_toplevel, manager_finished};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* state = static_cast<State*>(data);
  const QString id = QString::fromUtf8(interface);
  state->globals.append(id);
  if (id == QLatin1String(wl_seat_interface.name) && !state->seat) {
    state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (id == QLatin1String(zwlr_data_control_manager_v1_interface.name)) {
    state->data_control = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
  } else if (id == QLatin1String(zwp_virtual_keyboard_manager_v1_interface.name)) {
    state->keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (id == QLatin1String(zwlr_foreign_toplevel_manager_v1_interface.name)) {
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
    const char* modifiers[4] = {XKB_MOD_NAME_CTRL, XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO};
    for (int i = 0; i < 4; ++i) {
      const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, modifiers[i]);
      if (index != XKB_MOD_INVALID) state.modifier_masks[i] = 1u << index;
    }
    const int fd = text ? ::memfd_create("parlovance-keymap", MFD_CLOEXEC) : -1;
    if (fd >= 0) {
      const size_t size = std::strlen(text) + 1;
      if (::write(fd, text, size) == static_cast<ssize_t>(size)) {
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

}  // namespace

QString us_keysym_name(unsigned evdev_code) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return {};
  const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
  QString name;
  if (xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
    const xkb_keysym_t* syms = nullptr;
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

std::unique_ptr<WaylandSeat> WaylandSeat::connect() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return nullptr;
  auto state = std::make_unique<State>();
  state->display = display;
  state->registry = wl_display_get_registry(display);
  wl_registry_add_listener(state->registry, &REGISTRY_LISTENER, state.get());
  if (wl_display_roundtrip(display) < 0 || !state->seat) {
    wl_display_disconnect(display);
    return nullptr;
  }
  if (state->data_control) {
    state->device = zwlr_data_control_manager_v1_get_data_device(state->data_control, state->seat);
    zwlr_data_control_device_v1_add_listener(state->device, &DEVICE_LISTENER, state.get());
  }
  if (state->keyboard_manager) {
    state->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(state->keyboard_manager, state->seat);
    if (!give_keymap(*state)) {
      zwp_virtual_keyboard_v1_destroy(state->keyboard);
      state->keyboard = nullptr;
    }
  }
  // The current selection and toplevels arrive now; a refused keyboard
  // ends the connection here.
  if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0) {
    wl_display_disconnect(display);
    return nullptr;
  }
  std::unique_ptr<WaylandSeat> seat(new WaylandSeat);
  state->globals.sort();
  seat->_globals = state->globals;
  seat->_data_control = state->device != nullptr;
  seat->_virtual_keyboard = state->keyboard != nullptr;
  seat->_toplevels = state->toplevel_manager != nullptr;
  seat->_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  seat->_state = std::move(state);
  seat->_thread = std::thread([raw = seat.get()] { raw->_run(); });
  return seat;
}

WaylandSeat::~WaylandSeat() {
  if (_thread.joinable()) {
    {
      std::lock_guard guard(_lock);
      _tasks.push_back([this] { _state->stop = true; });
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
    _thread.join();
  }
  if (_state && _state->display) {
    State& s = *_state;
    for (auto& source : s.sources) zwlr_data_control_source_v1_destroy(source->source);
    if (s.keyboard) zwp_virtual_keyboard_v1_destroy(s.keyboard);
    wl_display_flush(s.display);
    wl_display_disconnect(s.display);
  }
  if (_wake_fd >= 0) ::close(_wake_fd);
}

void WaylandSeat::_run() {
  pthread_setname_np(pthread_self(), "ParlovanceWaylnd");
  State& s = *_state;
  const int display_fd = wl_display_get_fd(s.display);
  bool alive = true;
  while (alive) {
    for (;;) {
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
    }
    if (s.stop) break;
    if (wl_display_dispatch_pending(s.display) < 0 || (wl_display_flush(s.display) < 0 && errno != EAGAIN)) break;
    pollfd fds[2] = {{display_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) alive = false;
    if (alive && (fds[0].revents & POLLIN) && wl_display_dispatch(s.display) < 0) alive = false;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(_wake_fd, &count, sizeof count);
    }
  }
  std::lock_guard guard(_lock);
  _dead = true;
  _tasks.clear();
  _done.notify_all();
}

bool WaylandSeat::_call(std::function<void(State&)> task, int timeout_ms) const {
  auto finished = std::make_shared<bool>(false);
  {
    std::lock_guard guard(_lock);
    if (_dead) return false;
    _tasks.push_back([this, task = std::move(task), finished] {
      try {
        task(*_state);
      } catch (...) {
      }
      std::lock_guard inner(_lock);
      *finished = true;
      _done.notify_all();
    });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(_wake_fd, &one, sizeof one);
  std::unique_lock guard(_lock);
  return _done.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return *finished || _dead; }) &&
         *finished;
}

QStringList WaylandSeat::globals() const { return _globals; }
bool WaylandSeat::has_data_control() const { return _data_control; }
bool WaylandSeat::has_virtual_keyboard() const { return _virtual_keyboard; }
bool WaylandSeat::has_toplevels() const { return _toplevels; }

std::optional<SelectionContents> WaylandSeat::read_selection() {
  auto result = std::make_shared<std::optional<SelectionContents>>();
  const bool answered = _call(
      [result](State& s) {
        if (!s.device) return;
        s.drop_cancelled();
        if (State::Source* own = s.live_source()) {
          *result = own->contents;
          return;
        }
        SelectionContents contents;
        if (!s.selection) {
          *result = contents;
          return;
        }
        const QStringList formats = s.offers[s.selection];
        const auto deadline = Clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
        qsizetype total = 0;
        for (const QString& format : formats) {
          if (static_cast<int>(contents.formats.size()) >= MAX_SELECTION_FORMATS) break;
          int fds[2];
          if (::pipe2(fds, O_CLOEXEC) != 0) return;
          zwlr_data_control_offer_v1_receive(s.selection, format.toUtf8().constData(), fds[1]);
          ::close(fds[1]);
          wl_display_flush(s.display);
          std::optional<QByteArray> bytes = read_all(fds[0], deadline);
          ::close(fds[0]);
          if (!bytes) return;  // an owner that does not answer: nothing to restore safely
          total += bytes->size();
          if (total > MAX_SELECTION_BYTES) return;
          contents.formats.emplace_back(format, std::move(*bytes));
        }
        *result = std::move(contents);
      },
      CALL_TIMEOUT_MS + READ_TIMEOUT_MS);
  if (!answered) return std::nullopt;
  return *result;
}

std::uint64_t WaylandSeat::set_selection(const SelectionContents& contents) {
  auto token = std::make_shared<std::uint64_t>(0);
  _call([token, contents](State& s) {
    if (!s.device) return;
    if (contents.empty()) {
      zwlr_data_control_device_v1_set_selection(s.device, nullptr);
      for (auto& source : s.sources) source->cancelled = true;
      s.drop_cancelled();
      *token = wl_display_roundtrip(s.display) < 0 ? 0 : s.next_token++;
      return;
    }
    auto source = std::make_unique<State::Source>();
    source->state = &s;
    source->contents = contents;
    source->token = s.next_token++;
    source->source = zwlr_data_control_manager_v1_create_data_source(s.data_control);
    zwlr_data_control_source_v1_add_listener(source->source, &SOURCE_LISTENER, source.get());
    for (const auto& format : contents.formats)
      zwlr_data_control_source_v1_offer(source->source, format.first.toUtf8().constData());
    zwlr_data_control_device_v1_set_selection(s.device, source->source);
    State::Source* raw = source.get();
    s.sources.push_back(std::move(source));
    // The earlier offer is cancelled and ours echoed back as the selection.
    if (wl_display_roundtrip(s.display) < 0) return;
    s.drop_cancelled();
    if (s.live_source() == raw) *token = raw->token;
  });
  return *token;
}

bool WaylandSeat::owns_selection(std::uint64_t token) const {
  auto owns = std::make_shared<bool>(false);
  _call([owns, token](State& s) {
    for (const auto& source : s.sources)
      if (source->token == token && !source->cancelled) *owns = true;
  });
  return *owns;
}

std::optional<std::chrono::steady_clock::time_point> WaylandSeat::last_read(std::uint64_t token) const {
  auto read = std::make_shared<std::optional<Clock::time_point>>();
  _call([read, token](State& s) {
    for (const auto& source : s.sources)
      if (source->token == token) *read = source->last_read;
  });
  return *read;
}

namespace {

void key_event(State& s, unsigned code, bool down) {
  zwp_virtual_keyboard_v1_key(s.keyboard, now_ms(), code,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (const std::uint32_t mask = s.mask_of(code)) {
    s.depressed = down ? (s.depressed | mask) : (s.depressed & ~mask);
    zwp_virtual_keyboard_v1_modifiers(s.keyboard, s.depressed, 0, 0, 0);
  }
}

}  // namespace

bool WaylandSeat::send_chord(const std::vector<unsigned>& modifiers, unsigned key) {
  if (modifiers.empty()) return false;
  auto sent = std::make_shared<bool>(false);
  _call([sent, modifiers, key](State& s) {
    if (!s.keyboard) return;
    x11_keyboard::send_chord([&s](unsigned code, bool down) { key_event(s, code, down); }, modifiers, key);
    *sent = wl_display_roundtrip(s.display) >= 0;
  });
  return *sent;
}

bool WaylandSeat::send_key(unsigned key, bool down) {
  auto sent = std::make_shared<bool>(false);
  _call([sent, key, down](State& s) {
    if (!s.keyboard) return;
    key_event(s, key, down);
    *sent = wl_display_roundtrip(s.display) >= 0;
  });
  return *sent;
}

QString WaylandSeat::activated_app_id() const {
  auto app_id = std::make_shared<QString>();
  _call([app_id](State& s) {
    for (const auto& [handle, toplevel] : s.toplevels)
      if (toplevel.activated) *app_id = toplevel.app_id;
  });
  return *app_id;
}

}  // namespace pv

#include "platform/x11_selection_read.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/gathered_bytes.h"
#include "platform/proc_query.h"
#include "platform/x11_selection_notify.h"

namespace pv::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Each property is read in pieces of this size, so no reply holds a whole
// large format beside the copy being made of it.
constexpr std::uint32_t PIECE_BYTES = 1 << 20;

struct Freed {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Freed>;

// The X-Resource extension tells which process made a window.
xcb_extension_t RES_EXTENSION = {"X-Resource", 0};
constexpr std::uint8_t RES_QUERY_CLIENT_IDS = 4;
constexpr std::uint32_t RES_CLIENT_ID_PID = 2;

// The process of the client that made window; nullopt for a remote client,
// a server without the extension, or this very process, which always runs
// (only its answers tell that it lives).
std::optional<pid_t> window_process(xcb_connection_t* c, xcb_window_t window) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &RES_EXTENSION);
  if (!extension || !extension->present) return std::nullopt;
  struct {
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
    std::uint32_t specs = 1, client = 0, mask = RES_CLIENT_ID_PID;
  } request;
  request.client = window;
  iovec parts[3] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof(request);
  const xcb_protocol_request_t kind = {1, &RES_EXTENSION, RES_QUERY_CLIENT_IDS, 0};
  const unsigned int sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &kind);
  xcb_generic_error_t* error = nullptr;
  Reply<std::uint8_t> reply(static_cast<std::uint8_t*>(xcb_wait_for_reply(c, sequence, &error)));
  std::free(error);
  if (!reply) return std::nullopt;
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, reply.get() + at, 4);
    return value;
  };
  // A header of 32 bytes, then per id: client, mask, value length in bytes, value.
  const std::size_t size = 32 + std::size_t{word(4)} * 4;
  std::size_t at = 32;
  for (std::uint32_t i = 0, ids = word(8); i < ids && at + 12 <= size; ++i) {
    const std::uint32_t mask = word(at + 4), length = word(at + 8);
    at += 12;
    if ((mask & RES_CLIENT_ID_PID) && length >= 4 && at + 4 <= size) {
      const auto pid = static_cast<pid_t>(word(at));
      if (pid <= 0 || pid == ::getpid()) return std::nullopt;
      return pid;
    }
    at += length;
  }
  return std::nullopt;
}

}  // namespace

SelectionReader::SelectionReader(const char* selection) {
  _c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(_c)) return;
  _root = xcb_setup_roots_iterator(xcb_get_setup(_c)).data->root;
  _selection = _atom(selection);
  _property = _atom("PARLOVANCE_SELECTION");
  _incr = _atom("INCR");
  if (_selection && _property && _incr) _make_window();
}

SelectionReader::~SelectionReader() { xcb_disconnect(_c); }

std::uint32_t SelectionReader::_atom(const char* name) { return intern_atom(_c, name); }

// A window of our own receives each answer. An owner still sending steps
// of a read we gave up on writes to the one before, which is gone.
void SelectionReader::_make_window() {
  if (_window) xcb_destroy_window(_c, _window);
  _window = xcb_generate_id(_c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(_c, XCB_COPY_FROM_PARENT, _window, _root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(_c);
}

namespace {

// The next event until the deadline, which may move meanwhile (it is looked
// at again every POLL_SLICE_MS); null when none came or the connection
// failed.
constexpr long long POLL_SLICE_MS = 100;
// How often a waited-for owner's process and the selection's owner are looked at.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(500);
// An owner's processor time shows it at work on an answer for this long at
// the most: a program busy with other things (a browser always is) must not
// hold a dictation for ever. Answers and steps of a large copy still count.
constexpr auto AT_WORK_AT_MOST = std::chrono::seconds(60);
template <typename Deadline>
xcb_generic_event_t* next_event(xcb_connection_t* c, const Deadline& deadline) {
  for (;;) {
    if (xcb_generic_event_t* event = xcb_poll_for_event(c)) return event;
    if (xcb_connection_has_error(c)) return nullptr;
    const Clock::time_point until = deadline();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, POLL_SLICE_MS))) < 0 && errno != EINTR) return nullptr;
  }
}

struct Head {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint32_t size = 0;  // bytes
};

std::optional<Head> property_head(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  if (!reply) return std::nullopt;
  return Head{reply->type, reply->bytes_after};
}

// The property's size bytes into gathered, piece by piece; false past the
// room or when the property went.
bool property_into(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, std::uint32_t size,
                   GatheredBytes& gathered) {
  for (std::uint32_t offset = 0; offset < size; offset += PIECE_BYTES) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset / 4, PIECE_BYTES / 4),
        nullptr));
    if (!reply) return false;
    const int n = xcb_get_property_value_length(reply.get());
    if (n <= 0) return false;
    if (!gathered.add(static_cast<const char*>(xcb_get_property_value(reply.get())), n)) return false;
  }
  return true;
}

}  // namespace

SelectionReader::Owner SelectionReader::owner() {
  Owner owner;
  if (!ok()) return owner;
  owner.window = selection_owner(_c, _selection);
  if (owner.window == XCB_NONE) return owner;
  owner.targets = targets();
  if (!owner.targets || !owner.targets->contains("TIMESTAMP")) return owner;
  const Read since = read("TIMESTAMP", {}, 64);
  if (since.outcome == Outcome::Read) owner.since = since.bytes;
  return owner;
}

std::optional<QList<QByteArray>> SelectionReader::targets() {
  const Read list = read("TARGETS", {}, 1 << 20);
  if (list.outcome != Outcome::Read) return std::nullopt;
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  for (qsizetype at = 0; at + 4 <= list.bytes.size(); at += 4) {
    xcb_atom_t atom = 0;
    std::memcpy(&atom, list.bytes.constData() + at, 4);
    if (atom != XCB_ATOM_NONE) cookies.push_back(xcb_get_atom_name(_c, atom));
  }
  QList<QByteArray> names;
  for (const auto& cookie : cookies) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(_c, cookie, nullptr));
    if (!reply) continue;
    const QByteArray name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    if (!names.contains(name)) names << name;
  }
  return names;
}

bool SelectionReader::silent(std::uint32_t window) {
  if (window == 0 || window != _silent_owner) return false;
  // A late answer to the request it left (or a step of one) shows it lives.
  bool alive = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(_c)) {
    const auto type = event->response_type & 0x7f;
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    alive =
        alive || (type == XCB_SELECTION_NOTIFY && notify->requestor == _late_window) ||
        (type == XCB_PROPERTY_NOTIFY && changed->window == _late_window && changed->state == XCB_PROPERTY_NEW_VALUE);
    std::free(event);
  }
  // So does its process running since.
  if (!alive && _silent_pid && _silent_ticks) {
    const std::optional<double> ticks = proc_query::process_cpu_seconds(*_silent_pid);
    alive = ticks && *ticks > *_silent_ticks;
  }
  if (!alive) return true;
  xcb_destroy_window(_c, _late_window);
  xcb_flush(_c);
  _late_window = _silent_owner = 0;
  _silent_pid.reset();
  _silent_ticks.reset();
  return false;
}

SelectionReader::Read SelectionReader::read(const QByteArray& target, const std::vector<QByteArray>& earlier,
                                            qsizetype room) {
  Read result;
  if (!ok()) return result;
  const xcb_window_t owner = selection_owner(_c, _selection);
  if (silent(owner)) {
    result.outcome = Outcome::Unanswered;
    return result;
  }
  // The owner's process using the processor is a sign of life too.
  const std::optional<pid_t> pid = owner != XCB_NONE ? window_process(_c, owner) : std::nullopt;
  std::optional<double> ticks = pid ? proc_query::process_cpu_seconds(*pid) : std::nullopt;
  bool owner_changed = false;
  const auto ended = [&] {
    if (owner_changed) {
      // A new copy: this answer no longer matters, and its owner is not silent.
      _make_window();
      result.outcome = Outcome::Refused;
      return result;
    }
    // Its late answer goes to this window, kept to tell that it lives.
    if (_late_window) xcb_destroy_window(_c, _late_window);
    _late_window = _window;
    _window = 0;
    _make_window();
    _silent_owner = owner;
    _silent_pid = pid;
    _silent_ticks = ticks;
    result.outcome = Outcome::Unanswered;
    return result;
  };
  const xcb_atom_t wanted = _atom(target.constData());
  xcb_delete_property(_c, _window, _property);
  xcb_convert_selection(_c, _window, _selection, wanted, _property, XCB_CURRENT_TIME);
  xcb_flush(_c);
  // Each answer (and each INCR step) within its time from the owner's last
  // sign of life.
  Clock::time_point progress = Clock::now();
  const Clock::time_point asked = progress;
  Clock::time_point looked = progress;
  const auto wait_until = [&] {
    if (_stop && _stop->load()) return Clock::time_point{};
    const Clock::time_point now = Clock::now();
    if (now - looked >= LOOK_EVERY) {
      looked = now;
      if (selection_owner(_c, _selection) != owner) {
        owner_changed = true;
        return Clock::time_point{};
      }
      const std::optional<double> now_ticks = pid ? proc_query::process_cpu_seconds(*pid) : std::nullopt;
      if (now_ticks && ticks && *now_ticks > *ticks && now - asked < AT_WORK_AT_MOST) progress = now;
      ticks = now_ticks;
    }
    const bool hurried = !_hurry || _hurry->load();
    return progress + (hurried ? std::chrono::milliseconds(ANSWER_MS) : _patient);
  };
  // The answer to this request.
  std::optional<xcb_atom_t> answered;
  while (!answered) {
    xcb_generic_event_t* event = next_event(_c, wait_until);
    if (!event) return ended();
    const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
    if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY && notify->requestor == _window &&
        notify->target == wanted)
      answered = notify->property;
    std::free(event);
  }
  if (*answered == XCB_ATOM_NONE) return result;
  const std::optional<Head> head = property_head(_c, _window, _property);
  if (!head) return result;
  GatheredBytes gathered(earlier, room);
  const auto over_room = [&] {
    xcb_delete_property(_c, _window, _property);
    _make_window();
    result.outcome = Outcome::OverRoom;
    return result;
  };
  if (head->type != _incr) {
    if (room >= 0 && head->size > room && earlier.empty()) return over_room();
    gathered.expect(head->size);
    const bool whole = property_into(_c, _window, _property, head->size, gathered);
    xcb_delete_property(_c, _window, _property);
    xcb_flush(_c);
    if (gathered.over_room()) return over_room();
    if (!whole) return result;
  } else {
    // The owner tells at least how much will come, then gives it in steps,
    // each once the one before is taken (deleted). Past the room the steps
    // are taken and dropped to the last.
    std::uint32_t announced = 0;
    Reply<xcb_get_property_reply_t> size(xcb_get_property_reply(
        _c, xcb_get_property(_c, 0, _window, _property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    if (size && xcb_get_property_value_length(size.get()) >= 4)
      std::memcpy(&announced, xcb_get_property_value(size.get()), 4);
    bool over = room >= 0 && announced > room && earlier.empty();
    if (!over) gathered.expect(announced);
    xcb_delete_property(_c, _window, _property);
    xcb_flush(_c);
    for (progress = Clock::now();;) {
      xcb_generic_event_t* event = next_event(_c, wait_until);
      if (!event) return ended();
      const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      const bool step = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && changed->window == _window &&
                        changed->atom == _property && changed->state == XCB_PROPERTY_NEW_VALUE;
      std::free(event);
      if (!step) continue;
      progress = Clock::now();
      const std::optional<Head> piece = property_head(_c, _window, _property);
      if (!piece) return result;
      bool taken = piece->size == 0 || over || property_into(_c, _window, _property, piece->size, gathered);
      xcb_delete_property(_c, _window, _property);
      xcb_flush(_c);
      if (!taken && gathered.over_room()) over = taken = true;
      if (!taken) return result;
      if (piece->size == 0) break;
    }
    if (over) {
      result.outcome = Outcome::OverRoom;
      return result;
    }
  }
  std::optional<QByteArray> bytes = gathered.take();
  if (!bytes) return over_room();
  result.outcome = Outcome::Read;
  result.bytes = std::move(*bytes);
  return result;
}

}  // namespace pv::x11

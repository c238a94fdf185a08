// The X11 road: owns CLIPBOARD and PRIMARY on a window of its own and
// answers each reader's conversion (TARGETS, TIMESTAMP, MULTIPLE, each
// format, large ones in INCR steps read from the kept file as they go). The
// user's next copy into either selection ends it.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_keeper/keeper.h"
#include "platform/x11_selection_notify.h"

namespace pv::keeper {
namespace {

// How long a reader has to take the next INCR step.
constexpr long long INCR_STEP_TIMEOUT_MS = 10000;

struct Offer {
  xcb_atom_t target = XCB_ATOM_NONE;
  xcb_atom_t type = XCB_ATOM_NONE;
  const Stored* format = nullptr;
  bool latin1 = false;  // the UTF-8 text, served in Latin-1
};

struct Served {
  xcb_atom_t selection = XCB_ATOM_NONE;
  std::vector<Offer> offers;
  bool owned = false;
};

struct Transfer {
  xcb_window_t requestor = XCB_NONE;
  xcb_atom_t property = XCB_ATOM_NONE;
  Offer offer;
  size_t sent = 0;  // of the format's bytes as kept
  long long last_step_ms = 0;
};

// A piece of the plain text in Latin-1, for readers of STRING; what it
// cannot hold becomes '?'. A character the piece's end cuts waits for the
// next piece unless this is the last; used: how much of utf8 went.
std::string latin1_of(std::string_view utf8, bool last, size_t& used) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 1;
    if (!last && i + length > utf8.size()) break;
    if (length == 2 && i + 1 < utf8.size()) {
      const unsigned code = ((lead & 0x1fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3fu);
      out += code < 0x100 ? static_cast<char>(code) : '?';
    } else {
      out += length == 1 && lead < 0x80 ? static_cast<char>(lead) : '?';
    }
    i += length;
  }
  used = std::min(i, utf8.size());
  return out;
}

class X11Keeper {
 public:
  X11Keeper(const char* display, const KeptFile& kept, bool x_names)
      : _c(xcb_connect(display, nullptr)), _kept(kept), _x_names(x_names) {}
  ~X11Keeper() { xcb_disconnect(_c); }

  int serve() {
    const StoredSelections& kept = _kept.selections;
    if (xcb_connection_has_error(_c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_c)).data;
    // A step of INCR fits one request without the big-requests extension.
    _step = static_cast<size_t>(xcb_get_setup(_c)->maximum_request_length) * 4 - 64;
    _window = xcb_generate_id(_c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(_c, XCB_COPY_FROM_PARENT, _window, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    intern_atoms();
    _clipboard.selection = _atoms.clipboard;
    _primary.selection = XCB_ATOM_PRIMARY;
    offers_of(kept.clipboard, _clipboard.offers);
    offers_of(kept.primary, _primary.offers);
    _acquired = server_time();
    for (Served* served : {&_clipboard, &_primary}) {
      if (served->offers.empty()) continue;
      xcb_set_selection_owner(_c, _window, served->selection, _acquired);
      served->owned = owner(served->selection) == _window;
    }
    if (!serving()) return 1;
    // The keeper serves the copy itself until the next one, never handing
    // it to the desktop's clipboard manager: letting go leaves a moment
    // with no owner, in which a window manager's own manager (Muffin's,
    // mutter's) puts back the text it saved last, the dictated one.
    // Once others hold everything we offered, the keeper goes without a
    // word to the server.
    run(-1, [] { return false; });
    return 0;
  }

 private:
  struct Atoms {
    xcb_atom_t clipboard, targets, timestamp, multiple, incr, atom_pair, utf8_string, text, integer_property;
  };

  xcb_atom_t intern(std::string_view name) { return x11::intern_atom(_c, name); }

  void intern_atoms() {
    _atoms = {intern("CLIPBOARD"),   intern("TARGETS"), intern("TIMESTAMP"),
              intern("MULTIPLE"),    intern("INCR"),    intern("ATOM_PAIR"),
              intern("UTF8_STRING"), intern("TEXT"),    intern("PV_CLIPBOARD_TIME")};
  }

  // Each format under its own name; unless those are an X owner's own, the
  // plain text and the pictures X has names for under those too, as Qt
  // offers them.
  void offers_of(const std::vector<Stored>& formats, std::vector<Offer>& offers) {
    const auto add = [&offers](xcb_atom_t target, xcb_atom_t type, const Stored& format, bool latin1) {
      if (target == XCB_ATOM_NONE) return;
      for (const Offer& offer : offers)
        if (offer.target == target) return;
      offers.push_back({target, type, &format, latin1});
    };
    for (const Stored& format : formats) {
      const xcb_atom_t atom = intern(format.name);
      add(atom, atom, format, false);
    }
    if (_x_names) return;
    for (const Stored& format : formats) {
      if (format.name != "text/plain") continue;
      add(_atoms.utf8_string, _atoms.utf8_string, format, false);
      add(XCB_ATOM_STRING, XCB_ATOM_STRING, format, true);
      add(_atoms.text, _atoms.utf8_string, format, false);
    }
    for (const Stored& format : formats) {
      if (format.name == "image/ppm") add(XCB_ATOM_PIXMAP, XCB_ATOM_PIXMAP, format, false);
      if (format.name == "image/pbm") add(XCB_ATOM_BITMAP, XCB_ATOM_BITMAP, format, false);
    }
  }

  // The server's time now, for owning the selections: a change of a
  // property of our own tells it.
  xcb_timestamp_t server_time() {
    xcb_change_property(_c, XCB_PROP_MODE_APPEND, _window, _atoms.integer_property, XCB_ATOM_INTEGER, 32, 0,
                        nullptr);
    xcb_flush(_c);
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    while (time == XCB_CURRENT_TIME) {
      xcb_generic_event_t* event = xcb_wait_for_event(_c);
      if (!event) return XCB_CURRENT_TIME;
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (notify->window == _window && notify->atom == _atoms.integer_property) time = notify->time;
      }
      std::free(event);
    }
    return time;
  }

  xcb_window_t owner(xcb_atom_t selection) { return x11::selection_owner(_c, selection); }

  bool serving() const { return (_clipboard.owned || _primary.owned) && !_user_copied; }

  // Handles events until done() or timeout_ms (-1: none), or until nothing
  // is ours any more or the display went.
  template <typename Done>
  void run(long long timeout_ms, Done done) {
    const long long end = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    while (!done() && serving() && !xcb_connection_has_error(_c)) {
      xcb_flush(_c);
      if (xcb_generic_event_t* event = xcb_poll_for_event(_c)) {
        handle(event);
        std::free(event);
        continue;
      }
      const long long now = now_ms();
      if (end >= 0 && now >= end) return;
      drop_stalled(now);
      long long wait = _transfers.empty() ? -1 : 1000;
      if (end >= 0) wait = wait < 0 ? end - now : std::min(wait, end - now);
      pollfd p{xcb_get_file_descriptor(_c), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait));
    }
  }

  void handle(const xcb_generic_event_t* event) {
    switch (event->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        // Another client took it, even one that has ended since: the
        // user's copy, after which the other is no longer the user's
        // latest either.
        const auto* clear = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
        for (Served* served : {&_clipboard, &_primary}) {
          if (clear->selection != served->selection || !served->owned) continue;
          served->owned = false;
          _user_copied = true;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->state == XCB_PROPERTY_DELETE) step(notify->window, notify->atom);
        break;
      }
      default:
        break;  // errors of a reader's window that went, among others
    }
  }

  Served* served_of(xcb_atom_t selection) {
    for (Served* served : {&_clipboard, &_primary})
      if (served->selection == selection && served->owned) return served;
    return nullptr;
  }

  void answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t answered = XCB_ATOM_NONE;
    const Served* served = served_of(request.selection);
    // A request from before we owned it is for the owner of then.
    const bool ours = served && (request.time == XCB_CURRENT_TIME || request.time >= _acquired);
    // A reader of the old days names no property: the target is its name.
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    if (ours) {
      if (request.target == _atoms.multiple) {
        if (request.property != XCB_ATOM_NONE && convert_multiple(*served, request.requestor, property))
          answered = property;
      } else if (convert(*served, request.requestor, request.target, property)) {
        answered = property;
      }
    }
    x11::send_selection_notify(_c, request, answered);
  }

  bool convert(const Served& served, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    // A reader asking again into a property has left what it read there
    // before: its steps would go into the new answer.
    std::erase_if(_transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (target == _atoms.targets) {
      std::vector<xcb_atom_t> targets = {_atoms.targets, _atoms.timestamp, _atoms.multiple};
      for (const Offer& offer : served.offers) targets.push_back(offer.target);
      xcb_change_property(_c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(targets.size()), targets.data());
      return true;
    }
    if (target == _atoms.timestamp) {
      xcb_change_property(_c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &_acquired);
      return true;
    }
    for (const Offer& offer : served.offers) {
      if (offer.target != target) continue;
      if (offer.format->size <= _step) {
        size_t used = 0;
        if (!piece(offer, 0, used)) return false;
        xcb_change_property(_c, XCB_PROP_MODE_REPLACE, requestor, property, offer.type, 8,
                            static_cast<std::uint32_t>(_piece.size()), _piece.data());
        return true;
      }
      // Too large for one request: in steps, each once the reader has
      // deleted the last.
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(_c, requestor, XCB_CW_EVENT_MASK, &mask);
      const std::uint32_t size = served_size(offer);
      xcb_change_property(_c, XCB_PROP_MODE_REPLACE, requestor, property, _atoms.incr, 32, 1, &size);
      _transfers.push_back({requestor, property, offer, 0, now_ms()});
      return true;
    }
    return false;
  }

  // MULTIPLE: the reader's property holds (target, property) pairs; each
  // one refused has its property set to None.
  bool convert_multiple(const Served& served, xcb_window_t requestor, xcb_atom_t property) {
    auto* reply = xcb_get_property_reply(
        _c, xcb_get_property(_c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
    if (!reply) return false;
    bool answered = false;
    if (reply->format == 32) {
      auto* pairs = static_cast<xcb_atom_t*>(xcb_get_property_value(reply));
      const int count = xcb_get_property_value_length(reply) / 4;
      bool refused = false;
      for (int i = 0; i + 1 < count; i += 2) {
        if (pairs[i] == _atoms.multiple || pairs[i + 1] == XCB_ATOM_NONE ||
            !convert(served, requestor, pairs[i], pairs[i + 1])) {
          pairs[i + 1] = XCB_ATOM_NONE;
          refused = true;
        }
      }
      if (refused)
        xcb_change_property(_c, XCB_PROP_MODE_REPLACE, requestor, property, reply->type, 32,
                            static_cast<std::uint32_t>(count), pairs);
      answered = true;
    }
    std::free(reply);
    return answered;
  }

  // The reader deleted what we last wrote: the next step, and after the
  // last an empty one that ends the transfer.
  void step(xcb_window_t window, xcb_atom_t property) {
    for (auto it = _transfers.begin(); it != _transfers.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      const bool last = it->sent == it->offer.format->size;
      size_t used = 0;
      if (!last && !piece(it->offer, it->sent, used)) {
        _transfers.erase(it);  // the file went short: the reader times out
        return;
      }
      if (last) _piece.clear();
      xcb_change_property(_c, XCB_PROP_MODE_REPLACE, window, property, it->offer.type, 8,
                          static_cast<std::uint32_t>(_piece.size()), _piece.data());
      it->sent += used;
      it->last_step_ms = now_ms();
      if (last) _transfers.erase(it);
      return;
    }
  }

  // The next piece of offer from offset into _piece, as served; used: how
  // much of the format as kept it took.
  bool piece(const Offer& offer, size_t offset, size_t& used) {
    const size_t size = std::min(_step, offer.format->size - offset);
    if (!_kept.read(*offer.format, offset, size, _piece)) return false;
    used = size;
    if (offer.latin1) _piece = latin1_of(_piece, offset + size == offer.format->size, used);
    return true;
  }

  // The bytes a reader gets of offer in all, told at the start of INCR: a
  // lower bound, held to what a reader taking it as a signed 32-bit count
  // (as Qt does) reads right, so a size past 2 GiB never wraps to a small one.
  std::uint32_t served_size(const Offer& offer) {
    constexpr size_t MOST = std::numeric_limits<std::int32_t>::max();
    if (!offer.latin1) return static_cast<std::uint32_t>(std::min(offer.format->size, MOST));
    size_t size = 0;
    for (size_t offset = 0, used = 0; offset < offer.format->size && size < MOST && piece(offer, offset, used);
         offset += used)
      size += _piece.size();
    return static_cast<std::uint32_t>(std::min(size, MOST));
  }

  // A reader that stopped taking steps, or went.
  void drop_stalled(long long now) {
    std::erase_if(_transfers, [now](const Transfer& t) { return now - t.last_step_ms > INCR_STEP_TIMEOUT_MS; });
  }

  xcb_connection_t* _c;
  const KeptFile& _kept;
  const bool _x_names;
  xcb_window_t _window = XCB_NONE;
  Atoms _atoms{};
  xcb_timestamp_t _acquired = XCB_CURRENT_TIME;
  size_t _step = 0;
  Served _clipboard;
  Served _primary;
  std::string _piece;  // what is being written: one step's bytes at most
  std::vector<Transfer> _transfers;
  bool _user_copied = false;
};

}  // namespace

int serve_x11(const char* display, const KeptFile& kept, bool x_names) {
  X11Keeper keeper(display, kept, x_names);
  return keeper.serve();
}

}  // namespace pv::keeper

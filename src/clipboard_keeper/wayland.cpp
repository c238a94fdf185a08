// The Wayland road: offers the selections through the compositor's data
// control (ext's where offered, else wlr's) and writes each reader its
// format's bytes, read from the kept file a piece at a time, until the user
// copies anew into either selection or the compositor is gone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard_keeper/keeper.h"
#include "platform/wayland_data_control.h"

namespace pv::keeper {
namespace {

// A reader that takes nothing for this long is let go.
constexpr long long WRITE_STALL_TIMEOUT_MS = 5000;
// What a reader's pipe is given at a time.
constexpr size_t WRITE_PIECE = 64 * 1024;

// One transfer to one reader, whose pipe end it owns until pump closes it. format points into the
// KeptFile's index, which must outlive the transfer. For a format of 100,000 bytes the first piece
// holds 65,536 and the second 34,464; done() needs both counts, as the last piece may be loaded
// but only partly written.
struct Write {
  int fd = -1;
  const Stored* format = nullptr;
  size_t read = 0;  // of the format, into piece
  std::string piece;
  size_t piece_done = 0;
  long long last_ms = 0;
  bool done() const { return read == format->size && piece_done == piece.size(); }
};

// What the registry announced. A version left at 0 means that the manager was not announced.
struct Globals {
  wl_seat* seat = nullptr;
  std::uint32_t ext_name = 0, ext_version = 0;
  std::uint32_t wlr_name = 0, wlr_version = 0;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  // The first seat is the one served. The managers are only noted here, because which one to bind
  // is decided once all globals are known.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ExtDataControl::manager_interface().name) == 0) {
    g->ext_name = name;
    g->ext_version = version;
  } else if (std::strcmp(interface, WlrDataControl::manager_interface().name) == 0) {
    g->wlr_name = name;
    g->wlr_version = version;
  }
}
void global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER = {global, global_remove};

// Owns the selections through protocol P on a single thread. Wayland callbacks run only while
// run() dispatches: send queues a Write, cancelled and finished set flags, and pump then moves the
// bytes. The listeners hold the addresses of this object and of its _sources, so it must stay in
// place while events are dispatched.
template <typename P>
class Keeper {
 public:
  Keeper(wl_display* display, typename P::Manager* manager, wl_seat* seat)
      : _display(display), _manager(manager), _device(P::get_device(manager, seat)) {
    P::listen(_device, &DEVICE_LISTENER, this);
  }

  int serve(const KeptFile& file, bool primary_selection) {
    const StoredSelections& kept = file.selections;
    _file = &file;
    _sources[0].formats = &kept.clipboard;
    _sources[1].formats = primary_selection ? &kept.primary : nullptr;
    for (int i = 0; i < 2; ++i) {
      Source& source = _sources[i];
      if (!source.formats || source.formats->empty()) continue;
      source.keeper = this;
      source.object = P::create_source(_manager);
      P::listen(source.object, &SOURCE_LISTENER, &source);
      // Every name has to be offered before the source is set as a selection; the protocol forbids
      // adding more afterwards.
      for (const Stored& format : *source.formats) P::offer(source.object, format.name.c_str());
      if (i == 0)
        P::set_selection(_device, source.object);
      else
        P::set_primary_selection(_device, source.object);
    }
    if (!live()) return 1;
    run();
    return 0;
  }

 private:
  struct Source {
    Keeper* keeper = nullptr;
    const std::vector<Stored>* formats = nullptr;
    typename P::Source* object = nullptr;
  };

  bool live() const { return (_sources[0].object || _sources[1].object) && !_finished && !_user_copied; }

  // Until the user copied anew (or neither selection is ours) and every
  // reader has its bytes, or the compositor went.
  void run() {
    // After the user's copy the loop goes on until the queued writes are finished or dropped, so a
    // paste under way is not cut off. A finished device ends it at once.
    while ((live() || !_writes.empty()) && !_finished) {
      // Preparing fails while events are still queued. They are dispatched first, or poll could
      // sleep with work already waiting.
      while (wl_display_prepare_read(_display) != 0)
        if (wl_display_dispatch_pending(_display) < 0) return;
      // EAGAIN means the socket is full, and the rest goes out on a later pass. A prepared read
      // must be either read or cancelled before leaving.
      if (wl_display_flush(_display) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(_display);
        return;
      }
      // Slot 0 is the display, and slot i + 1 belongs to _writes[i]; pump relies on this order.
      std::vector<pollfd> fds = {{wl_display_get_fd(_display), POLLIN, 0}};
      for (const Write& write : _writes) fds.push_back({write.fd, POLLOUT, 0});
      // With transfers open it wakes at least once a second, so that pump can notice a reader that
      // has stalled; otherwise it waits for events alone.
      const int n = ::poll(fds.data(), fds.size(), _writes.empty() ? -1 : 1000);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(_display) < 0) return;
      } else {
        wl_display_cancel_read(_display);
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
      }
      if (wl_display_dispatch_pending(_display) < 0) return;
      pump(fds);
    }
  }

  void pump(const std::vector<pollfd>& fds) {
    const long long now = now_ms();
    for (size_t i = 0; i < _writes.size(); ++i) {
      Write& write = _writes[i];
      bool gone = false;
      // A write queued by the dispatch just before has no slot in fds yet and waits for the next
      // pass.
      if (i + 1 < fds.size() && fds[i + 1].fd == write.fd && fds[i + 1].revents) {
        if (write.piece_done == write.piece.size()) {
          const size_t size = std::min(WRITE_PIECE, write.format->size - write.read);
          gone = !_file->read(*write.format, write.read, size, write.piece);
          write.read += size;
          write.piece_done = 0;
        }
        const ssize_t n =
            gone ? 0 : ::write(write.fd, write.piece.data() + write.piece_done, write.piece.size() - write.piece_done);
        // The pipe may take only part of a piece; piece_done remembers where to resume. Only
        // progress renews the stall clock.
        if (n > 0) {
          write.piece_done += static_cast<size_t>(n);
          write.last_ms = now;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          gone = true;  // the reader went
        }
      }
      if (gone || write.done() || now - write.last_ms > WRITE_STALL_TIMEOUT_MS) {
        ::close(write.fd);
        write.fd = -1;
      }
    }
    // Removed after the loop, since erasing within it would shift the writes against their poll
    // slots.
    std::erase_if(_writes, [](const Write& w) { return w.fd < 0; });
  }

  // Takes over fd. It is made non-blocking so that one slow reader cannot hold up the others or
  // the display. An unknown name or an empty format has its fd closed at once, which the reader
  // sees as end of file.
  static void send(void* data, typename P::Source*, const char* mime, int fd) {
    auto* source = static_cast<Source*>(data);
    for (const Stored& format : *source->formats) {
      if (format.name != mime || format.size == 0) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      Write write;
      write.fd = fd;
      write.format = &format;
      write.last_ms = now_ms();
      source->keeper->_writes.push_back(std::move(write));
      return;
    }
    ::close(fd);
  }
  // Another client owns that selection now: the user's copy, after which
  // the other is no longer the user's latest either.
  static void cancelled(void* data, typename P::Source* object) {
    auto* source = static_cast<Source*>(data);
    P::destroy(object);
    source->object = nullptr;
    source->keeper->_user_copied = true;
  }
  static void data_offer(void*, typename P::Device*, typename P::Offer*) {}
  // What others offer is not read: each offer is let go as it comes.
  static void selection(void*, typename P::Device*, typename P::Offer* offer) {
    if (offer) P::destroy(offer);
  }
  static void finished(void* data, typename P::Device*) { static_cast<Keeper*>(data)->_finished = true; }

  // selection appears twice because the ordinary and the primary selection's offers are treated
  // alike.
  static constexpr typename P::DeviceListener DEVICE_LISTENER = {data_offer, selection, finished, selection};
  static constexpr typename P::SourceListener SOURCE_LISTENER = {send, cancelled};

  wl_display* _display;
  const KeptFile* _file = nullptr;
  typename P::Manager* _manager;
  typename P::Device* _device;
  Source _sources[2];
  std::vector<Write> _writes;
  bool _finished = false;
  bool _user_copied = false;
};

template <typename P>
int serve_with(wl_display* display, wl_registry* registry, std::uint32_t name, const DataControlPick& pick,
               wl_seat* seat, const KeptFile& kept) {
  auto* manager = static_cast<typename P::Manager*>(wl_registry_bind(registry, name, pick.manager, pick.version));
  Keeper<P> keeper(display, manager, seat);
  return keeper.serve(kept, pick.primary_selection);
}

}  // namespace

// Returns 1 when there is no connection, seat or usable manager, or when nothing could be offered,
// and 0 once serving has ended.
int serve_wayland(const char* socket, const KeptFile& kept) {
  wl_display* display = wl_display_connect(socket);
  if (!display) return 1;
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
  // Waits until the compositor has announced its globals; before this the pick would see no
  // versions and no seat.
  wl_display_roundtrip(display);
  const auto pick = pick_data_control(globals.ext_version, globals.wlr_version);
  int code = 1;
  if (globals.seat && pick) {
    code = pick->manager == &ExtDataControl::manager_interface()
               ? serve_with<ExtDataControl>(display, registry, globals.ext_name, *pick, globals.seat, kept)
               : serve_with<WlrDataControl>(display, registry, globals.wlr_name, *pick, globals.seat, kept);
  }
  // Our objects go with the connection.
  wl_display_disconnect(display);
  return code;
}

}  // namespace pv::keeper

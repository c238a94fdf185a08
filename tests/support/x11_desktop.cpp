/*
 * Drives and inspects a real X desktop for tests: it starts a window manager and helper programs,
 * moves focus, pointer and keys, and reads back what the server and the screen show. Input and
 * window searches mostly go through short xdotool runs, while properties, positions and grabs are
 * read over XCB connections opened for a single call. Requests to the desktop take effect later,
 * so the functions that need a result poll for it with wait_until, which keeps this process's own
 * windows handling events. Programs owns the long-running children until stop_all(); its window
 * manager has to answer before clients are started.
 */
#include "support/x11_desktop.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QMap>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/temp_env.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace pv::testing::x11 {
namespace {

// XCB_ATOM_NONE when the connection fails.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

// Returns the trimmed standard output. A program that cannot be started, one that overruns and one
// that prints nothing all give an empty string, and the exit code is not looked at.
QString run(const QStringList& argv, int timeout_ms) {
  ChildProcess child;
  try {
    child.start(argv);
  } catch (const std::system_error&) {
    return {};
  }
  if (!wait_until([&] { return child.poll().has_value(); }, timeout_ms)) {
    child.stop(1.0);
    return {};
  }
  return QString::fromUtf8(child.stdout_data()).trimmed();
}

QString missing_tool(const QStringList& tools) {
  for (const QString& tool : tools)
    if (QStandardPaths::findExecutable(tool).isEmpty()) return tool;
  return {};
}

// Lets the full time pass while handling events, for cases with no condition to wait for; a test
// that has one returns sooner with wait_until.
void settle(int ms) {
  const QDeadlineTimer until(ms);
  while (!until.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The child joins the list only once started, so a start that throws leaves nothing behind for
// stop_all() to stop.
void Programs::start(const QStringList& argv) {
  auto child = std::make_unique<ChildProcess>();
  child->start(argv);
  _children.push_back(std::move(child));
}

bool Programs::start_window_manager(int timeout_ms) {
  return start_window_manager({"openbox", "--sm-disable"}, timeout_ms);
}

bool Programs::start_window_manager(const QStringList& command, int timeout_ms) {
  start(command);
  // Openbox announces itself (_NET_SUPPORTING_WM_CHECK) well before its
  // start-up ends, and events read during start-up may wait unhandled until
  // another one arrives: a window mapped then is never managed. Clients
  // start once its event loop answers.
  return window_manager_answers(timeout_ms);
}

bool Programs::start_focus_holder(int timeout_ms) {
  start({"xmessage", "-geometry", "+20+20", "focus holder"});
  // One deadline covers both steps: if finding the window takes 4 of 30 seconds, activation gets
  // the other 26. The lower bound of 1 keeps the bound passed on positive when nothing is left.
  const QDeadlineTimer deadline(timeout_ms);
  unsigned long holder = 0;
  if (!wait_until([&] { return (holder = client_window_named(QStringLiteral("xmessage"))) != 0; }, timeout_ms))
    return false;
  // A busy machine may map the holder before the window manager settles, and
  // openbox leaves it unfocused then: it is activated as a user would.
  return activate(
      holder, [] { return focused_window_name() == QLatin1String("xmessage"); },
      static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
}

void Programs::stop_all() {
  // Last started, first stopped: a client goes before the window manager it was started under.
  for (auto it = _children.rbegin(); it != _children.rend(); ++it) (*it)->stop(2.0);
  _children.clear();
}

// Asks the window manager for the frame extents of a private window and waits for the property to
// appear on it. Only a running event loop can answer, so the reply shows more than the manager's
// announcement does.
bool window_manager_answers(int timeout_ms) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  // The connection is known to be good here, so its setup data and first screen can be read.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t request = intern(c, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = intern(c, "_NET_FRAME_EXTENTS");
  // A window of ours that is never mapped: only the question goes out.
  const xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  // The message names the probe as its window but is sent to the root, where the window manager
  // listens for such requests.
  xcb_client_message_event_t ask{};
  ask.response_type = XCB_CLIENT_MESSAGE;
  ask.format = 32;
  ask.window = probe;
  ask.type = request;
  const auto answered = [&] {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    // An answer is four 32-bit numbers, one for each side of the frame, hence 16 bytes; an absent
    // property has format 0 and does not count.
    const bool set = reply && reply->format == 32 && xcb_get_property_value_length(reply) == 16;
    std::free(reply);
    return set;
  };
  const QDeadlineTimer deadline(timeout_ms);
  bool alive = false;
  while (!alive && !deadline.hasExpired()) {
    // Each question is a new event, which also wakes a loop that sleeps on
    // events it has already read.
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ask));
    xcb_flush(c);
    // Waits in slices of at most 500 ms, so that an unanswered question is repeated: with 1200 ms
    // left the slices are about 500, 500 and 200.
    alive = wait_until(answered, static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, 500)));
  }
  xcb_destroy_window(c, probe);
  xcb_disconnect(c);
  return alive;
}

QString focused_window_name() { return run({"xdotool", "getwindowfocus", "getwindowname"}); }

// The anchors keep a search for "xmessage" from matching "xmessage 2". Several windows can carry
// the same name, so the first one the window manager lists as a client is taken; 0 means none.
unsigned long client_window_named(const QString& name) {
  const QString pattern = QLatin1Char('^') + name + QLatin1Char('$');
  for (const QString& id : run({"xdotool", "search", "--name", pattern}).split('\n', Qt::SkipEmptyParts))
    if (is_managed(id.toULong())) return id.toULong();
  return 0;
}

// Looks the window up in the root's _NET_CLIENT_LIST, which the window manager maintains. A failed
// connection or a missing list reads as not managed, so callers can simply poll again.
bool is_managed(unsigned long window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool listed = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_property_reply_t* list = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, intern(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (list && list->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
      // The length is in bytes and an id takes four: 12 bytes hold 3 windows. The request above
      // reads at most 4096 ids.
      const int count = xcb_get_property_value_length(list) / 4;
      for (int i = 0; i < count && !listed; ++i) listed = ids[i] == window;
    }
    std::free(list);
  }
  xcb_disconnect(c);
  return listed;
}

bool wait_managed(unsigned long window, int timeout_ms) {
  return wait_until([&] { return is_managed(window); }, timeout_ms);
}

// Waits for the window to be managed, then alternates between asking the window manager and
// setting the focus directly until focused() holds. A window that already has the focus gets no
// request. The deadline is checked between rounds, so a round under way still finishes its waits
// of up to a second each.
bool activate(unsigned long window, const std::function<bool()>& focused, int timeout_ms) {
  const QDeadlineTimer deadline(timeout_ms);
  if (!wait_managed(window, timeout_ms)) return false;
  const QString id = QString::number(window);
  while (!focused()) {
    if (deadline.hasExpired()) return false;
    run({"xdotool", "windowactivate", id});
    // One request gets a moment to land before the next is sent.
    if (wait_until(focused, 1000)) return true;
    // Openbox still starting up may ignore activation requests: the focus
    // is then set directly, as the window manager would have set it.
    run({"xdotool", "windowfocus", id});
    if (wait_until(focused, 1000)) return true;
  }
  return true;
}

bool activate(QWidget* widget, int timeout_ms) {
  return activate(
      widget->winId(), [widget] { return widget->isActiveWindow(); }, timeout_ms);
}

QString window_properties(unsigned long window, const QStringList& names) {
  return run(QStringList{"xprop", "-id", QString::number(window)} + names);
}

// The end of xdotool does not mean that Qt has seen the move, so success is judged by the cursor
// position Qt reports, for up to 10 seconds.
bool move_pointer(const QPoint& to) {
  run({"xdotool", "mousemove", QString::number(to.x()), QString::number(to.y())});
  return wait_until([&] { return QCursor::pos() == to; }, 10000);
}

bool click(const QPoint& at) {
  // Without this check a click could land wherever the pointer happened to be.
  if (!move_pointer(at)) return false;
  run({"xdotool", "click", "1"});
  return true;
}

// The result comes from done alone, so it tells whether the keys had their effect, not whether
// xdotool ran.
bool press_keys(const QString& keys, const std::function<bool()>& done, int timeout_ms) {
  run({"xdotool", "key", "--clearmodifiers", keys});
  return wait_until(done, timeout_ms);
}

// Sends press and release through the XTest extension on a connection of its own. False means no
// display or a keysym that has no key in the current layout (code 0).
bool tap_key(const char* keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym));
  if (code != 0) {
    // CurrentTime is 0, which XTest takes as no delay before the event.
    for (const Bool down : {True, False}) XTestFakeKeyEvent(display, code, down, CurrentTime);
    // Makes the server handle both events before the connection closes.
    XSync(display, False);
  }
  XCloseDisplay(display);
  return code != 0;
}

std::vector<ShownWindow> visible_windows(qint64 pid) {
  std::vector<ShownWindow> windows;
  const QStringList ids =
      run({"xdotool", "search", "--onlyvisible", "--pid", QString::number(pid)}).split('\n', Qt::SkipEmptyParts);
  for (const QString& id : ids) {
    // "--shell" prints WINDOW=, X=, Y=, WIDTH=, HEIGHT=, SCREEN= lines.
    QMap<QString, int> values;
    // A line "X=40" stores 40 under "X". Names that were not printed read as 0, so a window that
    // vanished after the search is listed with an empty rectangle.
    for (const QString& line : run({"xdotool", "getwindowgeometry", "--shell", id}).split('\n'))
      values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    windows.push_back({id.toULong(), QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"])});
  }
  return windows;
}

// Translates the window's own origin into root coordinates, which also holds for a window inside a
// window manager's frame. A failure gives (0, 0), the same as a window in the top left corner.
QPoint window_position(unsigned long window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  QPoint at;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_translate_coordinates_reply_t* reply = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, static_cast<xcb_window_t>(window), root, 0, 0), nullptr);
    if (reply) at = QPoint(reply->dst_x, reply->dst_y);
    std::free(reply);
  }
  xcb_disconnect(c);
  return at;
}

// Finds out by trying: the server refuses a grab while another client holds the pointer. A missing
// reply counts as grabbed, a failed connection as not grabbed.
bool pointer_grabbed() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool grabbed = false;
  if (!xcb_connection_has_error(c)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_grab_pointer_reply_t* reply = xcb_grab_pointer_reply(
        c,
        xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    grabbed = !reply || reply->status != XCB_GRAB_STATUS_SUCCESS;
    // A successful try now holds the pointer itself and must let go, or the check would cause the
    // state it looks for.
    if (!grabbed) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    std::free(reply);
    // The round trip ensures that the server has handled the release before the caller goes on.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_disconnect(c);
  return grabbed;
}

std::unique_ptr<QWidget> show_backdrop(const QRect& area, const QColor& colour) {
  auto backdrop = std::make_unique<QWidget>();
  // Without a frame the colour fills exactly the given area, with no title bar in it.
  backdrop->setWindowFlag(Qt::FramelessWindowHint);
  backdrop->setAutoFillBackground(true);
  QPalette palette = backdrop->palette();
  palette.setColor(QPalette::Window, colour);
  backdrop->setPalette(palette);
  backdrop->setGeometry(area);
  backdrop->show();
  return backdrop;
}

// Grabs the screen repeatedly until all four corners show the backdrop and no edge midpoint does,
// as with a fully painted window with rounded corners. On a timeout the last sample is returned,
// so the caller's checks can show which colours were wrong.
ShownOutline shown_outline(QWidget* window, const QColor& backdrop, int corner_size, int timeout_ms, int inset) {
  ShownOutline shown;
  wait_until(
      [&] {
        const QRect area = window->geometry().adjusted(inset, inset, -inset, -inset);
        if (!window->isVisible()) return false;
        const QImage shot = window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        // Looks at the middle column, 4 units below the top (row 8 at ratio 2): while the backdrop
        // still shows there, the window has not been painted and nothing is sampled.
        if (shot.isNull() || QColor(shot.pixel(shot.width() / 2, qRound(4 * shot.devicePixelRatio()))) == backdrop)
          return false;
        const int right = shot.width() - 1, bottom = shot.height() - 1;
        const auto at = [&](int x, int y) { return QColor(shot.pixel(x, y)); };
        // Corners run top left, top right, bottom left, bottom right; edges run left, top, right,
        // bottom.
        shown.corners = {at(0, 0), at(right, 0), at(0, bottom), at(right, bottom)};
        shown.edges = {at(0, bottom / 2), at(right / 2, 0), at(right, bottom / 2), at(right / 2, bottom)};
        const int size = qRound(corner_size * shot.devicePixelRatio());
        // Starts again at the lightest grey on each try, so that a dark pixel from an earlier,
        // half-painted frame does not stay in the result.
        shown.darkest_in_corners = 255;
        // One walk over a size by size square covers all four corners by mirroring: in a shot 100
        // pixels wide, x = 2 also reads column 97.
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x)
            for (const QPoint p :
                 {QPoint(x, y), QPoint(right - x, y), QPoint(x, bottom - y), QPoint(right - x, bottom - y)})
              shown.darkest_in_corners = std::min(shown.darkest_in_corners, qGray(shot.pixel(p)));
        // Until the window has painted a grown part, that part still shows
        // what was there before.
        return std::all_of(shown.corners.begin(), shown.corners.end(),
                           [&](const QColor& c) { return c == backdrop; }) &&
               std::none_of(shown.edges.begin(), shown.edges.end(), [&](const QColor& c) { return c == backdrop; });
      },
      timeout_ms);
  return shown;
}

}  // namespace pv::testing::x11

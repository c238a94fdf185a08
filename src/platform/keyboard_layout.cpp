#include "platform/keyboard_layout.h"

#include <xcb/xcb.h>
// The XKB protocol header names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace pv::keyboard_layout {
namespace {

struct KeyRow {
  int scan;
  char32_t plain;    // 0: types nothing
  char32_t shifted;  // 0: types nothing
};

class TableLayout final : public KeyboardLayout {
 public:
  TableLayout(QString name, std::vector<KeyRow> rows) : _name(std::move(name)), _rows(std::move(rows)) {}

  QString name() const override { return _name; }

  std::optional<int> scan_code_for_character(char32_t ch) const override {
    // Unshifted characters first, as a layout lookup prefers the plain key.
    for (const KeyRow& row : _rows) {
      if (row.plain == ch) return row.scan;
    }
    for (const KeyRow& row : _rows) {
      if (row.shifted == ch) return row.scan;
    }
    return std::nullopt;
  }

  std::optional<char32_t> character_for_scan_code(int base_code, bool shift) const override {
    for (const KeyRow& row : _rows) {
      if (row.scan != base_code) continue;
      const char32_t ch = shift ? row.shifted : row.plain;
      if (ch == 0) return std::nullopt;
      return ch;
    }
    return std::nullopt;
  }

 private:
  QString _name;
  std::vector<KeyRow> _rows;
};

void add_letters(std::vector<KeyRow>& rows, int scan, const char* letters) {
  for (const char* p = letters; *p != '\0'; ++p, ++scan) {
    const char32_t lower = static_cast<unsigned char>(*p);
    rows.push_back({scan, lower, lower - U'a' + U'A'});
  }
}

std::vector<KeyRow> us_rows() {
  std::vector<KeyRow> rows = {
      {0x02, U'1', U'!'},  {0x03, U'2', U'@'}, {0x04, U'3', U'#'},  {0x05, U'4', U'$'}, {0x06, U'5', U'%'},
      {0x07, U'6', U'^'},  {0x08, U'7', U'&'}, {0x09, U'8', U'*'},  {0x0A, U'9', U'('}, {0x0B, U'0', U')'},
      {0x0C, U'-', U'_'},  {0x0D, U'=', U'+'}, {0x1A, U'[', U'{'},  {0x1B, U']', U'}'}, {0x27, U';', U':'},
      {0x28, U'\'', U'"'}, {0x29, U'`', U'~'}, {0x2B, U'\\', U'|'}, {0x33, U',', U'<'}, {0x34, U'.', U'>'},
      {0x35, U'/', U'?'},  {0x39, U' ', U' '},
  };
  add_letters(rows, 0x10, "qwertyuiop");
  add_letters(rows, 0x1E, "asdfghjkl");
  add_letters(rows, 0x2C, "zxcvbnm");
  return rows;
}

std::vector<KeyRow> fr_rows() {
  std::vector<KeyRow> rows = {
      {0x29, U'²', 0},    {0x02, U'&', U'1'}, {0x03, U'é', U'2'}, {0x04, U'"', U'3'}, {0x05, U'\'', U'4'},
      {0x06, U'(', U'5'}, {0x07, U'-', U'6'}, {0x08, U'è', U'7'}, {0x09, U'_', U'8'}, {0x0A, U'ç', U'9'},
      {0x0B, U'à', U'0'}, {0x0C, U')', U'°'}, {0x0D, U'=', U'+'}, {0x1A, U'^', U'¨'}, {0x1B, U'$', U'£'},
      {0x28, U'ù', U'%'}, {0x2B, U'*', U'µ'}, {0x56, U'<', U'>'}, {0x32, U',', U'?'}, {0x33, U';', U'.'},
      {0x34, U':', U'/'}, {0x35, U'!', U'§'}, {0x39, U' ', U' '},
  };
  add_letters(rows, 0x10, "azertyuiop");
  add_letters(rows, 0x1E, "qsdfghjklm");
  add_letters(rows, 0x2C, "wxcvbn");
  return rows;
}

// evdev keycodes 1 to 88 (X keycodes 9 to 96) equal their set-1 codes; the
// keys that type characters all lie there.
constexpr int FIRST_SCAN = 1, LAST_SCAN = 88, X_KEYCODE_OFFSET = 8;

// A snapshot of the server's keymap and the group in force when read. What
// each key types is worked out once, here: a label is asked for often.
class XkbLayout final : public KeyboardLayout {
 public:
  XkbLayout(xkb_keymap* keymap, xkb_layout_index_t group) : _keymap(keymap), _group(group) {
    xkb_state* state = xkb_state_new(_keymap);
    const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(_keymap, XKB_MOD_NAME_SHIFT);
    for (bool shift : {false, true}) {
      const xkb_mod_mask_t mods = shift && shift_index != XKB_MOD_INVALID ? (1u << shift_index) : 0;
      if (state) xkb_state_update_mask(state, mods, 0, 0, 0, 0, _group);
      for (int scan = FIRST_SCAN; scan <= LAST_SCAN; ++scan)
        _typed[shift][scan] =
            state ? xkb_state_key_get_utf32(state, static_cast<xkb_keycode_t>(scan + X_KEYCODE_OFFSET)) : 0;
    }
    if (state) xkb_state_unref(state);
  }
  ~XkbLayout() override { xkb_keymap_unref(_keymap); }
  XkbLayout(const XkbLayout&) = delete;
  XkbLayout& operator=(const XkbLayout&) = delete;

  QString name() const override { return QStringLiteral("x11"); }
  xkb_keymap* keymap() const { return _keymap; }
  xkb_layout_index_t group() const { return _group; }

  std::optional<int> scan_code_for_character(char32_t ch) const override {
    for (bool shift : {false, true}) {
      for (int scan = FIRST_SCAN; scan <= LAST_SCAN; ++scan)
        if (_typed[shift][scan] == ch) return scan;
    }
    return std::nullopt;
  }

  std::optional<char32_t> character_for_scan_code(int base_code, bool shift) const override {
    if (base_code < FIRST_SCAN || base_code > LAST_SCAN) return std::nullopt;
    const char32_t cp = _typed[shift][base_code];
    if (cp == 0) return std::nullopt;
    return cp;
  }

 private:
  xkb_keymap* _keymap;
  xkb_layout_index_t _group;
  char32_t _typed[2][LAST_SCAN + 1] = {};
};

// Reads the keymap of the server at `c` and the group in force; nullptr
// when the server has no usable XKB.
std::shared_ptr<const XkbLayout> read_keymap(xcb_connection_t* c, xkb_context* context, std::int32_t device) {
  if (device < 0 || !context) return nullptr;
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return nullptr;
  xkb_state* state = xkb_x11_state_new_from_device(keymap, c, device);
  if (!state) {
    xkb_keymap_unref(keymap);
    return nullptr;
  }
  const xkb_layout_index_t group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
  xkb_state_unref(state);
  return std::make_shared<XkbLayout>(keymap, group);
}

// The server's keymap kept for the program's life on a connection of its
// own, read again only when the server reports a new keyboard or a changed
// mapping, and given a new group when the user switches layouts. A new
// DISPLAY or a lost server opens a new connection. Guarded by _lock.
class ServerKeymap {
 public:
  ~ServerKeymap() { _close(); }

  void release() {
    std::lock_guard lock(_lock);
    _close();
  }

  std::shared_ptr<const KeyboardLayout> get() {
    const QByteArray display = qgetenv("DISPLAY");
    std::lock_guard lock(_lock);
    if (display.isEmpty()) {
      _close();
      return nullptr;
    }
    if (!_connection || display != _display || xcb_connection_has_error(_connection)) {
      _close();
      if (!_open(display)) return nullptr;
    }
    // A server that went away shows only when its connection is read: a
    // new one may answer on the same display.
    if (!_drain_events()) {
      _close();
      if (!_open(display) || !_drain_events()) {
        _close();
        return nullptr;
      }
    }
    if (_reread) _layout = read_keymap(_connection, _context, _device);
    _reread = false;
    if (_group && _layout && *_group != _layout->group())
      _layout = std::make_shared<XkbLayout>(xkb_keymap_ref(_layout->keymap()), *_group);
    _group.reset();
    return _layout;
  }

 private:
  // Takes the server's notices; false when the connection is lost.
  bool _drain_events() {
    if (!_layout) _reread = true;
    while (xcb_generic_event_t* event = xcb_poll_for_event(_connection)) {
      if (event->response_type == _event_base) {
        switch (event->pad0) {  // the XKB event type
          case XCB_XKB_NEW_KEYBOARD_NOTIFY:
          case XCB_XKB_MAP_NOTIFY:
            _reread = true;
            break;
          case XCB_XKB_STATE_NOTIFY:
            _group = reinterpret_cast<xcb_xkb_state_notify_event_t*>(event)->group;
            break;
          default:
            break;
        }
      }
      std::free(event);
    }
    return !xcb_connection_has_error(_connection);
  }

  bool _open(const QByteArray& display) {
    _display = display;
    _connection = xcb_connect(display.constData(), nullptr);
    if (xcb_connection_has_error(_connection)) return false;
    std::uint8_t event_base = 0;
    if (!xkb_x11_setup_xkb_extension(_connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event_base, nullptr))
      return false;
    _event_base = event_base;
    _device = xkb_x11_get_core_keyboard_device_id(_connection);
    _context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (_device < 0 || !_context) return false;
    const std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t map_parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                    XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                    XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                    XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details = {};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
    xcb_xkb_select_events_aux(_connection, static_cast<xcb_xkb_device_spec_t>(_device), events, 0, 0, map_parts,
                              map_parts, &details);
    xcb_flush(_connection);
    return true;
  }

  void _close() {
    _layout.reset();
    _reread = false;
    _group.reset();
    if (_context) xkb_context_unref(_context);
    _context = nullptr;
    if (_connection) xcb_disconnect(_connection);
    _connection = nullptr;
    _device = -1;
  }

  std::mutex _lock;
  QByteArray _display;
  xcb_connection_t* _connection = nullptr;
  xkb_context* _context = nullptr;
  std::int32_t _device = -1;
  std::uint8_t _event_base = 0;
  bool _reread = false;
  std::optional<xkb_layout_index_t> _group;
  std::shared_ptr<const XkbLayout> _layout;
};

ServerKeymap& server_keymap() {
  static ServerKeymap instance;
  return instance;
}

std::mutex g_mutex;
std::shared_ptr<const KeyboardLayout> g_installed;  // guarded by g_mutex

}  // namespace

std::shared_ptr<const KeyboardLayout> us_qwerty() {
  static const auto layout = std::make_shared<const TableLayout>(QStringLiteral("us"), us_rows());
  return layout;
}

std::shared_ptr<const KeyboardLayout> french_azerty() {
  static const auto layout = std::make_shared<const TableLayout>(QStringLiteral("fr"), fr_rows());
  return layout;
}

std::shared_ptr<const KeyboardLayout> from_x11_server() {
  if (qEnvironmentVariable("DISPLAY").isEmpty()) return nullptr;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::shared_ptr<const KeyboardLayout> layout;
  if (!xcb_connection_has_error(c) &&
      xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    layout = read_keymap(c, context, xkb_x11_get_core_keyboard_device_id(c));
    if (context) xkb_context_unref(context);
  }
  xcb_disconnect(c);
  return layout;
}

std::shared_ptr<const KeyboardLayout> current() {
  {
    std::lock_guard lock(g_mutex);
    if (g_installed) return g_installed;
  }
  const QString chosen = qEnvironmentVariable("PARLOVANCE_KEYBOARD_LAYOUT").trimmed().toLower();
  if (chosen == QLatin1String("fr")) return french_azerty();
  if (chosen == QLatin1String("us")) return us_qwerty();
  if (auto server = server_keymap().get()) return server;
  return us_qwerty();
}

void release_server_keymap() { server_keymap().release(); }

void set_current(std::shared_ptr<const KeyboardLayout> layout) {
  std::lock_guard lock(g_mutex);
  g_installed = std::move(layout);
}

}  // namespace pv::keyboard_layout

#include "platform/keyboard_layout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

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

// A snapshot of the server's keymap and the group in force when read.
class XkbLayout final : public KeyboardLayout {
 public:
  XkbLayout(xkb_keymap* keymap, xkb_layout_index_t group) : _keymap(keymap), _group(group) {}
  ~XkbLayout() override { xkb_keymap_unref(_keymap); }

  QString name() const override { return QStringLiteral("x11"); }

  std::optional<int> scan_code_for_character(char32_t ch) const override {
    for (bool shift : {false, true}) {
      for (int scan = FIRST_SCAN; scan <= LAST_SCAN; ++scan) {
        const std::optional<char32_t> typed = character_for_scan_code(scan, shift);
        if (typed && *typed == ch) return scan;
      }
    }
    return std::nullopt;
  }

  std::optional<char32_t> character_for_scan_code(int base_code, bool shift) const override {
    if (base_code < FIRST_SCAN || base_code > LAST_SCAN) return std::nullopt;
    xkb_state* state = xkb_state_new(_keymap);
    if (!state) return std::nullopt;
    const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(_keymap, XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t mods = shift && shift_index != XKB_MOD_INVALID ? (1u << shift_index) : 0;
    xkb_state_update_mask(state, mods, 0, 0, 0, 0, _group);
    const std::uint32_t cp = xkb_state_key_get_utf32(state, static_cast<xkb_keycode_t>(base_code + X_KEYCODE_OFFSET));
    xkb_state_unref(state);
    if (cp == 0) return std::nullopt;
    return static_cast<char32_t>(cp);
  }

 private:
  xkb_keymap* _keymap;
  xkb_layout_index_t _group;
};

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
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_keymap* keymap = device >= 0 && context
                             ? xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS)
                             : nullptr;
    xkb_state* state = keymap ? xkb_x11_state_new_from_device(keymap, c, device) : nullptr;
    if (state) {
      layout = std::make_shared<XkbLayout>(keymap, xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
      keymap = nullptr;  // the layout owns it now
      xkb_state_unref(state);
    }
    if (keymap) xkb_keymap_unref(keymap);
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
  if (auto server = from_x11_server()) return server;
  return us_qwerty();
}

void set_current(std::shared_ptr<const KeyboardLayout> layout) {
  std::lock_guard lock(g_mutex);
  g_installed = std::move(layout);
}

}  // namespace pv::keyboard_layout

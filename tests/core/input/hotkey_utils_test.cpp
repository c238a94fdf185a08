#include "core/input/hotkey_utils.h"

#include <gtest/gtest.h>

#include "platform/keyboard_layout.h"

namespace pv {
namespace {

using namespace hotkey_utils;

const Json CTRL = {{"kind", "keyboard"}, {"modifier", "ctrl"}};
const Json SPACE = {{"kind", "keyboard"}, {"code", 57}};

Json key(std::int64_t code) { return {{"kind", "keyboard"}, {"code", code}}; }

// Restores the environment's layout after a test installs one.
struct LayoutScope {
  explicit LayoutScope(std::shared_ptr<const KeyboardLayout> layout) {
    keyboard_layout::set_current(std::move(layout));
  }
  ~LayoutScope() { keyboard_layout::set_current(nullptr); }
};

class NoLetterLayout final : public KeyboardLayout {
 public:
  QString name() const override { return "none"; }
  std::optional<int> scan_code_for_character(char32_t ch) const override {
    return ch == U' ' ? std::optional<int>(57) : std::nullopt;
  }
  std::optional<char32_t> character_for_scan_code(int, bool) const override { return std::nullopt; }
};

TEST(HotkeyEntry, CleansEachStoredShape) {
  struct Case {
    Json entry;
    Json expected;  // null: dropped
  };
  const Case cases[] = {
      {{{"kind", " KEYBOARD "}, {"modifier", "CTRL"}}, CTRL},
      {{{"kind", "keyboard"}, {"modifier", "ctrl"}, {"code", 57}}, CTRL},
      {{{"kind", "keyboard"}, {"modifier", "hyper"}, {"code", "57"}}, SPACE},
      {{{"kind", "keyboard"}, {"code", 57.9}}, SPACE},
      {{{"kind", "keyboard"}, {"code", true}}, key(1)},
      {{{"kind", "keyboard"}, {"code", " 57 "}}, SPACE},
      {{{"kind", "keyboard"}, {"code", 8589934592LL}}, key(8589934592LL)},
      {{{"kind", "keyboard"}, {"code", "0x39"}}, nullptr},
      {{{"kind", "keyboard"}, {"code", "5.0"}}, nullptr},
      {{{"kind", "keyboard"}, {"code", 0}}, nullptr},
      {{{"kind", "keyboard"}, {"code", -5}}, nullptr},
      {{{"kind", "keyboard"}, {"code", nullptr}}, nullptr},
      {{{"kind", "keyboard"}, {"code", ""}}, nullptr},
      {{{"kind", "keyboard"}}, nullptr},
      {{{"code", 57}}, nullptr},
      {{{"kind", "mouse"}, {"button", "left"}}, nullptr},
      {{{"kind", "mouse"}, {"button", "X1"}, {"code", 3}}, {{"kind", "mouse"}, {"button", "x1"}}},
      {{{"kind", "keyboard"}, {"key", "w"}}, nullptr},
      {"ctrl", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<Json> got = normalize_hotkey_entry(c.entry);
    EXPECT_EQ(got.value_or(nullptr), c.expected) << c.entry.dump();
  }
}

TEST(HotkeyEntry, HotkeyKeepsTwoDistinctEntriesInOrder) {
  const Json w = key(17);
  struct Case {
    Json raw;
    Json expected;
  };
  const Case cases[] = {
      {Json::array({CTRL, {{"kind", "keyboard"}, {"modifier", "CTRL"}}, SPACE, w}), Json::array({CTRL, SPACE})},
      {Json::array({"junk", key(30), key(48)}), Json::array({key(30), key(48)})},
      {Json::array({key(30), key(48), key(46)}), Json::array({key(30), key(48)})},
      {Json::array({key(29), CTRL}), Json::array({key(29), CTRL})},
      {CTRL, Json::array()},
      {"ctrl+space", Json::array()},
      {nullptr, Json::array()},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_hotkey_entries(c.raw), c.expected) << c.raw.dump();
}

TEST(HotkeyEntry, InstallerKeyNamesResolveThroughTheLayout) {
  struct Case {
    Json raw;
    Json expected;
  };
  const Case cases[] = {
      {Json::array({{{"kind", "keyboard"}, {"key", "Space"}}}), Json::array({SPACE})},
      {Json::array({{{"kind", "keyboard"}, {"key", "enter"}}}), Json::array()},
      {Json::array({{{"kind", "keyboard"}, {"key", "w"}, {"code", nullptr}}}), Json::array()},
      {Json::array({{{"kind", "keyboard"}, {"modifier", "alt"}, {"key", "W"}}}), Json::array({key(17)})},
      {Json::array({CTRL, {{"kind", "keyboard"}, {"key", "!"}}}), Json::array({CTRL, key(2)})},
      {"w", Json::array()},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_named_hotkey_entries(c.raw), c.expected) << c.raw.dump();

  // Ctrl+Scroll Lock, which no common program binds, on every layout.
  EXPECT_EQ(default_system_audio_hotkey(), Json::array({CTRL, key(70)}));
  {
    LayoutScope azerty(keyboard_layout::french_azerty());
    EXPECT_EQ(default_system_audio_hotkey(), Json::array({CTRL, key(70)}));
  }
  {
    LayoutScope none(std::make_shared<NoLetterLayout>());
    EXPECT_EQ(default_system_audio_hotkey(), Json::array({CTRL, key(70)}));
  }
}

TEST(HotkeyEntry, ConflictsCompareWholeSetsOfIdentities) {
  const Json ctrl_space = Json::array({CTRL, SPACE});
  EXPECT_TRUE(hotkeys_conflict(ctrl_space, Json::array({SPACE, CTRL})));
  EXPECT_FALSE(hotkeys_conflict(Json::array({CTRL}), ctrl_space));
  EXPECT_FALSE(hotkeys_conflict(Json::array(), Json::array()));
  EXPECT_FALSE(hotkeys_conflict(ctrl_space, "junk"));
  EXPECT_EQ(hotkey_identity(Json::array({CTRL, SPACE, {{"kind", "mouse"}, {"button", "x2"}}})),
            (QStringList{"mod:ctrl", "key:57"}));
  EXPECT_EQ(hotkey_entry_identity({{"kind", "mouse"}, {"button", "x1"}}), "mouse:x1");
  EXPECT_EQ(hotkey_entry_identity("ctrl"), "");
}

TEST(HotkeyEntry, CapturedInputAndRuntimeCodes) {
  EXPECT_EQ(keyboard_event_to_hotkey_entry(54).value_or(nullptr), (Json{{"kind", "keyboard"}, {"modifier", "shift"}}));
  EXPECT_EQ(keyboard_event_to_hotkey_entry(57373).value_or(nullptr), CTRL);
  EXPECT_EQ(keyboard_event_to_hotkey_entry(57400).value_or(nullptr), key(57400));
  EXPECT_FALSE(keyboard_event_to_hotkey_entry(0));
  EXPECT_FALSE(keyboard_event_to_hotkey_entry(-3));
  EXPECT_EQ(mouse_button_to_hotkey_entry(" Middle ").value_or(nullptr),
            (Json{{"kind", "mouse"}, {"button", "middle"}}));
  EXPECT_FALSE(mouse_button_to_hotkey_entry("left"));

  EXPECT_EQ(runtime_codes_for_entry(CTRL), (std::vector<std::int64_t>{29, 57373}));
  EXPECT_EQ(runtime_codes_for_entry({{"kind", "keyboard"}, {"modifier", "alt"}}), (std::vector<std::int64_t>{56}));
  EXPECT_EQ(runtime_codes_for_entry(key(29)), (std::vector<std::int64_t>{29}));
  EXPECT_TRUE(runtime_codes_for_entry({{"kind", "mouse"}, {"button", "x1"}}).empty());
  EXPECT_TRUE(runtime_codes_for_entry({{"kind", "keyboard"}}).empty());

  EXPECT_FALSE(is_suppressible_entry(CTRL));
  EXPECT_FALSE(is_suppressible_entry(Json::object()));
  EXPECT_FALSE(is_suppressible_entry(nullptr));
  EXPECT_TRUE(is_suppressible_entry(SPACE));
  EXPECT_TRUE(is_suppressible_entry({{"kind", "mouse"}, {"button", "x1"}}));
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

using namespace hotkey_utils;

class SharpSLayout final : public KeyboardLayout {
 public:
  QString name() const override { return "sharp-s"; }
  std::optional<int> scan_code_for_character(char32_t) const override { return std::nullopt; }
  std::optional<char32_t> character_for_scan_code(int base, bool) const override {
    if (base == 12) return U'ß';
    if (base == 13) return U'\r';
    return std::nullopt;
  }
};

TEST(HotkeyLabels, FollowTheLayoutInForce) {
  const Json CTRL = {{"kind", "keyboard"}, {"modifier", "ctrl"}};
  const Json SHIFT = {{"kind", "keyboard"}, {"modifier", "shift"}};
  const Json MIDDLE = {{"kind", "mouse"}, {"button", "middle"}};
  auto key = [](std::int64_t code) { return Json{{"kind", "keyboard"}, {"code", code}}; };
  struct Case {
    const char* layout;
    Json entries;
    QStringList labels;
  };
  const Case cases[] = {
      {"us", Json::array({CTRL, key(57)}), {"CTRL", "SPACE"}},
      {"us", Json::array({CTRL, key(17)}), {"CTRL", "W"}},
      {"us", Json::array({SHIFT, key(2)}), {"SHIFT", "!"}},
      {"us", Json::array({key(2), SHIFT}), {"!", "SHIFT"}},
      {"us", Json::array({key(2)}), {"1"}},
      {"us", Json::array({key(59)}), {"F1"}},
      {"us", Json::array({key(0xE049)}), {"PAGE UP"}},
      {"us", Json::array({MIDDLE}), {"MIDDLE"}},
      {"us", Json::array({key(57373)}), {"CTRL"}},
      {"us", Json::array({key(541)}), {"ALTGR"}},
      {"us", Json::array({key(57435), key(57436)}), {"WIN", "WIN"}},
      {"us", Json::array({key(256), key(57344)}), {"KEY 256", "KEY 57344"}},
      {"us", Json::array({key(300)}), {"Z"}},
      {"us", Json::array({key(0xE000 + 17)}), {"W"}},
      {"us", Json::array({key(2), key(3), key(4)}), {"1", "2"}},
      {"us", Json::array({Json{{"kind", "keyboard"}, {"key", "w"}}}), {}},
      {"us", Json::array(), {}},
      {"fr", Json::array({key(2)}), {"&"}},
      {"fr", Json::array({SHIFT, key(2)}), {"SHIFT", "1"}},
      {"fr", Json::array({CTRL, key(17)}), {"CTRL", "Z"}},
      {"fr", Json::array({key(3)}), {"É"}},
      {"sharp-s", Json::array({key(12)}), {"SS"}},
      {"sharp-s", Json::array({key(13)}), {"KEY 13"}},  // a control character is no label
  };
  for (const Case& c : cases) {
    std::shared_ptr<const KeyboardLayout> layout = keyboard_layout::us_qwerty();
    if (std::string(c.layout) == "fr") layout = keyboard_layout::french_azerty();
    if (std::string(c.layout) == "sharp-s") layout = std::make_shared<SharpSLayout>();
    LayoutScope scope(layout);
    EXPECT_EQ(hotkey_display_tokens(c.entries), c.labels) << c.layout << " " << c.entries.dump();
  }
}

}  // namespace
}  // namespace pv

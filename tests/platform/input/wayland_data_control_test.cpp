// Which data control our compositor connection binds, from the globals the
// compositors offer.
#include <gtest/gtest.h>

#include "platform/wayland_seat.h"

namespace pv {
namespace {

// Ext wins over wlr wherever it stands in the list. The version bound is the lower of the one
// offered and the highest the client handles: wlr offered at 5 gives 2, ext offered at 4 gives 1.
TEST(DataControlChoice, ExtIsTakenWhereOfferedAndWlrWhereItIsTheOnlyOne) {
  const QString EXT = QStringLiteral("ext_data_control_manager_v1");
  const QString WLR = QStringLiteral("zwlr_data_control_manager_v1");
  using Globals = std::vector<std::pair<QString, std::uint32_t>>;
  const struct Case {
    const char* desktop;
    Globals globals;
    // Empty when neither manager is offered; a primary selection manager in the list does not
    // stand in for one. The last member is false only for wlr at version 1.
    std::optional<DataControlChoice> expected;
  } cases[] = {
      {"sway 1.12: both", {{"wl_seat", 9}, {WLR, 2}, {EXT, 1}}, DataControlChoice{EXT, 1, true}},
      {"both, ext listed first", {{EXT, 1}, {"wl_seat", 9}, {WLR, 2}}, DataControlChoice{EXT, 1, true}},
      {"KWin 6.7: ext alone", {{"wl_seat", 9}, {EXT, 1}}, DataControlChoice{EXT, 1, true}},
      {"sway 1.7 and 1.10: wlr alone", {{"wl_seat", 7}, {WLR, 2}}, DataControlChoice{WLR, 2, true}},
      {"wlr's first version: no primary selection", {{WLR, 1}}, DataControlChoice{WLR, 1, false}},
      {"a newer wlr than ours", {{WLR, 5}}, DataControlChoice{WLR, 2, true}},
      {"a newer ext than ours", {{EXT, 4}, {WLR, 2}}, DataControlChoice{EXT, 1, true}},
      {"mutter: neither", {{"wl_seat", 9}, {"zwp_primary_selection_device_manager_v1", 1}}, std::nullopt},
      {"nothing offered", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop);
    const auto choice = choose_data_control(c.globals);
    // Must stop the test on a mismatch, because the lines below dereference c.expected once choice
    // is known to hold a value.
    ASSERT_EQ(choice.has_value(), c.expected.has_value());
    // Both are empty here, so this row has already passed.
    if (!choice) continue;
    EXPECT_EQ(choice->interface, c.expected->interface);
    EXPECT_EQ(choice->version, c.expected->version);
    EXPECT_EQ(choice->primary_selection, c.expected->primary_selection);
  }
}

}  // namespace
}  // namespace pv

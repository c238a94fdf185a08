/*
 * Pins the values and types of layout constants and the form of the website address.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/setup_constants.h"

namespace pv {
namespace {

using namespace setup_card_metrics;

TEST(SetupMetricsTest, DerivedConstantsKeepTheirTypeAndValue) {
  static_assert(std::is_same_v<decltype(LIST_CARD_RADIUS), const double>);
  static_assert(std::is_same_v<decltype(CONTROL_CORNER_RADIUS), const double>);
  static_assert(std::is_same_v<decltype(MEDIA_ROW_CARD_HEIGHT), const int>);
  EXPECT_EQ(LIST_CARD_RADIUS, CONTROL_CORNER_RADIUS);
  EXPECT_DOUBLE_EQ(WAVEFORM_BAR_WIDTH, 1.6661538461538463);
  // The fraction must survive; a rounded bar would be 2 wide.
  EXPECT_NE(WAVEFORM_BAR_WIDTH, 2.0);
  // The two margin sets agree everywhere except at index 2, so the equality is expected to be true
  // for 0, 1 and 3.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(PAGE_CARD_MARGINS[i] == PAGE_SCROLL_CARD_MARGINS[i], i != 2) << i;
  EXPECT_EQ(PAGE_SCROLL_CARD_MARGINS[2], 14);
}

TEST(SetupMetricsTest, WebsiteIsAnHttpsOriginWithoutTrailingSlash) {
  const QString url = setup_constants::WEBSITE_URL();
  EXPECT_TRUE(url.startsWith("https://")) << url.toStdString();
  EXPECT_FALSE(url.endsWith('/'));
  EXPECT_EQ(url.count('/'), 2);
}

}  // namespace
}  // namespace pv

#pragma once
// Shared measurements of page cards, list cards, media rows and waveforms,
// in logical pixels. Integers feed integer Qt calls; reals feed painting.
#include <array>

namespace pv::setup_card_metrics {

inline constexpr int PAGE_CARD_HEIGHT = 614;
// left, top, right, bottom
inline constexpr std::array<int, 4> PAGE_CARD_MARGINS = {24, 16, 24, 22};
inline constexpr std::array<int, 4> PAGE_SCROLL_CARD_MARGINS = {24, 16, 14, 22};
inline constexpr int PAGE_TITLE_HEIGHT = 24;
inline constexpr int PAGE_HEADER_CONTENT_GAP = 16;
inline constexpr double WINDOW_CORNER_RADIUS = 8.0;
inline constexpr double CONTROL_CORNER_RADIUS = 4.0;
inline constexpr int LIST_CARD_GAP = 8;
inline constexpr double LIST_CARD_RADIUS = CONTROL_CORNER_RADIUS;
inline constexpr double LIST_CARD_BORDER_WIDTH = 1.0;
inline constexpr int MEDIA_ROW_CARD_HEIGHT = 68;
inline constexpr int MEDIA_ROW_CONTROL_SIZE = 34;
inline constexpr int MEDIA_ROW_ACTION_GAP = 6;
inline constexpr int MEDIA_ROW_ACTION_EDGE_PADDING = 5;
inline constexpr int MEDIA_ROW_FORMAT_WIDTH = 68;
inline constexpr int MEDIA_ROW_CONTROL_FONT_SIZE = 13;
inline constexpr double WAVEFORM_BAR_SPACING = 57.0 / 13.0;
// A fractional pen width: never rounded to whole pixels.
inline constexpr double WAVEFORM_BAR_WIDTH = WAVEFORM_BAR_SPACING * 0.38;
inline constexpr double WAVEFORM_MIN_HALF_HEIGHT = 2.0;
inline constexpr double WAVEFORM_MAX_HALF_HEIGHT = 7.0;

}  // namespace pv::setup_card_metrics

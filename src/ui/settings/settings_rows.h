#pragma once
// The building blocks of the settings tabs: section titles, setting rows
// (a label column on the left, controls on the right), described rows, toggle
// rows and the row divider mark. Every builder returns a parentless widget;
// the caller's layout takes it over.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QVBoxLayout;
class QLayout;
class QScrollArea;

namespace pv::settings_rows {

using Translate = std::function<QString(const QString& key)>;
using LocalizedValues = std::function<QStringList(const QString& key)>;

inline constexpr int SETTINGS_SECTION_TOP_GAP = 8;
inline constexpr int SETTINGS_CONTROL_HEIGHT = 32;
inline constexpr int ROW_VERTICAL_MARGIN = 4;
inline constexpr int COMPACT_ROW_MIN_HEIGHT = 40;
inline constexpr int ROW_TEXT_WIDTH = 240;

// Icon and heading, kept to the left edge.
QWidget* create_settings_section_title(const Translate& t, const QString& translation_key, const QString& icon_name,
                                       const std::optional<QString>& color_token = std::nullopt);

// A compact row is marked as a settings row, wraps its title and grows from
// 40 px; a full row has a 240 px text block and a fixed height. A subtitle
// keeps the height of its tallest translation.
QWidget* create_setting_row(const QString& title_text, const QString& subtitle_text,
                            const QString& subtitle_translation_key, QWidget* value_widget, bool compact,
                            const LocalizedValues& localized_values = {});

// Title over a description widget, then the controls at the right.
QWidget* create_described_setting_row(const QString& title_text, QWidget* description, const QList<QWidget*>& controls);

// A compact row around a round check box in a control column of
// control_width; the row copies the box's enabled state and tooltip once.
QWidget* create_settings_toggle_row(const Translate& t, const QString& label_key, QCheckBox* checkbox,
                                    int control_width);

// The stylesheet of the round toggles and source-card check boxes, in the
// palette of the moment.
QString build_settings_toggle_stylesheet();

// Sets the "settingsRow" look: a divider under the row.
void mark_settings_row(QWidget* row);

// The scrolling card of a settings tab: host gets its object name and
// layout, the card its header; returns the card's layout for the rest.
QVBoxLayout* create_page_card(QWidget* host, const QString& object_name, const QString& title_text,
                              const QString& icon_name);

// The frameless vertical scroll area of a tab over content holding layout;
// the content always takes the viewport's width.
QScrollArea* create_tab_scroll_area(const QString& area_name, const QString& content_name, QLayout* layout,
                                    Qt::ScrollBarPolicy vertical_policy);

// Dynamic-property looks apply only after the style is polished again.
void repolish(QWidget* widget);

}  // namespace pv::settings_rows

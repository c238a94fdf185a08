#include "ui/settings/settings_rows.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/foundations/setup_card_metrics.h"
#include "ui/foundations/theme.h"
#include "ui/kit/setup_components.h"
#include "ui/kit/setup_widgets.h"

namespace pv::settings_rows {

QWidget* create_settings_section_title(const Translate& t, const QString& translation_key, const QString& icon_name,
                                       const std::optional<QString>& color_token) {
  auto* container = new QWidget;
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(10);
  // No token means the kit's ink treatment, which is text_secondary.
  layout->addWidget(
      setup_components::create_page_icon_label(icon_name, 24, QStringLiteral("SettingsSectionIcon"),
                                               color_token ? color_token : QStringLiteral("text_secondary")));
  auto* heading = new QLabel(t ? t(translation_key) : translation_key);
  heading->setObjectName(QStringLiteral("SettingsSectionTitle"));
  layout->addWidget(heading);
  layout->addStretch(1);
  return container;
}

QWidget* create_setting_row(const QString& title_text, const QString& subtitle_text,
                            const QString& subtitle_translation_key, QWidget* value_widget, bool compact,
                            const LocalizedValues& localized_values) {
  auto* row = new QWidget;
  if (compact) mark_settings_row(row);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, ROW_VERTICAL_MARGIN, 0, ROW_VERTICAL_MARGIN);
  row_layout->setSpacing(10);

  auto* text_block = new QWidget;
  auto* text_layout = new QVBoxLayout(text_block);
  text_layout->setContentsMargins(0, 0, 0, 0);
  text_layout->setSpacing(2);
  auto* title = new QLabel(title_text);
  title->setObjectName(QStringLiteral("MenuItemTitle"));
  title->setWordWrap(compact);
  text_layout->addWidget(title);

  int subtitle_height = 0;
  if (!subtitle_text.isEmpty() || !subtitle_translation_key.isEmpty()) {
    auto* subtitle = new QLabel(subtitle_text);
    subtitle->setObjectName(QStringLiteral("MenuItemSubtitle"));
    subtitle->setWordWrap(true);
    subtitle->setFixedWidth(ROW_TEXT_WIDTH);
    subtitle->ensurePolished();
    const QStringList texts = localized_values && !subtitle_translation_key.isEmpty()
                                  ? localized_values(subtitle_translation_key)
                                  : QStringList{subtitle_text};
    for (const QString& text : texts) {
      subtitle->setText(text);
      subtitle_height =
          std::max({subtitle_height, subtitle->sizeHint().height(), subtitle->heightForWidth(ROW_TEXT_WIDTH)});
    }
    subtitle->setText(subtitle_text);
    subtitle->setFixedHeight(subtitle_height);
    text_layout->addWidget(subtitle);
  }
  if (!compact) text_block->setFixedWidth(ROW_TEXT_WIDTH);

  int text_height = title->sizeHint().height();
  if (subtitle_height != 0) text_height += text_layout->spacing() + subtitle_height;

  if (compact) {
    row_layout->addWidget(text_block, 1, Qt::AlignVCenter);
  } else {
    row_layout->addWidget(text_block, 0, Qt::AlignTop | Qt::AlignLeft);
    row_layout->addStretch(1);
  }
  row_layout->addWidget(value_widget, 0, Qt::AlignRight | Qt::AlignVCenter);

  const int height = std::max(value_widget->minimumHeight(), text_height) + 2 * ROW_VERTICAL_MARGIN;
  if (compact) {
    row->setMinimumHeight(std::max(COMPACT_ROW_MIN_HEIGHT, height));
  } else {
    row->setFixedHeight(height);
  }
  return row;
}

QWidget* create_described_setting_row(const QString& title_text, QWidget* description,
                                      const QList<QWidget*>& controls) {
  auto* row = new QWidget;
  mark_settings_row(row);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 6, 0, 6);
  layout->setSpacing(12);
  auto* text_layout = new QVBoxLayout;
  text_layout->setContentsMargins(0, 0, 0, 0);
  text_layout->setSpacing(2);
  auto* title = new QLabel(title_text);
  title->setObjectName(QStringLiteral("MenuItemTitle"));
  text_layout->addWidget(title);
  text_layout->addWidget(description);
  layout->addLayout(text_layout, 1);
  for (QWidget* control : controls) layout->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
  return row;
}

QWidget* create_settings_toggle_row(const Translate& t, const QString& label_key, QCheckBox* checkbox,
                                    int control_width) {
  const QString title = t ? t(label_key) : label_key;
  checkbox->setObjectName(QStringLiteral("SettingsToggle"));
  checkbox->setAccessibleName(title);
  checkbox->setFixedWidth(20);
  checkbox->setCursor(checkbox->isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  checkbox->setStyleSheet(build_settings_toggle_stylesheet());

  auto* column = new QWidget;
  column->setFixedWidth(control_width);
  auto* column_layout = new QHBoxLayout(column);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->addWidget(checkbox, 0, Qt::AlignRight | Qt::AlignVCenter);

  QWidget* row = create_setting_row(title, {}, {}, column, true);
  row->setEnabled(checkbox->isEnabled());
  row->setToolTip(checkbox->toolTip());
  return row;
}

QString build_settings_toggle_stylesheet() {
  return theme::themed_stylesheet(QStringLiteral(
      "QCheckBox#SettingsToggle { spacing: 12px; color: @text_secondary@; font-size: 13px; font-weight: 600;"
      " background: @transparent@; }"
      "QCheckBox#SettingsToggle::indicator { width: 20px; height: 20px; border: none;"
      " background-color: @transparent@; image: none; }"
      "QCheckBox#SettingsToggle:disabled { color: @text_disabled@; }"
      "QCheckBox#SettingsToggle::indicator:disabled { border: none; background-color: @transparent@;"
      " image: none; }"));
}

QVBoxLayout* create_page_card(QWidget* host, const QString& object_name, const QString& title_text,
                              const QString& icon_name) {
  host->setObjectName(object_name);
  auto* outer = new QVBoxLayout(host);
  outer->setContentsMargins(0, 8, 0, 0);
  outer->setSpacing(0);
  auto* card = new QWidget;
  card->setObjectName(QStringLiteral("PageCard"));
  card->setAttribute(Qt::WA_StyledBackground, true);
  card->setMaximumHeight(setup_card_metrics::PAGE_CARD_HEIGHT);
  auto* card_layout = new QVBoxLayout(card);
  const auto& m = setup_card_metrics::PAGE_SCROLL_CARD_MARGINS;
  card_layout->setContentsMargins(m[0], m[1], m[2], m[3]);
  card_layout->setSpacing(setup_card_metrics::PAGE_HEADER_CONTENT_GAP);
  card_layout->addWidget(new PageHeader(title_text, icon_name));
  outer->addWidget(card, 1);
  outer->addStretch(0);
  return card_layout;
}

QScrollArea* create_tab_scroll_area(const QString& area_name, const QString& content_name, QLayout* layout,
                                    Qt::ScrollBarPolicy vertical_policy) {
  auto* content = new QWidget;
  content->setObjectName(content_name);
  content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  content->setMinimumWidth(0);
  content->setLayout(layout);
  auto* area = new QScrollArea;
  area->setObjectName(area_name);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(vertical_policy);
  area->setWidget(content);
  return area;
}

void mark_settings_row(QWidget* row) {
  row->setProperty("settingsRow", true);
  row->setAttribute(Qt::WA_StyledBackground, true);
}

void repolish(QWidget* widget) {
  // A widget not polished yet takes its properties' style when it is.
  if (!widget->testAttribute(Qt::WA_WState_Polished)) return;
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

}  // namespace pv::settings_rows

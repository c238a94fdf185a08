/*
 * Gathers what a text key reads as in each language of the map, then fixes a button's width or a
 * label's height from the largest of those texts, so the size holds whichever language is shown.
 * Both sizing functions draw on one helper, which falls back on the widget's current text. They
 * polish the widget before measuring, because a style sheet can change its font.
 */
#include "ui/foundations/setup_i18n.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

namespace pv::setup_i18n {
namespace {

constexpr int MIN_BUTTON_CONTENT_WIDTH = 52;
constexpr int BUTTON_TEXT_PADDING = 12;
constexpr const char* BASE_STYLE_PROPERTY = "uniformSizeBaseStyle";

QStringList candidate_texts(const TranslationMap& i18n, const QStringList& keys, const QString& current) {
  QStringList texts;
  if (!i18n.empty())
    for (const QString& key : keys) texts += localized_values(i18n, key);
  if (texts.isEmpty()) texts << current;
  return texts;
}

// With a floor of 52, a caption 30 px wide gives 30 + 12 = 42 and the floor stands; one of 60 px
// gives 72.
int widest_caption(const QPushButton* button, const QStringList& texts, int floor) {
  const QFontMetrics metrics(button->font());
  int width = floor;
  for (const QString& text : texts) width = std::max(width, metrics.horizontalAdvance(text) + BUTTON_TEXT_PADDING);
  return width;
}

void set_size_rule(QPushButton* button, const QString& base, int width) {
  button->setStyleSheet(base + QStringLiteral("\nQPushButton { min-width: %1px; max-width: %1px; }").arg(width));
}

}  // namespace

QStringList localized_values(const TranslationMap& i18n, const QString& translation_key) {
  i18n.note_lookup(translation_key);
  const LocaleTable* english = i18n.table(QStringLiteral("en"));
  // A key that English lacks reads as the key itself. A language that lacks it reads as English, a
  // repeat the list then drops.
  const QString fallback = english ? english->value(translation_key, translation_key) : translation_key;
  QStringList values;
  for (const QString& locale : i18n.locales()) {
    const QString text = i18n.table(locale)->value(translation_key, fallback);
    if (!values.contains(text)) values << text;
  }
  return values;
}

void set_uniform_localized_button_size(const TranslationMap& i18n, QPushButton* button, int height,
                                       const QStringList& translation_keys) {
  const QStringList texts = candidate_texts(i18n, translation_keys, button->text());
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  button->setFixedHeight(height);
  button->ensurePolished();
  const int content_width = widest_caption(button, texts, MIN_BUTTON_CONTENT_WIDTH);
  // The sheet found on the first call is kept on the button, so a later call replaces the width
  // rule instead of stacking another.
  QVariant base = button->property(BASE_STYLE_PROPERTY);
  if (!base.isValid()) {
    base = button->styleSheet();
    button->setProperty(BASE_STYLE_PROPERTY, base);
  }
  set_size_rule(button, base.toString(), content_width);
  button->ensurePolished();
  // The new sheet may have changed the font. The first width is the floor here, so the rule can
  // grow but not shrink.
  const int effective_width = widest_caption(button, texts, content_width);
  if (effective_width != content_width) set_size_rule(button, base.toString(), effective_width);
  button->updateGeometry();
}

void set_uniform_localized_label_height(const TranslationMap& i18n, QLabel* label, int width,
                                        const QStringList& translation_keys) {
  const QString remembered = label->text();
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  label->setFixedWidth(width);
  label->ensurePolished();
  int height = 0;
  // The label itself is the ruler: it shows each text in turn and gets its own back afterwards.
  for (const QString& text : candidate_texts(i18n, translation_keys, remembered)) {
    label->setText(text);
    height = std::max({height, label->sizeHint().height(), label->heightForWidth(width)});
  }
  label->setText(remembered);
  label->setFixedHeight(height);
}

}  // namespace pv::setup_i18n

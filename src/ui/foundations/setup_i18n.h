#pragma once
// The interface texts in five languages, English the base of every other,
// and sizing of controls so that they fit their caption in every language.
#include <QString>
#include <QStringList>

#include "core/config/interface_texts.h"

class QLabel;
class QPushButton;

namespace pv::setup_i18n {

// The map itself is built by the widget-free reader in core, which the
// controller shares.
using interface_texts::_load_locale_file;
using interface_texts::build_setup_i18n_map;
using interface_texts::LocaleTable;
using interface_texts::SUPPORTED_LOCALES;
using interface_texts::TranslationMap;

// The embedded locale folder (":/i18n").
inline QString I18N_DIR() { return interface_texts::embedded_dir(); }

// The distinct texts of a key over the map's languages, English first.
QStringList localized_values(const TranslationMap& i18n, const QString& translation_key);
// Fixes the button's size to fit every language's caption of the keys (the
// current caption without keys); the size rule replaces an earlier one.
void set_uniform_localized_button_size(const TranslationMap& i18n, QPushButton* button, int height,
                                       const QStringList& translation_keys = {});
// Fixes the label's width and a height that fits every language's text.
void set_uniform_localized_label_height(const TranslationMap& i18n, QLabel* label, int width,
                                        const QStringList& translation_keys = {});

}  // namespace pv::setup_i18n

#pragma once
// The screenshot gallery: every UI area registers its windows, pages and
// controls here with sample data, one entry each, from a source file in
// tools/screenshots/entries/. The tool shows each entry in every theme,
// language and scale and saves what is on screen, open popups included.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "ui/foundations/setup_i18n.h"

namespace pv {
class TranscriptionModelList;
}

namespace pv::screenshots {

struct GalleryContext {
  QString language;
  const setup_i18n::TranslationMap& texts;
  QString text(const QString& key) const { return texts.text(language, key); }
};

struct GalleryEntry {
  // Folder of the entry's images: lower case and dashes ("kit-buttons").
  QString name;
  QString title;
  // Builds the top-level widget with sample data in the active theme.
  std::function<std::unique_ptr<QWidget>(const GalleryContext&)> build;
  // Runs after the widget is shown: opens menus, lists or tool tips, or sets
  // hover and pressed states. Optional.
  std::function<void(QWidget*)> after_show = {};
};

// For a static initialiser: static const bool r = register_entry({...});
bool register_entry(GalleryEntry entry);
const std::vector<GalleryEntry>& entries();

// The model tab's list with catalogue rows in every row state (lists
// entry); other entries show it under their own stylesheet.
TranscriptionModelList* sample_model_list(const GalleryContext& context);

}  // namespace pv::screenshots

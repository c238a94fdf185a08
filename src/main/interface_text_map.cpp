/*
 * One function-local map serves the whole process: settle_i18n fills it while it is still empty,
 * and lookups read that same object.
 */
#include "main/interface_text_map.h"

namespace pv::entry {
namespace {

interface_texts::TranslationMap& process_map() {
  static interface_texts::TranslationMap map;
  return map;
}

}  // namespace

void settle_i18n() {
  if (process_map().empty()) process_map() = interface_texts::build_setup_i18n_map();
}

const interface_texts::TranslationMap& I18N() { return process_map(); }

QString interface_text(const QString& locale, const QString& key) { return I18N().text(locale, key); }

}  // namespace pv::entry

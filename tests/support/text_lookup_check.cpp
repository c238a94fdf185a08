#include "support/text_lookup_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/config/interface_texts.h"

namespace pv::testing {
namespace {

std::atomic<int> allowances{0};

// Each language's own file as shipped, read once; a function-local static so
// that lookups from any thread see it built.
const std::vector<std::pair<QString, interface_texts::LocaleTable>>& own_tables() {
  static const auto tables = [] {
    std::vector<std::pair<QString, interface_texts::LocaleTable>> read;
    for (const char* code : interface_texts::SUPPORTED_LOCALES)
      read.emplace_back(QLatin1String(code), interface_texts::_load_locale_file(QLatin1String(code)));
    return read;
  }();
  return tables;
}

void check_lookup(const QString& key) {
  if (allowances.load() > 0) return;
  const QStringList missing = languages_without_text(key);
  if (!missing.isEmpty())
    ADD_FAILURE() << "the interface looked up \"" << key.toStdString() << "\", which has no text in "
                  << missing.join(QStringLiteral(", ")).toStdString();
}

}  // namespace

QStringList languages_without_text(const QString& key) {
  QStringList missing;
  for (const auto& [locale, table] : own_tables())
    if (!table.contains(key)) missing << locale;
  return missing;
}

void install_text_lookup_check() { interface_texts::set_lookup_observer(&check_lookup); }

AllowKeysWithoutText::AllowKeysWithoutText() { allowances.fetch_add(1); }
AllowKeysWithoutText::~AllowKeysWithoutText() { allowances.fetch_sub(1); }

}  // namespace pv::testing

#pragma once
// A check on every interface text lookup while the tests run: a key that
// lacks its own text in any of the five language files would be shown to a
// user as the raw key (or in English), so the running test fails.
#include <QString>
#include <QStringList>

namespace pv::testing {

// The languages whose own file has no text for key, in language order.
QStringList languages_without_text(const QString& key);

// Hooks the check into the lookup of the embedded tables; test_main calls it
// once for every test binary.
void install_text_lookup_check();

// While one lives, lookups of keys without texts pass: for the tests of the
// lookup's own fallback to the key.
class AllowKeysWithoutText {
 public:
  AllowKeysWithoutText();
  ~AllowKeysWithoutText();
  AllowKeysWithoutText(const AllowKeysWithoutText&) = delete;
  AllowKeysWithoutText& operator=(const AllowKeysWithoutText&) = delete;
};

}  // namespace pv::testing

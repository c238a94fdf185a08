/*
 * Reports a test failure for each observed lookup of a key that some language has no text for,
 * unless an AllowKeysWithoutText is alive.
 */
#include "support/text_lookup_check.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/config/interface_texts.h"

namespace pv::testing {
namespace {

// A count rather than a flag, so that allowances can nest: with two alive, the first to end leaves
// 1 and lookups still pass.
std::atomic<int> allowances{0};

void check_lookup(const QString& key) {
  if (allowances.load() > 0) return;
  const QStringList missing = languages_without_text(key);
  if (!missing.isEmpty())
    ADD_FAILURE() << "the interface looked up \"" << key.toStdString() << "\", which has no text in "
                  << missing.join(QStringLiteral(", ")).toStdString();
}

}  // namespace

QStringList languages_without_text(const QString& key) { return interface_texts::languages_without_text(key); }

void install_text_lookup_check() { interface_texts::set_lookup_observer(&check_lookup); }

AllowKeysWithoutText::AllowKeysWithoutText() { allowances.fetch_add(1); }
AllowKeysWithoutText::~AllowKeysWithoutText() { allowances.fetch_sub(1); }

}  // namespace pv::testing

#include "platform/font_config.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pv {
namespace {

TEST(FontConfigTest, ReadsTheConfigurationAheadAndAgainCheaply) {
  EXPECT_TRUE(font_config::read_ahead());
  EXPECT_TRUE(font_config::read_ahead());
}

// A library that is missing or lacks the entry point is no read, and no
// failure out of the warm-up: Qt meets the same and tells it.
TEST(FontConfigTest, AMissingLibraryOrEntryIsNoRead) {
  struct NoSymbols final : DynamicLibrary {
    void* symbol(const char*) const override { return nullptr; }
  };
  const LibraryLoader missing = [](const QString&) -> std::unique_ptr<DynamicLibrary> {
    throw LibraryLoadError("libfontconfig.so.1: cannot open shared object file");
  };
  const LibraryLoader empty = [](const QString&) -> std::unique_ptr<DynamicLibrary> {
    return std::make_unique<NoSymbols>();
  };
  EXPECT_FALSE(font_config::read_ahead(missing));
  EXPECT_FALSE(font_config::read_ahead(empty));
}

}  // namespace
}  // namespace pv

/*
 * Checks the helpers that read times, whole numbers and version numbers leniently, and those that
 * build file names and candidate paths. They are free functions, so nearly every test is a table
 * of inputs and results with no set-up. Unreadable times and numbers must give nullopt, not an
 * exception.
 */
#include <gtest/gtest.h>

#include "core/settings/auth_storage.h"

namespace pv {
namespace {

using namespace std::chrono;
using auth_storage::UtcTime;

// Builds the expected instant from calendar types, independently of the parser under test. The
// date is not checked, so it must be a real one. The last argument is in microseconds: a fraction
// of .25 is 250000.
UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return UtcTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(AuthStorageTime, ParsesLenientIsoText) {
  // An offset is taken off to reach UTC: 03:35:09 at -04:30 is 08:05:09, the same instant as
  // 09:05:09 at +01:00. Text without an offset is read as UTC. A date without leading zeros passes
  // on its own but not with a time after it, and 30 February and hour 24 are refused, not rolled
  // over.
  struct Case {
    Json value;
    std::optional<UtcTime> expected;
  } cases[] = {
      {"2025-03-01T08:05:09Z", at(2025, 3, 1, 8, 5, 9)},
      {"2025-03-01T09:05:09+01:00", at(2025, 3, 1, 8, 5, 9)},
      {"2025-03-01T03:35:09-04:30", at(2025, 3, 1, 8, 5, 9)},
      {"  2025-03-01T08:05:09  ", at(2025, 3, 1, 8, 5, 9)},
      {"2025-03-01", at(2025, 3, 1)},
      {"2025-03-01T08:05:09", at(2025, 3, 1, 8, 5, 9)},
      {"2025-03-01 08:05", at(2025, 3, 1, 8, 5)},
      {"2025-03-01T08:05:09.25+00:00", at(2025, 3, 1, 8, 5, 9, 250000)},
      {"2025-3-1", at(2025, 3, 1)},
      {"2025-02-30", std::nullopt},
      {"2025-03-01T24:00:00", std::nullopt},
      {"2025-3-1T08:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {0, std::nullopt},
      {false, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_storage::parse_datetime(c.value), c.expected) << c.value.dump();
}

TEST(AuthStorageTime, FormatsUtcAndRoundTrips) {
  EXPECT_EQ(auth_storage::format_datetime(at(2025, 3, 1, 8, 5, 9)), "2025-03-01T08:05:09+00:00");
  // A fraction is written with six digits, and left out when it is zero.
  EXPECT_EQ(auth_storage::format_datetime(at(2025, 3, 1, 8, 5, 9, 250000)), "2025-03-01T08:05:09.250000+00:00");
  // 23:30 at -02:00 is 01:30 UTC on the next day, so the shift has to carry through day, month and
  // year.
  const auto zoned = auth_storage::parse_datetime(Json("2025-12-31T23:30:00-02:00"));
  EXPECT_EQ(auth_storage::format_datetime(*zoned), "2026-01-01T01:30:00+00:00");
  for (const char* text : {"1999-01-02T03:04:05+00:00", "2025-03-01T08:05:09.000001+00:00"})
    EXPECT_EQ(auth_storage::format_datetime(*auth_storage::parse_datetime(Json(text))), text);
}

TEST(AuthStorageTime, SafeIntReadsOnlyWholeNumbers) {
  // Numbers are cut towards zero, 3.99 to 3 and -2.9 to -2, but text with a fraction is refused.
  // 1e300 does not fit in 64 bits and must be caught before it is converted.
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" 42 ", 42},
      {"-7", -7},
      {"+5", 5},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {3.99, 3},
      {-2.9, -2},
      {true, 1},
      {false, 0},
      {Json::object(), std::nullopt},
      {"-", std::nullopt},
      {1e300, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_storage::safe_int(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(auth_storage::safe_int(nullptr, 9), 9);
}

TEST(AuthStorageTime, ComparesDottedVersions) {
  using Parts = std::vector<std::uint64_t>;
  // A leading "v" is skipped, a "-" ends the reading, and "+5" adds one more part. Trailing zeros
  // go, which makes 1.0.0 equal to 1.
  EXPECT_EQ(auth_storage::parse_version_parts("v1.2.3"), (Parts{1, 2, 3}));
  EXPECT_EQ(auth_storage::parse_version_parts("1.2.3-beta.4"), (Parts{1, 2, 3}));
  EXPECT_EQ(auth_storage::parse_version_parts("1.2.3+5"), (Parts{1, 2, 3, 5}));
  EXPECT_EQ(auth_storage::parse_version_parts("1..2"), (Parts{1, 2}));
  EXPECT_EQ(auth_storage::parse_version_parts("release 2"), Parts{});
  EXPECT_EQ(auth_storage::parse_version_parts("1.0.0"), Parts{1});
  // Parts compare as numbers, so 1.2 is lower than 1.10. A side without parts gives false: that
  // covers the empty text and also 0.0, which has only zeros to lose.
  struct Case {
    const char* lhs;
    const char* rhs;
    bool lower;
  } cases[] = {
      {"1.2", "1.10", true}, {"1.10", "1.9", false},         {"1.0", "1", false},
      {"1", "1.0.1", true},  {"2.0.0-beta", "2.0.0", false}, {"", "1.0", false},
      {"1.0", "", false},    {"0.0", "1.0", false},          {"V1.2", "v1.3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth_storage::is_version_lower(c.lhs, c.rhs), c.lower) << c.lhs << " < " << c.rhs;
}

TEST(AuthStoragePaths, ScopesFileNamesByEnvironment) {
  // Just the exact "prod" and the empty name leave a file unscoped; "PROD" is an ordinary name and
  // gives config.prod.json. "Beta Test!" is reduced to beta-test, and "---" to nothing, so no
  // scope is added.
  struct Case {
    const char* env;
    const char* name;
    const char* scoped;
  } cases[] = {
      {"prod", "config.json", "config.json"},
      {"", "secure_state.bin", "secure_state.bin"},
      {"dev", "config.json", "config.dev.json"},
      {"Beta Test!", "config.json", "config.beta-test.json"},
      {"PROD", "config.json", "config.prod.json"},
      {"---", "config.json", "config.json"},
      {"dev", "   ", "config.dev.json"},
      {"prod", "settings", "settings.json"},
      {"dev", "settings", "settings.dev.json"},
      {"dev", "C:\\data\\config.dev.json", "config.dev.json"},
      {"dev", "/var/x/.hidden", ".hidden.dev.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth_storage::build_scoped_filename(c.name, c.env), c.scoped) << c.env << " " << c.name;
}

TEST(AuthStoragePaths, NormalisesAndDeduplicatesCandidates) {
  // The first path is trimmed and resolved to /a/c.json, which makes "/a//c.json" a duplicate.
  // Blank entries vanish, and the first occurrence sets the order.
  EXPECT_EQ(auth_storage::unique_normalized_paths({" /a/b/../c.json ", "", "/a//c.json", "/a/./d.json", "  "}),
            (QStringList{"/a/c.json", "/a/d.json"}));
}

}  // namespace
}  // namespace pv

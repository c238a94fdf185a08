/*
 * Feeds loosely typed JSON values to the glossary's normalizers and checks what comes out, without
 * a service or a clock. Bad input has two outcomes here: an unusable entry is dropped silently,
 * while an unreadable whole number throws. Most rules are written as tables of input and expected
 * result, and the limits are tested on both sides.
 */
#include "core/glossary/glossary.h"

#include <gtest/gtest.h>

namespace pv::glossary {
namespace {

// Takes Json instead of strings so that a case can also pass numbers, as in entry(12, 34).
Json entry(const Json& source, const Json& target) { return Json{{"source", source}, {"target", target}}; }

TEST(GlossaryText, NormalizesValuesOfAnyKind) {
  struct Case {
    Json value;
    const char* expected;
  };
  // Zero, false and empty containers count as no text, while 12 and true are spelled out. An "e"
  // followed by a combining accent is composed into one character.
  const Case cases[] = {
      {"  new \t\n york \r\n city  ", "new york city"},
      {"\u00a0a\u2028b\u3000c\u0085", "a b c"},
      {"e\u0301", "\u00e9"},
      {nullptr, ""},
      {"", ""},
      {0, ""},
      {false, ""},
      {Json::array(), ""},
      {12, "12"},
      {1.5, "1.5"},
      {true, "True"},
      {"a\u200bb", "a\u200bb"},  // a zero-width space is not whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_glossary_text(c.value), QString::fromUtf8(c.expected)) << c.value;
}

TEST(GlossaryText, KeysIgnoreCaseCompatibilityAndSpacing) {
  // Needs full case folding: plain lowercasing would keep the "ß" and the two spellings would get
  // different keys.
  EXPECT_EQ(normalize_glossary_key(QString::fromUtf8("Straße")), "strasse");
  EXPECT_EQ(normalize_glossary_key(QString::fromUtf8("STRASSE")), "strasse");
  // Full-width letters, and the ligature below, match their plain forms only through compatibility
  // normalization.
  EXPECT_EQ(normalize_glossary_key(QString::fromUtf8("\uff2e\uff45\uff57  York")), "new york");
  EXPECT_EQ(normalize_glossary_key(QString::fromUtf8("\ufb01le")), "file");
}

TEST(GlossaryEntries, CleansEachEntry) {
  const QString ffi80 = QString(26, QChar(0xFB03)) + "ab";  // 28 code points, 80 after NFKC
  const QString ffi81 = QString(27, QChar(0xFB03));         // 27 code points, 81 after NFKC
  struct Case {
    Json raw;
    std::optional<GlossaryEntry> expected;
  };
  // "from" is used when "source" is an empty string, but a source of spaces is taken as it is and
  // then normalizes to nothing. The limit of 80 holds for both texts and is counted after
  // normalization, so 27 ligatures are too long at 81. Only the source gets the compatibility
  // form: "m²" becomes "m2" there but stays unchanged as a target.
  const Case cases[] = {
      {Json{{"from", " jason "}, {"to", "Jayson"}, {"extra", 1}}, GlossaryEntry{"jason", "Jayson"}},
      {Json{{"source", "   "}, {"from", "word"}, {"target", "W"}}, std::nullopt},
      {Json{{"source", ""}, {"from", "word"}, {"target", "W"}}, GlossaryEntry{"word", "W"}},
      {Json{{"source", "a"}, {"target", ""}}, std::nullopt},
      {Json{{"source", "a"}, {"target", nullptr}}, std::nullopt},
      {Json{{"source", "a"}}, std::nullopt},
      {entry(std::string(80, 'x'), "t"), GlossaryEntry{QString(80, 'x'), "t"}},
      {entry(std::string(81, 'x'), "t"), std::nullopt},
      {entry("s", std::string(81, 'x')), std::nullopt},
      {entry(ffi80.toStdString(), "t"), GlossaryEntry{QString("ffi").repeated(26) + "ab", "t"}},
      {entry(ffi81.toStdString(), "t"), std::nullopt},
      {entry("m\u00b2", "m\u00b2"), GlossaryEntry{"m2", QString::fromUtf8("m\u00b2")}},
      {entry(12, 34), GlossaryEntry{"12", "34"}},
      {"not an object", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets a list of its own, so equal keys in different cases cannot merge.
    const auto out = normalize_glossary_entries(Json::array({c.raw}));
    if (c.expected) {
      // Must be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(out.size(), 1u) << c.raw;
      EXPECT_EQ(out[0], *c.expected) << c.raw;
    } else {
      EXPECT_TRUE(out.empty()) << c.raw;
    }
  }
}

TEST(GlossaryEntries, DuplicateKeepsFirstPlaceAndLastTexts) {
  const auto out = normalize_glossary_entries(Json::array({entry("Foo", "a"), entry("bar", "b"), entry("FOO", "c")}));
  const std::vector<GlossaryEntry> expected{{"FOO", "c"}, {"bar", "b"}};
  EXPECT_EQ(out, expected);
}

TEST(GlossaryEntries, LooksOnlyAtTheFirstThousandItems) {
  Json raw = Json::array();
  // The limit counts raw items, not accepted ones: 300 unusable items leave room for 700 of the
  // 900 good ones, w0 to w699.
  for (int i = 0; i < 300; ++i) raw.push_back(entry("", "x"));
  for (int i = 0; i < 900; ++i) raw.push_back(entry("w" + std::to_string(i), "x"));
  const auto out = normalize_glossary_entries(raw);
  EXPECT_EQ(out.size(), 700u);
  EXPECT_EQ(out.back().source, "w699");

  // A lone object with valid fields is not taken as a list of one entry.
  for (const Json& not_a_list : {Json::object({{"source", "a"}, {"target", "b"}}), Json("text"), Json()})
    EXPECT_TRUE(normalize_glossary_entries(not_a_list).empty());
}

TEST(GlossarySnapshotTest, EmptyEqualityAndProfileName) {
  EXPECT_EQ(GlossarySnapshot::empty(), GlossarySnapshot::empty());
  EXPECT_EQ(GlossarySnapshot::empty().profile_name(), "General");
  const GlossarySnapshot work("id1", "Work", 3, {{"a", "b"}}, "p");
  EXPECT_EQ(work.profile_name(), "Work");
  EXPECT_EQ(work, GlossarySnapshot("id1", "Work", 3, {{"a", "b"}}, "p"));
  // Each unequal pair differs in a single field, first the entries and then the revision.
  EXPECT_FALSE(work == GlossarySnapshot("id1", "Work", 3, {{"a", "c"}}, "p"));
  EXPECT_FALSE(work == GlossarySnapshot("id1", "Work", 4, {{"a", "b"}}, "p"));
}

TEST(GlossaryLooseValues, WholeNumbersReadLikeStoredCounters) {
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;  // nullopt: conversion error
  };
  // Fractions are cut toward zero, so -1.9 gives -1, but the text "1.0" is refused although the
  // number 1.0 is accepted. An underscore may stand only between two digits. An empty array reads
  // as 0, one with content is an error.
  const Case cases[] = {
      {1, 1},
      {"1", 1},
      {" 1 ", 1},
      {1.0, 1},
      {1.9, 1},
      {-1.9, -1},
      {true, 1},
      {false, 0},
      {nullptr, 0},
      {"", 0},
      {Json::array(), 0},
      {"1_000", 1000},
      {"-7", -7},
      {"\u0663", 3},
      {"1.0", std::nullopt},
      {"abc", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"+", std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json{{"a", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(whole_number(c.value), *c.expected) << c.value;
    } else {
      EXPECT_THROW(whole_number(c.value), GlossaryConversionError) << c.value;
    }
  }
}

}  // namespace
}  // namespace pv::glossary

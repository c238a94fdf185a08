#include "core/transcript/transcription_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pv {
namespace {

using transcription_cleanup::clean_transcription_payload;
using transcription_cleanup::clean_transcription_text;

const QString CREDIT = QStringLiteral(u"Sous-titrage Soci\u00e9t\u00e9 Radio-Canada");

TEST(TranscriptionCleanupTest, RemovesTheCreditLineOnlyWhereTheRuleMatches) {
  struct Case {
    QString input;
    bool preserve;
    QString expected;
  };
  const Case cases[] = {
      {CREDIT + ".", false, ""},
      {"Bonjour " + CREDIT + " tout le monde", false, "Bonjour tout le monde"},
      {"Merci. " + CREDIT, false, "Merci."},
      {"Merci. " + CREDIT, true, "Merci. "},
      // Separator variants: en dash, non-breaking hyphen, plain space; any case.
      {QStringLiteral(u"Sous\u2013titrage Soci\u00e9t\u00e9 Radio\u2011Canada"), false, ""},
      {QStringLiteral(u"SOUS TITRAGE SOCI\u00c9T\u00c9 RADIO-CANADA"), false, ""},
      // Not the credit: em dash, glued to a letter, decomposed accent, longer word.
      {QStringLiteral(u"Sous\u2014titrage Soci\u00e9t\u00e9 Radio-Canada"), false,
       QStringLiteral(u"Sous\u2014titrage Soci\u00e9t\u00e9 Radio-Canada")},
      {"x" + CREDIT, false, "x" + CREDIT},
      {QStringLiteral(u"Sous-titrage Socie\u0301te\u0301 Radio-Canada"), false,
       QStringLiteral(u"Sous-titrage Socie\u0301te\u0301 Radio-Canada")},
      {CREDIT + "s", false, CREDIT + "s"},
      // Trailing spaces, tabs and final punctuation go with it; a line break stays.
      {CREDIT + " \t!?\u2026 Fin", false, "Fin"},
      {CREDIT + "  \t\nSuite", true, "\nSuite"},
      {CREDIT + "  \t\nSuite", false, "Suite"},
      // Space runs fold only when something was removed.
      {" a  b ", false, "a  b"},
      {"a  b " + CREDIT + " c\t\td", false, "a b c d"},
      {"A " + CREDIT + " B " + CREDIT.toLower() + ".", false, "A B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_transcription_text(c.input, c.preserve), c.expected) << c.input.toStdString();
  }
}

TEST(TranscriptionCleanupTest, BlankAndNonTextValues) {
  EXPECT_EQ(clean_transcription_text(Json()), "");
  EXPECT_EQ(clean_transcription_text(Json(false)), "");
  EXPECT_EQ(clean_transcription_text(Json(0)), "");
  EXPECT_EQ(clean_transcription_text(Json(42)), "42");
  EXPECT_EQ(clean_transcription_text(Json(" hi ")), "hi");
}

TEST(TranscriptionCleanupTest, PayloadKeepsSpacingOnlyBelowSegmentsWordsAndTokens) {
  const std::string credit = CREDIT.toStdString();
  const Json payload = Json::parse(R"({
    "text": "  Hello )" + credit + R"(  ",
    "transcription": " t ",
    "language": " en ",
    "segments": [{"text": " Hello )" +
                                   credit + R"(", "start": 0,
                  "words": [{"text": " Hello"}], "tokens": [{"text": " He"}]}],
    "result": {"text": " nested ", "segments": [{"text": " kept "}], "count": 3},
    "original_segments": [{"text": " trimmed ", "words": [{"text": " spaced"}]}],
    "original_text": 7,
    "other": [[{"text": " deep "}]]
  })");
  const Json expected = Json::parse(R"({
    "text": "Hello",
    "transcription": "t",
    "language": " en ",
    "segments": [{"text": " Hello ", "start": 0,
                  "words": [{"text": " Hello"}], "tokens": [{"text": " He"}]}],
    "result": {"text": "nested", "segments": [{"text": " kept "}], "count": 3},
    "original_segments": [{"text": "trimmed", "words": [{"text": " spaced"}]}],
    "original_text": 7,
    "other": [[{"text": "deep"}]]
  })");
  const Json before = payload;
  EXPECT_EQ(clean_transcription_payload(payload).dump(), expected.dump());
  EXPECT_EQ(payload, before);
  // A word map reached through another key is trimmed.
  EXPECT_EQ(clean_transcription_payload(Json::parse(R"({"result": {"text": " w"}})")).dump(),
            R"({"result":{"text":"w"}})");
  EXPECT_EQ(clean_transcription_payload(Json(1.5)), Json(1.5));
}

TEST(TranscriptionCleanupTest, ServerSegmentLinesAreJoinedIntoOneText) {
  struct Case {
    const char* text;
    const char* joined;
  };
  const Case cases[] = {
      {" I would like to dictate a sentence that runs past the\n wrapping width of the server\n",
       " I would like to dictate a sentence that runs past the wrapping width of the server"},
      {"\u4f60\u597d\n\u4e16\u754c\n", "\u4f60\u597d\u4e16\u754c"},
      {" hel\nlo\r\n", " hello"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Json out = transcription_cleanup::join_server_segment_lines(Json{{"text", c.text}, {"language", "en"}});
    EXPECT_EQ(out["text"], c.joined) << c.text;
    EXPECT_EQ(out["language"], "en");
  }
  // Segment texts and anything that is not a text are left alone.
  const Json segments = Json::parse(R"({"text": 5, "segments": [{"text": " a\n"}]})");
  EXPECT_EQ(transcription_cleanup::join_server_segment_lines(segments), segments);
  EXPECT_EQ(transcription_cleanup::join_server_segment_lines(Json::array()), Json::array());
}

// With its segments the server's reply shows where it wrapped: only the break
// after each segment goes, the speaker's own breaks and tabs inside stay.
TEST(TranscriptionCleanupTest, ServerWrapsGoButTheTextsOwnBreaksStay) {
  struct Case {
    std::vector<const char*> segments;
    const char* joined;
  };
  const Case cases[] = {
      {{" Done here.\nNew line", " and\ta tab"}, " Done here.\nNew line and\ta tab"},
      {{" ends with a break\n", " next"}, " ends with a break\n next"},
      {{"\u4f60\u597d", "\u4e16\u754c"}, "\u4f60\u597d\u4e16\u754c"},
      {{" one"}, " one"},
  };
  for (const Case& c : cases) {
    Json payload{{"text", ""}, {"segments", Json::array()}};
    std::string text;
    for (const char* segment : c.segments) {
      payload["segments"].push_back({{"id", payload["segments"].size()}, {"text", segment}});
      text += std::string(segment) + "\n";
    }
    payload["text"] = text;
    const Json out = transcription_cleanup::join_server_segment_lines(payload);
    EXPECT_EQ(out["text"], c.joined) << text;
    EXPECT_EQ(out["segments"], payload["segments"]);
  }
  // Segments that do not make up the text tell nothing: every break goes,
  // and nothing of the text is lost.
  const struct {
    const char* payload;
    const char* joined;
  } others[] = {
      {R"({"text": " a\nb\n", "segments": [{"text": " c"}]})", " ab"},
      {R"({"text": " a\n b\n", "segments": [{"text": " a"}]})", " a b"},
      {R"({"text": " aX b\n", "segments": [{"text": " a"}, {"text": " b"}]})", " aX b"},
  };
  for (const auto& other : others)
    EXPECT_EQ(transcription_cleanup::join_server_segment_lines(Json::parse(other.payload))["text"], other.joined)
        << other.payload;
}

}  // namespace
}  // namespace pv

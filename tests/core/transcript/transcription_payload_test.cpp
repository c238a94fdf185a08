#include "core/transcript/transcription_payload.h"

#include <gtest/gtest.h>

#include "core/common/error.h"

namespace pv {
namespace {

using transcription_payload::extract_transcription_language;
using transcription_payload::extract_transcription_segments;

TEST(TranscriptionPayloadTest, LanguageSearchesKeysResultAndEverySegment) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"language": "  EN "})", "en"},
      // The recogniser names languages in full.
      {R"({"language": "swedish"})", "sv"},
      {R"({"language": " Haitian Creole "})", "ht"},
      {R"({"language": "cantonese"})", "yue"},
      {R"({"language": "klingon"})", "klingon"},
      {R"({"detected_language": "", "lang": "It", "language": "de"})", "de"},
      {R"({"language": "", "result": {"lang": "Fr"}})", "fr"},
      {R"({"segments": [{"text": "a"}, 5, {"language": "de"}]})", "de"},
      {R"({"result": {"segments": [{"result": {"source_language": "PT"}}]}})", "pt"},
      {R"({"language": 0, "lang": "   "})", ""},
      {R"({})", ""},
      {"null", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_transcription_language(Json::parse(c.payload)), c.expected) << c.payload;
  }
}

TEST(TranscriptionPayloadTest, NonMapPayloadIsACallerError) {
  EXPECT_THROW(extract_transcription_language(Json::parse("[1]")), Error);
  EXPECT_THROW(extract_transcription_segments(Json("text")), Error);
  EXPECT_EQ(extract_transcription_segments(Json()), Json::array());
}

TEST(TranscriptionPayloadTest, SegmentsAreNormalised) {
  const Json payload = Json::parse(R"({"segments": [
      "not a map",
      {"text": "   ", "start": 1, "end": 2},
      {"text": " lead", "start": "  7.5e-1 ", "end": "x", "speaker": ""},
      {"text": "b", "start": "abc", "end": 2, "speaker": 2},
      {"text": "c", "start": 5},
      {"text": "d", "start": 5, "end": 3, "words": []},
      {"text": "e", "start": 5, "end": 0},
      {"text": 12, "start": 1.5, "end": 2.5, "speaker": "S1",
       "words": [{"word": "twelve", "start": 1.0, "end": 9.0}]}
  ]})");
  const Json expected = Json::parse(R"([
      {"text": " lead", "start": 0.75, "end": 0.75},
      {"text": "b", "start": 0.0, "end": 2.0, "speaker": "2"},
      {"text": "c", "start": 5.0, "end": 5.0},
      {"text": "d", "start": 5.0, "end": 5.0},
      {"text": "e", "start": 5.0, "end": 5.0},
      {"text": "12", "start": 1.5, "end": 2.5, "speaker": "S1",
       "words": [{"text": "twelve", "start": 1.5, "end": 2.5}]}
  ])");
  const Json before = payload;
  EXPECT_EQ(extract_transcription_segments(payload).dump(), expected.dump());
  EXPECT_EQ(payload, before);
}

TEST(TranscriptionPayloadTest, NestedResultWinsOnlyWhenItHasSegments) {
  const Json with = Json::parse(R"({"segments": [{"text": "outer"}],
                                    "result": {"segments": [{"text": "inner"}]}})");
  EXPECT_EQ(extract_transcription_segments(with)[0]["text"], "inner");
  const Json without = Json::parse(R"({"segments": [{"text": "outer"}],
                                       "result": {"segments": [{"text": " "}]}})");
  EXPECT_EQ(extract_transcription_segments(without)[0]["text"], "outer");
  EXPECT_EQ(extract_transcription_segments(Json::parse(R"({"segments": {"text": "x"}})")), Json::array());
}

TEST(TranscriptionPayloadTest, FlatWordsAreSharedOutByAForwardCursor) {
  // Words before the first segment and after the last are dropped; a word
  // spanning two segments goes to the first, clamped; blank segments and
  // segments with their own words leave the cursor alone.
  const Json payload = Json::parse(R"({
    "words": [{"word": "early", "start": 0.0, "end": 0.2},
              {"word": "one", "start": 0.5, "end": 0.9},
              {"word": "two", "start": 0.95, "end": 1.2},
              {"word": "three", "start": 1.3, "end": 2.0},
              {"word": "late", "start": 4.0, "end": 4.5}],
    "segments": [{"text": "one two", "start": 0.4, "end": 1.0},
                 {"text": "  ", "start": 1.0, "end": 2.0},
                 {"text": "own", "start": 1.0, "end": 2.0, "words": [{"word": "own", "start": 1.1, "end": 1.9}]},
                 {"text": "three", "start": 1.0, "end": 2.0}]})");
  const Json segments = extract_transcription_segments(payload);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0]["words"].dump(),
            R"([{"text":"one","start":0.5,"end":0.9},{"text":"two","start":0.95,"end":1.0}])");
  EXPECT_EQ(segments[1]["words"].dump(), R"([{"text":"own","start":1.1,"end":1.9}])");
  EXPECT_EQ(segments[2]["words"].dump(), R"([{"text":"three","start":1.3,"end":2.0}])");

  const Json two = Json::parse(R"({
    "words": [{"word": "a", "start": 0.0, "end": 0.4}, {"word": "b", "start": 0.5, "end": 1.2},
              {"word": "c", "start": 1.3, "end": 2.0}],
    "segments": [{"text": "a b", "start": 0.0, "end": 1.0}, {"text": "c", "start": 1.0, "end": 2.0}]})");
  const Json split = extract_transcription_segments(two);
  EXPECT_EQ(split[0]["words"].dump(), R"([{"text":"a","start":0.0,"end":0.4},{"text":"b","start":0.5,"end":1.0}])");
  EXPECT_EQ(split[1]["words"].dump(), R"([{"text":"c","start":1.3,"end":2.0}])");
  // A segment whose share is empty gets no "words" key.
  const Json none = Json::parse(R"({"words": [{"word": "x", "start": 5, "end": 6}],
                                    "segments": [{"text": "y", "start": 0, "end": 1}]})");
  EXPECT_FALSE(extract_transcription_segments(none)[0].contains("words"));
}

}  // namespace
}  // namespace pv

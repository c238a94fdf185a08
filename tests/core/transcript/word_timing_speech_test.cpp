/*
 * Checks how voice activity corrects word times: first the timeline that turns per-frame voice
 * flags into seconds and runs, then the retiming that moves transcript words onto those runs. The
 * retiming tests share a 2 s timeline with two voiced islands, pass words in as JSON and mostly
 * compare a compact text form of the result. Words with plausible times are trimmed to the voice,
 * and the others are spread over the voiced time left between their plausible neighbours. With no
 * speech to use, the words come back unchanged.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/common/error.h"
#include "core/transcript/word_timing.h"
#include "transcript_test_util.h"

namespace pv {
namespace {

using testing::describe_words;
using word_timing::retime_words_on_speech;
using Runs = std::vector<std::pair<double, double>>;

// A frame lasts 0.01 s unless a length is given. In {0, 1, 1, 0, 1} frames 1, 2 and 4 are voiced,
// so frames 1 and 2 merge into one run and the sum is 3 * 0.01 s.
TEST(SpeechTimelineTest, VoicedSecondsAndRuns) {
  const SpeechTimeline empty;
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(empty.voiced_seconds(0, 10), 0.0);
  EXPECT_TRUE(empty.runs(0, 10).empty());

  const SpeechTimeline t{0, 1, 1, 0, 1};
  EXPECT_EQ(t.runs(0, 1), (Runs{{0.01, 0.03}, {0.04, 0.05}}));
  EXPECT_DOUBLE_EQ(t.voiced_seconds(0, 1), 0.03);
  EXPECT_EQ(t.runs(0.02, 0.05), (Runs{{0.02, 0.03}, {0.04, 0.05}}));
  // A reversed window counts as empty instead of being swapped, and a window reaching past either
  // end is clamped to the five frames.
  EXPECT_EQ(t.voiced_seconds(0.05, 0.0), 0.0);
  EXPECT_TRUE(t.runs(0.05, 0.0).empty());
  EXPECT_EQ(t.runs(-1, 99), t.runs(0, 0.05));

  // Halfway times go to the even frame: 0.005 -> 0, 0.015 -> 2, 0.025 -> 2.
  const SpeechTimeline ones{1, 1, 1, 1};
  EXPECT_EQ(ones.runs(0.005, 1), (Runs{{0.0, 0.04}}));
  EXPECT_EQ(ones.runs(0.015, 1), (Runs{{0.02, 0.04}}));
  EXPECT_EQ(ones.runs(0.025, 1), (Runs{{0.02, 0.04}}));

  // Ints count as voiced when nonzero, so 2 and 5 give two frames and not seven.
  const SpeechTimeline ints(std::vector<int>{0, 2, 5});
  EXPECT_DOUBLE_EQ(ints.voiced_seconds(0, 1), 0.02);
  const SpeechTimeline bools(std::vector<bool>{true, false}, 0.5);
  EXPECT_EQ(bools.runs(0, 10), (Runs{{0.0, 0.5}}));
}

TEST(SpeechTimelineTest, ImpossibleIndexesThrow) {
  const SpeechTimeline zero({1, 0}, 0.0);
  EXPECT_THROW(zero.voiced_seconds(0, 1), Error);
  const SpeechTimeline t{1, 0};
  EXPECT_THROW(t.runs(std::numeric_limits<double>::quiet_NaN(), 1), Error);
  EXPECT_THROW(t.voiced_seconds(0, std::numeric_limits<double>::infinity()), Error);
  // A negative frame length does not throw: 0 to 1 s maps to frames 0 to -100, which is an empty
  // range.
  const SpeechTimeline negative({1, 1}, -0.01);
  EXPECT_EQ(negative.voiced_seconds(0, 1), 0.0);
}

// 200 frames of 0.01 s, voiced 50-79 and 100-159: islands (0.5, 0.8) and (1.0, 1.6).
SpeechTimeline fixture() {
  std::vector<bool> frames(200, false);
  for (int k = 50; k < 80; ++k) frames[k] = true;
  for (int k = 100; k < 160; ++k) frames[k] = true;
  return SpeechTimeline(frames);
}

Json words(std::initializer_list<std::tuple<const char*, double, double>> list) {
  Json out = Json::array();
  for (const auto& [text, start, end] : list) out.push_back(Json{{"text", text}, {"start", start}, {"end", end}});
  return out;
}

TEST(WordRetimingTest, MovesWordsOntoSpeech) {
  // Weights: "a", "the", "cat" 1; "hello", "over" 2.
  const SpeechTimeline speech = fixture();
  struct Case {
    const char* name;
    Json input;
    double segment_end;
    bool trusted;
    const char* expected;
  };
  // A word is not stretched across a silence: it goes to one island, and words on the same island
  // share it by weight. In the first case "hello" and "the" split the 0.6 s from 1.0 as 2 to 1,
  // hence the cut at 1.4. In the stacked case "over" stays put and ends the free time at 1.3, so
  // "a" and "the" halve the first island and "hello" gets 1.0 to 1.3. A lone word takes the longer
  // stretch, as "hello" does with 0.78-0.8 against 1.0-1.6.
  const Case cases[] = {
      {"untrusted: spread over the islands by weight", words({{"a", 0.0, 0.1}, {"hello", 0.1, 0.2}, {"the", 0.2, 0.3}}),
       2, false, "a[0.5,0.8] hello[1.0,1.4] the[1.4,1.6]"},
      {"plausible word trimmed to its speech", words({{"cat", 0.40, 0.70}}), 2, true, "cat[0.5,0.7]"},
      {"too short: spread up to the next plausible word", words({{"a", 0.52, 0.555}, {"cat", 1.10, 1.50}}), 2, true,
       "a[0.5,0.8] cat[1.1,1.5]"},
      {"stacked starts are spread",
       words({{"a", 1.000, 1.2}, {"the", 1.005, 1.3}, {"hello", 1.010, 1.25}, {"over", 1.30, 1.50}}), 2, true,
       "a[0.5,0.65] the[0.65,0.8] hello[1.0,1.3] over[1.3,1.5]"},
      {"two shared starts are not stacked", words({{"cat", 0.52, 0.53}, {"cat", 0.525, 0.78}}), 2, true,
       "cat[0.5,0.52] cat[0.52,0.78]"},
      {"overlapping start: spread over the rest, the sliver stays empty",
       words({{"cat", 0.52, 0.78}, {"hello", 0.60, 0.90}}), 2, true, "cat[0.52,0.78] hello[1.0,1.6]"},
      {"start within the tolerance stays plausible", words({{"cat", 0.52, 0.78}, {"a", 0.74, 0.79}}), 2, true,
       "cat[0.52,0.78] a[0.74,0.79]"},
      {"between two plausible words", words({{"cat", 0.52, 0.78}, {"hello", 0.80, 0.82}, {"cat", 1.20, 1.50}}), 2, true,
       "cat[0.52,0.78] hello[1.0,1.2] cat[1.2,1.5]"},
      {"after the last island: an empty span", words({{"cat", 0.5, 0.8}, {"a", 0.85, 0.86}, {"the", 0.86, 0.87}}), 0.9,
       true, "cat[0.5,0.8] a[0.8,0.8] the[0.8,0.8]"},
  };
  // Plausible times snap to frames too: 0.525 is halfway, goes to even frame 52 and gives the 0.52
  // in the shared-start case. An overlap of 0.04 s is tolerated, while one of 0.18 s forces a
  // spread.
  for (const Case& c : cases) {
    const Json out = retime_words_on_speech(c.input, 0.0, c.segment_end, speech, c.trusted);
    EXPECT_EQ(describe_words(out), c.expected) << c.name;
  }
}

// The times with five decimals show that an unchanged copy is not even rounded.
TEST(WordRetimingTest, UnchangedCopiesWithoutSpeech) {
  const Json input = words({{"a", 0.12345, 0.56789}});
  EXPECT_EQ(retime_words_on_speech(input, 0, 2, SpeechTimeline()), input);
  EXPECT_EQ(retime_words_on_speech(input, 0, 0.4, fixture()), input);  // no voiced frame
  EXPECT_EQ(retime_words_on_speech(input, 2, 0, fixture()), input);    // reversed
  EXPECT_EQ(retime_words_on_speech(Json(), 0, 2, fixture()), Json::array());
}

// Key order is compared through dump(), so each word must be updated in place and not rebuilt. "a"
// has no voice at 0.8-0.81 and moves to the longer stretch after 0.7, which is 1.0-1.6.
TEST(WordRetimingTest, KeepsOtherKeysAndNeverTouchesTheInput) {
  Json input = Json::parse(R"([{"text": "cat", "speaker": "S1", "start": 0.4, "end": 0.7, "p": 0.9},
                               {"start": 0.8, "text": "a", "end": 0.81}])");
  const Json before = input;
  const Json out = retime_words_on_speech(input, 0, 2, fixture());
  EXPECT_EQ(input, before);
  EXPECT_EQ(out.dump(), R"([{"text":"cat","speaker":"S1","start":0.5,"end":0.7,"p":0.9},)"
                        R"({"start":1.0,"text":"a","end":1.6}])");
}

TEST(WordRetimingTest, MalformedWordsThrow) {
  const SpeechTimeline speech = fixture();
  EXPECT_THROW(retime_words_on_speech(Json::parse(R"([{"text": "a", "start": 0.5}])"), 0, 2, speech), Error);
  EXPECT_THROW(retime_words_on_speech(Json::parse(R"([{"text": "a", "start": "x", "end": 1}])"), 0, 2, speech), Error);
  // Only a word that must be spread needs its text.
  EXPECT_THROW(retime_words_on_speech(Json::parse(R"([{"start": 0.5, "end": 0.51}])"), 0, 2, speech), Error);
  EXPECT_NO_THROW(retime_words_on_speech(Json::parse(R"([{"start": 0.5, "end": 0.7}])"), 0, 2, speech));
}

}  // namespace
}  // namespace pv

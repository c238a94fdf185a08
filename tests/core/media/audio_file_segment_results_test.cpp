/*
 * Pins down how transcription results of overlapping audio segments are turned into one
 * transcript, and how a half-done job is resumed. Times start out relative to a segment, are
 * shifted onto the whole recording, and midpoints decide which neighbour keeps a phrase heard by
 * both. The merge step then sorts by index, collapses looping phrases and joins the texts.
 * Checkpoint tests cover the record that lets finished results be reused, which is accepted when
 * it still fits a newly made plan. Small builders supply the plans and results, so expected values
 * can be followed by hand.
 */
#include <gtest/gtest.h>

#include "core/common/error.h"
#include "core/media/audio_file_segments.h"

namespace pv {
namespace {

using namespace audio_file_segments;

// The start/end pair is the audio handed to the recogniser, while the owned pair is the part whose
// phrases this segment may keep. The full span is wider where it overlaps a neighbour, and offsets
// in a payload count from start, not from owned_start.
Json plan_segment(int index, double start, double end, double owned_start, double owned_end) {
  return Json{{"index", index},
              {"path", "x.wav"},
              {"start_seconds", start},
              {"end_seconds", end},
              {"owned_start_seconds", owned_start},
              {"owned_end_seconds", owned_end}};
}

// The unit of start and end depends on use: offsets from the segment's start inside a payload,
// positions in the whole recording inside an expected or merged result.
Json timed(const char* text, double start, double end) { return Json{{"text", text}, {"start", start}, {"end", end}}; }

// Reduces a list to its texts so order and selection can be compared without times. It expects a
// string "text" in all entries, so it suits output lists rather than raw payloads.
std::vector<std::string> texts(const Json& segments) {
  std::vector<std::string> out;
  for (const Json& s : segments) out.push_back(s["text"]);
  return out;
}

// ---------------------------------------------------------------- normalisation

TEST(SegmentResults, OwnershipByMidpoint) {
  // Plan segment 2 covers 118.5..241.5 and owns 120..240.
  const Json middle = plan_segment(2, 118.5, 241.5, 120.0, 240.0);
  const Json payload{{"text", "A B C"},
                     {"language", " EN "},
                     {"segments", {timed("A", 0.5, 2.0), timed(" B ", 1.2, 3.0), timed("C", 121.0, 122.8)}}};
  // With 118.5 added, A is 119.0..120.5 (midpoint 119.75) and falls before 120. B is 119.7..121.5
  // (midpoint 120.6) and stays. C is 239.5..241.3 (midpoint 240.4) and falls past 240. B keeps its
  // start of 119.7 although that lies before the owned start: ownership selects phrases but does
  // not clip them.
  const Json result = normalize_audio_segment_result(payload, middle);
  EXPECT_EQ(result, (Json{{"index", 2},
                          {"text", "B"},
                          {"language", "en"},
                          {"segments", {timed("B", 119.7, 121.5)}},
                          {"owned_start_seconds", 120.0},
                          {"owned_end_seconds", 240.0}}));

  // The last segment has no audio after its span: C (midpoint 240.4) is its.
  const Json last = plan_segment(2, 118.5, 240.0, 120.0, 240.0);
  EXPECT_EQ(texts(normalize_audio_segment_result(payload, last)["segments"]), (std::vector<std::string>{"B", "C"}));

  // Midpoints exactly on the owned edges.
  struct Case {
    // The owned range is half-open, start included and end excluded, so a midpoint exactly on a
    // shared border goes to the later segment and is neither lost nor doubled. The upper limit is
    // lifted when the owned end equals the segment's end, as no later segment could take the
    // phrase.
    Json segment;
    double start, end;
    bool kept;
  } cases[] = {
      {middle, 1.0, 2.0, true},                                   // 119.5..120.5: midpoint on the owned start
      {middle, 121.0, 122.0, false},                              // 239.5..240.5: midpoint on the owned end
      {plan_segment(0, 0.0, 60.0, 0.0, 60.0), 59.5, 60.5, true},  // a final owner keeps it
  };
  for (const Case& c : cases) {
    const Json r = normalize_audio_segment_result(Json{{"segments", {timed("x", c.start, c.end)}}}, c.segment);
    EXPECT_EQ(r["segments"].size(), c.kept ? 1u : 0u) << c.start;
  }
}

TEST(SegmentResults, TextRuleAndRounding) {
  const Json whole = plan_segment(0, 0.0, 60.0, 0.0, 60.0);
  // Starting at 59.25, "one" lands on about 59.37..60.25 with its midpoint before 60, and "two" on
  // 60.25..61.25. The segment therefore keeps "two" alone, which is what makes the text cases
  // below differ from those using whole.
  const Json inner = plan_segment(1, 59.25, 120.75, 60.0, 120.0);
  const Json segs{timed("one", 0.1234, 1.0), timed("two", 1.0, 2.0)};
  // The recogniser's text covers the full span, so it can be used as it stands when nothing is
  // shared with a neighbour. With an overlap it would repeat the neighbour's words, hence the
  // rebuild from kept segments. If segments exist but none is owned, the text is dropped too:
  // "far" has its midpoint at 10.1, well before 50. Text that comes without segments has no times
  // to divide it by.
  struct Case {
    const char* name;
    Json payload;
    Json segment;
    std::string text;
  } cases[] = {
      {"owns its full audio: the recogniser's own text",
       {{"text", "  One, two!  "}, {"segments", segs}},
       whole,
       "One, two!"},
      {"overlapping: the kept segments' text only", {{"text", "One, two!"}, {"segments", segs}}, inner, "two"},
      {"text without segments is kept whole", {{"text", " hello "}}, inner, "hello"},
      {"segments none of which it owns",
       {{"text", "far away"}, {"segments", {timed("far", 0.0, 0.2)}}},
       plan_segment(1, 10.0, 100.0, 50.0, 90.0),
       ""},
      {"absent payload", Json(), inner, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_audio_segment_result(c.payload, c.segment)["text"], c.text) << c.name;

  // Times are rounded to milliseconds after the shift: 60 + 0.1234 becomes 60.123.
  const Json r = normalize_audio_segment_result(Json{{"segments", segs}}, plan_segment(0, 60.0, 121.0, 60.0, 121.0));
  EXPECT_EQ(r["segments"][0]["start"].get<double>(), 60.123);
  // Half-even on the exact value: 60.0625 is a tie and goes to 60.062.
  const Json tie = normalize_audio_segment_result(Json{{"segments", {timed("t", 0.0625, 0.5)}}},
                                                  plan_segment(0, 60.0, 121.0, 60.0, 121.0));
  EXPECT_EQ(tie["segments"][0]["start"].get<double>(), 60.062);
}

TEST(SegmentResults, WordsIndexLanguageAndTranslation) {
  // Shifts the times that are present and passes other fields through, such as the probability. A
  // missing start or end stays missing instead of being filled in with the offset.
  EXPECT_EQ(_absolute_word(Json{{"text", "hi"}, {"start", 0.25}, {"end", 0.5}, {"probability", 0.9}}, 10.0),
            (Json{{"text", "hi"}, {"start", 10.25}, {"end", 10.5}, {"probability", 0.9}}));
  EXPECT_EQ(_absolute_word(Json{{"text", "hi"}, {"start", 0.25}}, 10.0), (Json{{"text", "hi"}, {"start", 10.25}}));
  EXPECT_EQ(_absolute_word(Json{{"text", "hi"}}, 10.0), (Json{{"text", "hi"}}));

  const Json segment = plan_segment(0, 10.0, 70.0, 10.0, 70.0);
  Json with_words = timed("hello world", 0.0, 1.0);
  // Word times count from the segment's start like those of the phrase around them, so both need
  // the same shift of 10: "world" moves from 0.5..1.0 to 10.5..11.0.
  with_words["words"] = {Json{{"text", "hello"}, {"start", 0.0}, {"end", 0.4}},
                         Json{{"text", "world"}, {"start", 0.5}, {"end", 1.0}}};
  const Json r = normalize_audio_segment_result(Json{{"segments", {with_words}}}, segment);
  EXPECT_EQ(r["segments"][0]["words"][1], (Json{{"text", "world"}, {"start", 10.5}, {"end", 11.0}}));

  // The index is read leniently: a missing one gives 0, a negative one is raised to 0, a fraction
  // is cut rather than rounded (2.9 gives 2), and a number in text form is parsed.
  struct IndexCase {
    Json index;
    int expected;
  } index_cases[] = {{Json(), 0}, {-3, 0}, {2.9, 2}, {"4", 4}, {"", 0}};
  for (const auto& c : index_cases) {
    Json s = segment;
    if (c.index.is_null())
      s.erase("index");
    else
      s["index"] = c.index;
    EXPECT_EQ(normalize_audio_segment_result(Json(), s)["index"], c.expected) << c.index.dump();
  }
  // Text that is no number is refused with an Error. Falling back to 0 would give the result the
  // first segment's place, since merging orders by index.
  Json bad = segment;
  bad["index"] = "two";
  EXPECT_THROW(normalize_audio_segment_result(Json(), bad), Error);
  // A language that is not a string is turned into text instead of being rejected.
  EXPECT_EQ(normalize_audio_segment_result(Json{{"language", 5}}, segment)["language"], "5");

  // A translated payload carries its untranslated text and segments.
  const Json translated{{"text", "Hallo"},
                        {"segments", {timed("Hallo", 0.0, 1.0)}},
                        {"original_text", "Hello"},
                        {"original_segments", {timed("Hello", 0.0, 1.0)}}};
  const Json t = normalize_audio_segment_result(translated, segment);
  EXPECT_EQ(t["original_text"], "Hello");
  // The untranslated segments go through the same shift, 0..1 to 10..11, so both versions line up
  // on the recording's time axis.
  EXPECT_EQ(t["original_segments"], Json::array({timed("Hello", 10.0, 11.0)}));
  EXPECT_FALSE(t.contains("original_words"));
  const Json text_only = normalize_audio_segment_result(Json{{"text", "Hallo"}, {"original_text", " Hello "}}, segment);
  EXPECT_EQ(text_only["original_text"], "Hello");
  // Untranslated text without segments still yields an original_segments list, here an empty one,
  // so the two keys appear together.
  EXPECT_EQ(text_only["original_segments"], Json::array());
  EXPECT_FALSE(
      normalize_audio_segment_result(Json{{"text", "x"}, {"original_text", ""}}, segment).contains("original_text"));
}

// ---------------------------------------------------------------- repeats and merging

TEST(SegmentResults, LoopKeys) {
  // The key decides whether two phrases count as the same. Case is folded fully, so ß equals ss,
  // runs of whitespace including the no-break space become one blank, and certain punctuation is
  // stripped from the ends. Punctuation inside stays, which is why the apostrophe in "It's" and
  // the quote before "in" survive while the closing one goes. Curly double quotes are not
  // stripped, unlike «».
  struct Case {
    Json text;
    const char* key;
  } cases[] = {
      {" Thank  you. ", "thank you"},
      {"«Thank you!»", "thank you"},
      {"thank\u00a0you\n", "thank you"},
      {"STRASSE", "strasse"},
      {"Straße…", "strasse"},
      {"\u201cquoted\u201d", "\u201cquoted\u201d"},
      {"It's 'in'", "it's 'in"},
      {"...!?", ""},
      {Json(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_loop_key(Json{{"text", c.text}}).toStdString(), c.key) << c.text.dump();
}

TEST(SegmentResults, RepeatedRunsOfThreeCollapse) {
  auto run = [](std::vector<const char*> words) {
    // Starting from an explicit array matters for the case without words, where the list would
    // otherwise stay null.
    Json list = Json::array();
    for (size_t i = 0; i < words.size(); ++i) list.push_back(timed(words[i], static_cast<double>(i), i + 1.0));
    return list;
  };
  // Three or more neighbours with the same key shrink to the first, which keeps its own spelling.
  // Two in a row are left alone, as people do repeat themselves. Runs count separately, so the "a"
  // after "b" survives, and an alternating x y pattern is no run. Entries made of punctuation
  // alone are not collapsed.
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"Thank you.", "thank you", "Thank you!"}, {"Thank you."}},
      {{"Thank you.", "thank you"}, {"Thank you.", "thank you"}},
      {{"a", "a", "a", "a", "b", "a"}, {"a", "b", "a"}},
      {{"...", "...", "...", "!"}, {"...", "...", "...", "!"}},
      {{"x", "y", "x", "y", "x", "y"}, {"x", "y", "x", "y", "x", "y"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(drop_repeated_segments(run(c.in))), c.out);
}

// Builds a result in the shape that merging takes as input, so its segment times are already
// positions in the whole recording.
Json result(int index, const char* text, Json segments, const char* language = "") {
  return Json{{"index", index}, {"text", text}, {"language", language}, {"segments", std::move(segments)}};
}

TEST(SegmentResults, MergeOrdersJoinsAndRebuildsOnlyAfterARemoval) {
  // Null results still give a complete record, and the negative duration is raised to 0.
  EXPECT_EQ(merge_audio_segment_results(Json(), -4),
            (Json{{"text", ""}, {"language", ""}, {"segments", Json::array()}, {"duration", 0.0}}));

  // Given as 2, 0, 1; merged as 0, 1, 2; one result without segments, one
  // with segments but no text.
  const Json merged =
      merge_audio_segment_results(Json{result(2, "Third.", {timed("Third.", 20.0, 21.0)}),
                                       result(0, "", {timed("First", 0.0, 1.0), timed("one", 1.0, 2.0)}),
                                       result(1, "Second only text.", Json::array())},
                                  30.0);
  EXPECT_EQ(merged["text"], "First one Second only text. Third.");
  // The result with index 1 has no segments, so its sentence appears in the merged text but has no
  // entry in this list.
  EXPECT_EQ(texts(merged["segments"]), (std::vector<std::string>{"First", "one", "Third."}));
  EXPECT_EQ(merged["duration"], 30.0);

  // A loop across results: the text is rebuilt from the kept segments.
  const Json looped = merge_audio_segment_results(
      Json{result(0, "Own text zero.", {timed("Thanks.", 0.0, 1.0), timed("thanks", 1.0, 2.0)}),
           result(1, "Own text one.", {timed("THANKS!", 2.0, 3.0), timed("Bye.", 3.0, 4.0)})},
      4.0);
  // Neither result holds three repeats by itself; the run of three appears once their segments are
  // in one list. The results' own texts would still describe the removed phrases, so they are
  // given up for "Thanks." and "Bye.".
  EXPECT_EQ(looped["text"], "Thanks. Bye.");
  // Two repeats only: nothing removed, the results' own texts stand.
  const Json two = merge_audio_segment_results(
      Json{result(0, "Own text zero.", {timed("Thanks.", 0.0, 1.0), timed("thanks", 1.0, 2.0)}),
           result(1, "Own text one.", {timed("Bye.", 3.0, 4.0)})},
      4.0);
  EXPECT_EQ(two["text"], "Own text zero. Own text one.");

  // Equal indexes keep input order; segments sort by start then end, stable.
  const Json ties = merge_audio_segment_results(
      Json{result(1, "b", {timed("b", 5.0, 6.0)}), result(1, "a", {timed("a", 5.0, 6.0)}),
           result(0, "c", {timed("c", 5.0, 5.5), timed("  ", 0.0, 0.1), Json("not a record")})},
      0);
  EXPECT_EQ(ties["text"], "c b a");
  // All three start at 5.0; c comes first because it ends at 5.5, and b stays before a on a full
  // tie. The blank phrase and the entry that is not a record are skipped without an error.
  EXPECT_EQ(texts(ties["segments"]), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_THROW(merge_audio_segment_results(Json{Json{{"index", "first"}}}, 0), Error);
}

TEST(SegmentResults, MergeLanguageAndUntranslatedText) {
  // Languages are trimmed and lower-cased before counting, so "EN" adds to en and " fr " to fr.
  const Json merged =
      merge_audio_segment_results(Json{result(0, "a", {}, "en"), result(1, "b", {}, "fr"), result(2, "c", {}, " fr "),
                                       result(3, "d", {}, "EN"), result(4, "e", {}, "")},
                                  1);
  EXPECT_EQ(merged["language"], "en");  // en 2, fr 2: en was met first
  EXPECT_FALSE(merged.contains("original_text"));

  // Just the middle result is translated. The other two have no untranslated fields and contribute
  // their ordinary text and segments instead, so the original version has no gaps at 0 or 120
  // seconds.
  Json translated = result(1, "Hallo.", {timed("Hallo.", 60.0, 61.0)}, "de");
  translated["original_text"] = "Hello.";
  translated["original_segments"] = {timed("Hello.", 60.0, 61.0)};
  const Json mixed = merge_audio_segment_results(Json{result(0, "Eins.", {timed("Eins.", 0.0, 1.0)}), translated,
                                                      result(2, "Drei.", {timed("Drei.", 120.0, 121.0)})},
                                                 180);
  EXPECT_EQ(mixed["text"], "Eins. Hallo. Drei.");
  EXPECT_EQ(mixed["original_text"], "Eins. Hello. Drei.");
  EXPECT_EQ(texts(mixed["original_segments"]), (std::vector<std::string>{"Eins.", "Hello.", "Drei."}));
  // Collects the keys in stored order, because the order is part of what is promised here: the
  // fixed fields first, the optional untranslated ones at the end.
  std::vector<std::string> keys;
  for (auto it = mixed.begin(); it != mixed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "language", "segments", "duration", "original_text",
                                            "original_segments"}));
}

// ---------------------------------------------------------------- checkpoints

Json sample_plan() {
  // Neighbouring spans share 1.5 seconds, and the owned ranges meet in the middle of that:
  // 119.15..120.65 is shared and the border is 119.9. Together the owned ranges cover 0..300.5
  // without gap or overlap.
  return Json{{"schema_version", 4},
              {"duration_seconds", 300.5},
              {"source_signature", std::string(64, 'a')},
              {"segment_seconds", 120.0},
              {"overlap_seconds", 1.5},
              {"cleanup_dir", "/tmp/x"},
              {"segments",
               {plan_segment(0, 0, 120.65, 0, 119.9), plan_segment(1, 119.15, 240.85, 119.9, 240.1),
                plan_segment(2, 239.35, 300.5, 240.1, 300.5)}},
              {"transcription_context", {{"provider", "local"}, {"model_id", "small"}}}};
}

TEST(SegmentCheckpoints, BuildAndResumeFromTheSamePlan) {
  const Json plan = sample_plan();
  const Json empty = build_audio_segment_checkpoint(plan, Json());
  // The checkpoint stores what identifies the job and the number of segments, not the segments
  // themselves. The cleanup_dir is left out, as it may differ between runs.
  EXPECT_EQ(empty, (Json{{"transcription_context", plan["transcription_context"]},
                         {"schema_version", 4},
                         {"duration_seconds", 300.5},
                         {"source_signature", std::string(64, 'a')},
                         {"segment_count", 3},
                         {"segment_seconds", 120.0},
                         {"overlap_seconds", 1.5},
                         {"completed", Json::array()}}));
  EXPECT_TRUE(checkpoint_matches_plan(empty, plan));

  // Resume: two results done, the job restarted with a fresh plan.
  const Json done = Json::array({result(0, "a", {}), Json()});
  const Json checkpoint = build_audio_segment_checkpoint(plan, done);
  // A null result becomes an empty record and keeps its place, so the position of later entries in
  // completed does not shift.
  EXPECT_EQ(checkpoint["completed"][1], Json::object());
  Json fresh = plan;
  Json context = Json::object();
  context["model_id"] = "small";  // same record, other key order
  context["provider"] = "local";
  fresh["transcription_context"] = context;
  fresh["cleanup_dir"] = "/tmp/other";
  EXPECT_TRUE(checkpoint_matches_plan(checkpoint, fresh));

  Json no_context = plan;
  no_context.erase("transcription_context");
  const Json bare = build_audio_segment_checkpoint(no_context, Json());
  // A missing context is written as null, not left out. It matches a plan that also lacks one, but
  // not a plan that names a model.
  EXPECT_TRUE(bare["transcription_context"].is_null());
  EXPECT_TRUE(checkpoint_matches_plan(bare, no_context));
  EXPECT_FALSE(checkpoint_matches_plan(bare, plan));
  Json negative = plan;
  negative["duration_seconds"] = -1;
  EXPECT_EQ(build_audio_segment_checkpoint(negative, Json())["duration_seconds"], 0.0);
}

TEST(SegmentCheckpoints, FitTestTolerancesAndRefusals) {
  const Json plan = sample_plan();
  // Two of three segments are done, which leaves room for a case that exactly fills the list and
  // one that overfills it.
  const Json base = build_audio_segment_checkpoint(plan, Json::array({Json::object(), Json::object()}));
  struct Case {
    const char* name;
    // Each change edits one side of a matching pair, so a refusal can be traced to that single
    // difference. The lengths allow for small numeric drift: a segment length differing by 0.0005
    // passes and 0.002 does not, while the total duration accepts 0.05 and refuses 0.2.
    std::function<void(Json& checkpoint, Json& plan)> change;
    bool fits;
  } cases[] = {
      {"unchanged", [](Json&, Json&) {}, true},
      {"other model", [](Json&, Json& p) { p["transcription_context"]["model_id"] = "large"; }, false},
      {"segment length within 0.0005", [](Json&, Json& p) { p["segment_seconds"] = 120.0005; }, true},
      {"segment length off by 0.002", [](Json&, Json& p) { p["segment_seconds"] = 120.002; }, false},
      {"overlap off by 0.002", [](Json&, Json& p) { p["overlap_seconds"] = 1.502; }, false},
      {"duration within 0.05", [](Json&, Json& p) { p["duration_seconds"] = 300.55; }, true},
      {"duration off by 0.2", [](Json&, Json& p) { p["duration_seconds"] = 300.7; }, false},
      {"other audio", [](Json&, Json& p) { p["source_signature"] = std::string(64, 'b'); }, false},
      {"other segment count", [](Json&, Json& p) { p["segments"].erase(2); }, false},
      {"as many results as segments", [](Json& c, Json&) { c["completed"].push_back(Json::object()); }, true},
      {"more results than segments",
       [](Json& c, Json&) {
         // Adding two to the two already there gives 4 results for 3 segments.
         c["completed"].push_back(Json::object());
         c["completed"].push_back(Json::object());
       },
       false},
      {"other schema", [](Json& c, Json&) { c["schema_version"] = 3; }, false},
      {"schema as text", [](Json& c, Json&) { c["schema_version"] = "4"; }, true},
      {"no schema", [](Json& c, Json&) { c.erase("schema_version"); }, false},
      {"completed not a list",
       [](Json& c, Json&) {
         // An object has a size too, but it is no ordered list of results, so the checkpoint is
         // turned down.
         c["completed"] = Json{{"0", 1}};
       },
       false},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    Json checkpoint = base, fresh = plan;
    c.change(checkpoint, fresh);
    EXPECT_EQ(checkpoint_matches_plan(checkpoint, fresh), c.fits) << c.name;
  }
  // A null checkpoint simply does not fit, but a segment count that cannot be read as a number
  // raises an Error. Callers must be ready for both outcomes.
  EXPECT_FALSE(checkpoint_matches_plan(Json(), plan));
  Json bad = base;
  bad["segment_count"] = "three";
  EXPECT_THROW(checkpoint_matches_plan(bad, plan), Error);
}

}  // namespace
}  // namespace pv

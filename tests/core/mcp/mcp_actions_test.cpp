// The request handler and the read-only actions over fake services.
#include "core/mcp/mcp_actions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "core/history/sqlite_storage.h"
#include "core/mcp/fake_mcp_app.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using mcp_actions::handle_mcp_request;

// A null argument value means that the "arguments" key is left out, which is how a request without
// arguments is made.
Json request(const char* action, const Json& arguments = nullptr) {
  Json r{{"mcp", action}};
  if (!arguments.is_null()) r["arguments"] = arguments;
  return r;
}

Json refusal(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// The day is n % 9 + 1, which keeps it to one digit: n = 1 gives 2025-01-02 and n = 9 gives
// 2025-01-01. Dates therefore repeat and do not follow n, so tests must rely on list order. The
// "extra" field is there to show that unknown fields are not passed on.
Json dictation(int n, const QString& text = "hello") {
  return Json{{"id", "d" + std::to_string(n)},
              {"title", "Title " + std::to_string(n)},
              {"source_type", "ptt"},
              {"created_at", "2025-01-0" + std::to_string(n % 9 + 1) + "T10:00:00+00:00"},
              {"duration_seconds", 1.5},
              {"result_language", "fr"},
              {"excerpt", "ex"},
              {"text", text},
              {"original_text", ""},
              {"extra", "not copied"}};
}

class McpActionsTest : public testing::TempEnvTest {
 protected:
  testing::FakeMcpApp app;
  testing::TraceCapture traces;
};

// Readiness is checked before the request is looked at: even an unknown action or an empty object
// gets "retry", the reply on which the relay pauses and asks again.
TEST_F(McpActionsTest, BeforeStartUpEveryRequestIsAskedToWait) {
  app.ready = false;
  for (const Json& r : {request("search_dictations"), request("nonsense"), Json::object()})
    EXPECT_EQ(handle_mcp_request(app, r), (Json{{"ok", false}, {"retry", true}}));
}

// Action names are matched exactly, so a capital letter or a leading space makes them unknown, as
// does a missing, numeric or null name. A request that is not an object at all gets the other
// message. Neither kind leaves a request_failed trace.
TEST_F(McpActionsTest, UnknownOrUnreadableRequestsAreRefusedWithoutTrace) {
  const Json unknown[] = {
      request("Search_dictations"), request(" dictate"), request(""), Json::object(), Json{{"mcp", 5}},
      Json{{"mcp", nullptr}}};
  for (const Json& r : unknown) EXPECT_EQ(handle_mcp_request(app, r), refusal("Unknown Parlovance request.")) << r;
  for (const Json& r : {Json::array({1}), Json("dictate"), Json(3)})
    EXPECT_EQ(handle_mcp_request(app, r), refusal("Invalid request.")) << r;
  EXPECT_TRUE(traces.named("request_failed").empty());
}

// A failure is told in words, never as the name of an error class.
TEST_F(McpActionsTest, AFailingServiceIsToldInWords) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string told;
  };
  // The SQLite result code picks the wording: SQLITE_FULL has its own sentence, while SQLITE_IOERR
  // stands here for a store that cannot be used. Any other exception gets the bare sentence, and
  // its own text, here "boom", is not passed on.
  const std::vector<Case> cases = {
      {"disk full", [] { throw DatabaseError(SQLITE_FULL, "database or disk is full"); },
       "Parlovance could not complete this request: the disk is full."},
      {"store unreadable", [] { throw DatabaseError(SQLITE_IOERR, "disk I/O error"); },
       "Parlovance could not complete this request: a store of Parlovance could not be read or written."},
      {"anything else", [] { throw std::runtime_error("boom"); }, "Parlovance could not complete this request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.history.list_fails = c.fail;
    EXPECT_EQ(handle_mcp_request(app, request("search_dictations")), refusal(c.told));
  }
}

TEST_F(McpActionsTest, BadArgumentsGiveTheGenericFailureAndATrace) {
  app.meetings.records = Json::array({Json{{"id", "m1"}}});
  // In turn: an unknown key beside a valid one, a required id missing, text that is not a number,
  // an explicit null, and arguments that are not a set of names and values. A null limit is thus
  // an error and not a request for the default.
  const Json cases[] = {
      request("list_meetings", {{"limit", 5}, {"other", 1}}),
      request("get_dictation", Json{{"x", 1}}),
      request("search_dictations", {{"limit", "five"}}),
      request("search_dictations", {{"limit", nullptr}}),
      request("list_meetings", "limit"),
  };
  for (const Json& r : cases) {
    // Cleared per request so that the count of one below belongs to this request alone.
    traces.clear();
    EXPECT_EQ(handle_mcp_request(app, r),
              refusal("Parlovance could not complete this request: its arguments are not valid."))
        << r;
    const auto traced = traces.named("request_failed");
    ASSERT_EQ(traced.size(), 1u) << r;
    EXPECT_EQ(traced[0].component, "mcp");
    EXPECT_EQ(traced[0].payload.value("action", ""), r["mcp"].get<std::string>());
  }
  // Named pairs are the same arguments.
  EXPECT_EQ(handle_mcp_request(app, request("list_meetings", Json::array({Json::array({"limit", 1})})))["ok"], true);
}

TEST_F(McpActionsTest, SearchKeepsTheNewestWithinTheClampedLimit) {
  // 120 items exceed both the default of 20 and the maximum of 100, so each limit visibly cuts the
  // list.
  for (int n = 1; n <= 120; ++n) app.history.items.push_back(dictation(n));
  const Json first = handle_mcp_request(app, request("search_dictations"));
  ASSERT_EQ(first["ok"], true);
  const Json& list = first["data"]["dictations"];
  ASSERT_EQ(list.size(), 20u);
  Json expected = dictation(1);
  expected.erase("text");
  expected.erase("original_text");
  expected.erase("extra");
  // The first stored item stays first although its date is not the latest, so the action relies on
  // the order the history gives and does not sort by created_at.
  EXPECT_EQ(list[0], expected);
  EXPECT_EQ(list[0].dump(), expected.dump());  // key order
  // A missing query reaches the history as an empty string.
  EXPECT_EQ(app.history.queries.back(), "");

  struct Case {
    Json limit;
    std::size_t count;
  };
  // The limit is converted first, then held between 1 and 100: 7.9 is cut to 7, "12" is read as a
  // number and true counts as 1, while 0 and -3 rise to 1 and 500 falls to 100.
  for (const Case& c : {Case{0, 1}, Case{500, 100}, Case{7.9, 7}, Case{"12", 12}, Case{true, 1}, Case{-3, 1}}) {
    const Json reply = handle_mcp_request(app, request("search_dictations", {{"query", "  hi "}, {"limit", c.limit}}));
    EXPECT_EQ(reply["data"]["dictations"].size(), c.count) << c.limit;
  }
  // The query is handed on with its spaces; the action does not trim it.
  EXPECT_EQ(app.history.queries.back(), "  hi ");
  app.has_history = false;
  EXPECT_EQ(handle_mcp_request(app, request("search_dictations")),
            refusal("The Parlovance history is not available on this computer."));
  EXPECT_EQ(handle_mcp_request(app, request("get_dictation", {{"dictation_id", "d1"}})),
            refusal("The Parlovance history is not available on this computer."));
}

TEST_F(McpActionsTest, ADictationComesBackCutToTheLimit) {
  // Characters beyond the basic plane count once each.
  const QString smiley = QString::fromUtf8("😀");
  // Exactly at the limit of 20000 characters. The emoji takes two UTF-16 units and four UTF-8
  // bytes, so counting either of those would cut this text too early.
  Json exact = dictation(1, smiley.repeated(20000));
  exact["original_text"] = smiley.repeated(20000);
  Json longer = dictation(2, QString("a").repeated(20001));
  longer["original_text"] = QString("b").repeated(20001);
  app.history.items = Json::array({exact, longer});

  const Json one = handle_mcp_request(app, request("get_dictation", {{"dictation_id", "d1"}}))["data"];
  // The size here is in bytes: 20000 emoji of four bytes each make 80000, so nothing was cut.
  EXPECT_EQ(one["text"].get<std::string>().size(), 20000u * 4);
  EXPECT_EQ(one["truncated"], false);
  // The original is identical to the text, so it is returned empty instead of being sent twice.
  // The second dictation has a different original, which does come back.
  EXPECT_EQ(one["original_text"], "");
  EXPECT_EQ(one["language"], "fr");

  const Json two = handle_mcp_request(app, request("get_dictation", {{"dictation_id", "d2"}}))["data"];
  // One character over the limit: text and original are each cut to 20000, and truncated tells the
  // caller so.
  EXPECT_EQ(two["text"], std::string(20000, 'a'));
  EXPECT_EQ(two["truncated"], true);
  EXPECT_EQ(two["original_text"], std::string(20000, 'b'));

  EXPECT_EQ(handle_mcp_request(app, request("get_dictation", {{"dictation_id", "nope"}})),
            refusal("No dictation has this id."));
  EXPECT_EQ(handle_mcp_request(app, request("get_meeting", {{"meeting_id", "nope"}})),
            refusal("No meeting has this id."));
  // An id that is not found is an ordinary refusal with its own words, so it leaves no failure
  // trace.
  EXPECT_TRUE(traces.named("request_failed").empty());
}

// A meeting's own title wins over its file name. When the title is empty or null, the summary's
// title or the source name takes its place, and with none of them the title is an empty string. A
// missing language also becomes an empty string, while a duration of 0 stays 0.
TEST_F(McpActionsTest, MeetingsAreListedUnderTheirTitleRule) {
  app.meetings.records = Json::array({
      Json{{"id", "a"},
           {"title", "Board"},
           {"source_name", "a.wav"},
           {"duration", 61.5},
           {"language", "en"},
           {"status", "ready"},
           {"created_at", "t1"}},
      Json{{"id", "b"}, {"title", ""}, {"summary", {{"title", "From summary"}}}, {"status", "ready"}},
      Json{{"id", "c"}, {"title", nullptr}, {"source_name", "call.m4a"}, {"status", "processing"}},
      Json{{"id", "d"}, {"title", ""}, {"source_name", ""}, {"status", "failed"}, {"duration", 0}},
  });
  const Json list = handle_mcp_request(app, request("list_meetings"))["data"]["meetings"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (Json{{"id", "a"},
                           {"title", "Board"},
                           {"created_at", "t1"},
                           {"duration_seconds", 61.5},
                           {"language", "en"},
                           {"status", "ready"}}));
  EXPECT_EQ(list[1]["title"], "From summary");
  EXPECT_EQ(list[2]["title"], "call.m4a");
  EXPECT_EQ(list[3]["title"], "");
  EXPECT_EQ(list[3]["duration_seconds"], 0);
  EXPECT_EQ(list[2]["language"], "");
  EXPECT_EQ(handle_mcp_request(app, request("list_meetings", {{"limit", 2}}))["data"]["meetings"].size(), 2u);
}

TEST_F(McpActionsTest, AMeetingCarriesItsSummaryAndATimedTranscriptOnRequest) {
  app.meetings.records = Json::array({
      Json{{"id", "p"}, {"title", "Sync"}, {"status", "processing"}, {"created_at", "t"}},
      Json{{"id", "r"},
           {"status", "ready"},
           {"summary",
            {{"title", "Plan"},
             {"topics", Json::array({Json{{"heading", "H"}, {"points", {"x"}}}})},
             {"actions", Json::array({Json{{"text", "do"}, {"owner", "me"}, {"due", ""}}})},
             {"decisions", nullptr}}},
           {"segments", Json::array({Json{{"start", 59.99}, {"text", "  one "}},
                                     Json{{"start", 3725.9}, {"text", "two"}}, Json{{"text", "three"}},
                                     Json{{"start", "12.5"}, {"text", 4}}, Json{{"start", 0}, {"text", ""}}})}},
  });
  const Json processing =
      handle_mcp_request(app, request("get_meeting", {{"meeting_id", "p"}, {"include_transcript", true}}))["data"];
  // Comparing the serialized text also fixes the order of the keys. A meeting still in progress
  // has every key, with empty values where there is no summary, so readers need no check for
  // missing keys. The transcript keys are present because the transcript was asked for.
  EXPECT_EQ(processing.dump(), Json({{"id", "p"},
                                     {"title", "Sync"},
                                     {"created_at", "t"},
                                     {"status", "processing"},
                                     {"language", ""},
                                     {"topics", Json::array()},
                                     {"overview", ""},
                                     {"decisions", Json::array()},
                                     {"action_items", Json::array()},
                                     {"open_questions", Json::array()},
                                     {"transcript", ""},
                                     {"transcript_next_offset", nullptr}})
                                   .dump());

  // The number 1 is accepted as true for include_transcript.
  const Json ready =
      handle_mcp_request(app, request("get_meeting", {{"meeting_id", "r"}, {"include_transcript", 1}}))["data"];
  EXPECT_EQ(ready["title"], "Plan");
  EXPECT_EQ(ready["action_items"][0]["owner"], "me");
  EXPECT_EQ(ready["topics"][0]["heading"], "H");
  // Times are cut to whole seconds, not rounded, and minutes run past 59: 59.99 gives 00:59, and
  // 3725.9 gives 62:05, as 62 minutes are 3720 seconds. A missing start counts as 0, the text
  // "12.5" is read as a number and the numeric text 4 is written out. Spaces around a text are
  // removed, and an empty segment keeps its line.
  EXPECT_EQ(ready["transcript"], "[00:59] one\n[62:05] two\n[00:00] three\n[00:12] 4\n[00:00] ");
  EXPECT_TRUE(ready["transcript_next_offset"].is_null());

  // Without the flag the two transcript keys are left out altogether, unlike the empty values
  // given when a transcript is requested but there is none.
  const Json without = handle_mcp_request(app, request("get_meeting", {{"meeting_id", "r"}}))["data"];
  EXPECT_FALSE(without.contains("transcript"));
  EXPECT_FALSE(without.contains("transcript_next_offset"));
}

TEST_F(McpActionsTest, LongTranscriptsComeInPagesOfCharacters) {
  // "[00:00] " is 8 characters; the rest are outside the basic plane.
  const auto meeting = [](int characters) {
    // The time prefix is subtracted so that the finished transcript has exactly the requested
    // length: 20000 is 8 prefix characters plus 19992 emoji.
    const QString text = QString::fromUtf8("😀").repeated(characters - 8);
    return Json{{"id", "m" + std::to_string(characters)},
                {"status", "ready"},
                {"segments", Json::array({Json{{"start", 0}, {"text", text}}})}};
  };
  app.meetings.records = Json::array({meeting(20000), meeting(20001)});
  const auto page = [&](const char* id, const Json& offset) {
    return handle_mcp_request(
        app, request("get_meeting",
                     {{"meeting_id", id}, {"include_transcript", true}, {"transcript_offset", offset}}))["data"];
  };
  // toUcs4() yields one element per character, whereas QString::size() would count each emoji
  // twice.
  const auto characters = [](const Json& text) {
    return QString::fromStdString(text.get<std::string>()).toUcs4().size();
  };
  EXPECT_EQ(characters(page("m20000", 0)["transcript"]), 20000);
  EXPECT_TRUE(page("m20000", 0)["transcript_next_offset"].is_null());
  // A negative offset is treated as the start, and the text "0" on the next line is read as a
  // number.
  EXPECT_EQ(characters(page("m20001", -5)["transcript"]), 20000);
  EXPECT_EQ(page("m20001", "0")["transcript_next_offset"], 20000);
  // The next offset counts characters of the whole transcript, prefix included. With 20001
  // characters the first page covers 0 to 19999, and offset 20000 returns the one emoji left and a
  // null offset that ends the paging.
  EXPECT_EQ(page("m20001", 20000)["transcript"], "😀");
  EXPECT_TRUE(page("m20001", 20000)["transcript_next_offset"].is_null());
  // An offset beyond the end is not an error: the page is empty and the null offset tells the
  // reader to stop.
  EXPECT_EQ(page("m20001", 50000)["transcript"], "");
  EXPECT_TRUE(page("m20001", 50000)["transcript_next_offset"].is_null());
}

}  // namespace
}  // namespace pv

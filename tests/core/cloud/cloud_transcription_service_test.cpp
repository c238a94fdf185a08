/*
 * Checks CloudTranscriptionService from the request it builds to the errors and quota snapshots it
 * hands back. The broker tests send real HTTPS requests to a fake broker; the time-out, plain-HTTP
 * and close tests use a client that records and answers in memory, and the snapshot test calls the
 * quota parser directly. In a typical test the replies are scripted, a request is sent, and then
 * the result, the broker's recorded requests and the fake account's token requests and exhausted
 * marks are compared. Those recordings grow with each call, so tests that make several calls clear
 * them or count on from the earlier ones.
 */
#include "core/cloud/cloud_transcription_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <cmath>

#include "core/net/curl_library.h"
#include "fakes/fake_broker.h"
#include "fakes/fake_cloud_account.h"
#include "fakes/test_tls.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using fakes::FakeBroker;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// A minimal WAV file: a 44-byte header and 32000 bytes of samples. The RIFF size leaves out its
// own first 8 bytes, hence 36 + 32000 = 32036. The byte rate is 16000 frames of 2 bytes each.
QByteArray small_wav() {
  QByteArray pcm(16000 * 2, '\0');  // one second of silence
  // Both lambdas copy the value in the machine's byte order, which is the order WAV wants on a
  // little-endian machine.
  auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  return "RIFF" + u32(static_cast<quint32>(36 + pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
         u32(32000) + u16(2) + u16(16) + "data" + u32(static_cast<quint32>(pcm.size())) + pcm;
}

// The service comes last since it is built from the account and the broker's settings. The test CA
// is trusted before any request goes out, as the broker speaks HTTPS with a test certificate.
class BrokerTest : public testing::TempEnvTest {
 protected:
  fakes::ScopedTrustTestCa trust;
  FakeBroker broker;
  fakes::FakeCloudAccount account;
  CloudTranscriptionService service{account, broker.settings()};

  CloudTranscriptionRequest wav_request() {
    CloudTranscriptionRequest r;
    r.wav_bytes = small_wav();
    return r;
  }

  // Other exception types pass through and fail the test. When nothing is thrown, the failure is
  // recorded and a placeholder error with code "none" is returned.
  CloudTranscriptionError transcribe_failing(const CloudTranscriptionRequest& r) {
    try {
      service.transcribe_wav(r);
    } catch (const CloudTranscriptionError& e) {
      return e;
    }
    ADD_FAILURE() << "expected a CloudTranscriptionError";
    return CloudTranscriptionError("none");
  }
};

TEST_F(BrokerTest, TranscriptionSendsOggOpusWithItsHeadersAndReturnsTheQuota) {
  // The reply carries a "_quota" in its body. The one in the result must come from the headers, so
  // the stale key may not be found there.
  broker.script("POST", FakeBroker::TRANSCRIBE,
                {ScriptedReply::json(200, R"({"text":"hello","segments":[],"_quota":{"stale":true}})",
                                     FakeBroker::quota_headers(3600, 600, 3000))});
  CloudTranscriptionRequest r = wav_request();
  // A blank language is sent as "auto". The format and the target below are trimmed and lowercased
  // before they go into the headers.
  r.language = "  ";
  r.response_format = " Verbose_JSON ";
  r.target_language = "  DE ";
  const Json reply = service.transcribe_wav(r);

  EXPECT_EQ(reply["text"], "hello");
  EXPECT_EQ(reply["segments"], Json::array());
  const Json& quota = reply["_quota"];
  EXPECT_EQ(quota["_account_key_hash"], "hash:account-1");
  EXPECT_EQ(quota["seconds_remaining"], 3000);
  EXPECT_EQ(quota["available"], true);
  EXPECT_FALSE(quota.contains("stale"));

  const auto sent = broker.requests_to(FakeBroker::TRANSCRIBE);
  ASSERT_EQ(sent.size(), 1u);
  // The request was given WAV bytes, so an Ogg body shows that the audio was converted before it
  // was sent.
  EXPECT_TRUE(QByteArray::fromStdString(sent[0].body).startsWith("OggS"));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "audio/ogg");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Parlovance-Language"), "auto");
  EXPECT_EQ(sent[0].header("X-Parlovance-Response-Format"), "verbose_json");
  EXPECT_EQ(sent[0].header("X-Parlovance-Translation-Target"), "de");
  // The fixed 4 is the version digit of a random UUID, and the group after it must begin with 8,
  // 9, a or b, which marks the variant.
  static const QRegularExpression uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(uuid4.match(QString::fromStdString(sent[0].header("X-Parlovance-Request-Id").value_or(""))).hasMatch());

  // Defaults: "json", no target header.
  service.transcribe_wav(wav_request());
  // The earlier requests were not cleared, so this call is number 1 in the list.
  const auto second = broker.requests_to(FakeBroker::TRANSCRIBE)[1];
  EXPECT_EQ(second.header("X-Parlovance-Response-Format"), "json");
  // Compared with nullopt: the header must be absent, not sent empty.
  EXPECT_EQ(second.header("X-Parlovance-Translation-Target"), std::nullopt);
  // Separate calls get separate ids.
  EXPECT_NE(second.header("X-Parlovance-Request-Id"), sent[0].header("X-Parlovance-Request-Id"));
}

TEST_F(BrokerTest, AnOggFileIsSentUnchangedAndTheWavIgnored) {
  broker.script("POST", FakeBroker::TRANSCRIBE, {FakeBroker::transcription("ok")});
  // Not a valid Ogg stream beyond its first four bytes. Finding it unchanged at the broker shows
  // that a prepared file is not decoded or converted again.
  const QByteArray ogg = "OggS-pre-encoded-segment";
  CloudTranscriptionRequest r;
  r.ogg_opus_path = write_file("seg.ogg", ogg);
  // No such file exists, so reading it would make the call fail.
  r.wav_path = path("missing.wav");
  service.transcribe_wav(r);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).at(0).body, ogg.toStdString());
}

TEST_F(BrokerTest, A401IsRetriedOnceWithARefreshedToken) {
  // The replies are used up in order: the 401 for the first attempt, the transcription for the
  // second.
  broker.script("POST", FakeBroker::TRANSCRIBE,
                {ScriptedReply::json(401, R"({"error":"expired"})"), FakeBroker::transcription("second")});
  EXPECT_EQ(service.transcribe_wav(wav_request())["text"], "second");
  ASSERT_EQ(account.token_requests.size(), 2u);
  EXPECT_FALSE(account.token_requests[0].force_refresh);
  EXPECT_TRUE(account.token_requests[1].force_refresh);
  EXPECT_EQ(account.token_requests[1].account_key, "account-1");
  const auto sent = broker.requests_to(FakeBroker::TRANSCRIBE);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer token-2");

  // Starts the count again, so the 2 below stands for the attempts of the failing call alone.
  broker.clear_requests();
  broker.script("POST", FakeBroker::TRANSCRIBE, {ScriptedReply::json(401, R"({"error":"no"})")});
  const auto e = transcribe_failing(wav_request());
  EXPECT_EQ(e.code(), "cloud_transcription_failed");
  // After the second 401 the service stops, and the status of that last reply is what the caller
  // gets.
  EXPECT_EQ(e.status_code(), 401);
  EXPECT_EQ(broker.requests_to(FakeBroker::TRANSCRIBE).size(), 2u);
}

TEST_F(BrokerTest, ErrorRepliesMapToCodes) {
  const std::string long_text(500, 'x');
  struct Case {
    ScriptedReply reply;
    const char* code;
    int status;
    std::string detail;
    bool marks_exhausted;
  };
  // The code in the body wins over the status, so a 429 may mean rate_limited or quota_exceeded,
  // and an empty code counts as none. Success statuses other than 200 fail even with a text in the
  // body. A 200 without a text string is an invalid reply, reported with status 0.
  const Case cases[] = {
      {ScriptedReply::json(429, R"({"code":"","error":"slow down"})"), "rate_limited", 429, "slow down", false},
      {FakeBroker::error(429, "quota_exceeded", "used up"), "quota_exceeded", 429, "used up", true},
      {FakeBroker::error(402, "QUOTA_EXCEEDED", "used up"), "quota_exceeded", 402, "used up", true},
      {ScriptedReply::text(503, long_text), "service_unavailable", 503, long_text.substr(0, 240), false},
      {FakeBroker::error(500, "model_busy", "later"), "model_busy", 500, "later", false},
      {ScriptedReply::json(400, R"(["not","an","object"])"), "cloud_transcription_failed", 400, "", false},
      {ScriptedReply::json(201, R"({"text":"created"})"), "cloud_transcription_failed", 201, "", false},
      {ScriptedReply::json(204, ""), "cloud_transcription_failed", 204, "", false},
      {ScriptedReply::json(200, "[]"), "invalid_broker_response", 0, "", false},
      {ScriptedReply::json(200, "{not json"), "invalid_broker_response", 0, "", false},
      {ScriptedReply::json(200, R"({"text":null})"), "invalid_broker_response", 0, "", false},
      {ScriptedReply::json(200, R"({"text":5})"), "invalid_broker_response", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body.substr(0, 40));
    broker.script("POST", FakeBroker::TRANSCRIBE, {c.reply});
    // Marks would otherwise pile up over the loop, and the cases after a quota error would find
    // too many.
    account.exhausted_marks.clear();
    const auto e = transcribe_failing(wav_request());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.status_code(), c.status);
    EXPECT_EQ(e.detail().toStdString(), c.detail);
    // The account is marked on the quota_exceeded code, whether it came with a 429 or a 402. A 429
    // without that code leaves the account alone.
    EXPECT_EQ(account.exhausted_marks.size(), c.marks_exhausted ? 1u : 0u);
    if (c.status >= 400) {
      EXPECT_TRUE(e.quota_snapshot().has_value());
    }
  }
}

TEST_F(BrokerTest, QuotaExhaustionHandsTheReplySnapshotToTheAccount) {
  ScriptedReply reply = FakeBroker::error(429, "quota_exceeded", "used up");
  // The limit and the used seconds are both 3600, so nothing is left and available must be false.
  reply.headers = FakeBroker::quota_headers(3600, 3600, 0);
  broker.script("POST", FakeBroker::TRANSCRIBE, {reply});
  const auto e = transcribe_failing(wav_request());
  // Stops the test if there is no mark, as the next lines read element 0.
  ASSERT_EQ(account.exhausted_marks.size(), 1u);
  // The account and the thrown error must carry the same snapshot, so that both tell the user
  // interface and the caller the same numbers.
  EXPECT_EQ(account.exhausted_marks[0], *e.quota_snapshot());
  EXPECT_EQ(account.exhausted_marks[0]["limit_seconds"], 3600);
  EXPECT_EQ(account.exhausted_marks[0]["available"], false);
  EXPECT_EQ(account.exhausted_marks[0]["_account_key_hash"], "hash:account-1");
}

TEST_F(BrokerTest, TranslatedRepliesMustNameTargetOriginalAndModel) {
  // The original is a Json and not a string so that null can be passed. Null counts as missing,
  // while an empty string is accepted.
  auto translated = [](const char* target, Json original, const char* model) {
    Json body = {{"text", "Hallo"},
                 {"translated_to_target", true},
                 {"translation_target_language", target},
                 {"original_text", original},
                 {"translation_model", model}};
    return ScriptedReply::json(200, body.dump());
  };
  CloudTranscriptionRequest r = wav_request();
  r.target_language = " DE ";

  // The comparison is loose about case and blanks: " DE " was asked for and "De" came back, and
  // the model name has blanks around it.
  broker.script("POST", FakeBroker::TRANSCRIBE, {translated("De", "", "  gemma-4-26b-a4b ")});
  EXPECT_EQ(service.transcribe_wav(r)["text"], "Hallo");

  // A reply that says it was not translated is returned as it is, without a target, an original or
  // a model.
  broker.script("POST", FakeBroker::TRANSCRIBE,
                {ScriptedReply::json(200, R"({"text":"Hello","translated_to_target":false})")});
  EXPECT_EQ(service.transcribe_wav(r)["text"], "Hello");

  // Each reply breaks one condition and keeps the other two: the model, then the target, then the
  // original text.
  for (const ScriptedReply& bad : {translated("de", "hi", "other-model"), translated("fr", "hi", "gemma-4-26b-a4b"),
                                   translated("de", nullptr, "gemma-4-26b-a4b")}) {
    broker.script("POST", FakeBroker::TRANSCRIBE, {bad});
    EXPECT_EQ(transcribe_failing(r).code(), "invalid_broker_translation_response");
  }
  // Without a target nothing is checked.
  broker.script("POST", FakeBroker::TRANSCRIBE, {translated("fr", "hi", "other-model")});
  EXPECT_EQ(service.transcribe_wav(wav_request())["text"], "Hallo");
}

TEST_F(BrokerTest, TransportFailuresAreNotRetried) {
  ScriptedReply slow = FakeBroker::transcription("late");
  slow.delay = 10s;
  broker.script("GET", FakeBroker::QUOTA, {slow});
  try {
    // Called directly because quota() takes no time-out. The limit of 1 second runs out long
    // before the 10 second delay ends.
    service._request("get", service.quota_url(), "account-1", {}, {}, 10s, 1s);
    FAIL();
  } catch (const CloudTranscriptionError& e) {
    EXPECT_EQ(e.code(), "network_timeout");
    EXPECT_EQ(e.status_code(), 0);
    // A time-out has no detail, in contrast to the dropped connection below, which must say
    // something.
    EXPECT_TRUE(e.detail().isEmpty());
  }
  // One token request means one attempt. The count goes on to 2 after the second failing call,
  // again one for each call.
  ASSERT_EQ(account.token_requests.size(), 1u);

  ScriptedReply drop;
  drop.drop_connection = true;
  broker.script("POST", FakeBroker::TRANSCRIBE, {drop});
  const auto e = transcribe_failing(wav_request());
  EXPECT_EQ(e.code(), "network_unavailable");
  EXPECT_FALSE(e.detail().isEmpty());
  EXPECT_EQ(account.token_requests.size(), 2u);
}

TEST_F(BrokerTest, RepliesOverTheSizeLimitAreInvalid) {
  using cloud_transcription_service::MAX_BROKER_REPLY_BYTES;
  const auto limit = static_cast<size_t>(MAX_BROKER_REPLY_BYTES);
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool accepted;
  };
  // A reply of exactly the limit passes and one byte more does not, whether the length was
  // announced or not. For the 503 the size rule comes before the status, so its code and status
  // are lost and 0 is reported.
  const Case cases[] = {
      {"at the limit", ScriptedReply::oversized(FakeBroker::transcription("hi"), limit, false), true},
      {"announced over it", ScriptedReply::oversized(FakeBroker::transcription("hi"), limit + 1, false), false},
      {"chunked over it", ScriptedReply::oversized(FakeBroker::transcription("hi"), limit + 1, true), false},
      {"an error reply over it", ScriptedReply::oversized(FakeBroker::error(503, "", "down"), 2 * limit, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker.script("POST", FakeBroker::TRANSCRIBE, {c.reply});
    if (c.accepted) {
      EXPECT_EQ(service.transcribe_wav(wav_request())["text"], "hi");
    } else {
      const auto e = transcribe_failing(wav_request());
      EXPECT_EQ(e.code(), "invalid_broker_response");
      EXPECT_EQ(e.status_code(), 0);
    }
  }
}

TEST_F(BrokerTest, QuotaReadsHeadersFirstAndTheBodyAsFallback) {
  // Both sources are filled so that each rule shows. The header's 600 used seconds beat the body's
  // 100, and the unreadable "many" gives way to the body's 50. The period is the other way round:
  // the body's usage_date wins over the header. An empty quota_type becomes "monthly".
  ScriptedReply reply = ScriptedReply::json(
      200, R"({"limit_seconds":7200,"seconds_used":100,"seconds_remaining":50,"usage_date":"2025-06",
               "quota_type":"","resets_at":"2025-07-01T00:00:00+00:00","reason":"ok"})",
      {{"x-parlovance-quota-used-seconds", "600"},
       {"x-parlovance-quota-remaining-seconds", "many"},
       {"x-parlovance-quota-period", "2025-05"}});
  broker.script("GET", FakeBroker::QUOTA, {reply});
  const Json q = service.quota();
  // Comparing the dumped text is stricter than comparing values: 50 and 50.0 are equal as JSON
  // numbers but are written differently.
  EXPECT_EQ(q.dump(), Json({{"_account_key_hash", "hash:account-1"},
                            {"available", true},
                            {"seconds_used", 600},
                            {"seconds_remaining", 50},
                            {"limit_seconds", 7200},
                            {"quota_micro_usd", 0},
                            {"used_micro_usd", 0},
                            {"remaining_micro_usd", 0},
                            {"period", "2025-06"},
                            {"quota_type", "monthly"},
                            {"resets_at", "2025-07-01T00:00:00+00:00"},
                            {"reason", "ok"}})
                          .dump());
  const auto sent = broker.requests_to(FakeBroker::QUOTA);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
}

// The program asks for the quota through its request child: the answer and
// every failure reach the caller as they do in process, and libcurl never
// comes into this one.
TEST_F(BrokerTest, QuotaThroughTheRequestChildKeepsItsAnswerAndItsFailures) {
  const RequestsProvider child = fakes::trusting_request_child(env, path("trusted-ca.pem"));
  // The broker lives just as long as the lambda, so the port it returns has no listener any more
  // and a connection to it is refused.
  const int closed_port = [] {
    FakeBroker gone;
    return gone.port();
  }();

  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;  // empty: the broker is gone
    const char* code;                    // "": the answer
    int status;                          // of the failure
    long long remaining;                 // of the answer
    size_t tokens;                       // asked of the account
    bool exhausted;
  };
  // Note the refreshed case: a 200 with 0 seconds left is an answer with available false, not an
  // error, and it costs two token requests. The spent case has the broker refuse with 429, which
  // throws and marks the account.
  const Case cases[] = {
      {"answer", {ScriptedReply::json(200, R"({"usage_date":"2025-06"})", FakeBroker::quota_headers(3600, 600, 3000))},
       "", 0, 3000, 1, false},
      {"token refreshed once",
       {FakeBroker::error(401, "unauthorized", "expired"),
        ScriptedReply::json(200, "{}", FakeBroker::quota_headers(60, 60, 0))},
       "", 0, 0, 2, false},
      {"spent", {FakeBroker::quota_exceeded()}, "quota_exceeded", 429, 0, 1, true},
      {"unavailable", {FakeBroker::server_error(502)}, "service_unavailable", 502, 0, 1, false},
      {"not a JSON object", {ScriptedReply::text(200, "[1]")}, "invalid_broker_response", 0, 0, 1, false},
      {"gone", {}, "network_unavailable", 0, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account for each case, so that token requests and marks start at zero without
    // clearing.
    fakes::FakeCloudAccount asker;
    runtime_settings::BrokerSettings settings = broker.settings();
    // The stand-alone port is used where no replies are given; in the other cases the running
    // broker answers.
    if (c.replies.empty())
      settings.quota_url = QStringLiteral("https://127.0.0.1:%1/quota").arg(closed_port);
    else
      broker.script("GET", FakeBroker::QUOTA, c.replies);
    // Hides the fixture's service on purpose of the test: this one sends its requests through the
    // child.
    CloudTranscriptionService service(asker, settings, child);
    try {
      const Json q = service.quota();
      // Reached when a call succeeds. A case that should have failed has a code here, so the
      // comparison reports it.
      EXPECT_STREQ(c.code, "");
      EXPECT_EQ(q["_account_key_hash"], "hash:account-1");
      EXPECT_EQ(q["seconds_remaining"], c.remaining);
      EXPECT_EQ(q["available"], c.remaining > 0);
    } catch (const CloudTranscriptionError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.status_code(), c.status);
      if (c.replies.empty()) {
        EXPECT_FALSE(e.detail().isEmpty()) << "the failure says why";
      }
      EXPECT_EQ(asker.exhausted_marks.size(), c.exhausted ? 1u : 0u);
    }
    EXPECT_EQ(asker.token_requests.size(), c.tokens);
  }
  // The check is about this process, so nothing in the test may send through the fixture's own
  // service.
  EXPECT_FALSE(curl_library::loaded());
}

TEST(QuotaSnapshotTest, IntegerFieldsAndTheirDefaults) {
  // Calls the parser without a service or an account, which is why the account hash is empty in
  // the results.
  auto snapshot = [](HttpHeaders headers, Json body = Json()) {
    HttpResponse r;
    r.status = 200;
    r.headers = std::move(headers);
    return CloudTranscriptionService::_quota_from_response(r, body);
  };
  // No remaining header is given, so the value is worked out as 3600 - 600 = 3000. Header names
  // match in any case, and the blanks around 600 are ignored.
  Json q = snapshot({{"X-Parlovance-Quota-Limit-Seconds", "3600"}, {"x-parlovance-quota-used-seconds", " 600 "}});
  EXPECT_EQ(q["seconds_remaining"], 3000);
  EXPECT_EQ(q["available"], true);
  EXPECT_EQ(q["_account_key_hash"], "");
  EXPECT_EQ(q["reason"], "ok");

  // A negative remainder is raised to 0, and with 0 left the quota is not available.
  q = snapshot({{"x-parlovance-quota-remaining-seconds", "-5"}});
  EXPECT_EQ(q["seconds_remaining"], 0);
  EXPECT_EQ(q["available"], false);

  // The header is there but can't be read as a number, so the body is asked next.
  q = snapshot({{"x-parlovance-quota-remaining-seconds", "x"}}, Json{{"seconds_remaining", 50}});
  EXPECT_EQ(q["seconds_remaining"], 50);

  // Unreadable everywhere counts as 0; numbers truncate; booleans count.
  q = snapshot(
      {},
      Json{{"limit_seconds", "lots"}, {"seconds_used", 12.9}, {"quota_micro_usd", true}, {"used_micro_usd", nullptr}});
  EXPECT_EQ(q["limit_seconds"], 0);
  // 12.9 is cut to 12 and not rounded to 13.
  EXPECT_EQ(q["seconds_used"], 12);
  EXPECT_EQ(q["quota_micro_usd"], 1);
  EXPECT_EQ(q["used_micro_usd"], 0);
  // Not given, so it is worked out from the two values above: 1 - 0 = 1.
  EXPECT_EQ(q["remaining_micro_usd"], 1);

  // An empty usage_date counts as absent, so the period comes from the header after all. The reset
  // time is passed on as text: "soon" is not a date and still comes through.
  q = snapshot({{"x-parlovance-quota-period", "2025-05"}, {"x-parlovance-quota-resets-at", "soon"}},
               Json{{"usage_date", ""}, {"quota_type", "daily"}});
  EXPECT_EQ(q["period"], "2025-05");
  EXPECT_EQ(q["resets_at"], "soon");
  EXPECT_EQ(q["quota_type"], "daily");
}

// A client that records the request and answers from a script.
struct RecordingClient : HttpClient {
  // There are no sessions here: has_session_factory says so, and send answers by itself.
  std::shared_ptr<HttpSession> create_session() override { return nullptr; }
  bool has_session_factory() const override { return false; }
  HttpResponse send(const HttpRequest& request) override {
    sent.push_back(request);
    HttpResponse r;
    r.status = 200;
    // An empty transcript is a valid reply, unlike the null text refused earlier. Recordings of
    // silence can therefore succeed.
    r.body = R"({"text":""})";
    return r;
  }
  std::vector<HttpRequest> sent;
};

TEST(BrokerTimeoutTest, ReadTimeOutFollowsTheCallersTimeoutWithAFloor) {
  auto client = std::make_shared<RecordingClient>();
  fakes::FakeCloudAccount account;
  runtime_settings::BrokerSettings settings;
  // The host is just a name: the recording client answers, and no connection is made.
  settings.transcription_url = "https://broker.example/transcribe";
  CloudTranscriptionService service(account, settings, [&] { return client; });
  struct Case {
    double timeout;
    long long read_seconds;
  };
  // 0 selects the default of 960, 10 is raised to the floor of 30, and 45.9 is cut to 45. The
  // connect time-out stays at 10 seconds throughout.
  for (const Case c : {Case{0, 960}, Case{10, 30}, Case{45.9, 45}, Case{960, 960}}) {
    CloudTranscriptionRequest r;
    r.wav_bytes = small_wav();
    r.timeout = c.timeout;
    service.transcribe_wav(r);
    EXPECT_EQ(client->sent.back().connect_timeout, 10s);
    EXPECT_EQ(client->sent.back().read_timeout, std::chrono::seconds(c.read_seconds)) << c.timeout;
  }
}

TEST(BrokerSafetyTest, APlainHttpBrokerNeverReceivesTheToken) {
  auto client = std::make_shared<RecordingClient>();
  fakes::FakeCloudAccount account;
  runtime_settings::BrokerSettings settings;
  // The plain http scheme is what this test is about. The refusal has to come before the account
  // is asked for a token, so both recordings stay empty.
  settings.quota_url = "http://broker.example/quota";
  CloudTranscriptionService service(account, settings, [&] { return client; });
  try {
    service.quota();
    FAIL();
  } catch (const CloudTranscriptionError& e) {
    EXPECT_EQ(e.code(), "broker_url_insecure");
  }
  EXPECT_TRUE(client->sent.empty());
  EXPECT_TRUE(account.token_requests.empty());
}

TEST(BrokerCloseTest, RequestsAfterCloseFailWithThePoolsError) {
  fakes::FakeCloudAccount account;
  runtime_settings::BrokerSettings settings;
  settings.quota_url = "https://broker.example/quota";
  CloudTranscriptionService service(account, settings, [] { return std::make_shared<RecordingClient>(); });
  service.close();
  try {
    service.quota();
    // FAIL records the failure and returns from the test; it doesn't throw, so the handlers below
    // can't swallow it.
    FAIL();
  } catch (const CloudTranscriptionError&) {
    // The narrower handler has to come first, since handlers are tried in order. It catches the
    // case where the pool's error was turned into the service's own type.
    FAIL() << "the pool's own error is expected";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "HTTP session pool is closed");
  }
}

}  // namespace
}  // namespace pv

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/common/digest.h"
#include "core/common/error.h"
#include "core/crash/diagnostic_transport.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "fakes/https_test_server.h"
#include "fakes/test_tls.h"
#include "support/fake_clock.h"
#include "support/temp_env.h"

using pv::DiagnosticTransport;
using pv::Envelope;
using pv::Json;

namespace {

std::string event_id(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

Envelope event_envelope(const std::string& id, const Json& level = Json()) {
  Json event = {{"event_id", id}, {"message", "m"}};
  if (!level.is_null()) event["level"] = level;
  Envelope e;
  e.headers = {{"event_id", id}, {"sdk", {{"name", "x"}}}};
  e.add_event(event);
  return e;
}

class TransportTest : public pv::testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    server.script("POST", "/api/42/envelope/", {pv::fakes::ScriptedReply::json(200, "{}")});
  }
  std::string dsn() const { return "https://public@127.0.0.1:" + std::to_string(server.port()) + "/42"; }
  QString bucket_dir(const std::string& for_dsn) const {
    return path("diagnostics/sentry-pending/" + pv::digest::sha256_hex(QByteArray::fromStdString(for_dsn)).left(16));
  }
  QStringList pending(const std::string& for_dsn) const {
    return QDir(bucket_dir(for_dsn)).entryList(QDir::Files, QDir::Name);
  }
  // A kept report written by an earlier run, modified seconds_ago before the fake now.
  void leftover(const QString& name, double seconds_ago, const QByteArray& bytes = {}) {
    const QString file = write_file(bucket_dir(dsn()) + "/" + name,
                                    bytes.isEmpty() ? event_envelope(name.left(32).toStdString()).serialize() : bytes);
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadWrite));
    const auto when = clock.wall_now() - std::chrono::milliseconds(static_cast<std::int64_t>(seconds_ago * 1000));
    f.setFileTime(QDateTime::fromMSecsSinceEpoch(
                      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count()),
                  QFileDevice::FileModificationTime);
  }
  pv::fakes::ScopedTrustTestCa trust;
  pv::fakes::HttpsTestServer server;
  pv::testing::FakeClock clock;
};

TEST_F(TransportTest, EnvelopeRoundTrip) {
  const Envelope e = event_envelope(event_id(1), "error");
  const Envelope back = Envelope::parse(e.serialize());
  EXPECT_EQ(back.headers, e.headers);
  ASSERT_TRUE(back.event().has_value());
  EXPECT_EQ((*back.event())["event_id"], event_id(1));
  EXPECT_THROW(Envelope::parse("not json\n"), pv::Error);
  EXPECT_FALSE(Envelope::parse("{}\n{\"type\":\"session\"}\n{\"sid\":1}\n").event().has_value());

  const auto target = pv::parse_dsn("https://abc@host.example:8443/sub/7");
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->envelope_url, "https://host.example:8443/sub/api/7/envelope/");
  EXPECT_FALSE(pv::parse_dsn("https://host.example/7").has_value());
}

TEST_F(TransportTest, KeepsErrorEventsUntilTheServiceAccepts) {
  server.script("POST", "/api/42/envelope/",
                {pv::fakes::ScriptedReply::json(500, "{}"), pv::fakes::ScriptedReply::json(429, "{}"),
                 pv::fakes::ScriptedReply::json(300, "{}"), pv::fakes::ScriptedReply::json(200, "{}"),
                 pv::fakes::ScriptedReply::json(299, "{}")});
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  for (int i = 1; i <= 5; ++i) transport.capture_envelope(event_envelope(event_id(i)));  // no level: error
  ASSERT_TRUE(transport.flush(10));
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(pending(dsn()), (QStringList{QString::fromStdString(event_id(1) + ".envelope"),
                                         QString::fromStdString(event_id(2) + ".envelope"),
                                         QString::fromStdString(event_id(3) + ".envelope")}));
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(transport.retained_or_delivered(event_id(i))) << i;
  EXPECT_FALSE(transport.retained_or_delivered(event_id(6)));

  // The stored copy holds only the event, under headers of just its id.
  QFile kept(bucket_dir(dsn()) + "/" + QString::fromStdString(event_id(1)) + ".envelope");
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(Envelope::parse(kept.readAll()).headers, (Json{{"event_id", event_id(1)}}));
}

// An acceptance is read from a reply of the service's size only: past its
// bound the send failed and the report stays for the next try.
TEST_F(TransportTest, AnOversizedReplyIsNoAcceptance) {
  const std::string oversized = "{\"id\": \"" + std::string(pv::ENVELOPE_REPLY_MAX_BYTES, 'a') + "\"}";
  server.script("POST", "/api/42/envelope/",
                {pv::fakes::ScriptedReply::json(200, oversized), pv::fakes::ScriptedReply::json(200, "{}")});
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  transport.capture_envelope(event_envelope(event_id(1)));
  transport.capture_envelope(event_envelope(event_id(2)));
  ASSERT_TRUE(transport.flush(10));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(pending(dsn()), QStringList{QString::fromStdString(event_id(1) + ".envelope")});
}

TEST_F(TransportTest, WhatIsNotKept) {
  server.script("POST", "/api/42/envelope/", {pv::fakes::ScriptedReply::json(500, "{}")});
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  Envelope transaction;
  transaction.items.push_back({Json{{"type", "transaction"}}, "{}"});
  transport.capture_envelope(transaction);
  transport.capture_envelope(event_envelope(event_id(1), "warning"));
  transport.capture_envelope(event_envelope(event_id(2), "info"));
  transport.capture_envelope(event_envelope("ABCDEF0123456789ABCDEF0123456789", "fatal"));
  transport.capture_envelope(event_envelope(event_id(3), "fatal"));
  ASSERT_TRUE(transport.flush(10));
  EXPECT_EQ(server.requests().size(), 5u);  // everything is still sent
  EXPECT_EQ(pending(dsn()), QStringList{QString::fromStdString(event_id(3) + ".envelope")});
}

TEST_F(TransportTest, SizeLimitIsInclusive) {
  server.script("POST", "/api/42/envelope/", {pv::fakes::ScriptedReply::json(500, "{}")});
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  auto sized = [](const std::string& id, std::int64_t target) {
    Json event = {{"event_id", id}, {"pad", ""}};
    Envelope kept;
    kept.headers = {{"event_id", id}};
    kept.add_event(event);
    const auto base = kept.serialize().size();
    // Each pad character adds one byte to the payload; the length header may grow a digit.
    event["pad"] = std::string(static_cast<std::size_t>(target - base), 'p');
    for (int guard = 0; guard < 3; ++guard) {
      Envelope probe;
      probe.headers = {{"event_id", id}};
      probe.add_event(event);
      const auto diff = probe.serialize().size() - target;
      if (diff == 0) break;
      event["pad"] = std::string(event["pad"].get<std::string>().size() - diff, 'p');
    }
    Envelope e;
    e.add_event(event);
    return e;
  };
  transport.capture_envelope(sized(event_id(1), DiagnosticTransport::MAX_REPORT_BYTES));
  transport.capture_envelope(sized(event_id(2), DiagnosticTransport::MAX_REPORT_BYTES + 1));
  ASSERT_TRUE(transport.flush(10));
  EXPECT_EQ(pending(dsn()), QStringList{QString::fromStdString(event_id(1) + ".envelope")});
  EXPECT_EQ(QFileInfo(bucket_dir(dsn()) + "/" + QString::fromStdString(event_id(1)) + ".envelope").size(),
            DiagnosticTransport::MAX_REPORT_BYTES);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TransportTest, ConfirmedIdentifiersAreRememberedTwentyDeep) {
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  for (int i = 1; i <= 21; ++i) transport.capture_envelope(event_envelope(event_id(i)));
  ASSERT_TRUE(transport.flush(10));
  EXPECT_TRUE(pending(dsn()).isEmpty());
  EXPECT_FALSE(transport.retained_or_delivered(event_id(1)));
  EXPECT_TRUE(transport.retained_or_delivered(event_id(2)));
  EXPECT_TRUE(transport.retained_or_delivered(event_id(21)));
}

TEST_F(TransportTest, StartUpSweepLimits) {
  server.script("POST", "/api/42/envelope/", {pv::fakes::ScriptedReply::json(503, "{}")});
  for (int i = 0; i < 25; ++i)  // i = 0 is the oldest; the first three are older than 7 days
    leftover(QString::fromStdString(event_id(i + 1)) + ".envelope", 3600.0 * (25 - i) + (i < 3 ? 8 * 86400 : 0));
  leftover(QString::fromStdString(event_id(90)) + ".123.tmp", 999999, "partial");
  {
    DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
    ASSERT_TRUE(transport.flush(10));
    // 3 too old, then the 5 oldest of the rest: 17 left and sent again.
    EXPECT_EQ(server.requests().size(), 17u);
    const QStringList left = pending(dsn());
    EXPECT_EQ(left.size(), 18);  // 17 reports and the untouched temporary file
    EXPECT_FALSE(left.contains(QString::fromStdString(event_id(8) + ".envelope")));
    EXPECT_TRUE(left.contains(QString::fromStdString(event_id(9) + ".envelope")));
  }
  server.clear_requests();
  const std::string other_dsn = "https://public@127.0.0.1:1/43";
  {
    DiagnosticTransport transport(Json{{"dsn", other_dsn}}, &clock);  // another bucket
    EXPECT_TRUE(pending(other_dsn).isEmpty());
    EXPECT_TRUE(server.requests().empty());
  }
  EXPECT_EQ(pending(dsn()).size(), 18);

  // notes.envelope is neither sent nor deleted by the sweep, but a later
  // save's prune to the 20 newest counts it.
  leftover("notes.envelope", 1, "not an envelope");
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  for (int i = 100; i < 104; ++i) transport.capture_envelope(event_envelope(event_id(i)));
  ASSERT_TRUE(transport.flush(10));
  EXPECT_EQ(server.requests().size(), 17u + 4u);
  const QStringList kept = QDir(bucket_dir(dsn())).entryList({"*.envelope"}, QDir::Files);
  EXPECT_EQ(kept.size(), 20);
  EXPECT_TRUE(kept.contains("notes.envelope"));
  EXPECT_FALSE(kept.contains(QString::fromStdString(event_id(9) + ".envelope")));
}

TEST_F(TransportTest, UnreadableLeftoverIsDeleted) {
  leftover(QString::fromStdString(event_id(1)) + ".envelope", 60, "garbage without a header line");
  DiagnosticTransport transport(Json{{"dsn", dsn()}}, &clock);
  EXPECT_TRUE(pending(dsn()).isEmpty());
}

}  // namespace

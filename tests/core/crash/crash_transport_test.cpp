// Delivery to the crash-service stand-in: kept on disk until acknowledged,
// sent again by a new client, gzip when asked.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/common/error.h"
#include "core/crash/crash_client.h"
#include "core/crash/desktop_observability.h"
#include "core/crash/diagnostic_transport.h"
#include "core/net/child_http.h"
#include "core/net/curl_library.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "fakes/fake_crash_service.h"
#include "platform/process.h"
#include "support/temp_env.h"

using pv::Json;
using Reply = pv::fakes::FakeCrashService::Reply;

namespace {

class CrashTransportTest : public pv::testing::TempEnvTest {
 protected:
  std::shared_ptr<pv::crash::Client> make_client(bool gzip = false, pv::RequestsProvider requests = {}) {
    pv::crash::ClientOptions options;
    options.values = Json{{"dsn", service.dsn()}, {"shutdown_timeout", 1}};
    if (gzip) options.values["_experiments"] = Json{{"transport_compression_algo", "gzip"}};
    options.transport = [requests](const Json& values) {
      return std::make_unique<pv::DiagnosticTransport>(values, nullptr, requests);
    };
    return std::make_shared<pv::crash::Client>(options);
  }
  static pv::DiagnosticTransport& transport(pv::crash::Client& c) {
    return *dynamic_cast<pv::DiagnosticTransport*>(c.transport());
  }

  pv::fakes::FakeCrashService service;
};

TEST_F(CrashTransportTest, RefusedReportIsKeptResentByANewClientAndRemovedOnceAccepted) {
  service.script({Reply::Reject});
  auto first = make_client();
  const auto id = first->capture_message("transport_probe", "error");
  ASSERT_TRUE(id);
  ASSERT_TRUE(first->flush(5));
  const auto path = transport(*first)._pending_path(Json(*id));
  ASSERT_TRUE(path);
  EXPECT_TRUE(QFileInfo(*path).isFile());
  EXPECT_TRUE(transport(*first).retained_or_delivered(*id));
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].answered, 503);
  first->close();

  service.script({Reply::Accept});
  auto second = make_client(true);
  ASSERT_TRUE(second->flush(5));
  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].envelope.event().value()["event_id"], *id);
  EXPECT_FALSE(QFileInfo(*path).exists());
  EXPECT_TRUE(transport(*second).retained_or_delivered(*id));

  // New uploads of this client are gzip-compressed.
  ASSERT_TRUE(second->capture_message("another", "error"));
  ASSERT_TRUE(second->flush(5));
  EXPECT_TRUE(service.received().back().gzip);
}

// The program sends its reports from its request child: a refusal and an
// acceptance reach the transport as they do in process.
TEST_F(CrashTransportTest, ReportsSentThroughTheRequestChildAreKeptUntilAccepted) {
  const pv::RequestsProvider child = pv::child_http::requests_provider(QStringLiteral(PV_PARLOVANCE_EXE));
  service.script({Reply::Reject});
  auto first = make_client(false, child);
  const auto id = first->capture_message("transport_probe", "error");
  ASSERT_TRUE(id);
  ASSERT_TRUE(first->flush(10));
  const auto path = transport(*first)._pending_path(Json(*id));
  ASSERT_TRUE(path);
  EXPECT_TRUE(QFileInfo(*path).isFile());
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].answered, 503);
  first->close();

  service.script({Reply::Accept});
  auto second = make_client(false, child);
  ASSERT_TRUE(second->flush(10));
  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].envelope.event().value()["event_id"], *id);
  EXPECT_FALSE(QFileInfo(*path).exists());
  EXPECT_FALSE(pv::curl_library::loaded());
}

TEST_F(CrashTransportTest, InfoEventsAreNotKeptAndAStalledServiceKeepsTheReport) {
  service.script({Reply::Stall});
  auto client = make_client();
  const auto info = client->capture_message("note", "info");
  const auto error = client->capture_message("failure", "error");
  ASSERT_TRUE(info && error);
  EXPECT_FALSE(QFileInfo(*transport(*client)._pending_path(Json(*info))).exists());
  EXPECT_TRUE(QFileInfo(*transport(*client)._pending_path(Json(*error))).isFile());
  service.stop();  // ends the stall without an answer
  client->close();
  EXPECT_TRUE(QFileInfo(*transport(*client)._pending_path(Json(*error))).isFile());
}

}  // namespace

namespace {

// An outside reader of the envelope format: Debian's sentry_sdk parses every
// upload the production options make (events, sessions, counters).
TEST_F(CrashTransportTest, AnOutsideParserReadsEveryUpload) {
  const QString python = QStringLiteral("/usr/bin/python3");
  if (!QFileInfo(python).isExecutable()) GTEST_SKIP() << "no system python";
  pv::crash::ClientOptions options = pv::desktop_observability::_client_options(service.dsn());
  options.values["dsn"] = service.dsn();
  auto client = std::make_shared<pv::crash::Client>(options);
  client->start_session();
  PV_DECLARE_ERROR(OuterError);
  const OuterError error("write_failed", "private", Json::object(),
                         std::make_exception_ptr(OuterError("disk_full", "private")));
  ASSERT_TRUE(client->capture_exception(error));
  ASSERT_TRUE(client->capture_message("note", "error"));
  client->count("parlovance.desktop.session", 1, Json{{"parlovance.release", "x"}, {"ok", true}});
  client->end_session();
  ASSERT_TRUE(client->flush(5));
  const auto received = service.received();
  ASSERT_GE(received.size(), 5u);
  QStringList files;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const QString file = path(QStringLiteral("envelope-%1").arg(i));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(received[i].body);
    files << file;
  }
  const char* script =
      "import sys\n"
      "try:\n"
      "    from sentry_sdk.envelope import Envelope\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "for name in sys.argv[1:]:\n"
      "    env = Envelope.deserialize(open(name, 'rb').read())\n"
      "    assert env.items, name\n"
      "    for item in env.items:\n"
      "        item.payload.json if item.headers.get('type') != 'trace_metric' else item.payload.get_bytes()\n"
      "    print(','.join(i.headers.get('type') for i in env.items))\n";
  pv::ChildProcess child;
  child.start(QStringList{python, "-c", script} + files);
  const int status = child.wait_for(60).value_or(-1);
  if (status == 77) GTEST_SKIP() << "python3-sentry-sdk is not installed";
  EXPECT_EQ(status, 0) << child.stderr_data().toStdString();
  const QByteArray types = child.stdout_data();
  for (const char* type : {"event", "session", "trace_metric"})
    EXPECT_TRUE(types.contains(type)) << types.toStdString();
}

}  // namespace

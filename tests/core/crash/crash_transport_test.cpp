// Delivery to the crash-service stand-in: kept on disk until acknowledged,
// sent again by a new client, gzip when asked.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "core/crash/crash_client.h"
#include "core/diagnostics/desktop_diagnostics.h"
#include "fakes/fake_crash_service.h"
#include "support/temp_env.h"

using pv::Json;
using Reply = pv::fakes::FakeCrashService::Reply;

namespace {

class CrashTransportTest : public pv::testing::TempEnvTest {
 protected:
  std::shared_ptr<pv::crash::Client> make_client(bool gzip = false) {
    pv::crash::ClientOptions options;
    options.values = Json{{"dsn", service.dsn()}, {"shutdown_timeout", 1}};
    if (gzip) options.values["_experiments"] = Json{{"transport_compression_algo", "gzip"}};
    options.transport = [](const Json& values) { return std::make_unique<pv::DiagnosticTransport>(values); };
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

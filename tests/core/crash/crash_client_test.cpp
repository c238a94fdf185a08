// Our crash client: scopes stay apart across threads and nesting, and the
// last event id only moves for events that were queued.
#include "core/crash/crash_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/crash_recorder.h"
#include "support/temp_env.h"

using pv::Json;
namespace crash = pv::crash;

namespace {

class CrashClientTest : public pv::testing::TempEnvTest {
 protected:
  // Builds a client that records its envelopes in memory. The limit of two breadcrumbs is kept low
  // so a test can pass it with three.
  std::shared_ptr<crash::Client> make(crash::BeforeSend hook = {}) {
    crash::ClientOptions options;
    options.values = Json{{"dsn", "http://k@127.0.0.1:1/1"}, {"max_breadcrumbs", 2}, {"release", "r@1"}};
    options.before_send = std::move(hook);
    options.transport = [](const Json& values) { return std::make_unique<pv::testing::RecordingTransport>(values); };
    return std::make_shared<crash::Client>(options);
  }
  static std::vector<Json> events(crash::Client& client) {
    std::vector<Json> out;
    // The cast holds because make() gives every client here a RecordingTransport; envelopes
    // without an event are skipped.
    for (const auto& e : static_cast<pv::testing::RecordingTransport*>(client.transport())->envelopes())
      if (auto event = e.event()) out.push_back(*event);
    return out;
  }
};

TEST_F(CrashClientTest, IsolatedScopesDoNotLeakAcrossNestingOrThreads) {
  auto client = make();
  {
    crash::IsolatedScope outer;
    outer.bind_client(client);
    outer.set_tag("t", "outer");
    {
      // No client is bound here: the inner scope uses the one bound to outer, while its tag and
      // fingerprint must vanish when it ends.
      crash::IsolatedScope inner;
      inner.set_tag("t", "inner");
      inner.set_fingerprint(Json{"a"});
      ASSERT_TRUE(crash::current_client()->capture_message("m1", "error"));
    }
    auto worker = [&](const std::string& value) {
      crash::ScopeBinding carried(std::make_shared<crash::Scope>());
      crash::IsolatedScope scope;
      // Each thread binds the shared client to its own scope, so only the tags could leak.
      scope.bind_client(client);
      scope.set_tag("t", value);
      for (int i = 0; i < 20; ++i) client->capture_message(value, "error");
    };
    std::thread a(worker, "a"), b(worker, "b");
    a.join();
    b.join();
    ASSERT_TRUE(crash::current_client()->capture_message("m2", "error"));
  }
  EXPECT_EQ(crash::current_client(), nullptr);
  const auto sent = events(*client);
  // One message from the inner scope, 20 from each of two threads and one last message: 1 + 2 * 20
  // + 1 = 42.
  ASSERT_EQ(sent.size(), 42u);
  EXPECT_EQ(sent.front()["tags"]["t"], "inner");
  EXPECT_EQ(sent.front()["fingerprint"], Json{"a"});
  EXPECT_EQ(sent.back()["tags"]["t"], "outer");
  EXPECT_FALSE(sent.back().contains("fingerprint"));
  // Each worker uses its name as both tag and message, so the order in which the threads
  // interleave does not matter.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i]["tags"]["t"], sent[i]["message"]);
  EXPECT_EQ(sent.front()["release"], "r@1");
}

TEST_F(CrashClientTest, BreadcrumbsAreCappedAndLastEventIdIgnoresDroppedEvents) {
  // The hook drops an event by returning null.
  auto client = make([](Json event, const std::exception*) { return event["message"] == "drop" ? Json() : event; });
  crash::IsolatedScope scope;
  scope.bind_client(client);
  for (int i = 0; i < 3; ++i) crash::add_breadcrumb(Json{{"message", std::to_string(i)}});
  const auto kept = client->capture_message("keep", "error");
  ASSERT_TRUE(kept);
  EXPECT_EQ(crash::last_event_id(), kept);
  EXPECT_FALSE(client->capture_message("drop", "error"));
  EXPECT_EQ(crash::last_event_id(), kept);
  const Json crumbs = events(*client).back()["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  // Of breadcrumbs 0, 1 and 2 the oldest is discarded, so the list starts at "1".
  EXPECT_EQ(crumbs[0]["message"], "1");
  client->close();
  EXPECT_FALSE(client->capture_message("after close", "error"));
}

}  // namespace

// The actions over the real history service: its records and its not-found
// failure arrive as the actions expect.
#include "core/mcp/mcp_ports.h"

#include "core/history/history_repository.h"
#include "core/history/history_service.h"
#include "core/mcp/fake_mcp_app.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// Stores one dictation in a database file and reads it back through the request handler, so the
// service, the port and the handler are tried together.
class McpPortsTest : public testing::TempEnvTest {};

TEST_F(McpPortsTest, TheHistoryServiceAnswersSearchesAndLookUps) {
  const QString db = path("data/history.db");
  // This repository ends with the statement and the service opens its own on the same path, so
  // what is found below was read from the file.
  HistoryRepository(db).add(Json{{"id", "h1"},
                                 {"text", "Le café est prêt"},
                                 {"title", "Morning"},
                                 {"created_at", "2025-01-01T08:00:00+00:00"},
                                 {"source_type", "record"}});
  HistoryService service(std::make_unique<HistoryRepository>(db));
  HistoryMcpPort port(service);
  // Only the history getter is replaced. The pointer stays valid because the port is declared
  // before the application and so outlives it.
  struct App : testing::FakeMcpApp {
    McpHistory* real = nullptr;
    McpHistory* history_service() override { return real; }
  } real_app;
  real_app.real = &port;

  // The query CAFE has to find "Le café est prêt": the search ignores both case and accents.
  const Json found =
      mcp_actions::handle_mcp_request(real_app, Json{{"mcp", "search_dictations"}, {"arguments", {{"query", "CAFE"}}}});
  ASSERT_EQ(found["ok"], true) << found;
  ASSERT_EQ(found["data"]["dictations"].size(), 1u);
  EXPECT_EQ(found["data"]["dictations"][0]["id"], "h1");
  EXPECT_EQ(found["data"]["dictations"][0]["source_type"], "record");

  const Json record = mcp_actions::handle_mcp_request(
      real_app, Json{{"mcp", "get_dictation"}, {"arguments", {{"dictation_id", "h1"}}}});
  EXPECT_EQ(record["data"]["text"], "Le café est prêt");
  EXPECT_EQ(record["data"]["title"], "Morning");
  EXPECT_EQ(mcp_actions::handle_mcp_request(
                real_app, Json{{"mcp", "get_dictation"}, {"arguments", {{"dictation_id", "missing"}}}}),
            (Json{{"ok", false}, {"error", "No dictation has this id."}}));
}

}  // namespace
}  // namespace pv

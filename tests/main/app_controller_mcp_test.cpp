// A request line from the relay, through the controller's channel, answered
// from the controller's real services.
#include "main/app_controller_mcp.h"

#include <gtest/gtest.h>

#include <future>

#include "app_controller_rig.h"
#include "core/mcp/app_relay.h"

namespace pv::testing {
namespace {

TEST_F(AppControllerTest, RelayedRequestsAreAnsweredFromTheControllersServices) {
  ControllerServices s = services();
  s.handle_mcp_request = app_controller_mcp::handle_mcp_request;
  controller = std::make_unique<AppController>(std::move(s));
  AppController& c = *controller;
  ASSERT_TRUE(c._startup_complete);
  c.history_service->record_transcription(
      Json{{"ok", true}, {"text", "Relayed hello"}, {"source_type", "record"}, {"duration_seconds", 2.0}});

  AppRelay relay(path("run/instance.sock"), {});
  // The channel is served on this thread: ask from another one.
  const auto ask = [&](const char* action, const Json& arguments) {
    auto answer = std::async(std::launch::async, [&] { return relay.ask(action, arguments); });
    EXPECT_TRUE(
        wait_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    return answer.get();
  };
  const Json found = ask("search_dictations", {{"query", "hello"}, {"limit", 5}});
  ASSERT_EQ(found["dictations"].size(), 1u);
  EXPECT_EQ(found["dictations"][0]["source_type"], "record");
  EXPECT_EQ(ask("list_meetings", Json::object()), (Json{{"meetings", Json::array()}}));
  try {
    ask("get_transcription", {{"job_id", "nope"}});
    ADD_FAILURE() << "no refusal";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "No transcription has this id.");
  }
}

}  // namespace
}  // namespace pv::testing

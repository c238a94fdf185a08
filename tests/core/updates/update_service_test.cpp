#include "core/updates/update_service.h"

#include <gtest/gtest.h>

#include "../settings/store_fixture.h"
#include "core/net/backend_errors.h"

namespace pv {
namespace {

using namespace std::chrono;

class UpdateServiceTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AuthManagerOptions options;
    options.signed_policy_call = [this](const QString& kind, const Json& payload) {
      requests.push_back({kind, payload});
      if (next_error) std::rethrow_exception(next_error);
      return next_bundle;
    };
    store = open_store(options);
  }

  QString now_text(double offset_seconds = 0) {
    return auth_storage::format_datetime(auth_storage::to_utc_time(
        clock.wall_now() + duration_cast<system_clock::duration>(duration<double>(offset_seconds))));
  }

  // A stored policy as an online answer would have cached it.
  void cache_policy(const char* version, const char* floor, const QString& checked_at) {
    store->set_secure_state_value("update_policy", Json{{"version", version},
                                                        {"url", "https://downloads.invalid/p.exe"},
                                                        {"installer_sha256", std::string(64, 'a')},
                                                        {"has_update", true},
                                                        {"is_mandatory", false},
                                                        {"min_supported_version", floor},
                                                        {"checked_at", checked_at}});
  }

  Json stored(const char* key) { return store->secure_state_value(key); }

  std::vector<std::pair<QString, Json>> requests;
  std::exception_ptr next_error;
  Json next_bundle = Json::object();
  std::unique_ptr<AuthManager> store;
};

TEST_F(UpdateServiceTest, PolicyCacheIsFreshForADayAndResetAfter) {
  struct Case {
    const char* name;
    double checked_offset;
    bool fresh;
  } cases[] = {
      {"cached just now", 0, true},       {"exactly one day old", -86400, true}, {"a second past a day", -86401, false},
      {"300 s in the future", 300, true}, {"301 s in the future", 301, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_policy("1.22", "1.0", now_text(c.checked_offset));
    const Json answer = store->get_cached_update_policy("1.21");
    if (c.fresh) {
      EXPECT_EQ(answer["has_update"], true);
      EXPECT_EQ(answer["version"], "1.22");
      EXPECT_EQ(answer["is_mandatory"], false);
      EXPECT_EQ(answer["checked_at"], now_text(c.checked_offset).toStdString());
      EXPECT_FALSE(answer.contains("current_version"));
      EXPECT_EQ(stored("update_policy")["version"], "1.22");
    } else {
      EXPECT_EQ(answer, UpdateService::_empty_update_policy());
      EXPECT_EQ(stored("update_policy"), UpdateService::_empty_update_policy());
    }
  }
  // The reset reached the file, not only memory.
  cache_policy("1.22", "1.0", now_text(-90000));
  store->get_cached_update_policy("1.21");
  store.reset();
  auto reopened = open_store();
  EXPECT_EQ(reopened->secure_state()["update_policy"], UpdateService::_empty_update_policy());
}

TEST_F(UpdateServiceTest, FreshPolicyIsJudgedAgainstTheRunningVersion) {
  cache_policy("1.22", "1.0", now_text(-10));
  for (const char* running : {"1.22", "1.22.0", "v1.22"})
    EXPECT_EQ(store->get_cached_update_policy(running)["has_update"], false) << running;
  cache_policy("1.22", "1.21", now_text(-10));
  const Json mandatory = store->get_cached_update_policy("1.20");
  EXPECT_EQ(mandatory["is_mandatory"], true);
  EXPECT_EQ(stored("update_policy")["is_mandatory"], false) << "answers never change the stored record";
}

TEST_F(UpdateServiceTest, MandatoryLockComesFirstAndLiftsOnceReached) {
  UpdateService service(*store);
  service._cache_mandatory_update_lock(Json{{"current_version", "1.21"},
                                            {"min_supported_version", "1.22"},
                                            {"version", ""},
                                            {"url", "http://insecure.invalid/x.exe"},
                                            {"installer_sha256", std::string(63, 'b')}});
  const Json lock = stored("mandatory_update_lock");
  EXPECT_EQ(lock["version"], "1.22");
  EXPECT_EQ(lock["url"], "");
  EXPECT_EQ(lock["installer_sha256"], "");
  EXPECT_EQ(lock["current_version"], "1.21");
  EXPECT_EQ(lock["checked_at"], now_text().toStdString());

  // A fresh policy that offers nothing does not hide the lock, across restarts.
  cache_policy("1.0", "", now_text());
  store.reset();
  store = open_store();
  const Json answer = store->get_cached_update_policy("1.21");
  EXPECT_EQ(answer["is_mandatory"], true);
  EXPECT_EQ(answer["has_update"], true);
  EXPECT_EQ(answer["current_version"], "1.21");

  // Running the floor lifts the lock and saves that.
  const Json after = store->get_cached_update_policy("1.22");
  EXPECT_EQ(after["is_mandatory"], false);
  EXPECT_EQ(stored("mandatory_update_lock"), UpdateService::_empty_mandatory_update_lock());
  store.reset();
  EXPECT_EQ(open_store()->secure_state()["mandatory_update_lock"], UpdateService::_empty_mandatory_update_lock());
}

TEST_F(UpdateServiceTest, FailedOnlineCheckFallsBackToTheCache) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* connectivity;
  } cases[] = {
      {"timeout", std::make_exception_ptr(backend_errors::backend_error("signed_policy.update", "network_timeout")),
       "offline"},
      {"server error",
       std::make_exception_ptr(backend_errors::backend_error("signed_policy.update", "http_503", "http", 503)),
       "service_unavailable"},
      {"not configured",
       std::make_exception_ptr(backend_errors::backend_error("signed_policy.update", "backend_url_missing")),
       "service_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_error = c.error;
    const auto answer = store->check_for_updates("1.21");
    ASSERT_TRUE(answer.has_value()) << "a failed check answers even with nothing cached";
    EXPECT_EQ((*answer)["source"], "cached_offline");
    EXPECT_EQ((*answer)["connectivity_reason"], c.connectivity);
    EXPECT_EQ((*answer)["has_update"], false);
  }
  ASSERT_FALSE(events("signed_check_failed").empty());
  EXPECT_EQ(events("signed_check_failed").back().payload["reason"], "backend_url_missing");
  EXPECT_EQ(requests.back().first, "update");
  EXPECT_EQ(requests.back().second, (Json{{"current_version", "1.21"}}));

  next_error = nullptr;
  cache_policy("1.30", "", now_text());
  next_error = std::make_exception_ptr(backend_errors::backend_error("signed_policy.update", "network_unreachable"));
  const auto cached = store->check_for_updates("1.21");
  EXPECT_EQ((*cached)["version"], "1.30");
  EXPECT_EQ((*cached)["source"], "cached_offline");
}

TEST_F(UpdateServiceTest, RefusedBundleOffersOnlyWhatTheCacheHolds) {
  next_bundle = Json{{"algorithm", "ES256"}, {"kid", "unknown"}, {"payload", Json::object()}, {"signature", ""}};
  EXPECT_FALSE(store->check_for_updates("1.21").has_value());
  EXPECT_EQ(stored("signed_update_bundle"), Json::object());

  cache_policy("1.30", "", now_text());
  const auto answer = store->check_for_updates("1.21");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["version"], "1.30");
  EXPECT_FALSE(answer->contains("source"));
}

TEST_F(UpdateServiceTest, ErrorReasonFallsBack) {
  const auto backend = backend_errors::backend_error("op", "rate_limited");
  const std::runtime_error plain("boom");
  EXPECT_EQ(update_service::_error_reason(&backend), "rate_limited");
  EXPECT_EQ(update_service::_error_reason(&plain, "signed_update_unavailable"), "signed_update_unavailable");
  EXPECT_EQ(update_service::_error_reason(nullptr, ""), "error");
}

}  // namespace
}  // namespace pv

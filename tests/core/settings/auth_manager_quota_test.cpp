/*
 * Checks how an AuthManager holds, refuses, rewrites and expires the cloud quota snapshot of one
 * account. A snapshot belongs to the account whose hash it carries under _account_key_hash, and
 * that hash follows install_secret. Snapshots enter by a direct update, by marking the quota
 * exhausted or by a stubbed fetch, and are read back as JSON, where an empty object means none is
 * held. The fixture reads the hash when it opens the store, and the test that opens its own store
 * reads it again.
 */
#include <gtest/gtest.h>

#include "core/cloud/cloud_transcription_service.h"
#include "store_fixture.h"

namespace pv {
namespace {

using namespace std::chrono;
using testing::StoreTest;

class QuotaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open_store(options);
    hash = store->account_key_hash().toStdString();
  }
  // Stamps the entries with the hash the fixture last read, so that the store takes the snapshot
  // as its own. Entries are copied after the hash, so one named _account_key_hash would replace
  // it.
  Json mine(Json entries) {
    Json snapshot{{"_account_key_hash", hash}};
    for (const auto& [k, v] : entries.items()) snapshot[k] = v;
    return snapshot;
  }
  // A new install_secret is enough to change accounts. The fixture's hash is left as it was, so
  // snapshots built by mine() then count as another account's.
  void switch_account() { store->set_secure_state_value("install_secret", "another-installation"); }

  AuthManagerOptions options;
  std::unique_ptr<AuthManager> store;
  std::string hash;
};

TEST_F(QuotaTest, KeepsOnlySnapshotsOfTheCurrentAccount) {
  EXPECT_FALSE(hash.empty());
  EXPECT_EQ(store->cloud_transcription_quota_snapshot(), Json::object());
  // An empty hash and a value that is no object are both refused, so a missing hash cannot pass
  // for a match.
  EXPECT_FALSE(store->is_current_cloud_quota(Json{{"_account_key_hash", ""}}));
  EXPECT_FALSE(store->is_current_cloud_quota(nullptr));

  store->update_cloud_transcription_quota(mine({{"seconds_remaining", 60}}));
  // The foreign snapshot is dropped without disturbing the 60 seconds already held, whereas null
  // clears them.
  store->update_cloud_transcription_quota(Json{{"_account_key_hash", "someone-else"}, {"seconds_remaining", 1}});
  EXPECT_EQ(store->cloud_transcription_quota_snapshot()["seconds_remaining"], 60);
  store->update_cloud_transcription_quota(nullptr);
  EXPECT_EQ(store->cloud_transcription_quota_snapshot(), Json::object());

  store->update_cloud_transcription_quota(mine({{"seconds_remaining", 60}}));
  switch_account();
  // Nothing cleared the snapshot by hand: reading it under the new account must itself come back
  // empty.
  EXPECT_EQ(store->cloud_transcription_quota_snapshot(), Json::object());
  store->set_secure_state_value("install_secret", nullptr);
  EXPECT_EQ(store->account_key_hash(), "");
  EXPECT_THROW(store->cloud_transcription_access_token(), CloudTranscriptionError);
}

TEST_F(QuotaTest, MarkingExhaustedResetsOnTheFirstOfNextMonth) {
  // A null resets_at is left out of the error quota, and blank text counts as absent too. Both
  // December days roll over into 2026, 31 January gives 1 February although February has no 31st,
  // and text that is no date is kept as it came.
  struct Case {
    sys_days today;
    Json resets_at;
    const char* expected;
  } cases[] = {
      {sys_days{2025y / 12 / 15}, nullptr, "2026-01-01T00:00:00+00:00"},
      {sys_days{2025y / 12 / 31}, "  ", "2026-01-01T00:00:00+00:00"},
      {sys_days{2025y / 1 / 31}, "", "2025-02-01T00:00:00+00:00"},
      {sys_days{2025y / 6 / 1}, "next tuesday", "next tuesday"},
  };
  for (const auto& c : cases) {
    // One minute before midnight UTC, the month must still be counted in UTC: at 23:59 on 31
    // December a zone ahead of it is already in January.
    clock.set_wall(c.today + hours{23} + minutes{59});
    store->update_cloud_transcription_quota(mine({{"limit_seconds", 3600}, {"seconds_remaining", 900}}));
    // The error quota carries only the use, so the limit of 3600 must come from the snapshot held
    // before, while the remaining 900 must drop to 0.
    Json error_quota = mine({{"seconds_used", 3600}});
    if (!c.resets_at.is_null()) error_quota["resets_at"] = c.resets_at;
    store->mark_cloud_transcription_quota_exhausted(error_quota);
    const Json snapshot = store->cloud_transcription_quota_snapshot();
    EXPECT_EQ(snapshot["resets_at"], c.expected);
    EXPECT_EQ(snapshot["limit_seconds"], 3600);
    EXPECT_EQ(snapshot["seconds_used"], 3600);
    EXPECT_EQ(snapshot["seconds_remaining"], 0);
    EXPECT_EQ(snapshot["available"], false);
    EXPECT_EQ(snapshot["reason"], "quota_exceeded");
  }
  store->update_cloud_transcription_quota(mine({{"seconds_remaining", 5}}));
  // Neither null nor a quota without an account hash may mark anything, so the 5 seconds stay.
  store->mark_cloud_transcription_quota_exhausted(nullptr);
  store->mark_cloud_transcription_quota_exhausted(Json{{"reason", "quota_exceeded"}});
  EXPECT_EQ(store->cloud_transcription_quota_snapshot()["seconds_remaining"], 5);
}

TEST_F(QuotaTest, ExhaustionTest) {
  const auto now = clock.wall_now();
  auto stamp = [](system_clock::time_point t) {
    return auth_storage::format_datetime(auth_storage::to_utc_time(t)).toStdString();
  };
  // A quota_exceeded snapshot is dropped once its reset time is reached, the exact second
  // included, but a reset time that cannot be read keeps it exhausted. Without a reason the limit
  // decides: it must be a whole number above zero, given as a number or as text, and then 0.4
  // seconds left, or no seconds_remaining at all, counts as used up.
  struct Case {
    Json entries;
    bool exhausted;
    bool cleared;
  } cases[] = {
      {{{"reason", "quota_exceeded"}, {"resets_at", stamp(now - seconds{1})}}, false, true},
      {{{"reason", "quota_exceeded"}, {"resets_at", stamp(now)}}, false, true},
      {{{"reason", " Quota_Exceeded "}, {"resets_at", stamp(now + seconds{1})}}, true, false},
      {{{"reason", "quota_exceeded"}, {"resets_at", "garbage"}}, true, false},
      {{{"limit_seconds", 3600}, {"seconds_remaining", 0}}, true, false},
      {{{"limit_seconds", 3600}, {"seconds_remaining", -5}}, true, false},
      {{{"limit_seconds", 0}, {"seconds_remaining", 0}}, false, false},
      {{{"limit_seconds", 3600}, {"seconds_remaining", 0.4}}, true, false},
      {{{"limit_seconds", "3600"}}, true, false},
      {{{"limit_seconds", "abc"}}, false, false},
      {{{"limit_seconds", "3600.5"}}, false, false},
      {{{"limit_seconds", 3600}, {"seconds_remaining", 10}}, false, false},
  };
  for (const auto& c : cases) {
    store->update_cloud_transcription_quota(mine(c.entries));
    EXPECT_EQ(store->is_cloud_transcription_quota_exhausted(), c.exhausted) << c.entries.dump();
    // Read after the question about exhaustion, so cleared describes what is left once that has
    // been asked.
    EXPECT_EQ(store->cloud_transcription_quota_snapshot().empty(), c.cleared) << c.entries.dump();
  }
}

TEST_F(QuotaTest, FreshFetchIsMarkedOnlineAndStoredForItsAccount) {
  bool change_account = false;
  AuthManagerOptions seams;
  // Captures by reference, so it uses the hash as it stands at the call. With change_account set,
  // the account changes after the snapshot is built, as it could while a request is under way.
  seams.quota_call = [&] {
    Json snapshot{{"_account_key_hash", hash}, {"seconds_remaining", 30}};
    if (change_account) switch_account();
    return snapshot;
  };
  store.reset();
  store = open_store(seams);
  hash = store->account_key_hash().toStdString();
  EXPECT_EQ(store->get_cloud_transcription_quota()["source"], "online");
  EXPECT_EQ(store->cloud_transcription_quota_snapshot()["seconds_remaining"], 30);

  // Emptied first, so that the empty object at the end shows that the second answer was not
  // stored.
  store->update_cloud_transcription_quota(nullptr);
  change_account = true;
  const Json answer = store->get_cloud_transcription_quota();
  // The caller still gets the answer marked online, though it belongs to the former account; only
  // storing it is refused.
  EXPECT_EQ(answer["source"], "online");
  EXPECT_EQ(store->cloud_transcription_quota_snapshot(), Json::object());
}

}  // namespace
}  // namespace pv

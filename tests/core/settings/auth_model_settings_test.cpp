/*
 * Changes the transcription model through the view, saves through it, then destroys the store and
 * opens another, so that the value read back must have come from what was saved on disk.
 */
#include "core/settings/auth_model_settings.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace pv {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ModelChoiceThroughTheModelViewPersistsAcrossStarts) {
  auto store = open_store();
  AuthModelSettings view(*store);
  EXPECT_EQ(view.app_env(), store->app_env());
  EXPECT_EQ(view.transcription_model(), store->settings().transcription_model);
  view.set_transcription_model("small-q8");
  EXPECT_EQ(store->settings().transcription_model, "small-q8");
  ASSERT_TRUE(view.save_settings());
  store.reset();
  EXPECT_EQ(open_store()->settings().transcription_model, "small-q8");
}

}  // namespace
}  // namespace pv

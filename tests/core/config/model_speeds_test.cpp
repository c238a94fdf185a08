#include "core/config/model_speeds.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/config/settings.h"

namespace pv {
namespace {

double speed_of(const Json& speeds, const char* id) {
  const auto found = model_speeds::measured(speeds, id);
  return found ? found->audio_seconds_per_second : -1;
}

TEST(ModelSpeeds, MeasurementsAddUpOnOneDeviceAndStartAnewOnAnother) {
  Json speeds = model_speeds::with_measurement(Json::object(), "base-q8", "", 4, 2);
  EXPECT_DOUBLE_EQ(speed_of(speeds, "base-q8"), 2.0);
  // Weighed by their audio: a long dictation counts for more than a short one.
  speeds = model_speeds::with_measurement(speeds, "base-q8", "", 36, 8);
  EXPECT_DOUBLE_EQ(speed_of(speeds, "base-q8"), 4.0);
  EXPECT_EQ(speed_of(speeds, "small-q8"), -1);

  speeds = model_speeds::with_measurement(speeds, "base-q8", "Radeon RX 7600", 30, 1);
  const auto on_gpu = model_speeds::measured(speeds, "base-q8");
  ASSERT_TRUE(on_gpu);
  EXPECT_EQ(on_gpu->gpu_name, "Radeon RX 7600");
  EXPECT_DOUBLE_EQ(on_gpu->audio_seconds_per_second, 30.0);

  // Nothing measured: no audio, no time, or not a number.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [audio, seconds] : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}, std::pair{-2.0, 1.0},
                                       std::pair{nan, 1.0}, std::pair{1.0, nan}})
    EXPECT_EQ(model_speeds::with_measurement(speeds, "base-q8", "Radeon RX 7600", audio, seconds), speeds);
  EXPECT_EQ(model_speeds::with_measurement(speeds, "", "", 3, 1), speeds);
}

TEST(ModelSpeeds, OldAudioFadesAndOldModelsGo) {
  Json speeds = model_speeds::with_measurement(Json::object(), "base-q8", "", 500, 100);
  speeds = model_speeds::with_measurement(speeds, "base-q8", "", 200, 10);
  // Halved once past the bound: the ratio of the sums is kept.
  EXPECT_DOUBLE_EQ(speeds["base-q8"]["audio_seconds"].get<double>(), 350);
  EXPECT_DOUBLE_EQ(speed_of(speeds, "base-q8"), 700.0 / 110.0);

  // Exactly the bound is kept whole; a long file is halved as often as it
  // takes to fit, its ratio unchanged.
  struct Case {
    double audio, recognition, kept;
  };
  for (const Case& c : {Case{600, 60, 600}, Case{601, 10, 300.5}, Case{5000, 50, 312.5}}) {
    const Json one = model_speeds::with_measurement(Json::object(), "long", "", c.audio, c.recognition);
    EXPECT_DOUBLE_EQ(one["long"]["audio_seconds"].get<double>(), c.kept) << c.audio;
    EXPECT_DOUBLE_EQ(speed_of(one, "long"), c.audio / c.recognition) << c.audio;
  }

  for (int i = 0; i < model_speeds::MODELS_KEPT + 2; ++i)
    speeds = model_speeds::with_measurement(speeds, QStringLiteral("model-%1").arg(i), "", 3, 1);
  EXPECT_EQ(speeds.size(), static_cast<std::size_t>(model_speeds::MODELS_KEPT));
  EXPECT_EQ(speed_of(speeds, "base-q8"), -1);
  EXPECT_EQ(speed_of(speeds, "model-1"), -1);
  EXPECT_EQ(speed_of(speeds, "model-2"), 3);
  // Measured again, a model is the newest.
  speeds = model_speeds::with_measurement(speeds, "model-2", "", 3, 1);
  EXPECT_EQ(speeds.items().begin().key(), "model-3");
}

// A settings file edited by hand or by another version: only records that
// can be read are kept, the rest of the settings with them.
TEST(ModelSpeeds, TheSettingsKeepOnlyReadableRecords) {
  const Json good{{"gpu_name", ""}, {"audio_seconds", 8}, {"recognition_seconds", 2}};
  Json stored{{"base-q8", good},
              {"small-q8", {{"gpu_name", 3}, {"audio_seconds", 8}, {"recognition_seconds", 2}}},
              {"tiny", {{"gpu_name", ""}, {"audio_seconds", -8}, {"recognition_seconds", 2}}},
              {"medium", {{"gpu_name", ""}, {"audio_seconds", 8}}},
              {"turbo", "fast"},
              {"long", {{"gpu_name", std::string(300, 'x')}, {"audio_seconds", 8}, {"recognition_seconds", 2}}}};
  const AppSettings read = AppSettings::from_dict(Json{{"local_model_speeds", stored}}, 1);
  EXPECT_EQ(read.local_model_speeds, (Json{{"base-q8", good}}));
  EXPECT_DOUBLE_EQ(speed_of(read.local_model_speeds, "base-q8"), 4);
  for (const Json& other : {Json::array({1}), Json("x"), Json()})
    EXPECT_EQ(AppSettings::from_dict(Json{{"local_model_speeds", other}}, 1).local_model_speeds, Json::object());
}

}  // namespace
}  // namespace pv

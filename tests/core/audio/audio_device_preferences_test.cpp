/*
 * Checks how a stored device choice is found again in a current list. Names are compared after
 * normalisation, a matching name outweighs the id, and the result is an index into the list or -1.
 */
#include "core/audio/audio_device_preferences.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using audio_device_preferences::find_preferred_audio_device;
using audio_device_preferences::normalize_audio_device_name;

TEST(AudioDevicePreferencesTest, NormalisationTrimsCollapsesAndFullyFolds) {
  // Full case folding turns ß into ss, which plain lowercasing would not; the run of tab, no-break
  // space and space becomes one space.
  EXPECT_EQ(normalize_audio_device_name(QString::fromUtf8("  Straße\t\u00a0 Mic (2)  ")), "strasse mic (2)");
  EXPECT_EQ(normalize_audio_device_name(QString()), "");
  EXPECT_EQ(normalize_audio_device_name(" \t "), "");
}

TEST(AudioDevicePreferencesTest, PassesInOrderNameOutweighsId) {
  // Items 1 and 3 have the same normalised name, so the earlier one wins. Items 2 and 4 differ in
  // id type: number 5 against text "5".
  const std::vector<AudioDeviceItem> items = {
      {"Default", std::monostate{}}, {"USB Mic", 3LL}, {"Other", 5LL}, {"usb  mic", 9LL}, {"Text", QString("5")}};
  struct Case {
    const char* what;
    AudioDeviceId id;
    QString name;
    bool match_default;
    int expected;
  };
  const std::vector<Case> cases = {
      {"id and name", 5LL, "other", false, 2},
      {"stored name wins over id of another device", 5LL, "USB mic", false, 1},
      {"same with match_default", 5LL, "USB mic", true, 1},
      {"unknown name, no id pass", 5LL, "Nothing", false, -1},
      {"unknown name, id pass", 5LL, "Nothing", true, 2},
      {"empty name: id decides", 5LL, "  ", false, 2},
      {"none id, empty name", std::monostate{}, "", false, -1},
      {"none id matches default entry", std::monostate{}, "", true, 0},
      {"text id never equals number", QString("3"), "", true, -1},
      {"text id is case sensitive", QString("5"), "", true, 4},
      {"bracketed suffix is another name", std::monostate{}, "USB Mic (2)", false, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_preferred_audio_device(items, c.id, c.name, c.match_default), c.expected) << c.what;
  EXPECT_EQ(find_preferred_audio_device({}, std::monostate{}, "", true), -1);
  // No id matches an entry without one, not simply the first entry.
  EXPECT_EQ(find_preferred_audio_device({{"Mic", 1LL}}, std::monostate{}, "", true), -1);
}

}  // namespace
}  // namespace pv

/*
 * Feeds build_audio_device_catalog small hand-made lists and checks which entries come out, in
 * which order and with which ids. Both result lists start with a default entry that has no id.
 * Microphones come from the devices of one capture host API, or from the sound server's sources
 * when that argument is given; outputs come from the speakers and do not depend on the host APIs.
 */
#include "core/audio/audio_device_catalog.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

using audio_device_catalog::build_audio_device_catalog;

Json api(const char* name) { return {{"name", name}}; }
// The fields are Json rather than text and numbers so that a case can pass null or a wrong type.
// hostapi is an index into the host API list given along with the devices.
Json dev(Json name, Json hostapi, Json channels = 1) {
  return {{"name", std::move(name)}, {"hostapi", std::move(hostapi)}, {"max_input_channels", std::move(channels)}};
}
std::vector<QString> labels(const std::vector<AudioDeviceItem>& items) {
  std::vector<QString> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

TEST(AudioDeviceCatalogTest, MicrophonesComeFromTheFirstCaptureHostApiOnly) {
  // Index 2 is the one chosen: "alsa" matches despite its lower case, while the two before it are
  // passed over. Devices with hostapi 2 are therefore candidates, and the one with hostapi 3 is
  // not, although its API name also begins with ALSA.
  const Json apis = Json::array({api("OSS"), api("JACK Audio"), api("alsa"), api("ALSA second")});
  const Json devices = Json::array({
      dev("  Headset  ", 2),                            // 0: listed trimmed
      dev("Other API mic", 3),                          // 1: second capture host API
      dev("Speakers", 2, 0),                            // 2: output only
      dev("Null channels", 2, nullptr), dev("   ", 2),  // 4: blank name
      dev("Monitor LOOPBACK", 2),                       // 5: loopback device
      dev("Broken", nullptr),                           // 6: hostapi none: skipped
      dev("Headset", 2),                                // 7: duplicate name, own id
      dev("Text channels", 2, "x"),                     // 8: unconvertible channels
  });
  const AudioDeviceCatalog catalog = build_audio_device_catalog(apis, devices, {}, "Default mic", "Default out");
  ASSERT_EQ(catalog.microphones.size(), 3u);
  EXPECT_EQ(catalog.microphones[0], (AudioDeviceItem{"Default mic", std::monostate{}}));
  // A microphone's id is its position in the device list, not in the catalogue. Skipped devices
  // still count, so the second "Headset" keeps 7, and two equal names stay apart by their ids.
  EXPECT_EQ(catalog.microphones[1], (AudioDeviceItem{"Headset", 0LL}));
  EXPECT_EQ(catalog.microphones[2], (AudioDeviceItem{"Headset", 7LL}));
}

// With the sound server's sources the microphones are those, by their
// server names; the audio library's ALSA devices are not listed.
TEST(AudioDeviceCatalogTest, TheSoundServersSourcesReplaceTheAudioLibrarysDevices) {
  // Names are trimmed, and entries are told apart by server name: "Dup" repeats one already listed
  // and is dropped. A blank label falls back to the server name, but a blank server name leaves
  // nothing to select, so "Gone" is dropped. Four sources give two entries after the default.
  const std::vector<InputSource> sources = {
      {" Desk Microphone ", "alsa_input.usb"}, {"Dup", "alsa_input.usb"}, {"", "bluez_input.headset"}, {"Gone", " "}};
  // Passing the sources, even an empty list, turns the device list off; leaving the argument out,
  // as the other tests do, keeps the devices in use.
  const AudioDeviceCatalog catalog = build_audio_device_catalog(
      Json::array({api("ALSA")}), Json::array({dev("pulse", 0), dev("default", 0)}), {}, "Default mic", "", sources);
  ASSERT_EQ(catalog.microphones.size(), 3u);
  EXPECT_EQ(catalog.microphones[0], (AudioDeviceItem{"Default mic", std::monostate{}}));
  EXPECT_EQ(catalog.microphones[1], (AudioDeviceItem{"Desk Microphone", QString("alsa_input.usb")}));
  EXPECT_EQ(catalog.microphones[2], (AudioDeviceItem{"bluez_input.headset", QString("bluez_input.headset")}));
  // A server with no microphone lists only the default entry.
  EXPECT_EQ(labels(build_audio_device_catalog(Json::array({api("ALSA")}), Json::array({dev("pulse", 0)}), {}, "M", "",
                                              std::vector<InputSource>{})
                       .microphones),
            std::vector<QString>{"M"});
}

TEST(AudioDeviceCatalogTest, WithoutCaptureHostApiOnlyDefaultMicrophoneButOutputsStillListed) {
  // Outputs are also told apart by id, so "Dup" goes while the second "Speakers" stays with its
  // own sink. Unlike a source, a speaker with an empty name is dropped instead of being listed
  // under its id.
  const std::vector<Speaker> speakers = {
      {" Speakers ", "sink-a"}, {"Dup", "sink-a"}, {"", "sink-b"}, {"HDMI", ""}, {"Speakers", "sink-c"}};
  const AudioDeviceCatalog catalog =
      build_audio_device_catalog(Json::array({api("OSS")}), Json::array({dev("Mic", 0)}), speakers, "", "");
  // The label of the default entry is taken as given, even when empty; the entry itself is still
  // there.
  EXPECT_EQ(labels(catalog.microphones), std::vector<QString>{""});
  ASSERT_EQ(catalog.system_outputs.size(), 3u);
  EXPECT_EQ(catalog.system_outputs[0], (AudioDeviceItem{"", std::monostate{}}));
  EXPECT_EQ(catalog.system_outputs[1], (AudioDeviceItem{"Speakers", QString("sink-a")}));
  EXPECT_EQ(catalog.system_outputs[2], (AudioDeviceItem{"Speakers", QString("sink-c")}));
}

TEST(AudioDeviceCatalogTest, EmptyInputsGiveTheDefaultEntriesAndNonMapsThrow) {
  const AudioDeviceCatalog catalog = build_audio_device_catalog(Json::array(), Json::array(), {}, "M", "O");
  EXPECT_EQ(labels(catalog.microphones), std::vector<QString>{"M"});
  EXPECT_EQ(labels(catalog.system_outputs), std::vector<QString>{"O"});
  // A device that is no map at all is an error for the caller, whereas a map with unusable fields,
  // such as a null hostapi, is just skipped.
  EXPECT_THROW(build_audio_device_catalog(Json::array({api("ALSA")}), Json::array({42}), {}, "M", "O"),
               std::invalid_argument);
}

}  // namespace
}  // namespace pv

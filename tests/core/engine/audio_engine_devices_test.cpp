// The inputs of a capture: microphone resolution and its cache, the set-up
// ladder, the speaker rules of the loopback and the microphone mix. These run
// on the test thread made the native-audio owner, as the engine thread would.
#include <gtest/gtest.h>

#include <QtEndian>

#include "engine_test_support.h"

namespace pv {
namespace {

using namespace audio_engine_capture;
using testing::EngineTest;
using testing::FakeAudioBackend;
using testing::pcm_chunk;
namespace runtime = audio_backend_runtime;

// Fixture for the tests below, and the base of MixTest. A test scripts the fake backend or
// loopback, sets the engine's selection, runs the internal calls inside as_owner, and then
// compares return values, recorded traces and the depth of the native-audio lock.
class DevicesTest : public EngineTest {
 protected:
  // Runs f as the native-audio owner, with PortAudio initialised.
  template <class F>
  void as_owner(F f) {
    runtime::native_audio_runtime([&] {
      _ensure_imports();
      f();
    });
  }
  std::vector<std::string> engine_events() const { return traces->names(); }
  bool has_event(const std::string& name) const { return traces->count(name) > 0; }
  // Reduces a lookup to its device index, with nullopt for no device. Passing false forces a real
  // scan instead of an answer from the cache, but the cache slot is still updated by that scan.
  std::optional<int> found_index(bool allow_cached = true) {
    const auto found = internals(*engine)._find_wasapi_device(allow_cached);
    return found ? std::optional<int>(found->target_id) : std::nullopt;
  }
};

// The record holds no index of its own: a device's index is its position in the array given to
// set_devices. The name goes through fromUtf8 because some tests use non-ASCII letters.
Json dev(const char* name, int hostapi = 0, int channels = 2, double rate = 48000.0) {
  return FakeAudioBackend::device_record(QString::fromUtf8(name), hostapi, channels, rate);
}

TEST_F(DevicesTest, MicrophoneLookupTable) {
  // Host API 1 is the capture API; its default input is device 2.
  audio->backend->set_host_apis(FakeAudioBackend::host_api_list(1, 2, 2));
  // Position matters here. Device 0 bears the wanted name but sits on another host API, so a name
  // search has to pass over it. Devices 3 and 4 compare equal once spaces are trimmed and case is
  // folded, with ß becoming ss.
  audio->backend->set_devices(Json::array({
      dev("Straße Mic", 0),       // 0: other host API
      dev("Output", 1, 0),        // 1: no input channels
      dev("Default Mic", 1),      // 2: the default input
      dev("  STRASSE mic ", 1),   // 3
      dev("Strasse Mic", 1),      // 4: same name, higher index
      dev("Strasse Mic Pro", 1),  // 5: only starts with the name
  }));
  struct Case {
    const char* what;
    Json device_id;
    QString device_name;
    std::optional<int> expected;
  };
  // Example for index 2 with the name "Straße Mic": device 2 is "Default Mic", so the stored index
  // no longer fits and the name is searched. Device 0 is on the wrong host API, device 3 folds to
  // "strasse mic" and matches, and device 4 loses because its index is higher. With "Strasse" the
  // comparison covers the whole name, so the result is nothing rather than device 3 or the
  // default.
  const std::vector<Case> cases = {
      {"system default", nullptr, "", 2},
      {"saved name ignored without an index", "", "Strasse Mic", 2},
      {"non-numeric index is the default", "abc", "Strasse Mic", 2},
      {"index without a name", 5, "", 5},
      {"index given as text", " 4 ", "", 4},
      {"index whose name still matches", 3, "strasse mic", 3},
      {"index now another device: lowest index bearing the name", 2, QString::fromUtf8("Straße Mic"), 3},
      {"prefix is not the name", 2, "Strasse", std::nullopt},
      {"no input channels", 1, "", std::nullopt},
      {"negative index: only the name finds it", -1, "Default Mic", 2},
      {"out of range", 40, "", std::nullopt},
  };
  as_owner([&] {
    // The lookups bypass the cache, so an entry left by one row cannot answer the next.
    for (const Case& c : cases) {
      engine->device_id.set(c.device_id);
      engine->device_name.set(c.device_name);
      EXPECT_EQ(found_index(false), c.expected) << c.what;
    }
    // With a sound server, a text it lists is its source; one it does not
    // list, or no choice at all, is its default source. A stored index stays
    // the audio library's device.
    audio->loopback->set_input_sources(std::vector<InputSource>{{"Desk Microphone", "alsa_input.usb"}});
    // Each pair is a stored id and the source id it should give. A result that names a source
    // carries target_id -1, since it is no index of the audio library; the number 4 keeps its
    // index and names no source.
    for (const auto& [id, expected] : {std::pair{Json("alsa_input.usb"), "alsa_input.usb"},
                                       std::pair{Json("abc"), "@DEFAULT_SOURCE@"},
                                       std::pair{Json(nullptr), "@DEFAULT_SOURCE@"}, std::pair{Json(4), ""}}) {
      engine->device_id.set(id);
      // The numeric id needs the name device 4 really bears, otherwise the name check would send
      // the lookup to device 3, the lowest index with that name.
      engine->device_name.set(id.is_number() ? "Strasse Mic" : "Desk Microphone");
      const auto found = internals(*engine)._find_wasapi_device(false);
      ASSERT_TRUE(found) << id;
      EXPECT_EQ(found->source_id, expected) << id;
      EXPECT_EQ(found->target_id, *expected ? -1 : 4) << id;
    }
    // Withdraws the source list, so that the lookups below go through the host API again.
    audio->loopback->set_input_sources(std::nullopt);
    // Without the capture host API nothing is found and the cache stays.
    engine->device_id.set(3);
    engine->device_name.set("");
    // This successful lookup stores device 3 in the cache, which gives the last check of this
    // block an entry to find after the failed lookup.
    ASSERT_EQ(found_index(false), 3);
    audio->backend->set_host_apis(FakeAudioBackend::host_api_list(5, 2));
    EXPECT_EQ(found_index(false), std::nullopt);
    EXPECT_TRUE(internals(*engine)._cached_wasapi_microphone_entry().has_value());
  });
}

TEST_F(DevicesTest, DefaultInputMustBeAValidCaptureInput) {
  // The last argument is the default input: -1 is no device, 9 lies past the end of the two-device
  // list, and 1 is a device that belongs to host API 3. In none of these cases may the lookup
  // settle for device 0, although it is a usable input.
  const std::vector<Json> host_api_lists = {FakeAudioBackend::host_api_list(0, 1, -1),
                                            FakeAudioBackend::host_api_list(0, 1, 9),
                                            FakeAudioBackend::host_api_list(0, 1, 1)};
  audio->backend->set_devices(Json::array({dev("Mic"), dev("Other API", 3)}));
  as_owner([&] {
    for (const Json& apis : host_api_lists) {
      audio->backend->set_host_apis(apis);
      EXPECT_EQ(found_index(), std::nullopt);
    }
  });
}

// Walks the cache through one invalidation after another. _get_cached_wasapi_microphone checks the
// stored entry against the current selection and device list, and drops it with a reason when they
// disagree.
TEST_F(DevicesTest, CacheEntriesAreCheckedAndInvalidatedWithTheirReason) {
  audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
  audio->backend->set_devices(Json::array({dev("Mic A"), dev("Mic B")}));
  engine->device_id.set(1);
  engine->device_name.set("Mic B");
  // Collects the reasons in the order they were traced, so the final comparison checks the
  // sequence as well as the set.
  auto invalidations = [&] {
    std::vector<std::string> reasons;
    for (const auto& e : traces->events())
      if (e.event == "capture.microphone_cache.invalidated") reasons.push_back(e.payload["reason"]);
    return reasons;
  };
  as_owner([&] {
    // A lookup without the cache still fills it.
    ASSERT_EQ(found_index(false), 1);
    EXPECT_EQ(traces->count("capture.microphone_cache.refreshed"), 1);
    ASSERT_EQ(found_index(true), 1);
    EXPECT_EQ(traces->count("capture.microphone_cache.hit"), 1);

    engine->device_name.set("mic b");  // a change of letter case is a new selection
    EXPECT_FALSE(internals(*engine)._get_cached_wasapi_microphone());
    // The slot has to be filled again after each invalidation. An empty slot produces no event, so
    // without this the next reason would be absent from the list.
    found_index(false);
    // Index and name stay the same and only the sample rate moves from 48000 to 44100. That is
    // enough for the entry to count as another device.
    audio->backend->set_devices(Json::array({dev("Mic A"), dev("Mic B", 0, 2, 44100.0)}));
    EXPECT_FALSE(internals(*engine)._get_cached_wasapi_microphone());
    found_index(false);
    audio->backend->set_device_query_fails(true);
    EXPECT_FALSE(internals(*engine)._get_cached_wasapi_microphone());
    // Queries must work again before the next scan, or it could not refill the slot.
    audio->backend->set_device_query_fails(false);
    found_index(false);
    // The system default can move at any time, so an entry for a fixed device is not kept once the
    // selection is the default.
    engine->device_id.set(nullptr);
    EXPECT_FALSE(internals(*engine)._get_cached_wasapi_microphone());
    // An empty slot gives no event; an empty reason is "unknown".
    engine->_invalidate_cached_wasapi_microphone("late");
    engine->device_id.set(1);
    found_index(false);
    engine->_invalidate_cached_wasapi_microphone("");
  });
  EXPECT_EQ(invalidations(), (std::vector<std::string>{"selection_changed", "device_changed", "device_query_failed",
                                                       "system_default_dynamic", "unknown"}));
}

// Contrast with the test above: there, asking for the cached entry under a default selection
// traces "system_default_dynamic". Here a full lookup resolves the default itself, to device 0,
// and clears the old entry without an event.
TEST_F(DevicesTest, AcceptedSystemDefaultLookupEmptiesTheSlotSilently) {
  audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
  audio->backend->set_devices(Json::array({dev("Mic")}));
  engine->device_id.set(0);
  as_owner([&] {
    found_index();
    engine->device_id.set(nullptr);
    EXPECT_EQ(found_index(false), 0);
    EXPECT_FALSE(internals(*engine)._cached_wasapi_microphone_entry());
  });
  EXPECT_EQ(traces->count("capture.microphone_cache.invalidated"), 0);
}

// ---- the set-up ladder ----

TEST_F(DevicesTest, SetUpLadderEventsAndRefreshCounts) {
  // One row is a complete run of the set-up. The events are compared as a whole list, so an extra,
  // missing or reordered trace fails the row.
  struct Case {
    const char* what;
    Json device_id;
    Json devices;                // initial device list
    Json devices_after_refresh;  // null: unchanged
    int failing_opens;           // the first n opens fail
    // Runs one scan before the traces are cleared, so the row starts with a filled cache.
    bool prime_cache;
    QString source;
    bool expected;
    std::vector<std::string> events;
    // Counted as backend terminate calls, because a refresh shuts PortAudio down and starts it
    // again.
    int refreshes;
  };
  const Json one = Json::array({dev("Mic")});
  // Example, "found after refresh, open fails": device 3 is missing from the empty list, so a
  // retry is requested and the one refresh brings four devices. The scan caches device 3, open 1
  // fails and drops the entry, a second retry scans again without refreshing, and open 2 succeeds.
  // A default input behaves differently: it refreshes before its first lookup without an event and
  // is never cached, so two failed opens cost two refreshes.
  const std::vector<Case> cases = {
      {"cached microphone opens",
       0,
       one,
       nullptr,
       0,
       true,
       "micro",
       true,
       {"capture.microphone_cache.hit", "capture.stream.ready"},
       0},
      {"stale cache falls back to a scan",
       0,
       one,
       nullptr,
       1,
       true,
       "micro",
       true,
       {"capture.microphone_cache.hit", "capture.stream.open_failed", "capture.microphone_cache.invalidated",
        "capture.microphone_cache.fallback_scan", "capture.microphone_cache.refreshed", "capture.stream.ready"},
       0},
      {"default input refreshes first and opens",
       nullptr,
       one,
       nullptr,
       0,
       false,
       "micro",
       true,
       {"capture.stream.ready"},
       1},
      {"missing device: refresh and rescan",
       3,
       Json::array(),
       Json::array({dev("a"), dev("b"), dev("c"), dev("d")}),
       0,
       false,
       "micro",
       true,
       {"capture.stream.retry_requested", "capture.device_snapshot.refreshed", "capture.microphone_cache.refreshed",
        "capture.stream.ready"},
       1},
      {"found after refresh, open fails: rescan without a second refresh",
       3,
       Json::array(),
       Json::array({dev("a"), dev("b"), dev("c"), dev("d")}),
       1,
       false,
       "micro",
       true,
       {"capture.stream.retry_requested", "capture.device_snapshot.refreshed", "capture.microphone_cache.refreshed",
        "capture.stream.open_failed", "capture.microphone_cache.invalidated", "capture.stream.retry_requested",
        "capture.microphone_cache.refreshed", "capture.stream.ready", "capture.stream.retry_succeeded"},
       1},
      {"default input, open fails twice",
       nullptr,
       one,
       nullptr,
       2,
       false,
       "micro",
       false,
       {"capture.stream.open_failed", "capture.stream.retry_requested", "capture.device_snapshot.refreshed",
        "capture.stream.open_failed", "capture.stream.retry_failed"},
       2},
      {"a default input without channels is not found",
       nullptr,
       Json::array({dev("Mic", 0, 0)}),
       nullptr,
       0,
       false,
       "micro",
       false,
       {"capture.stream.retry_requested", "capture.device_snapshot.refreshed", "capture.setup_failed"},
       2},
      {"another source gets no retries",
       0,
       Json::array(),
       nullptr,
       0,
       false,
       "meeting",
       false,
       {"capture.setup_failed"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the fixture for each row, so that cache, traces and call counts do not carry over.
    // The calls stay balanced: the framework's own SetUp pairs with the first TearDown, and its
    // final TearDown with the last SetUp.
    TearDown();
    SetUp();
    audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
    audio->backend->set_devices(c.devices);
    engine->device_id.set(c.device_id);
    as_owner([&] {
      if (c.prime_cache) found_index(false);
      traces->clear();
      // Set while PortAudio is already initialised, so the new list appears only when a refresh
      // initialises it again, and the first lookup still sees the old one.
      if (!c.devices_after_refresh.is_null()) audio->backend->set_devices_after_initialize(c.devices_after_refresh);
      int opens = 0;
      audio->backend->set_open_hook([&](const InputStreamParameters&) {
        // With failing_opens at 2, opens 1 and 2 throw and a third would succeed.
        if (++opens <= c.failing_opens) throw AudioBackendError("open", "device busy");
      });
      // Starting PortAudio or priming the cache may already have changed the counter, so only the
      // difference is compared.
      const int terminates = audio->backend->terminate_calls();
      EXPECT_EQ(internals(*engine)._setup_audio_resilience(c.source), c.expected);
      EXPECT_EQ(engine_events(), c.events);
      EXPECT_EQ(audio->backend->terminate_calls() - terminates, c.refreshes);
      EXPECT_EQ(internals(*engine).stream != nullptr, c.expected);
      // An open stream holds exactly one extra count of the native-audio lock.
      EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), c.expected ? 2 : 1);
      // Closing twice is deliberate: the second call must not give back a lock count that the
      // stream no longer holds, so the depth has to stay at 1.
      internals(*engine)._close_input_stream();
      internals(*engine)._close_input_stream();
      EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
    });
  }
}

TEST_F(DevicesTest, OpeningChecksChannelsAndAnnotatesOutOfMemoryFailures) {
  audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
  audio->backend->set_devices(Json::array({dev("Mic")}));
  as_owner([&] {
    // A device without input channels is refused before the backend is asked to open anything,
    // hence no open call and no extra lock count.
    EXPECT_FALSE(internals(*engine)._open_wasapi_input_stream("micro", DeviceLookup{0, dev("Mic", 0, 0), {}}));
    EXPECT_EQ(internals(*engine)._capture_setup_failure->reason, "no_channels");
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
    EXPECT_EQ(audio->backend->open_calls(), 0);

    struct Case {
      int pa_code;
      std::optional<AudioBackend::HostError> host_error;
      bool annotated;
    };
    // The annotation needs both conditions: the insufficient-memory code and a host error that
    // appeared during the open. The second row lacks the host error and the third has another
    // code, so neither is annotated.
    const std::vector<Case> cases = {
        {PA_INSUFFICIENT_MEMORY, AudioBackend::HostError{CAPTURE_HOST_API_NAME, -12}, true},
        {PA_INSUFFICIENT_MEMORY, std::nullopt, false},
        {-9996, AudioBackend::HostError{CAPTURE_HOST_API_NAME, -12}, false}};
    for (const Case& c : cases) {
      // Clears the host error before each open. The hook then sets it during the call, which is
      // how the engine can tell that the value changed because of this attempt.
      audio->backend->set_host_error(std::nullopt);
      audio->backend->set_open_hook([&](const InputStreamParameters&) {
        audio->backend->set_host_error(c.host_error);
        throw AudioBackendError("open", "cannot open", Json{{"pa_error_code", c.pa_code}});
      });
      EXPECT_FALSE(internals(*engine)._open_wasapi_input_stream("micro", DeviceLookup{0, dev("Mic"), {}}));
      ASSERT_TRUE(internals(*engine)._capture_setup_failure);
      EXPECT_EQ(internals(*engine)._capture_setup_failure->reason, "stream_open_failed");
      // The failure keeps the original exception, so it has to be rethrown to reach the attributes
      // attached to it.
      try {
        std::rethrow_exception(internals(*engine)._capture_setup_failure->error);
      } catch (const Error& e) {
        EXPECT_EQ(e.attributes().contains("parlovance_diagnostics"), c.annotated);
        if (c.annotated) {
          EXPECT_EQ(e.attributes()["parlovance_diagnostics"]["wasapi_hresult_candidate"], -12);
          EXPECT_EQ(e.attributes()["parlovance_diagnostics"]["wasapi_host_error_changed"], true);
        }
      }
      // A failed open has to return the lock count it took, or the depth would grow with each
      // attempt.
      EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
    }
  });
}

TEST_F(DevicesTest, EveryOverflowingReadIsTracedAndStillDelivered) {
  audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
  audio->backend->set_devices(Json::array({dev("Mic")}));
  // The second field marks an overflow, so each read from this fake reports one along with its
  // samples.
  audio->backend->set_reader([](int, int frames) { return InputChunk{pcm_chunk(7, frames), true}; });
  as_owner([&] {
    // With no stream open yet, a read gives no chunk. It also adds no status trace, as the count
    // of 2 below shows.
    EXPECT_FALSE(internals(*engine)._read_input_stream_chunk("micro", 1, std::stop_token()));
    ASSERT_TRUE(internals(*engine)._setup_audio_resilience("micro"));
    // 640 mono frames of 16 bits make 1280 bytes; the overflow flag does not shorten the chunk.
    EXPECT_EQ(internals(*engine)._read_input_stream_chunk("", 4, std::stop_token())->size(), 1280);
    EXPECT_EQ(internals(*engine)._read_input_stream_chunk("micro", 4, std::stop_token())->size(), 1280);
    internals(*engine)._close_input_stream();
  });
  EXPECT_EQ(traces->count("capture.stream.status"), 2);
  EXPECT_EQ(traces->payload("capture.stream.status")["source"], "micro");
  EXPECT_EQ(traces->payload("capture.stream.status")["status"], "input_overflow");
}

// ---- system-audio loopback ----

TEST_F(DevicesTest, SpeakerRulesIdThenExactNameThenSubstringThenDefault) {
  audio->loopback->set_speakers({{"Headphones (USB)", "usb"},
                                 {"Living room speakers", "hdmi"},
                                 {"Speakers", "analog"},
                                 {"Desk Speakers", "desk"}});
  audio->loopback->set_default_speaker({"Speakers", "analog"});
  struct Case {
    QString id;
    QString name;
    QString expected_id;
    const char* strategy;
  };
  // The id is trimmed but compared with case, so "HDMI" falls through to the default, while names
  // ignore case and outer spaces. " SPEAKERS " must give "analog": a substring search run first
  // would stop at "Living room speakers", which stands earlier in the list. The two names for the
  // system output select the default directly.
  const std::vector<Case> cases = {
      {"hdmi", "Speakers", "hdmi", "id"},
      {" usb ", "", "usb", "id"},
      {"gone", " SPEAKERS ", "analog", "name-exact"},
      {"", "speakers (", "", "default"},
      {"", "desk", "desk", "name-substring"},
      {"", "room", "hdmi", "name-substring"},
      {"", "  System Default Output ", "analog", "default"},
      {"", "sortie systeme par defaut", "analog", "default"},
      {"HDMI", "", "analog", "default"},
  };
  as_owner([&] {
    for (const Case& c : cases) {
      traces->clear();
      engine->system_audio_device_id.set(c.id);
      engine->system_audio_device_name.set(c.name);
      const auto speaker = internals(*engine)._resolve_system_audio_speaker();
      ASSERT_TRUE(speaker) << c.name.toStdString();
      EXPECT_EQ(speaker->id, c.expected_id.isEmpty() ? "analog" : c.expected_id) << c.name.toStdString();
      // The trace's redaction masks "name-exact" and "name-substring" as key-shaped tokens.
      if (!QString(c.strategy).contains('-')) {
        EXPECT_EQ(traces->payload("system_audio.speaker.resolved")["strategy"], c.strategy) << c.name.toStdString();
      }
    }
  });
}

TEST_F(DevicesTest, SpeakerFailuresLeaveNoDevice) {
  struct Case {
    std::function<void(testing::FakeLoopbackFacility&)> script;
    const char* event;
  };
  // Each cause has its own event but ends in the same "no_device" reason. In the last row a
  // speaker is listed but no default is set, so resolution fails at its final step.
  const std::vector<Case> cases = {
      {[](auto& f) { f.set_enumeration_fails(true); }, "system_audio.speakers.enumeration_failed"},
      {[](auto& f) { f.set_speakers({}); }, "system_audio.speakers.empty"},
      {[](auto& f) {
         f.set_speakers({{"A", "a"}});
       },
       "system_audio.default_speaker_failed"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    c.script(*audio->loopback);
    as_owner([&] {
      EXPECT_FALSE(internals(*engine)._setup_audio_resilience("system_audio"));
      EXPECT_EQ(internals(*engine)._capture_setup_failure->reason, "no_device");
    });
    EXPECT_EQ(traces->count(c.event), 1) << c.event;
    EXPECT_EQ(traces->payload("capture.setup_failed")["reason"], "no_device");
  }
}

TEST_F(DevicesTest, LoopbackOpensByIdOrNameAndReopeningClosesTheFirst) {
  audio->loopback->set_speakers({{"Nameless id", ""}});
  audio->loopback->set_default_speaker({"Speakers", "analog"});
  engine->system_audio_device_name.set("Nameless id");
  as_owner([&] {
    ASSERT_TRUE(internals(*engine)._setup_system_audio_loopback());
    // The second set-up replaces the recorder instead of adding one: two have been opened in
    // total, yet only one is open afterwards.
    ASSERT_TRUE(internals(*engine)._setup_system_audio_loopback());
    EXPECT_EQ(audio->loopback->recorders_opened(), 2);
    EXPECT_EQ(audio->loopback->open_recorders(), 1);
    EXPECT_TRUE(engine->is_capture_backend_busy());
    internals(*engine)._close_system_audio_loopback();
    EXPECT_EQ(audio->loopback->open_recorders(), 0);
    // After a failed open no recorder may remain set, since later code could take it for a running
    // loopback.
    audio->loopback->set_open_fails(true);
    EXPECT_FALSE(internals(*engine)._setup_system_audio_loopback());
    EXPECT_EQ(internals(*engine)._capture_setup_failure->reason, "loopback_open_failed");
    EXPECT_FALSE(internals(*engine).loopback_recorder);
  });
  const auto lookups = audio->loopback->source_lookups();
  ASSERT_FALSE(lookups.empty());
  // The lookup receives both the id and the name of the resolved speaker, so a source can be found
  // by either.
  EXPECT_EQ(lookups.front(), (std::pair<QString, QString>{"", "Nameless id"}));
  EXPECT_EQ(traces->count("system_audio.loopback.open_failed"), 1);
}

// A block holds frames, channels and interleaved samples. Channels are averaged, the mean is
// clipped to -1..1 and then scaled by 32767, so 0.5 and -0.5 give 0, 1.5 gives 32767, and the
// lowest result is -32767, not -32768.
TEST(LoopbackConversionTest, MeanClipScaleAndRoundHalfToEven) {
  auto first_sample = [](FloatBlock block) {
    const QByteArray pcm = AudioEngineTestAccess::_float_block_to_pcm16(block);
    return qFromLittleEndian<qint16>(pcm.constData());
  };
  EXPECT_EQ(first_sample({1, 2, {0.5f, -0.5f}}), 0);
  EXPECT_EQ(first_sample({1, 1, {1.5f}}), 32767);
  EXPECT_EQ(first_sample({1, 1, {-1.0f}}), -32767);
  EXPECT_EQ(first_sample({1, 1, {-4.0f}}), -32767);
  // 0.5 / 32767 * 32767 and 1.5 / 32767 * 32767 lie on ties: to even.
  EXPECT_EQ(first_sample({1, 1, {0.5f / 32767.0f}}), 0);
  EXPECT_EQ(first_sample({1, 1, {1.5f / 32767.0f}}), 2);
  // 640 stereo frames are 1280 floats; averaged to mono they become 640 samples of two bytes.
  EXPECT_EQ(AudioEngineTestAccess::_float_block_to_pcm16(FloatBlock{640, 2, std::vector<float>(1280, 0.25f)}).size(),
            1280);
}

// ---- microphone mix ----

class MixTest : public DevicesTest {
 protected:
  // The base set-up has to run first because it provides the audio fakes. The scripted microphone
  // then reports "available" waiting frames, and each read subtracts what it takes.
  void SetUp() override {
    DevicesTest::SetUp();
    audio->backend->set_host_apis(FakeAudioBackend::host_api_list());
    audio->backend->set_devices(Json::array({dev("Mic")}));
    audio->backend->set_available([this](int) { return available.load(); });
    audio->backend->set_reader([this](int, int frames) {
      available -= frames;
      QByteArray out;
      for (int i = 0; i < frames; ++i) {
        QByteArray one(2, '\0');
        // Samples form a rising ramp, so the value of a mixed sample shows exactly which
        // microphone frame it came from.
        qToLittleEndian<qint16>(static_cast<qint16>(next_sample++), one.data());
        out += one;
      }
      return InputChunk{out, false};
    });
  }
  static qint16 sample(const QByteArray& pcm, int i) { return qFromLittleEndian<qint16>(pcm.constData() + 2 * i); }

  std::atomic<long> available = 0;
  std::atomic<int> next_sample = 1;
};

TEST_F(MixTest, MicrophoneSamplesAreLaidOntoTheChunkStart) {
  as_owner([&] {
    // The sync opens the microphone, whose stream holds one lock count of its own, as the capture
    // stream does.
    internals(*engine)._sync_system_audio_microphone();
    ASSERT_TRUE(internals(*engine)._system_audio_microphone_stream);
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 2);
    available = 100;
    const QByteArray mixed = internals(*engine)._mix_system_audio_microphone(pcm_chunk(1000));
    EXPECT_EQ(mixed.size(), 1280);
    // The ramp starts at 1, so sample 0 is 1000 + 1 and sample 99 is 1000 + 100. From sample 100
    // on there is no microphone data and the loopback passes unchanged.
    EXPECT_EQ(sample(mixed, 0), 1001);
    EXPECT_EQ(sample(mixed, 99), 1100);
    EXPECT_EQ(sample(mixed, 100), 1000);
    EXPECT_TRUE(internals(*engine)._system_audio_microphone_backlog.isEmpty());

    // More than 640 + 1600 frames waiting: only the newest survive.
    next_sample = 1;
    available = 3000;
    const QByteArray second = internals(*engine)._mix_system_audio_microphone(pcm_chunk(0));
    // The limit is 640 + 1600 = 2240 frames, so the oldest 760 of 3000 are dropped and the first
    // mixed value is 761. The chunk uses 640 frames and 1600 stay in the backlog, at two bytes
    // each.
    EXPECT_EQ(sample(second, 0), 3000 - 2240 + 1);
    EXPECT_EQ(internals(*engine)._system_audio_microphone_backlog.size(), 2 * 1600);

    // Saturation both ways.
    internals(*engine)._system_audio_microphone_backlog.clear();
    next_sample = 30000;
    available = 2;
    QByteArray loud = pcm_chunk(30000, 2);
    EXPECT_EQ(sample(internals(*engine)._mix_system_audio_microphone(loud), 0), 32767);
    next_sample = -30000;
    available = 1;
    EXPECT_EQ(sample(internals(*engine)._mix_system_audio_microphone(pcm_chunk(-30000, 1)), 0), -32768);

    // Switched off: the next sync closes the microphone; chunks pass as they are.
    engine->system_audio_include_microphone = false;
    internals(*engine)._sync_system_audio_microphone();
    EXPECT_FALSE(internals(*engine)._system_audio_microphone_stream);
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
    available = 640;
    EXPECT_EQ(internals(*engine)._mix_system_audio_microphone(pcm_chunk(5)), pcm_chunk(5));

    // A meeting mixes the microphone in whatever the setting says.
    internals(*engine)._meeting_capture_active = true;
    internals(*engine)._sync_system_audio_microphone();
    EXPECT_TRUE(internals(*engine)._system_audio_microphone_stream);
    internals(*engine)._close_system_audio_microphone();
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
  });
}

TEST_F(MixTest, AMissingOrFailingMicrophoneLeavesLoopbackOnly) {
  as_owner([&] {
    audio->backend->set_devices(Json::array());
    // Three syncs give one trace: after the first failed attempt the request flag stops the later
    // ones from trying, and reporting, again.
    for (int i = 0; i < 3; ++i) internals(*engine)._sync_system_audio_microphone();
    EXPECT_EQ(traces->count("system_audio.microphone.unavailable"), 1);
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);

    audio->backend->set_devices(Json::array({dev("Mic")}));
    // Resetting the flag permits one new attempt. Without it, the sync below would not open the
    // microphone that has now appeared.
    internals(*engine)._system_audio_microphone_requested = false;
    internals(*engine)._sync_system_audio_microphone();
    ASSERT_TRUE(internals(*engine)._system_audio_microphone_stream);
    // The error strikes when the mix asks how many frames are waiting. The mix must swallow it,
    // return the loopback chunk unchanged and close the microphone.
    audio->backend->set_available([](int) -> long { throw AudioBackendError("read", "unplugged"); });
    EXPECT_EQ(internals(*engine)._mix_system_audio_microphone(pcm_chunk(9)), pcm_chunk(9));
    EXPECT_EQ(traces->count("system_audio.microphone.read_failed"), 1);
    EXPECT_FALSE(internals(*engine)._system_audio_microphone_stream);
    // The device is still listed, but a microphone that failed while reading is not reopened by
    // the next sync, and its lock count has been returned.
    internals(*engine)._sync_system_audio_microphone();
    EXPECT_FALSE(internals(*engine)._system_audio_microphone_stream);
    EXPECT_EQ(runtime::SOUNDDEVICE_RUNTIME_LOCK.depth_of_current_thread(), 1);
  });
}

}  // namespace
}  // namespace pv

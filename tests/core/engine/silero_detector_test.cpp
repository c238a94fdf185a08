#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cmath>

#include "core/common/error.h"
#include "core/engine/silero_vad.h"
#include "platform/dynamic_library.h"
#include "support/temp_env.h"

namespace pv {
namespace {

using namespace silero_vad;

const QString STAND_IN_SERVER = QStringLiteral(PV_FAKES_DIR "/vad_server");
const QString STAND_IN_MODEL = STAND_IN_SERVER + "/ggml-silero-v6.2.0.bin";

QByteArray pcm(const std::vector<std::pair<double, double>>& parts) {  // (seconds, amplitude)
  QByteArray out;
  for (const auto& [seconds, amplitude] : parts) {
    const auto frames = static_cast<qint64>(seconds * 16000);
    for (qint64 i = 0; i < frames; ++i) {
      const auto value = static_cast<std::int16_t>(amplitude * 32767 * std::sin(i * 0.2));
      out.append(static_cast<char>(value & 0xff));
      out.append(static_cast<char>((value >> 8) & 0xff));
    }
  }
  return out;
}

// What the stand-in library last received.
std::string stand_in_report() {
  const auto library = load_dynamic_library(STAND_IN_SERVER + "/" + ENGINE_LIBRARY_FILENAME);
  auto report = reinterpret_cast<const char* (*)()>(library->symbol("stand_in_vad_report"));
  return report ? report() : "";
}

// Contexts the stand-in library created and that were not freed.
int stand_in_live_contexts() {
  const auto library = load_dynamic_library(STAND_IN_SERVER + "/" + ENGINE_LIBRARY_FILENAME);
  auto live = reinterpret_cast<int (*)()>(library->symbol("stand_in_vad_live_contexts"));
  return live ? live() : -1;
}

class SileroDetectorTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (silero_vad_sha256() != QLatin1String(PV_STAND_IN_SILERO_VAD_SHA256))
      GTEST_SKIP() << "the build checks another model digest";
  }
};

TEST_F(SileroDetectorTest, FindsSpeechWithTheDictationParameters) {
  SileroSpeechDetector detector(STAND_IN_SERVER, STAND_IN_MODEL);
  EXPECT_EQ(stand_in_report(), "init n_threads=1 use_gpu=0 gpu_device=7");
  // 1 s quiet, 1 s speech, 5 s quiet, 1 s speech, 1 s quiet: the dictation
  // padding (400 ms) and minimum silence (2 s) keep the two apart.
  const auto spans = detector.speech_spans(pcm({{1, 0}, {1, 0.5}, {5, 0}, {1, 0.5}, {1, 0}}));
  EXPECT_EQ(spans, (std::vector<std::pair<qint64, qint64>>{{9600, 38400}, {105600, 134400}}));
  EXPECT_EQ(stand_in_report(),
            "detect threshold=0.50 min_speech=0 min_silence=2000 max_speech=30.0 pad=400 overlap=0.10 samples=144000");
  EXPECT_TRUE(detector.speech_spans(QByteArray()).empty());
  EXPECT_THROW(detector.speech_spans(QByteArray(3, '\0')), std::invalid_argument);
}

TEST_F(SileroDetectorTest, BlocksGiveTheSameSpansAsTheWholeCapture) {
  SileroSpeechDetector detector(STAND_IN_SERVER, STAND_IN_MODEL);
  // Speech that starts and ends inside blocks, in blocks that cut samples'
  // neighbourhoods at odd places and come shorter than asked for.
  const QByteArray audio = pcm({{2.3, 0}, {0.7, 0.5}, {3.1, 0}, {1.9, 0.4}, {2.2, 0}, {0.05, 0.6}, {0.6, 0}});
  const auto whole = detector.speech_spans(audio);
  const std::string whole_report = stand_in_report();
  ASSERT_GE(whole.size(), 2u);
  for (const qint64 block : {qint64{1}, qint64{777}, qint64{1 << 16}, qint64{1 << 20}}) {
    SCOPED_TRACE(block);
    qint64 at = 0;
    std::vector<qint64> asked;
    const auto frames = static_cast<qint64>(audio.size() / 2);
    const auto spans = detector.speech_spans_in_blocks(frames, [&](qint64 max_frames) {
      asked.push_back(max_frames);
      const qint64 n = std::min(block, max_frames);
      const QByteArray out = audio.mid(2 * at, 2 * n);
      at += out.size() / 2;
      return out;
    });
    EXPECT_EQ(spans, whole);
    EXPECT_EQ(stand_in_report(), whole_report);
    EXPECT_EQ(at, frames);
    // Never more than a bounded block at a time.
    EXPECT_LE(*std::max_element(asked.begin(), asked.end()), qint64{1 << 16});
  }
  // Fewer frames than announced: detection runs over what came.
  qint64 at = 0;
  const auto spans = detector.speech_spans_in_blocks(1000000, [&](qint64 max_frames) {
    const QByteArray out = audio.mid(2 * at, 2 * max_frames);
    at += out.size() / 2;
    return out;
  });
  EXPECT_EQ(spans, whole);
}

TEST_F(SileroDetectorTest, LibraryTimesAreRoundedFilteredAndClamped) {
  struct Case {
    const char* script;
    std::vector<std::pair<qint64, qint64>> spans;
  };
  const Case cases[] = {
      // 12.5 hundredths -> sample 2000; 0.01 -> 1.6 -> 2; halves go to the even sample.
      {"segments:12.5,20", {{2000, 3200}}},
      {"segments:0,0.01", {{0, 2}}},
      {"segments:0.015625,0.046875", {{2, 8}}},
      // An end not after the start is dropped; ends past the input and
      // negative starts are clamped (the input holds 4000 samples); a span
      // wholly past the input is dropped.
      {"segments:5,5;3,2;-1,4;9,30;30,40", {{0, 640}, {1440, 4000}}},
  };
  SileroSpeechDetector detector(STAND_IN_SERVER, STAND_IN_MODEL);
  for (const auto& c : cases) {
    testing::ScopedEnv scripted;
    scripted.set("PV_STAND_IN_VAD_SCRIPT", c.script);
    EXPECT_EQ(detector.speech_spans(QByteArray(8000, '\0')), c.spans) << c.script;
  }
}

TEST_F(SileroDetectorTest, FailuresOfTheModelTheLibraryAndTheContext) {
  try {
    SileroSpeechDetector(path("no-library-here"), path("absent.bin"));
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), "silero_vad_model_missing");  // the library is not touched
  }
  EXPECT_THROW(SileroSpeechDetector(path("no-library-here"), STAND_IN_MODEL), LibraryLoadError);
  {
    testing::ScopedEnv scripted;
    scripted.set("PV_STAND_IN_VAD_SCRIPT", "init_fail");
    try {
      SileroSpeechDetector(STAND_IN_SERVER, STAND_IN_MODEL);
      FAIL();
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), "silero_vad_init_failed");
    }
  }
  SileroSpeechDetector detector(STAND_IN_SERVER, STAND_IN_MODEL);
  {
    testing::ScopedEnv scripted;
    scripted.set("PV_STAND_IN_VAD_SCRIPT", "detect_fail");
    try {
      detector.speech_spans(QByteArray(320, '\0'));
      FAIL();
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), "silero_vad_detection_failed");
    }
  }
  EXPECT_TRUE(detector.speech_spans(QByteArray(320, '\0')).empty());  // still usable
}

TEST_F(SileroDetectorTest, TheContextIsFreedWithTheDetector) {
  const int before = stand_in_live_contexts();
  ASSERT_GE(before, 0);
  {
    SileroSpeechDetector detector(STAND_IN_SERVER, STAND_IN_MODEL);
    EXPECT_EQ(stand_in_live_contexts(), before + 1);
    detector.speech_spans(QByteArray(320, '\0'));
  }
  EXPECT_EQ(stand_in_live_contexts(), before);
}

TEST_F(SileroDetectorTest, LibraryIsLoadedByItsPathAndNeedsEveryEntryPoint) {
  // A copy of the stand-in in another folder loads from there.
  QDir(root()).mkpath("copy");
  ASSERT_TRUE(QFile::copy(STAND_IN_SERVER + "/" + ENGINE_LIBRARY_FILENAME, path("copy/") + ENGINE_LIBRARY_FILENAME));
  SileroSpeechDetector copied(path("copy"), STAND_IN_MODEL);
  EXPECT_TRUE(copied.speech_spans(QByteArray()).empty());

  // A shared library without the voice activity functions is refused.
  Dl_info math{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::sin)), &math), 0);
  QDir(root()).mkpath("other");
  ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(math.dli_fname), path("other/") + ENGINE_LIBRARY_FILENAME));
  EXPECT_THROW(SileroSpeechDetector(path("other"), STAND_IN_MODEL), LibraryLoadError);
}

}  // namespace
}  // namespace pv

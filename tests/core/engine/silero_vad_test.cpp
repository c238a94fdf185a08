#include "core/engine/silero_vad.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "support/temp_env.h"

namespace pv {
namespace {

using namespace silero_vad;

const QString STAND_IN_MODEL = QStringLiteral(PV_FAKES_DIR "/vad_server/ggml-silero-v6.2.0.bin");

class SileroModelTest : public testing::TempEnvTest {};

TEST_F(SileroModelTest, ModelCheckNamesWhyTheFileCannotBeUsed) {
  // One byte short, so the size alone rejects it; the next file has the exact size, so only its
  // digest can.
  const QString short_file = write_file("short.bin", QByteArray(SILERO_VAD_SIZE - 1, 'x'));
  const QString wrong = write_file("wrong.bin", QByteArray(SILERO_VAD_SIZE, 'x'));
  const QString plain = write_file("plain.txt", "x");
  QDir(root()).mkpath("folder");
  struct Case {
    QString path;
    std::optional<QString> reason;
  };
  // Blank text counts as no path at all. A path that runs through a regular file, as
  // plain.txt/model.bin does, is reported like an absent one.
  const Case cases[] = {
      {"", "not_configured"},          {" \t ", "not_configured"},
      {path("absent.bin"), "missing"}, {plain + "/model.bin", "missing"},
      {path("folder"), "not_file"},    {short_file, "size_mismatch"},
      {wrong, "hash_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(silero_vad_model_invalid_reason(c.path), c.reason) << c.path.toStdString();
}

TEST_F(SileroModelTest, StandInModelPassesTheCheck) {
  if (silero_vad_sha256() != QLatin1String(PV_STAND_IN_SILERO_VAD_SHA256))
    GTEST_SKIP() << "the build checks another model digest";
  EXPECT_EQ(silero_vad_model_invalid_reason(STAND_IN_MODEL), std::nullopt);
  // The same bytes anywhere else pass too; one changed byte does not.
  QFile source(STAND_IN_MODEL);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  QByteArray bytes = source.readAll();
  EXPECT_EQ(silero_vad_model_invalid_reason(write_file("copy.bin", bytes)), std::nullopt);
  // Flipping one bit keeps the size, so the rejection has to come from the contents.
  bytes[100] = bytes[100] ^ 1;
  EXPECT_EQ(silero_vad_model_invalid_reason(write_file("changed.bin", bytes)), "hash_mismatch");
}

TEST_F(SileroModelTest, AModelChangedInPlaceAfterItsCheckFailsTheNext) {
  if (silero_vad_sha256() != QLatin1String(PV_STAND_IN_SILERO_VAD_SHA256))
    GTEST_SKIP() << "the build checks another model digest";
  QFile source(STAND_IN_MODEL);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();
  const QString model = write_file("model.bin", bytes);
  EXPECT_EQ(silero_vad_model_invalid_reason(model), std::nullopt);
  // Asked again with the file untouched, so a repeated acceptance is covered before the change
  // below.
  EXPECT_EQ(silero_vad_model_invalid_reason(model), std::nullopt);
  // One byte written over, the file kept: same name, inode and size.
  QFile file(model);
  ASSERT_TRUE(file.open(QIODevice::ReadWrite));
  ASSERT_TRUE(file.seek(100));
  ASSERT_EQ(file.write(QByteArray(1, static_cast<char>(bytes[100] ^ 1))), 1);
  // Closing writes out the buffered byte first; flushed later, it would replace the time set
  // below.
  file.close();
  // Stamped a second later, as a write that came after a clock tick is.
  QFile stamped(model);
  ASSERT_TRUE(stamped.open(QIODevice::ReadWrite));
  ASSERT_TRUE(stamped.setFileTime(stamped.fileTime(QFileDevice::FileModificationTime).addSecs(1),
                                  QFileDevice::FileModificationTime));
  stamped.close();
  EXPECT_EQ(silero_vad_model_invalid_reason(model), "hash_mismatch");
}

TEST_F(SileroModelTest, UnreadableFileOfTheRightSize) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // With the right size the check gets as far as reading; were the contents readable, the answer
  // would be hash_mismatch.
  const QString locked = write_file("locked.bin", QByteArray(SILERO_VAD_SIZE, 'x'));
  ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
  EXPECT_EQ(silero_vad_model_invalid_reason(locked), "unreadable");
}

TEST(SileroFormFieldsTest, DictationAndFileValues) {
  const FormFields dictation{{"vad", "true"},
                             {"vad_threshold", "0.50"},
                             {"vad_min_speech_duration_ms", "0"},
                             {"vad_min_silence_duration_ms", "2000"},
                             {"vad_speech_pad_ms", "400"},
                             {"vad_samples_overlap", "0.10"}};
  const FormFields file{{"vad", "true"},
                        {"vad_threshold", "0.50"},
                        {"vad_min_speech_duration_ms", "100"},
                        {"vad_min_silence_duration_ms", "250"},
                        {"vad_speech_pad_ms", "100"},
                        {"vad_samples_overlap", "0.10"}};
  // The second argument selects the dictation values and defaults to the file ones. Values are
  // compared as text, so 0.50 must keep its trailing zero.
  EXPECT_EQ(build_silero_vad_form_fields(true, true), dictation);
  EXPECT_EQ(build_silero_vad_form_fields(true), file);
  // With the first argument false, the dictation choice adds nothing.
  EXPECT_TRUE(build_silero_vad_form_fields(false, true).empty());

  const FormFields guard{{"no_language_probabilities", "true"}};
  // Surrounding spaces and letter case do not matter in the format name.
  EXPECT_EQ(build_verbose_json_guard_fields(" VERBOSE_JSON "), guard);
  EXPECT_TRUE(build_verbose_json_guard_fields("json").empty());
  EXPECT_TRUE(build_verbose_json_guard_fields(QString()).empty());
}

TEST(SpeechTimesTest, SpeechOnlyTimesMapOntoTheCapture) {
  const SpeechSpans spans{{1.0, 2.5}, {4.0, 5.0}};
  struct Case {
    double speech;
    double source;
  };
  // Laid end to end, the spans cover 0 to 1.5 and 1.5 to 2.5 of speech time. So 1.6 is 0.1 into
  // the second span, giving 4.1, while exactly 1.5 stays at the first span's end, 2.5, rather than
  // jumping to 4.0. Past the last span the excess is added on: 3.0 gives 5.5. Negative times stop
  // at the first start, and 0.0004 comes back as 1.0, not 1.0004.
  const Case cases[] = {{0.0, 1.0}, {1.5, 2.5}, {1.6, 4.1}, {2.5, 5.0}, {3.0, 5.5}, {-0.2, 1.0}, {0.0004, 1.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_source_seconds(c.speech, spans), c.source) << c.speech;
  // Without spans the time is returned as it came, with all its decimals.
  EXPECT_DOUBLE_EQ(_source_seconds(0.1234567, {}), 0.1234567);
}

TEST(SpeechTimesTest, RestoreRewritesEveryTimeAndLeavesTheInputAlone) {
  const SpeechSpans spans{{1.0, 2.5}, {4.0, 5.0}};
  // A braced list made only of pairs that begin with a string becomes a JSON object; other lists
  // become arrays. Strings among the segments and words, and a text or null time, check that odd
  // entries pass through unchanged.
  const Json payload = {
      {"text", "hi"},
      {"duration", 2.5},
      {"segments",
       {{{"start", 0.0}, {"end", 1.6}, {"words", {{{"start", 1.5}, {"end", 2}}, "raw"}}}, "odd", {{"start", "x"}}}},
      {"words", {{{"start", 0.5}, {"end", nullptr}}}},
      {"original_segments", {{"start", 1}}},
      {"original_words", Json::array()},
      {"partial_until_seconds", 2},
      {"result", {{"segments", {{{"start", 0.0}}}}}},
  };
  const Json before = payload;
  const Json restored = restore_source_timestamps(payload, spans);
  EXPECT_EQ(payload, before);
  const Json& segment = restored["segments"][0];
  EXPECT_DOUBLE_EQ(segment["start"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(segment["end"].get<double>(), 4.1);
  EXPECT_DOUBLE_EQ(segment["words"][0]["start"].get<double>(), 2.5);
  // Whole-number times are mapped too: 2 is 0.5 into the second span, so 4.5.
  EXPECT_DOUBLE_EQ(segment["words"][0]["end"].get<double>(), 4.5);
  EXPECT_EQ(segment["words"][1], "raw");
  EXPECT_EQ(restored["segments"][1], "odd");
  EXPECT_EQ(restored["segments"][2]["start"], "x");
  EXPECT_DOUBLE_EQ(restored["words"][0]["start"].get<double>(), 1.5);
  EXPECT_TRUE(restored["words"][0]["end"].is_null());
  EXPECT_EQ(restored["original_segments"], before["original_segments"]);  // a map, not a list
  EXPECT_DOUBLE_EQ(restored["partial_until_seconds"].get<double>(), 4.5);
  // A length, not a position: mapped as a time, 2.5 would have become 5.0.
  EXPECT_EQ(restored["duration"], 2.5);
  // Nested results are not searched; the start of 0.0 inside would otherwise have become 1.0.
  EXPECT_EQ(restored["result"], before["result"]);

  EXPECT_TRUE(
      restore_source_timestamps({{"partial_until_seconds", nullptr}}, spans)["partial_until_seconds"].is_null());
  // A null payload gives an empty object, not null.
  EXPECT_EQ(restore_source_timestamps(Json(nullptr), spans), Json::object());
}

}  // namespace
}  // namespace pv

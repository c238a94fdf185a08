/*
 * Checks the text translator from language names and chunking up to whole batches and background
 * model preloading. Two fakes stand in for settings and model: the model fake records its inputs
 * and lets a test decide each answer or block and fail a preload. Batch tests follow a text as it
 * is stripped, cut into chunks, translated piece by piece and joined again, or replaced by its
 * source on failure. Preload tests run a worker thread and therefore wait on trace events and an
 * atomic counter instead of reading results at once.
 */
#include "core/translation/text_translation.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>

#include "core/assistant/assistant_model_manager.h"
#include "core/settings/settings_access.h"
#include "support/temp_env.h"
#include "support/trace_capture.h"

namespace pv {
namespace {

using text_translation::_split_for_translation;
using text_translation::normalize_translation_language;

// Keeps the settings in memory: changes apply directly to the public value, and saving reports
// success without writing anything.
class FixedSettings : public SettingsAccess {
 public:
  AppSettings value;
  AppSettings settings() const override { return value; }
  void update_settings(const std::function<void(AppSettings&)>& change) override { change(value); }
  bool save_settings() override { return true; }
};

// A model that answers "[fr]" + its input, or what `answer` decides.
class FakeModels : public AssistantModelService {
 public:
  std::function<QString(const QString& text)> answer = [](const QString& text) { return "[fr]" + text; };
  std::function<void()> sync = [] {};
  QStringList inputs;
  QStringList model_ids;
  // Atomic because the preload worker raises it while the test thread polls it.
  std::atomic<int> sync_calls = 0;

  QString transform_with_model(const QString& model_id, const QString&, const QString& text) override {
    model_ids.append(model_id);
    // The input is recorded before the answer is asked for, so an answer callback can tell from
    // inputs.size() which call it is serving.
    inputs.append(text);
    return answer(text);
  }
  void sync_preloaded_model() override {
    // Counted before the callback runs, so a test can see that a pass has begun while sync() is
    // still blocked.
    ++sync_calls;
    sync();
  }
  bool needs_preload() override { return true; }
};

// Case, outer spaces and the region part are dropped, then aliases are mapped: "cmn" to "zh", "nb"
// to "no", "IW" to "he". An unmapped three-letter code such as "eng" passes through as it is. An
// empty result means no usable language, which covers "auto" and a tag with nothing before its
// hyphen.
TEST(TextTranslation, LanguageNamesAndCodesNormalise) {
  const std::pair<const char*, const char*> cases[] = {
      {"English", "en"},    {" ZH_TW ", "zh"}, {"pt-br", "pt"}, {"en_US", "en"}, {"zh-hans-cn", "zh"},
      {"cmn", "zh"},        {"nb", "no"},      {"eng", "eng"},  {"auto", ""},    {"-en", ""},
      {"english (uk)", ""}, {"", ""},          {"IW", "he"},    {"dutch", "nl"}, {"é", ""},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(normalize_translation_language(QString::fromUtf8(value)), expected) << value;
  EXPECT_EQ(normalize_translation_language(QString()), "");
}

TEST(TextTranslation, ChunksJoinBackToTheStrippedTextByteForByte) {
  // The fixed seed repeats the same texts on each run of a build, so a reported round can be
  // reproduced.
  std::mt19937 rng(7);
  const QStringList pieces = {"Hello",
                              " ",
                              "world",
                              ".",
                              "!",
                              "?",
                              "\n",
                              "\n\n",
                              "\t",
                              "。",
                              "？",
                              "x",
                              "ü",
                              "😀",
                              "\u2028",
                              "\u00a0",
                              "  ",
                              "Sentence one. ",
                              "long" + QString(300, 'w')};
  for (int round = 0; round < 200; ++round) {
    QString text;
    const int parts = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int i = 0; i < parts; ++i) text += pieces[std::uniform_int_distribution<int>(0, pieces.size() - 1)(rng)];
    // The limit stays below the 304 characters of the "long" piece, so rounds containing it also
    // exercise cuts inside a word.
    const int max_chars = std::uniform_int_distribution<int>(2, 120)(rng);
    const QStringList chunks = _split_for_translation(text, max_chars);
    // Stripped with the Unicode white space rule, as the chunker does.
    const QList<uint> cps = text.toUcs4();
    // Trimming works on code points so that an emoji's surrogate pair is never cut in half.
    qsizetype b = 0, e = cps.size();
    auto space = [](uint c) { return QChar::isSpace(c) || (c >= 0x1C && c <= 0x1F); };
    while (b < e && space(cps[b])) ++b;
    while (e > b && space(cps[e - 1])) --e;
    const QString stripped = QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()) + b, e - b);
    ASSERT_EQ(chunks.join(QString()), stripped) << "round " << round;
    for (const QString& chunk : chunks) {
      // The lower bound also means that blank text must give an empty list and not one empty
      // chunk.
      const qsizetype n = chunk.toUcs4().size();
      ASSERT_GE(n, 1);
      ASSERT_LE(n, max_chars);
    }
  }
}

// The default limit is 4000. A space is used as the cut only if it lies late enough in the chunk:
// the one at 1500 is ignored in favour of a full chunk, the one at 2500 is taken. The space then
// opens the next chunk, because nothing may be lost when the chunks are joined.
TEST(TextTranslation, ChunkBoundariesAtTheLimit) {
  EXPECT_EQ(_split_for_translation(QString(4000, 'a')).size(), 1);

  const QStringList no_space = _split_for_translation(QString(4001, 'a'));
  ASSERT_EQ(no_space.size(), 2);
  EXPECT_EQ(no_space[0].size(), 4000);
  EXPECT_EQ(no_space[1].size(), 1);

  QString early_space(4001, 'a');
  early_space[1500] = ' ';
  const QStringList hard = _split_for_translation(early_space);
  ASSERT_EQ(hard.size(), 2);
  EXPECT_EQ(hard[0].size(), 4000);

  QString late_space(4001, 'a');
  late_space[2500] = ' ';
  const QStringList soft = _split_for_translation(late_space);
  ASSERT_EQ(soft.size(), 2);
  EXPECT_EQ(soft[0].size(), 2500);
  EXPECT_TRUE(soft[1].startsWith(' '));

  // Sentences pack greedily; a paragraph break starts the next unit. Two
  // pieces that add up to exactly the limit share one chunk.
  EXPECT_EQ(_split_for_translation("One. Two. Three.", 10), (QStringList{"One. Two.", " Three."}));
  EXPECT_EQ(_split_for_translation("One. Two.", 9), (QStringList{"One. Two."}));
  EXPECT_EQ(_split_for_translation("One. Two.", 8), (QStringList{"One.", " Two."}));
  // Together the two sentences are exactly 4000 long and share a chunk. The "c" follows the full
  // stop without a space, so it belongs to the second sentence, which grows to 2001 and no longer
  // fits.
  const QString first = QString(1999, 'a') + ".";         // 2000
  const QString second = " " + QString(1998, 'b') + ".";  // 2000
  EXPECT_EQ(_split_for_translation(first + second), (QStringList{first + second}));
  EXPECT_EQ(_split_for_translation(first + second + "c"), (QStringList{first, second + "c"}));
  // Of three line breaks the last two form the paragraph break and open the next unit, giving
  // chunks of 3 and 4 characters.
  EXPECT_EQ(_split_for_translation("ab\n\n\ncd", 4), (QStringList{"ab\n", "\n\ncd"}));
  // Code points, not UTF-16 units: four emoji fit a limit of four.
  EXPECT_EQ(_split_for_translation("😀😀😀😀😀", 4).size(), 2);
}

// Supplies each test with a temporary environment, a configured model id, the fakes and a trace
// recorder. Translators are created inside the tests and refer to these members, so they are
// destroyed before them.
class TranslatorTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    settings.value.qwen_model = "qwen3.5-2b-q4_k_m";
  }
  FixedSettings settings;
  FakeModels models;
  testing::TraceCapture traces;
};

TEST_F(TranslatorTest, LanguagesAreCheckedBeforeAnyModelCall) {
  QwenTextTranslator translator(models, &settings);
  try {
    // The batch is empty, yet "auto" as the source still throws, so the language check does not
    // depend on there being work.
    translator.translate_many_with_diagnostics({}, "auto", "fr");
    FAIL() << "expected translation_language_invalid";
  } catch (const TranslationUnavailableError& error) {
    EXPECT_STREQ(error.what(), "translation_language_invalid");
  }
  // Both names normalise to "en", so the texts are only stripped. The empty item is not reported
  // as a fallback here, unlike a blank item in a real translation.
  const TranslationBatchResult same = translator.translate_many_with_diagnostics({" a ", "", "b"}, "en", "english");
  EXPECT_EQ(same.texts, (QStringList{"a", "", "b"}));
  EXPECT_TRUE(same.fallback_indexes.empty());
  EXPECT_TRUE(models.inputs.isEmpty());
}

TEST_F(TranslatorTest, FailedItemsKeepTheirSourceText) {
  models.answer = [](const QString& text) -> QString {
    // The model sees "two" without its outer spaces, and that stripped form is also what the
    // result keeps after the failure.
    if (text == "two") throw AssistantModelError("assistant_local_unavailable", "reset");
    return "[fr]" + text;
  };
  QwenTextTranslator translator(models, &settings);
  const TranslationBatchResult result =
      translator.translate_many_with_diagnostics({"one", " two ", "   ", "three"}, "English", "fr");
  EXPECT_EQ(result.texts, (QStringList{"[fr]one", "two", "", "[fr]three"}));
  // Index 2 is the blank item: it counts as a fallback although nothing failed.
  EXPECT_EQ(result.fallback_indexes, (std::vector<int>{1, 2}));
  EXPECT_EQ(models.model_ids.front(), "qwen3.5-2b-q4_k_m");

  const auto fallbacks = traces.named("qwen.item_fallback");
  ASSERT_EQ(fallbacks.size(), 1u);  // the blank item is not traced
  EXPECT_EQ(fallbacks[0].payload["item_index"], 1);
  EXPECT_EQ(fallbacks[0].payload["error_type"], "AssistantModelError");
  EXPECT_EQ(fallbacks[0].payload["error_code"], "assistant_local_unavailable");
}

// Stripped, the text has 3991 + 2 + 17 = 4010 characters, just over the limit, so it travels as
// two chunks. The padding around each answer is removed, and the paragraph break comes from the
// source, since the model never receives it.
TEST_F(TranslatorTest, LongTextsTravelInChunksAndKeepTheirBreaks) {
  QString paragraph_one(3990, 'a');
  paragraph_one += '.';
  const QString text = "  " + paragraph_one + "\n\nSecond paragraph.  ";
  models.answer = [](const QString& chunk) { return "  <" + QString::number(chunk.size()) + ">  "; };
  QwenTextTranslator translator(models, &settings);
  const TranslationBatchResult result = translator.translate_many_with_diagnostics({text}, "en", "fr");
  ASSERT_EQ(models.inputs.size(), 2);
  EXPECT_EQ(models.inputs[1], "Second paragraph.");  // sent stripped
  EXPECT_EQ(result.texts, (QStringList{"<3991>\n\n<17>"}));
  EXPECT_TRUE(result.fallback_indexes.empty());

  // An empty answer for a later chunk drops the whole text back to its source.
  models.inputs.clear();
  models.answer = [&](const QString& chunk) { return models.inputs.size() == 3 ? QString("  ") : chunk; };
  // Each sentence is about 3000 characters long and no two fit into 4000, which makes exactly
  // three calls. The third answer is blank, so the two good ones are discarded as well.
  const QString three = QString(3000, 'x') + ". " + QString(3000, 'y') + ". " + QString(3000, 'z') + ".";
  const TranslationBatchResult fallen = translator.translate_many_with_diagnostics({three}, "en", "fr");
  EXPECT_EQ(models.inputs.size(), 3);
  EXPECT_EQ(fallen.texts, (QStringList{three}));
  EXPECT_EQ(fallen.fallback_indexes, std::vector<int>{0});
  EXPECT_EQ(traces.named("qwen.item_fallback").back().payload["error_type"], "TranslationUnavailableError");
  EXPECT_EQ(traces.named("qwen.item_fallback").back().payload["error_code"], "");
}

TEST_F(TranslatorTest, RequestsDuringAPassCostOneMorePass) {
  // The sync callback uses these three from the worker thread. They are declared before the
  // translator, so they outlive it.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  models.sync = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  QwenTextTranslator translator(models, &settings);
  EXPECT_TRUE(translator.preload_async("first"));
  // The first pass must be inside sync() before more requests arrive; otherwise they would not
  // land during a pass.
  ASSERT_TRUE(testing::wait_until([&] { return models.sync_calls == 1; }));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(translator.preload_async("again"));
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return traces.named("qwen.preload_completed").size() == 2; }));
  // Ten refused requests merge into a single extra pass. That pass reports the reason of the
  // request that started the worker, not "again".
  EXPECT_EQ(models.sync_calls, 2);
  EXPECT_EQ(traces.named("qwen.preload_completed")[1].payload["reason"], "first");

  // The worker has ended: the next request starts a new one.
  ASSERT_TRUE(testing::wait_until([&] { return translator.preload_async("later"); }));
  ASSERT_TRUE(testing::wait_until([&] { return models.sync_calls == 3; }));
}

// Each case lists what successive sync calls do. Only a connection reset earns a second attempt;
// the other error fails on attempt 1 without a pause, and two resets fail on attempt 2.
TEST_F(TranslatorTest, AConnectionResetIsRetriedOnceAfterASecond) {
  std::vector<double> pauses;
  struct Case {
    std::vector<std::function<void()>> outcomes;
    int completed;
    int failed_attempt;  // 0: no failure
    size_t pauses;
  };
  auto reset = [] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); };
  auto other = [] { throw AssistantModelError("assistant_model_not_installed"); };
  auto ok = [] {};
  const Case cases[] = {
      {{reset, ok}, 1, 0, 1},
      {{reset, reset}, 0, 2, 1},
      {{other}, 0, 1, 0},
  };
  for (const Case& c : cases) {
    traces.clear();
    pauses.clear();
    size_t call = 0;
    // at() throws if the translator makes more attempts than the case lists.
    models.sync = [&] { c.outcomes.at(call++)(); };
    {
      // The third argument replaces the real sleep, so the pause is recorded and the test does not
      // wait for it. The inner block ends the translator's life before pauses is read and before
      // the next case replaces the callback.
      QwenTextTranslator translator(models, &settings, [&](double s) { pauses.push_back(s); });
      ASSERT_TRUE(translator.preload_async("qwen_model_changed"));
      // A pass ends in one completed or one failed trace, so a sum of 1 covers both outcomes.
      ASSERT_TRUE(testing::wait_until([&] {
        return traces.named("qwen.preload_completed").size() + traces.named("qwen.preload_failed").size() == 1;
      }));
    }
    EXPECT_EQ(pauses.size(), c.pauses);
    if (!pauses.empty()) {
      EXPECT_EQ(pauses[0], 1.0);
    }
    EXPECT_EQ(traces.named("qwen.preload_retry").size(), c.pauses);
    if (c.pauses) {
      EXPECT_EQ(traces.named("qwen.preload_retry")[0].payload["attempt"], 1);
    }
    EXPECT_EQ(static_cast<int>(traces.named("qwen.preload_completed").size()), c.completed);
    if (c.failed_attempt) {
      const auto failed = traces.named("qwen.preload_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].payload["attempt"], c.failed_attempt);
      // The code is the same for both kinds of failure; the attempt number is what tells them
      // apart here.
      EXPECT_EQ(failed[0].payload["code"], "qwen_preload_failed");
      EXPECT_EQ(failed[0].payload["reason"], "qwen_model_changed");
    }
  }
}

}  // namespace
}  // namespace pv

#pragma once
// Translation of recognised text through the local assistant model: the
// language-code reading shared with the history, the lossless chunker, and
// QwenTextTranslator, which translates batches item by item (falling back to
// the source text) and loads the model on a background thread.
//
// Lock: `_preload_lock` guards the two preload flags and the worker thread
// object; it is never held while the model manager is called or a trace is
// written.
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/common/error.h"

namespace pv {

class AssistantModelService;
class SettingsAccess;

// "translation_language_invalid" or "translation_result_empty".
PV_DECLARE_ERROR(TranslationUnavailableError);

struct TranslationBatchResult {
  QStringList texts;                  // one per input item, in order
  std::vector<int> fallback_indexes;  // items that kept their source text, ascending
  // The failure code of the first item that kept its text by a failure
  // (not by being empty); "" when none failed.
  QString fallback_code;
  bool operator==(const TranslationBatchResult&) const = default;
};

namespace text_translation {

inline constexpr int _TRANSLATION_CHUNK_CHARS = 4000;

// A language name or code of any common form as a code of two or three
// lower-case ASCII letters, or "" when it cannot be read as one.
QString normalize_translation_language(const QString& value);

// The stripped text cut into chunks of 1 to max_chars code points, at
// sentence ends, paragraph breaks and then word boundaries; joined, the
// chunks give back the stripped text exactly. max_chars >= 2.
QStringList _split_for_translation(const QString& text, int max_chars = _TRANSLATION_CHUNK_CHARS);

}  // namespace text_translation

class QwenTextTranslator {
 public:
  // Waits `seconds` before the preload retry; returns early when stop is set.
  using Sleeper = std::function<void(double seconds)>;

  // settings may be null (no model selected). Starts nothing.
  QwenTextTranslator(AssistantModelService& model_manager, const SettingsAccess* settings, Sleeper sleeper = {});
  // Joins a running preload worker (its current pass is not interrupted).
  ~QwenTextTranslator();
  QwenTextTranslator(const QwenTextTranslator&) = delete;
  QwenTextTranslator& operator=(const QwenTextTranslator&) = delete;

  // Throws TranslationUnavailableError("translation_language_invalid") when
  // a language cannot be read; single items fall back instead of failing.
  TranslationBatchResult translate_many_with_diagnostics(const QStringList& texts, const QString& source_language,
                                                         const QString& target_language);

  // Asks for one background pass that aligns the resident model with the
  // settings. True when it started a worker thread; false when a worker was
  // already running (it then makes one more pass) or could not be started.
  bool preload_async(const QString& reason = {});
  bool needs_preload();

  QString _selected_model_id() const;
  static QString _prompt(const QString& source_language, const QString& target_language);
  // One non-empty text between two normalised codes.
  QString _translate_text(const QString& text, const QString& source_language, const QString& target_language);

 private:
  void preload_worker(QString reason);
  void wait_before_retry(double seconds);

  AssistantModelService& _model_manager;
  const SettingsAccess* _settings;
  Sleeper _sleeper;

  std::mutex _preload_lock;
  bool _preload_running = false;
  bool _preload_pending = false;
  bool _stopping = false;
  std::condition_variable _stop_signal;
  std::thread _preload_thread;
};

}  // namespace pv

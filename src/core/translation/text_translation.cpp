/*
 * Translates batches of texts through the model manager and keeps its model loaded from a
 * background worker. A batch has its two languages reduced to short codes; each non-blank item is
 * then cut into chunks, sent chunk by chunk and joined again with its original spacing. A failed
 * item falls back to its trimmed source, so its neighbours still get translated. Preloading rests
 * on flags shared under one mutex: a request marks work as pending, and the worker takes the mark
 * before a pass and exits once none is left.
 */
#include "core/translation/text_translation.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <system_error>

#include "core/assistant/assistant_errors.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/common/text_utils.h"
#include "core/common/thread_name.h"
#include "core/crash/desktop_observability.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "core/transcript/recognition_languages.h"

namespace pv {
namespace text_translation {
namespace {

// Looked up before the region suffix is cut, so keys may contain dashes. Codes such as "iw" or
// "cmn" need an entry because they would otherwise pass unchanged as valid codes.
const std::map<QString, QString>& code_variants() {
  static const std::map<QString, QString> table = {
      {"cmn", "zh"},   {"iw", "he"},    {"nb", "no"},      {"nn", "no"},      {"pt-br", "pt"},
      {"pt-pt", "pt"}, {"zh-cn", "zh"}, {"zh-hans", "zh"}, {"zh-hant", "zh"}, {"zh-tw", "zh"},
  };
  return table;
}

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_word_separator(char32_t c) { return c == U'\n' || c == U'\t' || c == U' '; }

using CodePoints = std::u32string;

CodePoints code_points(const QString& text) {
  const QList<uint> ucs4 = text.toUcs4();
  return CodePoints(ucs4.begin(), ucs4.end());
}

QString text_between(const CodePoints& cps, std::size_t begin, std::size_t end) {
  return QString::fromUcs4(cps.data() + begin, static_cast<qsizetype>(end - begin));
}

// Cuts at the last separator at or before max_chars and leaves that separator at the head of the
// remainder, so no character is lost. With a limit of 10, "hello brave world" becomes "hello", "
// brave" and " world".
std::vector<CodePoints> split_oversized(CodePoints remainder, std::size_t max_chars) {
  std::vector<CodePoints> parts;
  while (remainder.size() > max_chars) {
    std::ptrdiff_t split = -1;
    // The search starts at index max_chars itself: a separator there allows a part of full length.
    for (std::size_t i = std::min(max_chars, remainder.size() - 1) + 1; i-- > 0;) {
      if (is_word_separator(remainder[i])) {
        split = static_cast<std::ptrdiff_t>(i);
        break;
      }
    }
    // A separator in the first half would give a tiny part, so the text is cut hard at the limit.
    // This also rejects a separator at index 0, which would remove nothing and loop forever; that
    // works only if max_chars / 2 is at least 1.
    if (split < static_cast<std::ptrdiff_t>(max_chars / 2)) split = static_cast<std::ptrdiff_t>(max_chars);
    parts.push_back(remainder.substr(0, static_cast<std::size_t>(split)));
    remainder.erase(0, static_cast<std::size_t>(split));
  }
  if (!remainder.empty()) parts.push_back(std::move(remainder));
  return parts;
}

}  // namespace

// Lower-cases and unifies dashes first, because the lookups below use that form: "PT_br" becomes
// "pt-br" and then "pt". Codes without an entry lose what follows the dash, so "en-US" gives "en".
QString normalize_translation_language(const QString& value) {
  QString raw = text_utils::lower(text_utils::trimmed(value)).replace(QLatin1Char('_'), QLatin1Char('-'));
  if (const QString code = recognition_languages::code_for_name(raw); !code.isEmpty()) raw = code;
  if (auto it = code_variants().find(raw); it != code_variants().end()) raw = it->second;
  if (const qsizetype dash = raw.indexOf(QLatin1Char('-')); dash >= 0) raw = raw.left(dash);
  // This checks the form only: an unknown two- or three-letter word is accepted as a code.
  if (raw.size() < 2 || raw.size() > 3) return {};
  for (const QChar c : raw) {
    if (c < QLatin1Char('a') || c > QLatin1Char('z')) return {};
  }
  return raw;
}

// Splits into sentence and paragraph units, then packs them greedily. Units keep the white space
// before them: with a limit of 5, "A b. C d." gives "A b." and " C d.".
QStringList _split_for_translation(const QString& text, int max_chars) {
  const CodePoints cps = code_points(text_utils::trimmed(text));
  if (cps.empty()) return {};
  const std::size_t limit = static_cast<std::size_t>(max_chars);

  std::vector<CodePoints> units;
  std::size_t start = 0;
  for (std::size_t p = 1; p < cps.size(); ++p) {
    // White space must follow the mark, so the point in "3.14" does not end a unit.
    const bool after_sentence = is_sentence_end(cps[p - 1]) && text_utils::is_trim_space(cps[p]);
    const bool paragraph = cps[p] == U'\n' && p + 1 < cps.size() && cps[p + 1] == U'\n';
    if (!after_sentence && !paragraph) continue;
    if (p > start) units.push_back(cps.substr(start, p - start));
    start = p;
  }
  units.push_back(cps.substr(start));

  QStringList chunks;
  CodePoints current;
  for (const CodePoints& unit : units) {
    for (CodePoints& part : split_oversized(unit, limit)) {
      // No part exceeds the limit, so closing the chunk before an overflow keeps chunks within it
      // too. Parts are appended without a separator because they carry their own.
      if (!current.empty() && current.size() + part.size() > limit) {
        chunks.append(text_between(current, 0, current.size()));
        current.clear();
      }
      current += part;
    }
  }
  if (!current.empty()) chunks.append(text_between(current, 0, current.size()));
  return chunks;
}

}  // namespace text_translation

namespace {

using text_translation::normalize_translation_language;

const std::map<QString, QString>& language_names() {
  static const std::map<QString, QString> table = {
      {"ar", "Arabic"},     {"de", "German"},     {"en", "English"}, {"es", "Spanish"},  {"fr", "French"},
      {"hi", "Hindi"},      {"id", "Indonesian"}, {"it", "Italian"}, {"ja", "Japanese"}, {"ko", "Korean"},
      {"pt", "Portuguese"}, {"ru", "Russian"},    {"tr", "Turkish"}, {"zh", "Chinese"},
  };
  return table;
}

// A code without an entry is used as its own name, so the prompt still names a language.
QString language_name(const QString& code) {
  const auto it = language_names().find(code);
  return it == language_names().end() ? code : it->second;
}

// Leading and trailing white space of a text, in code points.
struct Margins {
  QString leading;
  QString core;
  QString trailing;
};

// If the text is all white space, everything lands in `leading` and the other two stay empty,
// because the second scan stops at `begin`.
Margins margins_of(const QString& text) {
  const QList<uint> cps = text.toUcs4();
  qsizetype begin = 0;
  qsizetype end = cps.size();
  while (begin < end && text_utils::is_trim_space(cps[begin])) ++begin;
  while (end > begin && text_utils::is_trim_space(cps[end - 1])) --end;
  auto slice = [&](qsizetype from, qsizetype to) {
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData()) + from, to - from);
  };
  return {slice(0, begin), slice(begin, end), slice(end, cps.size())};
}

// Gives "" for errors of other types; the caller then looks for another code.
QString item_error_code(const std::exception& error) {
  if (const auto* coded = dynamic_cast<const AssistantCodedError*>(&error))
    return QString::fromStdString(coded->code());
  return {};
}

// Looks for a reset in the error itself and then, by recursion, in its chain of causes. It decides
// whether the preload gets a second attempt.
bool is_connection_reset(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return system->code() == std::errc::connection_reset;
  const auto* ours = dynamic_cast<const Error*>(&error);
  if (ours == nullptr) return false;
  const Json& attributes = ours->attributes();
  if (attributes.is_object() && attributes.value("errno", Json()).is_number_integer() &&
      attributes["errno"].get<int>() == ECONNRESET)
    return true;
  if (!ours->cause()) return false;
  try {
    // An exception pointer can be inspected only by throwing it again; a cause that is not a
    // std::exception counts as no reset.
    std::rethrow_exception(ours->cause());
  } catch (const std::exception& cause) {
    return is_connection_reset(cause);
  } catch (...) {
  }
  return false;
}

}  // namespace

QwenTextTranslator::QwenTextTranslator(AssistantModelService& model_manager, const SettingsAccess* settings,
                                       Sleeper sleeper)
    : _model_manager(model_manager), _settings(settings), _sleeper(std::move(sleeper)) {}

// The thread object is moved out under the lock but joined after its release, since the worker
// needs the same lock to see _stopping and finish. The notification cuts short a retry wait on
// _stop_signal.
QwenTextTranslator::~QwenTextTranslator() {
  std::thread worker;
  {
    std::lock_guard lock(_preload_lock);
    _stopping = true;
    worker = std::move(_preload_thread);
  }
  _stop_signal.notify_all();
  if (worker.joinable()) worker.join();
}

QString QwenTextTranslator::_selected_model_id() const {
  if (_settings == nullptr) return {};
  return _settings->settings().qwen_model;
}

bool QwenTextTranslator::needs_preload() { return _model_manager.needs_preload(); }

QString QwenTextTranslator::_prompt(const QString& source_language, const QString& target_language) {
  return QStringLiteral("Translate the input from ") + language_name(source_language) + QStringLiteral(" to ") +
         language_name(target_language) +
         QStringLiteral(
             ". Return only the translated text. Preserve names, numbers, punctuation, paragraph breaks, and "
             "meaning. Do not explain, summarize, answer, or add quotation marks.");
}

// Only the core of a chunk goes to the model; its outer white space is put back around the trimmed
// answer, so sentence gaps and paragraph breaks between chunks survive. One empty answer throws
// and discards the chunks already translated, so an item is never partly translated.
QString QwenTextTranslator::_translate_text(const QString& text, const QString& source_language,
                                            const QString& target_language) {
  const QStringList chunks = text_translation::_split_for_translation(text);
  const QString prompt = _prompt(source_language, target_language);
  QString joined;
  for (const QString& chunk : chunks) {
    const Margins parts = margins_of(chunk);
    const QString answer =
        text_utils::trimmed(_model_manager.transform_with_model(_selected_model_id(), prompt, parts.core));
    if (answer.isEmpty()) throw TranslationUnavailableError("translation_result_empty", "translation_result_empty");
    joined += parts.leading + answer + parts.trailing;
  }
  return text_utils::trimmed(joined);
}

TranslationBatchResult QwenTextTranslator::translate_many_with_diagnostics(const QStringList& texts,
                                                                           const QString& source_language,
                                                                           const QString& target_language) {
  const QString source = normalize_translation_language(source_language);
  const QString target = normalize_translation_language(target_language);
  QStringList cleaned;
  cleaned.reserve(texts.size());
  for (const QString& item : texts) cleaned.append(text_utils::trimmed(item));
  // Checked before the first item, so an unreadable language fails the whole batch without a model
  // call.
  if (source.isEmpty() || target.isEmpty())
    throw TranslationUnavailableError("translation_language_invalid", "translation_language_invalid");

  TranslationBatchResult result;
  // Compares normalised codes, so "pt-BR" to "pt" returns the trimmed texts without using the
  // model.
  if (source == target) {
    result.texts = cleaned;
    return result;
  }
  for (int i = 0; i < cleaned.size(); ++i) {
    QString translated;
    if (!cleaned[i].isEmpty()) {
      try {
        translated = _translate_text(cleaned[i], source, target);
      } catch (const std::exception& error) {
        diag_trace::trace_event(
            "translation", "qwen.item_fallback",
            Json{{"item_index", i}, {"error_type", error_class_name(error)}, {"error_code", item_error_code(error)}},
            &error);
        if (result.fallback_code.isEmpty()) {
          const auto* ours = dynamic_cast<const Error*>(&error);
          // Prefers the assistant's code, then the code of a general Error, then a fixed one.
          // Later failures do not replace it.
          result.fallback_code = !item_error_code(error).isEmpty() ? item_error_code(error)
                                 : ours != nullptr                 ? QString::fromStdString(ours->code())
                                                                   : QStringLiteral("translation_failed");
        }
      } catch (...) {
        diag_trace::trace_event("translation", "qwen.item_fallback",
                                Json{{"item_index", i}, {"error_type", "unknown"}, {"error_code", ""}});
        if (result.fallback_code.isEmpty()) result.fallback_code = QStringLiteral("translation_failed");
      }
    }
    // Reached with an empty result for blank items and for failures alike. Both are listed as
    // fallbacks, but a blank item leaves fallback_code untouched.
    if (translated.isEmpty()) {
      result.texts.append(cleaned[i]);
      result.fallback_indexes.push_back(i);
    } else {
      result.texts.append(translated);
    }
  }
  return result;
}

bool QwenTextTranslator::preload_async(const QString& reason) {
  std::thread finished;
  {
    std::lock_guard lock(_preload_lock);
    // Set before the running check, so a worker that is already active finds the request when its
    // pass ends.
    _preload_pending = true;
    if (_preload_running || _stopping) return false;
    _preload_running = true;
    // The previous worker has cleared its flag and is returning.
    finished = std::move(_preload_thread);
    // Starting a thread can throw. The flags are then reset, or later calls would take the worker
    // for running and never start one.
    try {
      _preload_thread = std::thread([this, reason] { preload_worker(reason); });
    } catch (const std::exception& error) {
      _preload_running = false;
      _preload_pending = false;
      diag_trace::trace_event("translation", "qwen.preload_failed",
                              Json{{"reason", reason},
                                   {"code", "qwen_preload_thread_failed"},
                                   {"error_type", error_class_name(error)},
                                   {"attempt", 0}},
                              &error);
      if (finished.joinable()) finished.join();
      return false;
    }
  }
  // The old worker had already cleared its running flag, so this join waits only for its return.
  // Dropping the object while still joinable would terminate the process.
  if (finished.joinable()) finished.join();
  return true;
}

void QwenTextTranslator::wait_before_retry(double seconds) {
  if (_sleeper) {
    _sleeper(seconds);
    return;
  }
  std::unique_lock lock(_preload_lock);
  // Releases the lock while waiting, and the predicate ignores spurious wake-ups and catches a
  // stop set before the wait began.
  _stop_signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _stopping; });
}

void QwenTextTranslator::preload_worker(QString reason) {
  thread_name::set_current_thread_name(QStringLiteral("ParlovanceQwenTranslationPreload"));
  for (;;) {
    {
      std::lock_guard lock(_preload_lock);
      // Testing for work and clearing the running flag under one lock closes a gap: a request
      // either arrives in time to be seen here or finds no worker running and starts a new one.
      if (!_preload_pending || _stopping) {
        _preload_running = false;
        return;
      }
      // Cleared before the pass, not after, so a request made during it causes another pass.
      // Several such requests merge into one, and the worker keeps reporting the reason it was
      // started with.
      _preload_pending = false;
    }
    int attempt = 1;
    try {
      try {
        _model_manager.sync_preloaded_model();
      } catch (const std::exception& error) {
        // Only a connection reset earns the single retry; other errors, and a failure of the
        // second attempt, go to the outer handlers. `attempt` tells the two cases apart in the
        // trace.
        if (!is_connection_reset(error)) throw;
        Json payload = desktop_observability::exception_diagnostics(&error);
        if (!payload.is_object()) payload = Json::object();
        payload["reason"] = reason;
        payload["attempt"] = 1;
        diag_trace::trace_event("translation", "qwen.preload_retry", payload);
        wait_before_retry(1.0);
        attempt = 2;
        _model_manager.sync_preloaded_model();
      }
      diag_trace::trace_event("translation", "qwen.preload_completed", Json{{"reason", reason}});
    } catch (const std::exception& error) {
      // Failures end here because an exception leaving a thread function terminates the process.
      // The loop then checks for pending work as it does after a success.
      diag_trace::trace_event("translation", "qwen.preload_failed",
                              Json{{"reason", reason},
                                   {"code", "qwen_preload_failed"},
                                   {"error_type", error_class_name(error)},
                                   {"attempt", attempt}},
                              &error);
    } catch (...) {
      diag_trace::trace_event(
          "translation", "qwen.preload_failed",
          Json{{"reason", reason}, {"code", "qwen_preload_failed"}, {"error_type", "unknown"}, {"attempt", attempt}});
    }
  }
}

}  // namespace pv

// HistoryService: background writes, usage statistics and the forwarding
// queries.
#include <QFileInfo>

#include "core/common/loose_value.h"
#include "core/common/text_utils.h"
#include "core/diagnostics/diag_trace.h"
#include "core/history/history_errors.h"
#include "core/history/history_service.h"
#include "core/history/history_text.h"
#include "core/history/word_counts.h"

namespace pv {
namespace {

using namespace pv::history;

// Runs one synchronous operation for a worker and hands its outcome over.
void complete(const HistoryService::Callback& callback, const char* failure_event, Json initial,
              const std::function<Json()>& operation) {
  // This is what the callback receives beside the error when the operation throws, since result is
  // only replaced by a completed call: null for the writes, 0 for a prune.
  Json result = std::move(initial);
  std::exception_ptr error;
  try {
    result = operation();
  } catch (const std::exception& e) {
    if (failure_event != nullptr) diag_trace::trace_event("history", failure_event, Json::object(), &e);
    error = std::current_exception();
  } catch (...) {
    if (failure_event != nullptr) diag_trace::trace_event("history", failure_event);
    error = std::current_exception();
  }
  // Called outside the try, so an exception from the callback itself is not traced or reported as
  // a failure of the operation.
  if (callback) callback(result, error);
}

}  // namespace

bool HistoryService::record_transcription_async(const Json& payload, const Json& retention_days, Callback callback) {
  // The worker may run after the caller's payload is gone, so it captures this copy. Anything but
  // an object becomes an empty object.
  const Json frozen = payload.is_object() ? payload : Json::object();
  // Watched from here, so that a delivery told before the worker runs
  // waits for the item instead of missing it.
  const QString item_id = loose_value::text_form(field(frozen, "_history_record_id"));
  if (!item_id.isEmpty()) {
    std::lock_guard guard(_delivery_lock);
    // The bare lookup creates an entry that holds no delivery yet. Its presence alone tells
    // record_delivery_async that the write is still under way.
    _writes_in_flight[item_id];
  }
  const bool started = _start_worker(
      [this, frozen, retention_days, item_id, callback = std::move(callback)] {
        // No failure event is passed, so an error here is not traced by complete() and reaches
        // only the callback.
        complete(callback, nullptr, Json(), [&] {
          if (item_id.isEmpty()) return record_transcription(frozen, retention_days);
          try {
            Json stored = record_transcription(frozen, retention_days);
            // The watch ends only after the item is stored. A delivery told earlier is picked up
            // here; one told later finds no entry and starts its own worker, which then finds the
            // item in place. Ending the watch first would let that worker run before the item
            // exists.
            const std::optional<Delivery> told = _end_write(item_id);
            // A refused payload gives null instead of a record, and a delivery told for it is
            // dropped.
            if (told && stored.is_object()) _store_delivery(item_id, *told, stored);
            return stored;
          } catch (...) {
            // Without this, the entry would outlive the failed write, and later deliveries for the
            // id would be accepted but never stored.
            _end_write(item_id);
            throw;
          }
        });
      },
      QStringLiteral("ParlovanceHistoryWrite"));
  // No worker will run to end the watch, so it is ended here.
  if (!started && !item_id.isEmpty()) _end_write(item_id);
  return started;
}

bool HistoryService::record_delivery_async(const QString& item_id, bool typed, const QString& reason) {
  if (item_id.isEmpty()) return false;
  {
    std::lock_guard guard(_delivery_lock);
    if (auto it = _writes_in_flight.find(item_id); it != _writes_in_flight.end()) {
      // A second delivery told during the same write replaces the first. True means only that it
      // was handed to the write's worker, not that it is stored.
      it->second = Delivery{typed, reason};
      return true;
    }
  }
  return _start_worker(
      [this, item_id, typed, reason] {
        complete({}, "delivery_write.failed", Json(),
                 [&] { return Json(_repository->set_delivery(item_id, typed, reason)); });
      },
      QStringLiteral("ParlovanceHistoryWrite"));
}

void HistoryService::_store_delivery(const QString& item_id, const Delivery& delivery, Json& stored) {
  // The item is stored: a failed mark is traced, never a failed write.
  try {
    // When the repository reports that nothing was marked, the record handed to the callback stays
    // as it was.
    if (!_repository->set_delivery(item_id, delivery.typed, delivery.reason)) return;
    stored["typed"] = delivery.typed;
    stored["not_typed_reason"] = delivery.typed ? QString() : delivery.reason;
  } catch (const std::exception& e) {
    diag_trace::trace_event("history", "delivery_write.failed", Json::object(), &e);
  }
}

// Returns nullopt both when the id is not watched and when no delivery was told. Calling it again
// for the same id does nothing.
std::optional<HistoryService::Delivery> HistoryService::_end_write(const QString& item_id) {
  std::lock_guard guard(_delivery_lock);
  auto it = _writes_in_flight.find(item_id);
  if (it == _writes_in_flight.end()) return std::nullopt;
  const std::optional<Delivery> told = std::move(it->second);
  _writes_in_flight.erase(it);
  return told;
}

bool HistoryService::record_usage_saving_async(const Json& payload, Callback callback) {
  const Json frozen = payload.is_object() ? payload : Json::object();
  return _start_worker(
      [this, frozen, callback = std::move(callback)] {
        complete(callback, "usage_write.failed", Json(), [&] { return record_usage_saving(frozen); });
      },
      QStringLiteral("ParlovanceUsageSavingWrite"));
}

bool HistoryService::prune_async(const Json& retention_days, Callback callback) {
  return _start_worker(
      [this, retention_days, callback = std::move(callback)] {
        // On failure the callback gets 0 together with the error, so a count of 0 means "nothing
        // pruned" only when the error is null.
        complete(callback, "prune.failed", Json(0), [&] { return Json(prune(retention_days)); });
      },
      QStringLiteral("ParlovanceHistoryPrune"));
}

Json HistoryService::record_usage_saving(const Json& payload) {
  const Json copy = payload.is_object() ? payload : Json::object();
  const Json& ok = field(copy, "ok");
  // Only a JSON true counts; a 1 or the string "true" stores no event.
  if (!(ok.is_boolean() && ok.get<bool>())) return Json();
  const QString text = _clean_text(field(copy, "text"));
  const QString source_language = loose_value::text_form(field(copy, "source_language"));
  const QString language =
      source_language.isEmpty() ? loose_value::text_form(field(copy, "language")) : source_language;
  const Json& type_value = field(copy, "source_type");
  const QString source_type =
      text_utils::trimmed(loose_value::tests_empty(type_value) ? QStringLiteral("unknown")
                                                               : loose_value::text_form(type_value))
          .toLower();
  Json estimate = estimate_time_saved(Json(text), field(copy, "duration_seconds"), language);
  if (estimate["standardized_words"].get<double>() <= 0.0) return Json();
  // Other sources still record their words and duration, but no time saved: an estimate of 12.5
  // seconds is stored as 0.
  if (!is_live_usage_source(source_type)) estimate["saved_seconds"] = 0.0;

  const Json& given_created = field(copy, "created_at");
  Json event = Json::object();
  event["id"] = id_or_new(field(copy, "usage_event_id"));
  // A given creation time is stored as its text, without being parsed here.
  event["created_at"] =
      loose_value::tests_empty(given_created) ? _utc_now_iso() : loose_value::text_form(given_created);
  event["source_type"] = source_type;
  event["word_count"] = transcribed_word_count(Json(text), language);
  event["standardized_words"] = estimate["standardized_words"];
  event["duration_seconds"] = estimate["duration_seconds"];
  event["saved_seconds"] = estimate["saved_seconds"];
  return _repository->add_usage_saving(event);
}

Json HistoryService::usage_savings_summary(const QString& since) { return _repository->usage_savings_summary(since); }
int HistoryService::first_usage_year() { return _repository->first_usage_year(); }
Json HistoryService::daily_usage_savings_between(const QDate& start_day, const QDate& end_day) {
  return _repository->daily_usage_savings_between(start_day, end_day);
}

Json HistoryService::list(const QString& query) { return _repository->list(query); }
Json HistoryService::get(const QString& item_id) { return _repository->get(item_id); }
Json HistoryService::rename(const QString& item_id, const QString& title) {
  return _repository->rename(item_id, title);
}

bool HistoryService::delete_item(const QString& item_id) {
  // The names come back from the deletion itself, because the item can no longer be asked for them
  // afterwards. The result speaks only of the item: a recording that resists deletion is left to
  // the retries.
  const auto [deleted, names] = _repository->delete_with_media(item_id);
  _delete_media(names);
  return deleted;
}

std::int64_t HistoryService::clear() {
  const auto [count, names] = _repository->clear_with_media();
  _delete_media(names);
  return count;
}

// An unknown item gives "" like one without a recording; other repository errors pass to the
// caller.
QString HistoryService::audio_path(const QString& item_id) {
  Json record;
  try {
    record = _repository->get(item_id);
  } catch (const HistoryLookupError&) {
    return {};
  }
  const QString path = _media_store->resolve(loose_value::text_form(field(record, "audio_filename")));
  // The item can name a recording that is no longer on disk, so the file is checked at each call.
  return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

std::int64_t HistoryService::count() { return _repository->count(); }

}  // namespace pv

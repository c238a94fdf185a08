// The cloud credit, quota bar and next reset; the own OpenAI key entry and
// its check on a worker.
#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <cmath>

#include "core/cloud/openai_byok_service.h"
#include "core/config/settings.h"
#include "core/diagnostics/diag_trace.h"
#include "core/settings/settings_access.h"
#include "ui/lists/media_action_button.h"
#include "ui/lists/transcription_model_list.h"
#include "ui/settings/model_tab.h"

namespace pv {

using settings_rows::repolish;

namespace {

// A whole number from a snapshot value; nullopt when it is none.
std::optional<std::int64_t> whole(const Json& value) {
  // The caller passes null for a key that is absent, so a missing figure counts as zero and not as
  // unreadable.
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // A 64-bit integer ends near 9.22e18 and casting a larger double is undefined, so such values,
    // infinities and NaN are rejected. Accepted fractions are cut toward zero: 12.9 gives 12.
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) {
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    if (text.isEmpty()) return 0;
    bool ok = false;
    // The text must be a whole number in full: "1200" is read, while "12.5" and "12 s" give
    // nullopt.
    const qlonglong n = text.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return std::nullopt;
}

// Callers trim first, so a hit means white space inside the text.
bool has_whitespace(const QString& text) {
  for (QChar c : text)
    if (c.isSpace()) return true;
  return false;
}

}  // namespace

QString ModelTab::_format_cloud_credit(double credits) const {
  // Negative amounts become 0 and halves go up: 74.5 shows as 75. The locale adds its own digit
  // grouping.
  const double rounded = std::floor(std::max(0.0, credits) + 0.5);
  return QLocale(_ui_lang()).toString(static_cast<qlonglong>(rounded));
}

void ModelTab::_refresh_cloud_details() {
  if (!cloud_account_status) return;
  const bool available = _cloud_service_available();
  cloud_account_status->setText(available ? t(QStringLiteral("model_cloud_account_active")) : QString());
  // The style can select on this property, and a changed property takes effect only when the
  // widget is polished again, as done below.
  cloud_account_status->setProperty("available", available);
  cloud_account_status->setVisible(available);
  repolish(cloud_account_status);
  // No credit, reset or model to show of a service the build does not have.
  if (cloud_service_note) cloud_service_note->setVisible(!available);
  if (cloud_account_panel) cloud_account_panel->setVisible(available);

  Json quota = _args.commands.cloud_quota_snapshot ? _args.commands.cloud_quota_snapshot() : Json::object();
  // Json::value throws on anything but an object, so another type is replaced by an empty one and
  // all figures read as zero.
  if (!quota.is_object()) quota = Json::object();
  const auto read = [&quota](const char* key) { return whole(quota.value(key, Json())); };
  std::int64_t limit = 0, remaining = 0, seconds = 0;
  const auto l = read("quota_micro_usd"), r = read("remaining_micro_usd"), s = read("limit_seconds");
  // All three figures or none: one unreadable value leaves all at zero, and the credit shows a
  // dash.
  if (l && r && s) {
    limit = std::max<std::int64_t>(0, *l);
    remaining = std::max<std::int64_t>(0, *r);
    seconds = std::max<std::int64_t>(0, *s);
  }
  // Keeps the balance from exceeding the total and the bar from passing 1000.
  remaining = std::min(remaining, limit);
  // One credit is 60 seconds. With limit_seconds 18000, a quota of 2000000 and 500000 remaining,
  // the total is 300 credits, the balance is 300 times a quarter, so 75, and the bar stands at
  // 250.
  const double total_credits = static_cast<double>(seconds) / 60.0;
  const double remaining_credits =
      limit ? total_credits * static_cast<double>(remaining) / static_cast<double>(limit) : 0;
  if (limit && seconds) {
    cloud_credit_value->setText(t(QStringLiteral("model_cloud_credit_balance"))
                                    .replace(QStringLiteral("{remaining}"), _format_cloud_credit(remaining_credits))
                                    .replace(QStringLiteral("{total}"), _format_cloud_credit(total_credits)));
  } else {
    cloud_credit_value->setText(QStringLiteral("\u2014"));
  }
  // Tenths of a percent; an exact half goes to the even neighbour.
  cloud_quota_bar->setValue(
      limit ? static_cast<int>(std::nearbyint(1000.0 * static_cast<double>(remaining) / static_cast<double>(limit)))
            : 0);

  QString reset_text = QStringLiteral("\u2014");
  const Json raw_value = quota.value("resets_at", Json());
  const QString raw_reset =
      raw_value.is_string() ? QString::fromStdString(raw_value.get<std::string>()).trimmed() : QString();
  if (!raw_reset.isEmpty()) {
    QString iso = raw_reset;
    // Writes the UTC suffix as a numeric offset, so both spellings take the same path through the
    // parser.
    iso.replace(QStringLiteral("Z"), QStringLiteral("+00:00"));
    QDateTime reset_at = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!reset_at.isValid()) reset_at = QDateTime::fromString(iso, Qt::ISODate);
    if (reset_at.isValid()) {
      // A time without an offset is parsed as local time. Setting the zone keeps the clock reading
      // and makes it UTC, so 10:00 means 10:00 UTC and is converted to local time only for
      // display.
      if (reset_at.timeSpec() == Qt::LocalTime) reset_at.setTimeZone(QTimeZone::utc());
      // A reset that has already passed is not shown as the next one; the dash stays.
      if (reset_at.toUTC() > QDateTime::currentDateTimeUtc()) {
        const QDateTime local = reset_at.toLocalTime();
        reset_text = QLocale(_ui_lang()).toString(local.date(), QStringLiteral("d MMM yyyy")) + QLatin1Char(' ') +
                     local.time().toString(QStringLiteral("HH:mm"));
      }
    }
  }
  cloud_reset_value->setText(reset_text);
}

// Without a command to ask, the service counts as available.
bool ModelTab::_cloud_service_available() const {
  return !_args.commands.cloud_service_available || _args.commands.cloud_service_available();
}

void ModelTab::_request_cloud_quota() {
  // Without a service there is no one to ask.
  if (!_args.commands.fetch_cloud_quota || _cloud_quota_loading || !_args.run_worker || !_cloud_service_available())
    return;
  const double now = _now();
  // Zero means that no fetch counts yet, so the first request always passes. Later ones wait until
  // CLOUD_QUOTA_THROTTLE_SECONDS have gone by since the last start.
  if (_cloud_quota_last_fetch != 0.0 && now - _cloud_quota_last_fetch < CLOUD_QUOTA_THROTTLE_SECONDS) return;
  // Set before the worker starts, so a second request made meanwhile returns at the guard above.
  _cloud_quota_loading = true;
  _cloud_quota_last_fetch = now;
  auto fetch = _args.commands.fetch_cloud_quota;
  _start_worker(
      QStringLiteral("ParlovanceCloudQuota"),
      [fetch]() -> Json {
        try {
          // What fetch returns is not used. The worker reports only whether it threw, and the
          // figures are read afterwards through cloud_quota_snapshot.
          fetch();
          return true;
        } catch (const Error& error) {
          diag_trace::trace_event("usage_ui", "cloud_quota.load_failed", Json{{"error_type", error.class_name()}});
        } catch (const std::exception&) {
          diag_trace::trace_event("usage_ui", "cloud_quota.load_failed", Json{{"error_type", "exception"}});
        }
        return false;
      },
      [this](const Json& loaded) { _on_cloud_quota_loaded(loaded == Json(true)); });
}

void ModelTab::_on_cloud_quota_loaded(bool loaded) {
  _cloud_quota_loading = false;
  // A failed fetch lifts the throttle, so the next request may go out at once.
  if (!loaded) _cloud_quota_last_fetch = 0.0;
  _refresh_cloud_details();
}

// ---- own key ----

void ModelTab::_save_openai_key() {
  if (_openai_key_verifying || !_args.settings) return;
  const AppSettings settings = _args.settings->settings();
  if (!settings.openai_api_key.isEmpty() && settings.openai_api_key_verified) return;
  const QString key = byok_key_input->text().trimmed();
  if (key.isEmpty() && !settings.openai_api_key.isEmpty()) {
    if (_args.commands.configure_openai_key && _args.commands.configure_openai_key(QString()))
      _refresh_model_source_controls();
    return;
  }
  if (key.isEmpty() || !_args.commands.verify_openai_key) return;
  // A key with inner white space is refused on the spot, without a request to the service.
  if (has_whitespace(key)) {
    byok_key_input->setProperty("invalid", true);
    repolish(byok_key_input);
    _show_openai_key_message(t(QStringLiteral("model_byok_key_spaces")));
    return;
  }
  // Raised before the refresh, so that the redraw already locks the field and both buttons.
  _openai_key_verifying = true;
  _refresh_model_source_controls();
  auto verify = _args.commands.verify_openai_key;
  _start_worker(
      QStringLiteral("ParlovanceOpenAIKeyCheck"),
      [verify, key]() -> Json {
        // An empty code means the check passed; every exception sets one.
        std::string code;
        try {
          verify(key);
        } catch (const OpenAIByokError& error) {
          code = error.code();
        } catch (...) {
          code = "openai_unavailable";
        }
        // The key goes back with the result, so the receiver can compare it with what the field
        // holds by then.
        return Json{{"key", key.toStdString()}, {"error_code", code}};
      },
      [this](const Json& result) {
        _on_openai_key_verified(QString::fromStdString(result.value("key", std::string())),
                                QString::fromStdString(result.value("error_code", std::string())));
      });
}

void ModelTab::_on_openai_key_verified(const QString& key, const QString& error_code) {
  // Lowered first, as the control refresh at the end reads it to unlock the field.
  _openai_key_verifying = false;
  QString code = error_code;
  // A result for a key the field no longer holds is not stored.
  if (code.isEmpty() && key == byok_key_input->text().trimmed()) {
    // A key that passed the check but could not be stored is reported as an error, not as a
    // success.
    if (!_args.commands.configure_openai_key || !_args.commands.configure_openai_key(key))
      code = QStringLiteral("generic_error");
  }
  // Only a rejection of the key marks the field. An unreachable service shows a message but leaves
  // the field unmarked, since the key may be right.
  byok_key_input->setProperty(
      "invalid", code == QLatin1String("openai_key_invalid") || code == QLatin1String("openai_access_denied"));
  repolish(byok_key_input);
  QString message;
  if (!code.isEmpty()) {
    const auto& keys = openai_byok_service::OPENAI_ERROR_TRANSLATION_KEYS();
    const auto found = keys.find(code.toStdString());
    // A code without an entry in the table gets the general error text.
    message = t(found != keys.end() ? QString::fromStdString(found->second) : QStringLiteral("generic_error"));
  }
  _show_openai_key_message(message);
  _refresh_model_source_controls();
}

void ModelTab::_show_openai_key_message(const QString& text) {
  if (!byok_key_message) return;
  byok_key_message->setText(text);
  _sync_openai_key_message();
}

// Visibility depends on the text and on the viewed source. The text is kept while another source
// is viewed, so it can appear again on return.
void ModelTab::_sync_openai_key_message() {
  if (!byok_key_message) return;
  byok_key_message->setVisible(!byok_key_message->text().isEmpty() &&
                               _viewed_model_source == QLatin1String("byok_openai"));
}

void ModelTab::_remove_openai_key() {
  if (_openai_key_verifying || !_args.settings || !_args.settings->settings().openai_api_key_verified) return;
  // The field is emptied only after the command accepted the empty key; on refusal the page stays
  // as it was.
  if (!_args.commands.configure_openai_key || !_args.commands.configure_openai_key(QString())) return;
  byok_key_input->clear();
  _show_openai_key_message(QString());
  _refresh_model_source_controls();
}

// A mark or message belongs to the text that was checked, so any edit removes both.
void ModelTab::_on_openai_key_edited() {
  byok_key_input->setProperty("invalid", false);
  repolish(byok_key_input);
  _show_openai_key_message(QString());
  _refresh_openai_key_controls();
}

void ModelTab::_refresh_openai_key_controls() {
  if (!byok_key_input) return;
  const AppSettings settings = _args.settings ? _args.settings->settings() : AppSettings{};
  const QString stored = settings.openai_api_key.trimmed();
  const bool verified = !stored.isEmpty() && settings.openai_api_key_verified;
  if (_viewed_model_source == QLatin1String("byok_openai") && remote_model_list)
    remote_model_list->set_selection_enabled(verified);
  // Read-only during a check as well, because a result for a changed text would be dropped. A
  // verified key must be removed before another can be typed.
  byok_key_input->setReadOnly(verified || _openai_key_verifying);
  byok_key_input->setProperty("validated", verified);
  repolish(byok_key_input);
  // An empty field still enables the button when an unverified key is stored, since
  // _save_openai_key then removes that key.
  byok_add_button->setEnabled(!verified && !_openai_key_verifying &&
                              (!byok_key_input->text().trimmed().isEmpty() || !stored.isEmpty()));
  byok_delete_button->setEnabled(verified && !_openai_key_verifying);
}

}  // namespace pv

#include "ui/foundations/download_failure_text.h"

#include <QFileInfo>
#include <map>
#include <string>

#include "core/assistant/assistant_errors.h"
#include "core/assistant/assistant_model_manager.h"
#include "core/catalog/assistant_catalog.h"
#include "core/catalog/model_catalog.h"
#include "core/models/model_manager.h"

namespace pv::download_failure_text {

namespace {

// A cut after some bytes: the cause, with where it stopped. A file that
// failed its check was deleted, so it has no such sentence.
QString cut_key(const QString& error_key, bool at_resume_start) {
  if (error_key == u"model_download_connection_refused")
    return at_resume_start ? QStringLiteral("model_download_resume_refused")
                           : QStringLiteral("model_download_cut_refused");
  if (error_key == u"model_download_timed_out") return QStringLiteral("model_download_cut_timed_out");
  if (error_key == u"model_download_host_not_found") return QStringLiteral("model_download_cut_host_not_found");
  if (error_key == u"model_download_failed") return QStringLiteral("onboarding_model_interrupted");
  return {};
}

}  // namespace

QString resume_key(Resume resume) {
  switch (resume) {
    case Resume::retry_button:
      return QStringLiteral("model_download_resume_retry");
    case Resume::download_button:
      return QStringLiteral("model_download_resume_models");
    case Resume::next_dictation:
      return QStringLiteral("model_download_resume_dictation");
  }
  return QStringLiteral("model_download_resume_retry");
}

QString sentence(const QString& error_key, std::int64_t kept, std::int64_t total, const size_text::Translate& t,
                 const QLocale& locale, Resume resume, bool at_resume_start) {
  const QString key = cut_key(error_key, at_resume_start);
  if (key.isEmpty() || kept <= 0 || total <= 0) return t(error_key);
  return t(key)
             .replace(QStringLiteral("{done}"), size_text::number_in_unit_of(kept, total, locale))
             .replace(QStringLiteral("{total}"), size_text::format_bytes(total, t, locale)) +
         QLatin1Char(' ') + t(resume_key(resume));
}

QString assistant_failure(const std::exception& error, const QString& model_id) {
  const auto* coded = dynamic_cast<const AssistantCodedError*>(&error);
  const std::string code = coded ? coded->code() : std::string();
  // A download that could not start says why.
  static const std::map<std::string, QString> unstarted{
      {"assistant_model_disk_space", QStringLiteral("disk_space")},
      {"assistant_model_operation_busy", QString::fromLatin1(model_manager::DOWNLOAD_BUSY)},
      {"assistant_model_not_downloadable", QStringLiteral("not_downloadable")}};
  if (const auto refusal = unstarted.find(code); refusal != unstarted.end()) return refusal->second;
  // A file that misses its size or digest is the record's doing when the
  // record is the user's own: trying again would not help.
  if (code == "assistant_model_checksum_mismatch" || code == "assistant_model_size_mismatch")
    return assistant_catalog::from_user_record(model_id) ? QStringLiteral("record_not_verified")
                                                         : QStringLiteral("not_verified");
  return model_manager::download_failure(error);
}

QString assistant_sentence(const QString& failure, std::int64_t size_bytes, const size_text::Translate& t,
                           const QLocale& locale, Resume where) {
  if (failure == u"record_not_verified")
    // The file's name: its folder is a full line in a narrow row.
    return t(QStringLiteral("assistant_record_digest_mismatch"))
        .replace(QStringLiteral("{file}"), QFileInfo(assistant_catalog::user_record_path()).fileName());
  if (failure == u"not_downloadable")
    return t(where == Resume::download_button ? QStringLiteral("model_row_not_downloadable")
                                              : QStringLiteral("model_not_downloadable"));
  if (failure == u"disk_space")
    // The room the download checks for: the model and what stays free.
    return t(QStringLiteral("assistant_model_disk_space"))
        .replace(QStringLiteral("{size}"),
                 size_text::format_bytes(size_bytes + AssistantModelManager::DISK_SPACE_RESERVE_BYTES, t, locale));
  return t(model_manager::download_error_key(failure));
}

QString install_failure(const QString& failure_key, const QStringList& names, const QString& failed_id,
                        const QString& failure, std::int64_t kept, std::int64_t total, std::int64_t size_bytes,
                        const size_text::Translate& t, const QLocale& locale) {
  const bool transcription = model_catalog::get_transcription_model_spec(failed_id) != nullptr;
  const QString error_key = model_manager::download_error_key(failure);
  // An assistant download keeps no bytes but may have a cause of its own.
  const bool cause_known =
      error_key != QLatin1String("model_download_failed") || (transcription ? kept > 0 : !failure.isEmpty());
  if (failure_key != QLatin1String("local_models_download_failed") || !cause_known)
    return t(failure_key).replace(QStringLiteral("{models}"), names.join(QStringLiteral(", ")));
  const QString reason = transcription ? sentence(error_key, kept, total, t, locale, Resume::next_dictation)
                                       : assistant_sentence(failure, size_bytes, t, locale, Resume::next_dictation);
  return t(QStringLiteral("local_models_download_stopped"))
      .replace(QStringLiteral("{models}"), names.join(QStringLiteral(", ")))
      .replace(QStringLiteral("{reason}"), reason);
}

}  // namespace pv::download_failure_text

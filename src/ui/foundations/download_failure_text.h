#pragma once
// Why a model download failed, in the words the wizard, Models and the
// dictation bubble all use: the cause, and where it stopped when the bytes
// fetched so far stay for the next try.
#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>

#include "ui/foundations/size_text.h"

namespace pv::download_failure_text {

// Where the download that goes on from the kept bytes is started: the
// sentence names the control of the place that shows it.
enum class Resume { retry_button, download_button, next_dictation };

// The sentence for a recognition model's failure, given its text key
// (model_manager::download_error_key) and the bytes the try kept of total
// (0: none). at_resume_start: the try went on from kept bytes and failed
// before a byte more came, so a refusal is told as one at that start.
QString sentence(const QString& error_key, std::int64_t kept, std::int64_t total, const size_text::Translate& t,
                 const QLocale& locale, Resume resume, bool at_resume_start = false);

// What an assistant model download's failure comes down to: "disk_space",
// "not_downloadable", "record_not_verified", "not_verified", the busy mark,
// or a transfer failure as model_manager::download_failure names it.
QString assistant_failure(const std::exception& error, const QString& model_id);

// The sentence for an assistant model's failure; size_bytes is the model's,
// for the room a download needs. On Models' own row (download_button) a
// refusal sends the user nowhere else; elsewhere it names Models.
QString assistant_sentence(const QString& failure, std::int64_t size_bytes, const size_text::Translate& t,
                           const QLocale& locale, Resume where);

// What the dictation bubble says of models it offered that were not
// installed: failure_key is the install's ("local_models_download_failed"
// for a download), failure the download's cause as failed_id's kind names
// it, kept of total the bytes a recognition model's cut keeps.
QString install_failure(const QString& failure_key, const QStringList& names, const QString& failed_id,
                        const QString& failure, std::int64_t kept, std::int64_t total, std::int64_t size_bytes,
                        const size_text::Translate& t, const QLocale& locale);

}  // namespace pv::download_failure_text

#pragma once
// Why a model download failed, in the words the wizard, Models and the
// dictation bubble all use: the cause, and where it stopped when the bytes
// fetched so far stay for the next try.
#include <QLocale>
#include <QString>
#include <cstdint>
#include <exception>

#include "ui/foundations/size_text.h"

namespace pv::download_failure_text {

// The sentence for a recognition model's failure, given its text key
// (model_manager::download_error_key) and the bytes the try kept of total
// (0: none).
QString sentence(const QString& error_key, std::int64_t kept, std::int64_t total, const size_text::Translate& t,
                 const QLocale& locale);

// What an assistant model download's failure comes down to: "disk_space",
// "not_downloadable", "record_not_verified", "not_verified", the busy mark,
// or a transfer failure as model_manager::download_failure names it.
QString assistant_failure(const std::exception& error, const QString& model_id);

// The sentence for an assistant model's failure; size_bytes is the model's,
// for the room a download needs.
QString assistant_sentence(const QString& failure, std::int64_t size_bytes, const size_text::Translate& t,
                           const QLocale& locale);

}  // namespace pv::download_failure_text

#pragma once
// The local speech-recognition models the program knows, with the default
// model, the lookups by id or file name and the download addresses.
// Read-only after load; any thread.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/common/json.h"

namespace pv {

struct TranscriptionModelSpec {
  QString id;
  QString filename;
  QString title;
  std::int64_t size_bytes = 0;
  QString sha256;
  int speed_rating = 50;
  int accuracy_rating = 50;
  QString dtw_preset;

  // Size in MiB rounded to two decimals, ties to even.
  double size_mib() const;
  bool operator==(const TranscriptionModelSpec&) const = default;
};

}  // namespace pv

namespace pv::model_catalog {

inline constexpr const char* DEFAULT_TRANSCRIPTION_MODEL_ID = "large-v3-turbo-q8";
inline constexpr const char* LEGACY_TRANSCRIPTION_MODEL_FILENAME = "ggml-large-v3-turbo-q8_0.bin";
inline constexpr const char* DEFAULT_MODEL_BASE_URL = "https://downloads.parlovance.app/models/whisper";

const std::vector<TranscriptionModelSpec>& TRANSCRIPTION_MODELS();
const QStringList& TRANSCRIPTION_MODEL_FILENAMES();

// The catalogue's own row for an id (exact) or a bare file name (any case),
// surrounding blanks ignored; nullptr when none.
const TranscriptionModelSpec* get_transcription_model_spec(const Json& model_id_or_filename);
// A catalogue id for any value: the row's id, else the default id.
QString normalize_transcription_model_id(const Json& value);
const TranscriptionModelSpec& default_transcription_model();
// PARLOVANCE_MODEL_BASE_URL when set (read on every call), else the built-in
// base; trailing "/" removed.
QString configured_model_base_url();
// base (or the configured base when empty), one "/", the file name.
QString model_download_url(const TranscriptionModelSpec& spec, const QString& base_url = {});

// Test seam: rows (which must hold the default id) that replace the shipped
// table and its lookups until called with nullopt or until
// pv::cache_registry::reset_all. Rows handed out before stay valid only
// until the next call.
void set_transcription_models_for_testing(std::optional<std::vector<TranscriptionModelSpec>> rows);

}  // namespace pv::model_catalog

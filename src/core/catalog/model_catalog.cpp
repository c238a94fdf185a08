#include "core/catalog/model_catalog.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/catalog/embedded_model_config.h"
#include "core/common/cache_registry.h"
#include "core/common/loose_value.h"
#include "core/common/text_utils.h"

namespace pv {

double TranscriptionModelSpec::size_mib() const {
  // printf rounds the exact binary value, ties to even: the same result as
  // rounding the double to two decimals.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(size_bytes) / 1024.0 / 1024.0);
  return std::strtod(buffer, nullptr);
}

}  // namespace pv

namespace pv::model_catalog {
namespace {

QString without_trailing_slashes(QString text) {
  while (text.endsWith(u'/')) text.chop(1);
  return text;
}

struct Maps {
  std::map<QString, const TranscriptionModelSpec*> by_id;
  std::map<QString, const TranscriptionModelSpec*> by_filename;  // lower-cased
  QStringList filenames;
};

Maps build_maps(const std::vector<TranscriptionModelSpec>& rows) {
  Maps built;
  for (const TranscriptionModelSpec& spec : rows) {
    built.by_id.emplace(spec.id, &spec);
    built.by_filename.emplace(text_utils::lower(spec.filename), &spec);
    built.filenames.append(spec.filename);
  }
  return built;
}

// Rows that tests put in place of the shipped table, with their lookups.
struct Replacement {
  std::vector<TranscriptionModelSpec> rows;
  Maps maps;
};

std::unique_ptr<Replacement>& replacement() {
  static std::unique_ptr<Replacement> r;
  static const bool registered = [] {
    cache_registry::register_reset([] { replacement().reset(); });
    return true;
  }();
  (void)registered;
  return r;
}

const std::vector<TranscriptionModelSpec>& shipped_rows();

const Maps& maps() {
  if (const auto& r = replacement()) return r->maps;
  static const Maps m = build_maps(shipped_rows());
  return m;
}

// Sizes and digests come from the build's model list, so that a build
// given its own model files checks them; a digest is empty where the build
// does not know it.
const std::vector<TranscriptionModelSpec>& shipped_rows() {
  static const std::vector<TranscriptionModelSpec> rows = [] {
    std::vector<TranscriptionModelSpec> built = {
        {"base-q8", "ggml-base-q8_0.bin", "Base q8", 0, "", 96, 42, "base"},
        {"small-q8", "ggml-small-q8_0.bin", "Small q8", 0, "", 86, 60, "small"},
        {"large-v3-turbo-q5", "ggml-large-v3-turbo-q5_0.bin", "Large v3 Turbo q5", 0, "", 78, 84, "large.v3.turbo"},
        {DEFAULT_TRANSCRIPTION_MODEL_ID, LEGACY_TRANSCRIPTION_MODEL_FILENAME, "Large v3 Turbo q8", 0, "", 70, 88,
         "large.v3.turbo"},
        {"large-v3-q5", "ggml-large-v3-q5_0.bin", "Large v3 q5", 0, "", 46, 94, "large.v3"},
        {"large-v3-turbo-f16", "ggml-large-v3-turbo.bin", "Large v3 Turbo F16", 0, "", 62, 90, "large.v3.turbo"},
    };
    for (const Json& file : embedded_model_config::EMBEDDED_MODEL_CONFIG()["files"]) {
      for (TranscriptionModelSpec& spec : built) {
        if (spec.filename.toStdString() != file["name"].get<std::string>()) continue;
        spec.size_bytes = file["size"].get<std::int64_t>();
        spec.sha256 = QString::fromStdString(file["sha256"].get<std::string>());
      }
    }
    return built;
  }();
  return rows;
}

}  // namespace

const std::vector<TranscriptionModelSpec>& TRANSCRIPTION_MODELS() {
  if (const auto& r = replacement()) return r->rows;
  return shipped_rows();
}

const QStringList& TRANSCRIPTION_MODEL_FILENAMES() { return maps().filenames; }

void set_transcription_models_for_testing(std::optional<std::vector<TranscriptionModelSpec>> rows) {
  if (!rows) {
    replacement().reset();
    return;
  }
  auto r = std::make_unique<Replacement>();
  r->rows = std::move(*rows);
  r->maps = build_maps(r->rows);
  replacement() = std::move(r);
}

const TranscriptionModelSpec* get_transcription_model_spec(const Json& model_id_or_filename) {
  const QString key = text_utils::trimmed(loose_value::text_form(model_id_or_filename));
  if (key.isEmpty()) return nullptr;
  const Maps& m = maps();
  if (const auto it = m.by_id.find(key); it != m.by_id.end()) return it->second;
  const auto it = m.by_filename.find(text_utils::lower(key));
  return it == m.by_filename.end() ? nullptr : it->second;
}

QString normalize_transcription_model_id(const Json& value) {
  const TranscriptionModelSpec* spec = get_transcription_model_spec(value);
  return spec != nullptr ? spec->id : QString::fromLatin1(DEFAULT_TRANSCRIPTION_MODEL_ID);
}

const TranscriptionModelSpec& default_transcription_model() {
  return *maps().by_id.at(QString::fromLatin1(DEFAULT_TRANSCRIPTION_MODEL_ID));
}

QString configured_model_base_url() {
  QString base = text_utils::trimmed(qEnvironmentVariable("PARLOVANCE_MODEL_BASE_URL"));
  if (base.isEmpty()) base = QString::fromLatin1(DEFAULT_MODEL_BASE_URL);
  return without_trailing_slashes(base);
}

QString model_download_url(const TranscriptionModelSpec& spec, const QString& base_url) {
  const QString base = base_url.isEmpty() ? configured_model_base_url() : base_url;
  return without_trailing_slashes(text_utils::trimmed(base)) + QStringLiteral("/") + spec.filename;
}

}  // namespace pv::model_catalog

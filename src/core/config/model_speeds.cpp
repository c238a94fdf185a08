/*
 * Keeps a bounded JSON table of how fast each model recognized speech and reads a speed back from
 * it. with_measurement passes the table through normalized, folds the new sums into the model's
 * record and normalizes again so that the limit holds. measured works on the raw table and applies
 * the same well_formed test to the one record it needs.
 */
#include "core/config/model_speeds.h"

#include <cmath>

namespace pv::model_speeds {

namespace {

constexpr std::size_t GPU_NAME_LIMIT = 256;
constexpr std::size_t MODEL_ID_LIMIT = 128;

bool positive(const Json& value) {
  // The type test comes first because get<double> throws on a value that is not a number. NaN and
  // infinity fail as well.
  return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0;
}

bool well_formed(const std::string& id, const Json& record) {
  // value() below throws on anything but an object, so that is ruled out here. Both limits count
  // UTF-8 bytes, not characters.
  if (id.empty() || id.size() > MODEL_ID_LIMIT || !record.is_object()) return false;
  const Json name = record.value("gpu_name", Json());
  return name.is_string() && name.get_ref<const std::string&>().size() <= GPU_NAME_LIMIT &&
         positive(record.value("audio_seconds", Json())) && positive(record.value("recognition_seconds", Json()));
}

}  // namespace

Json normalized(const Json& speeds) {
  Json kept = Json::object();
  if (!speeds.is_object()) return kept;
  for (const auto& [id, record] : speeds.items())
    if (well_formed(id, record))
      kept[id] = Json{{"gpu_name", record["gpu_name"]},
                      {"audio_seconds", record["audio_seconds"].get<double>()},
                      {"recognition_seconds", record["recognition_seconds"].get<double>()}};
  // The oldest records go first: a measured model moves to the end.
  while (kept.size() > static_cast<std::size_t>(MODELS_KEPT)) kept.erase(kept.begin());
  return kept;
}

Json with_measurement(const Json& speeds, const QString& model_id, const QString& gpu_name, double audio_seconds,
                      double recognition_seconds) {
  Json out = normalized(speeds);
  if (model_id.isEmpty() || !positive(Json(audio_seconds)) || !positive(Json(recognition_seconds))) return out;
  const std::string id = model_id.toStdString();
  double audio = audio_seconds;
  double recognition = recognition_seconds;
  if (const auto found = out.find(id); found != out.end()) {
    if ((*found)["gpu_name"] == Json(gpu_name)) {
      audio += (*found)["audio_seconds"].get<double>();
      recognition += (*found)["recognition_seconds"].get<double>();
    }
    // Removed after its sums are read, so that the insertion below puts the model at the end, away
    // from the front where normalized drops records.
    out.erase(found);
  }
  // 500 kept and 200 new seconds make 700, halved once to 350. Recognition is halved alike, so the
  // speed itself does not change.
  while (audio > AUDIO_SECONDS_KEPT) {
    audio /= 2;
    recognition /= 2;
  }
  out[id] = Json{{"gpu_name", gpu_name}, {"audio_seconds", audio}, {"recognition_seconds", recognition}};
  return normalized(out);
}

std::optional<Speed> measured(const Json& speeds, const QString& model_id) {
  if (!speeds.is_object()) return std::nullopt;
  const auto found = speeds.find(model_id.toStdString());
  if (found == speeds.end() || !well_formed(found.key(), *found)) return std::nullopt;
  // 300 seconds of audio over 20 of recognition give 15. well_formed has already ruled out a zero
  // divisor.
  return Speed{QString::fromStdString((*found)["gpu_name"].get<std::string>()),
               (*found)["audio_seconds"].get<double>() / (*found)["recognition_seconds"].get<double>()};
}

}  // namespace pv::model_speeds

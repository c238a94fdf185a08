#include "core/settings/auth_model_settings.h"

#include "core/settings/auth_manager.h"

namespace pv {

QString AuthModelSettings::app_env() const { return _auth.app_env(); }

QString AuthModelSettings::transcription_model() const { return _auth.settings().transcription_model; }

void AuthModelSettings::set_transcription_model(const QString& model_id) {
  _auth.update_settings([&](AppSettings& s) { s.transcription_model = model_id; });
}

bool AuthModelSettings::save_settings() { return _auth.save_settings(); }

}  // namespace pv

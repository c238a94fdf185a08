#pragma once
// The settings store as the model manager sees it.
#include "core/models/model_manager.h"

namespace pv {

class AuthManager;

class AuthModelSettings : public ModelSettingsStore {
 public:
  explicit AuthModelSettings(AuthManager& auth) : _auth(auth) {}
  QString app_env() const override;
  QString transcription_model() const override;
  void set_transcription_model(const QString& model_id) override;
  bool save_settings() override;

 private:
  AuthManager& _auth;
};

}  // namespace pv

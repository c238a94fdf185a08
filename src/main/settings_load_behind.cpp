#include "main/settings_load_behind.h"

#include <QThread>

#include "core/settings/auth_manager.h"

namespace pv {

SettingsLoadBehind::SettingsLoadBehind(Make make) {
  // _loaded and _failure are written by the worker alone until it is joined.
  _worker.reset(QThread::create([this, make = std::move(make)] {
    try {
      _loaded = make();
    } catch (...) {
      _failure = std::current_exception();
    }
  }));
  _worker->setObjectName(QStringLiteral("ParlovanceSettingsLoad"));
  _worker->start();
}

SettingsLoadBehind::~SettingsLoadBehind() { _worker->wait(); }

std::unique_ptr<AuthManager> SettingsLoadBehind::take() {
  _worker->wait();
  if (_failure) std::rethrow_exception(std::exchange(_failure, nullptr));
  return std::move(_loaded);
}

}  // namespace pv

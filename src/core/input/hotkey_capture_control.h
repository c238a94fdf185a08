#pragma once
// What a hotkey-capturing screen needs of the hotkey layer: start a capture,
// put the configured hotkeys back afterwards, and the three capture signals.
// The signals reach UI-thread receivers queued from the hook threads, except
// the empty update that a starting capture sends from inside begin.
#include <QObject>

#include "core/common/json.h"

namespace pv {

class HotkeyCaptureControl : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // false while a recording runs or when the capture cannot start.
  virtual bool begin_hotkey_capture() = 0;
  virtual void restore_hotkeys_after_capture() = 0;

 signals:
  void hotkey_capture_updated(const pv::Json& entries);
  void hotkey_capture_finished(const pv::Json& entries);
  void hotkey_capture_canceled();
};

}  // namespace pv

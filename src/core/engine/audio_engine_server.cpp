#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include "core/common/digest.h"
#include "core/diagnostics/diag_trace.h"
#include "core/engine/audio_engine.h"

namespace pv {

void AudioEngine::_init_server_state() {
  server_port = _find_free_port();
  server_request_path = _build_private_http_path(QStringLiteral("parlovance"));
  server_inference_path = _build_private_http_path(QStringLiteral("inference"));
  const int logical = std::max(1, QThread::idealThreadCount());
  cpu_cores = logical;
  server_threads = std::max(1, logical / 2);
}

int AudioEngine::_find_free_port() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::AnyIPv4, 0))
    throw Error("port_unavailable", "No free TCP port: " + probe.errorString().toStdString());
  const int port = probe.serverPort();
  probe.close();
  return port;
}

QString AudioEngine::_build_private_http_path(const QString& prefix) {
  static const QRegularExpression other(QStringLiteral("[^a-z0-9_-]+"));
  QString clean = prefix.toLower();
  clean.replace(other, QStringLiteral("-"));
  while (clean.startsWith(u'-')) clean.remove(0, 1);
  while (clean.endsWith(u'-')) clean.chop(1);
  if (clean.isEmpty()) clean = QStringLiteral("parlovance");
  return QStringLiteral("/") + clean + u'-' + QString::fromLatin1(digest::random_bytes(16).toHex());
}

void AudioEngine::_log_server_lifecycle(const QString& event, const Json& payload) {
  diag_trace::trace_event("audio_engine", ("whisper_server." + event).toStdString(), payload);
}

void AudioEngine::stop_engine() {
  is_running.store(false);
  _live_transcription_stop_event.store(true);
  abort_recording();
  wait();
}

}  // namespace pv

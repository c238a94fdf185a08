#include "ui/history/history_player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QThread>
#include <mutex>

#include "core/audio/sound_libraries.h"
#include "core/diagnostics/diag_trace.h"
#include "platform/dynamic_library.h"
#include "platform/executables.h"
#include "ui/history/history_playback_module.h"
#include "ui/history/history_wav_player.h"


namespace pv {
namespace module = history_playback_module;
namespace {

// Modules opened so far, by file, with their factory: each stays for the
// life of the process, since Qt Multimedia keeps threads and global state
// once started.
std::mutex g_modules_lock;
QHash<QString, module::Factory> g_modules;

// Why file may not be loaded as our module, or "" when it may: it and its
// folder belong to this user or to the system, and no one else can write
// them (a copied program must not load what another user put beside it).
QString untrusted_because(const QString& file) {
  for (const QString& entry : {file, QFileInfo(file).absolutePath()}) {
    struct stat st {};
    if (::stat(QFile::encodeName(entry).constData(), &st) != 0) return entry + QStringLiteral(": unreadable");
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return entry + QStringLiteral(": owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return entry + QStringLiteral(": writable by others");
  }
  return {};
}

// The factory of the first candidate that opens; throws LibraryLoadError
// naming what was tried.
module::Factory open_module(const QStringList& candidates) {
  std::lock_guard guard(g_modules_lock);
  QStringList tried;
  for (const QString& file : candidates) {
    if (const auto found = g_modules.constFind(file); found != g_modules.cend()) return found.value();
    if (!QFileInfo(file).isFile()) {
      tried << file + QStringLiteral(": missing");
      continue;
    }
    if (const QString why = untrusted_because(file); !why.isEmpty()) {
      tried << why;
      continue;
    }
    try {
      std::unique_ptr<DynamicLibrary> library = load_dynamic_library(file);
      auto factory = reinterpret_cast<module::Factory>(library->symbol(module::FACTORY_SYMBOL));
      if (!factory) {
        tried << file + QStringLiteral(": no ") + QLatin1String(module::FACTORY_SYMBOL);
        continue;
      }
      library.release();  // never closed, see above
      g_modules.insert(file, factory);
      return factory;
    } catch (const LibraryLoadError& e) {
      tried << QString::fromLocal8Bit(e.what());
    }
  }
  throw LibraryLoadError("The playback module cannot be opened (" + tried.join(QStringLiteral("; ")).toStdString() +
                         ")");
}

}  // namespace

// Hands the module's reports on as the player's signals.
class QtHistoryPlayer::Relay final : public module::Events {
 public:
  explicit Relay(QtHistoryPlayer* owner) : _owner(owner) {}
  void position_changed(qint64 position_ms) override { emit _owner->position_changed(position_ms); }
  void duration_changed(qint64 duration_ms) override { emit _owner->duration_changed(duration_ms); }
  void playback_state_changed(PlaybackState state) override { emit _owner->playback_state_changed(state); }
  void playback_rate_changed(double rate) override { emit _owner->playback_rate_changed(rate); }
  void media_status_changed(MediaStatus status) override { emit _owner->media_status_changed(status); }
  void error_occurred(Error error, const QString& text) override { emit _owner->error_occurred(error, text); }

 private:
  QtHistoryPlayer* _owner;
};

QtHistoryPlayer::QtHistoryPlayer(QObject* parent, const QString& module_file, Route route)
    : HistoryPlayer(parent), _module_file(module_file), _route(route), _relay(std::make_unique<Relay>(this)) {}

QtHistoryPlayer::~QtHistoryPlayer() {
  if (_prepare_thread) _prepare_thread->wait();
  // The source device belongs to the caller: let go of it first.
  _release_active();
  _player.reset();
  _wav.reset();
}

QStringList QtHistoryPlayer::module_candidates() {
  return executables::companion_candidates(QLatin1String(module::MODULE_FILE));
}

QStringList QtHistoryPlayer::_candidates() const {
  return _module_file.isEmpty() ? module_candidates() : QStringList{_module_file};
}

module::PlayerControls* QtHistoryPlayer::_make_player(QString& failure) {
  if (_player) return _player.get();
  try {
    const module::Factory factory = open_module(_candidates());
    _player.reset(factory(module::INTERFACE_VERSION, _relay.get(), _rate));
    if (_player) return _player.get();
    failure = QStringLiteral("The playback module is of another version");
  } catch (const std::exception& e) {
    failure = QString::fromLocal8Bit(e.what());
  }
  return nullptr;
}

module::PlayerControls* QtHistoryPlayer::_ensure_player() {
  QString failure;
  if (module::PlayerControls* player = _make_player(failure)) return player;
  diag_trace::trace_event("history", "playback.module_unavailable", Json{{"error", failure}});
  // As a media player reports its errors: after the call that met it.
  QMetaObject::invokeMethod(
      this, [this, failure] { emit error_occurred(ResourceError, failure); }, Qt::QueuedConnection);
  return nullptr;
}

void QtHistoryPlayer::prepare() {
  if (_prepare_thread || _route == Route::module_only) return;
  // The recordings play through the sound server: reading its library from
  // disk needs no UI thread. Nothing of Qt Multimedia is loaded for them.
  _prepare_thread.reset(QThread::create([] {
    try {
      sound_libraries::pulse();
    } catch (const std::exception&) {
      // Told at the first play, which tries again.
    }
  }));
  _prepare_thread->setObjectName(QStringLiteral("ParlovancePlaybackPrepare"));
  _prepare_thread->start(QThread::LowPriority);
}

void QtHistoryPlayer::_release_active() {
  if (!_active) return;
  module::PlayerControls* active = std::exchange(_active, nullptr);
  active->stop();
  active->clear_source();
}

void QtHistoryPlayer::set_source_device(QIODevice* device, const QUrl& hint) {
  if (_route == Route::wav_direct) {
    if (const auto header = HistoryWavPlayer::header_for(device)) {
      if (_active != _wav.get()) _release_active();
      if (!_wav) _wav = std::make_unique<HistoryWavPlayer>(_relay.get(), _rate);
      _wav->set_playback_rate(_rate);
      _active = _wav.get();
      return _wav->load(device, *header);
    }
  }
  if (_active && _active != _player.get()) _release_active();
  auto* player = _ensure_player();
  if (!player) return;
  player->set_playback_rate(_rate);
  _active = player;
  player->set_source_device(device, hint);
}
void QtHistoryPlayer::clear_source() {
  if (_active) _active->clear_source();
}
void QtHistoryPlayer::play() {
  if (_active) _active->play();
}
void QtHistoryPlayer::pause() {
  if (_active) _active->pause();
}
void QtHistoryPlayer::stop() {
  if (_active) _active->stop();
}
qint64 QtHistoryPlayer::position() const { return _active ? _active->position() : 0; }
void QtHistoryPlayer::set_position(qint64 position_ms) {
  if (_active) _active->set_position(position_ms);
}
qint64 QtHistoryPlayer::duration() const { return _active ? _active->duration() : 0; }
double QtHistoryPlayer::playback_rate() const { return _rate; }
void QtHistoryPlayer::set_playback_rate(double rate) {
  if (rate == _rate) return;
  _rate = rate;
  if (_active) return _active->set_playback_rate(rate);
  emit playback_rate_changed(rate);
}
HistoryPlayer::PlaybackState QtHistoryPlayer::playback_state() const {
  return _active ? _active->playback_state() : StoppedState;
}
HistoryPlayer::MediaStatus QtHistoryPlayer::media_status() const { return _active ? _active->media_status() : NoMedia; }

}  // namespace pv

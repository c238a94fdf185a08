#include "ui/history/history_player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QThread>
#include <mutex>

#include "core/diagnostics/diag_trace.h"
#include "platform/dynamic_library.h"
#include "platform/executables.h"
#include "ui/history/history_playback_module.h"


namespace pv {
namespace module = history_playback_module;
namespace {

// Modules opened so far, by file: each stays for the life of the process,
// since Qt Multimedia keeps threads and global state once started.
struct OpenedModule {
  module::Factory factory = nullptr;
  module::Preload preload = nullptr;  // null in a module without it
};
std::mutex g_modules_lock;
QHash<QString, OpenedModule> g_modules;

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

// The first candidate that opens; throws LibraryLoadError naming what was
// tried.
OpenedModule open_module(const QStringList& candidates) {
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
      const OpenedModule opened{factory, reinterpret_cast<module::Preload>(library->symbol(module::PRELOAD_SYMBOL))};
      library.release();  // never closed, see above
      g_modules.insert(file, opened);
      return opened;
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

QtHistoryPlayer::QtHistoryPlayer(QObject* parent, const QString& module_file)
    : HistoryPlayer(parent), _module_file(module_file) {}

QtHistoryPlayer::~QtHistoryPlayer() {
  if (_prepare_thread) _prepare_thread->wait();
  if (!_player) return;
  // The source device belongs to the caller: let go of it first.
  _player->stop();
  _player->clear_source();
  _player.reset();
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
    const module::Factory factory = open_module(_candidates()).factory;
    auto relay = std::make_unique<Relay>(this);
    _player.reset(factory(module::INTERFACE_VERSION, relay.get(), _rate));
    if (_player) {
      _relay = std::move(relay);
      return _player.get();
    }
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
  if (_player || _prepare_thread) return;
  // Reading the module, Qt Multimedia, its media back end and the codec
  // libraries from disk is the slow part, and needs no UI thread; the
  // player itself belongs to this one.
  _prepare_thread.reset(QThread::create([candidates = _candidates()] {
    try {
      if (const module::Preload preload = open_module(candidates).preload) preload();
    } catch (const std::exception&) {
      // Told at the first load, which tries again.
    }
  }));
  _prepare_thread->setObjectName(QStringLiteral("ParlovancePlaybackPrepare"));
  connect(_prepare_thread.get(), &QThread::finished, this, [this] {
    QString failure;
    _make_player(failure);
  });
  _prepare_thread->start(QThread::LowPriority);
}

void QtHistoryPlayer::set_source_device(QIODevice* device, const QUrl& hint) {
  if (auto* player = _ensure_player()) player->set_source_device(device, hint);
}
void QtHistoryPlayer::clear_source() {
  if (_player) _player->clear_source();
}
void QtHistoryPlayer::play() {
  if (_player) _player->play();
}
void QtHistoryPlayer::pause() {
  if (_player) _player->pause();
}
void QtHistoryPlayer::stop() {
  if (_player) _player->stop();
}
qint64 QtHistoryPlayer::position() const { return _player ? _player->position() : 0; }
void QtHistoryPlayer::set_position(qint64 position_ms) {
  if (_player) _player->set_position(position_ms);
}
qint64 QtHistoryPlayer::duration() const { return _player ? _player->duration() : 0; }
double QtHistoryPlayer::playback_rate() const { return _player ? _player->playback_rate() : _rate; }
void QtHistoryPlayer::set_playback_rate(double rate) {
  if (_player) return _player->set_playback_rate(rate);
  if (rate == _rate) return;
  _rate = rate;
  emit playback_rate_changed(rate);
}
HistoryPlayer::PlaybackState QtHistoryPlayer::playback_state() const {
  return _player ? _player->playback_state() : StoppedState;
}
HistoryPlayer::MediaStatus QtHistoryPlayer::media_status() const { return _player ? _player->media_status() : NoMedia; }

}  // namespace pv

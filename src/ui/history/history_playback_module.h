#pragma once
// What the program and its playback module (parlovance-playback.so, the only
// part linked with Qt Multimedia) share: a plain virtual class of player
// controls, the reports back, and a C factory. Neither side needs a symbol of
// the other, so the program starts without Qt Multimedia and opens the
// module at the first recording played.
#include <QObject>
#include <QString>
#include <QUrl>

class QIODevice;

namespace pv::history_playback_module {

// Raised when a class below changes; the module refuses another.
inline constexpr int INTERFACE_VERSION = 1;
inline constexpr const char* MODULE_FILE = "parlovance-playback.so";
inline constexpr const char* FACTORY_SYMBOL = "parlovance_playback_create";

// A media player's controls, with QMediaPlayer's enums under their names and
// values but of their own, so that nothing here names a Qt Multimedia type.
// The history page's player and the module's engine both offer them.
class PlayerControls {
  Q_GADGET

 public:
  enum PlaybackState { StoppedState, PlayingState, PausedState };
  Q_ENUM(PlaybackState)
  enum MediaStatus {
    NoMedia,
    LoadingMedia,
    LoadedMedia,
    StalledMedia,
    BufferingMedia,
    BufferedMedia,
    EndOfMedia,
    InvalidMedia
  };
  Q_ENUM(MediaStatus)
  enum Error { NoError, ResourceError, FormatError, NetworkError, AccessDeniedError };
  Q_ENUM(Error)

  virtual ~PlayerControls() = default;

  // Plays from device, which stays owned by the caller; hint names the file.
  virtual void set_source_device(QIODevice* device, const QUrl& hint) = 0;
  // Drops the source (an empty URL).
  virtual void clear_source() = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
  virtual void stop() = 0;
  virtual qint64 position() const = 0;
  virtual void set_position(qint64 position_ms) = 0;
  virtual qint64 duration() const = 0;
  virtual double playback_rate() const = 0;
  virtual void set_playback_rate(double rate) = 0;
  virtual PlaybackState playback_state() const = 0;
  virtual MediaStatus media_status() const = 0;
};

// The engine's reports; UI thread.
class Events {
 public:
  virtual void position_changed(qint64 position_ms) = 0;
  virtual void duration_changed(qint64 duration_ms) = 0;
  virtual void playback_state_changed(PlayerControls::PlaybackState state) = 0;
  virtual void playback_rate_changed(double rate) = 0;
  virtual void media_status_changed(PlayerControls::MediaStatus status) = 0;
  virtual void error_occurred(PlayerControls::Error error, const QString& text) = 0;

 protected:
  ~Events() = default;
};

// The module's one export: a player with its own audio output at the
// playback rate given, reporting to events (which outlives it), or null when
// interface_version is not its own.
using Factory = PlayerControls* (*)(int interface_version, Events* events, double rate);

}  // namespace pv::history_playback_module

/*
 * Keeps the player's state in public fields and turns the page's calls into entries in one ordered
 * list. Play, pause and stop confirm themselves at once by emitting the new state, while duration,
 * position, media status and errors are signalled only when the test calls the matching report
 * method. Each report stores its value before emitting, so a slot that reads the getter sees the
 * new one.
 */
#pragma once
// A history player driven by the test: it records what the page asks and
// reports only what the test makes it report.
#include <QIODevice>
#include <QStringList>

#include "ui/history/history_player.h"

namespace pv::testing {

class FakeHistoryPlayer : public HistoryPlayer {
  Q_OBJECT

 public:
  using HistoryPlayer::HistoryPlayer;

  // Counted apart from calls, so preparing does not disturb the expected order of entries there.
  void prepare() override { ++prepares; }
  void set_source_device(QIODevice* device, const QUrl& hint) override {
    // The device is only pointed to, not owned; its owner must keep it alive while it is the
    // source.
    source = device;
    source_hint = hint;
    calls << QStringLiteral("source");
  }
  void clear_source() override {
    source = nullptr;
    source_hint = QUrl();
    calls << QStringLiteral("clear");
  }
  void play() override {
    calls << QStringLiteral("play");
    report_state(HistoryPlayer::PlayingState);
  }
  void pause() override {
    calls << QStringLiteral("pause");
    report_state(HistoryPlayer::PausedState);
  }
  void stop() override {
    calls << QStringLiteral("stop");
    // Stopping a stopped player is still recorded but emits no second state change.
    if (state != HistoryPlayer::StoppedState) report_state(HistoryPlayer::StoppedState);
  }
  qint64 position() const override { return position_ms; }
  void set_position(qint64 position) override {
    calls << QStringLiteral("seek %1").arg(position);
    // A seek moves the position without a signal; report_position() does both.
    position_ms = position;
  }
  qint64 duration() const override { return duration_ms; }
  double playback_rate() const override { return rate; }
  void set_playback_rate(double value) override {
    // Setting the current rate again emits nothing, which also ends a loop between a control and
    // the player.
    if (value == rate) return;
    rate = value;
    emit playback_rate_changed(value);
  }
  HistoryPlayer::PlaybackState playback_state() const override { return state; }
  HistoryPlayer::MediaStatus media_status() const override { return status; }

  // Reports as the real player would.
  void report_state(HistoryPlayer::PlaybackState value) {
    state = value;
    emit playback_state_changed(value);
  }
  void report_duration(qint64 value) {
    duration_ms = value;
    emit duration_changed(value);
  }
  void report_position(qint64 value) {
    position_ms = value;
    emit position_changed(value);
  }
  void report_status(HistoryPlayer::MediaStatus value) {
    status = value;
    emit media_status_changed(value);
  }
  void report_error(HistoryPlayer::Error error) { emit error_occurred(error, QStringLiteral("scripted")); }

  int prepares = 0;
  QIODevice* source = nullptr;
  QUrl source_hint;
  QStringList calls;
  qint64 position_ms = 0;
  qint64 duration_ms = 0;
  double rate = 1.0;
  HistoryPlayer::PlaybackState state = HistoryPlayer::StoppedState;
  // Starts as loaded, so a page can play without a status report first.
  HistoryPlayer::MediaStatus status = HistoryPlayer::LoadedMedia;
};

}  // namespace pv::testing

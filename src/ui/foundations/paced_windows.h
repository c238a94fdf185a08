#pragma once
// The application's windows paint at the Wayland compositor's pace. Qt's
// shared-memory surfaces keep a handful of buffers and wait for the
// compositor, without a bound, for one to come back; a compositor held
// still (SIGSTOP) never gives one back, and the UI thread would hang inside
// a paint. So a window paints again only once the compositor has answered
// since its last paint, and while an answer is late no window paints at
// all; everything held is painted when the answer comes. UI thread.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

namespace pv {

class WaylandRoundTrip;

class PacedWindows : public QObject {
  Q_OBJECT

 public:
  // An answer this late: the compositor is not taking frames now.
  static constexpr int LATE_MS = 40;

  // Watches the application's windows where they are on Wayland and our own
  // connection reaches the compositor; nullptr otherwise.
  static std::unique_ptr<PacedWindows> install();
  // Over a round trip of the caller's (tests).
  explicit PacedWindows(std::unique_ptr<WaylandRoundTrip> round_trip);
  ~PacedWindows() override;

  // No window paints until the compositor answers.
  bool holding() const { return !_stilled.empty(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _late();
  void _answered();

  std::unique_ptr<WaylandRoundTrip> _round_trip;
  QTimer _late_timer;
  // Windows whose paint waits for the answer.
  std::vector<QPointer<QWidget>> _waiting;
  // Windows whose updates are off until the answer.
  std::vector<QPointer<QWidget>> _stilled;
};

}  // namespace pv

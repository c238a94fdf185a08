#pragma once
// Asks the desktop portal which of its interfaces it offers, on a thread of
// its own: a portal that is slow at log-in never holds the caller's thread
// for longer than the caller chose to wait, and each ask has its bound.
#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pv {

class PortalProbe {
 public:
  // interface -> its "version" property; 0 when the portal or it is absent.
  // An interface whose ask had no answer within its bound is left out.
  using Versions = std::map<QString, unsigned>;
  // How long one ask waits for the portal's answer.
  static constexpr int ASK_TIMEOUT_MS = 3000;

  // Starts asking at once. late runs on context's thread with answers that
  // came after wait() gave up (never when wait() returned them), or with
  // every answer when waited is false and no wait() comes.
  PortalProbe(QDBusConnection bus, QStringList interfaces, QObject* context,
              std::function<void(const Versions&)> late, bool waited = true);
  // Joins the thread (at most one ask's bound).
  ~PortalProbe();
  PortalProbe(const PortalProbe&) = delete;
  PortalProbe& operator=(const PortalProbe&) = delete;

  // The answers when they came within ms; nullopt hands them to late.
  std::optional<Versions> wait(int ms);
  // Every ask has its answer (or gave up at its bound).
  bool answered();

 private:
  void _run(QDBusConnection bus, QStringList interfaces);

  QPointer<QObject> _context;
  std::function<void(const Versions&)> _late;
  std::mutex _lock;  // guards the three below
  std::condition_variable _answered;
  std::optional<Versions> _versions;
  bool _gave_up = false;
  std::unique_ptr<QThread> _thread;
};

}  // namespace pv

#pragma once
// A session bus of a test's own. Its configuration names no service folders,
// so nothing installed on the machine (the real portals, their document and
// permission stores) can be activated on it and race a stand-in for a name.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sys/types.h>

#include "platform/process.h"

namespace pv::testing {

class PrivateBus {
 public:
  // The socket and the configuration live in folder, which must outlive the bus.
  explicit PrivateBus(const QString& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon and waits for its address; false with log() on failure.
  bool start(int timeout_ms = 15000);
  void stop();
  QString address() const { return _address; }
  pid_t pid() const { return _daemon.pid(); }
  QByteArray log() const;
  // Options for a child on this bus: this process's environment with the
  // bus's address, and each "NAME=value" of extra.
  ChildProcess::Options child_options(const QStringList& extra = {}) const;

  // Connections whose process is neither this test process nor one it started
  // (a process the daemon itself started counts as a stranger), each as
  // "<unique name> pid <pid> <command line>".
  QStringList strangers() const;

 private:
  QString _folder;
  QString _address;
  ChildProcess _daemon;
};

}  // namespace pv::testing

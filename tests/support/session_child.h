#pragma once

// The private sway session a test runs in, and programs it starts there.

#include <QProcessEnvironment>
#include <QStringList>

#include <memory>
#include <vector>

#include "platform/process.h"
#include "support/temp_env.h"

namespace pv::testing {

// False outside the session (the test skips). Inside it, names the session's
// Wayland socket by its whole path: the test's own runtime folder is not the
// session's.
inline bool use_session_display(ScopedEnv& env) {
  if (qEnvironmentVariableIsEmpty("PV_SESSION_RUNTIME_DIR")) return false;
  const QByteArray display = qgetenv("WAYLAND_DISPLAY");
  if (!display.startsWith('/'))
    env.set("WAYLAND_DISPLAY", qEnvironmentVariable("PV_SESSION_RUNTIME_DIR") + '/' + QString::fromLocal8Bit(display));
  return true;
}

// Starts argv with the session's runtime folder, stdin piped, kept in
// children for the fixture to stop. env_changes: "NAME=value" sets, a bare
// "NAME" removes.
inline ChildProcess& start_session_child(std::vector<std::unique_ptr<ChildProcess>>& children,
                                         const QStringList& argv, const QStringList& env_changes = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The session's programs (sway's bindings among them) share its runtime folder.
  env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("PV_SESSION_RUNTIME_DIR"));
  for (const QString& entry : env_changes) {
    const qsizetype eq = entry.indexOf('=');
    if (eq < 0)
      env.remove(entry);
    else
      env.insert(entry.left(eq), entry.mid(eq + 1));
  }
  ChildProcess::Options options;
  options.environment = env.toStringList();
  options.stdin_pipe = true;
  children.push_back(std::make_unique<ChildProcess>());
  children.back()->start(argv, options);
  return *children.back();
}

// Stops the children newest first.
inline void stop_session_children(std::vector<std::unique_ptr<ChildProcess>>& children) {
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->stop(2.0);
}

}  // namespace pv::testing

#pragma once
// The settings' load (files read, the secure state opened) beside the
// application object's making, which waits on the display server. Only the
// start that holds the instance name runs it: the load consumes the
// installer's preferences, which a second start must leave to the first.
#include <exception>
#include <functional>
#include <memory>

class QThread;

namespace pv {

class AuthManager;

class SettingsLoadBehind {
 public:
  using Make = std::function<std::unique_ptr<AuthManager>()>;
  // Runs make on a worker from now on. Its paths must not depend on the
  // application object's names, which are set after it started.
  explicit SettingsLoadBehind(Make make);
  // Joins the worker; a store nobody took goes with it.
  ~SettingsLoadBehind();
  SettingsLoadBehind(const SettingsLoadBehind&) = delete;
  SettingsLoadBehind& operator=(const SettingsLoadBehind&) = delete;

  // Waits for the load and hands its store over, once (then null). What the
  // load threw is thrown here, on the caller's thread.
  std::unique_ptr<AuthManager> take();

 private:
  std::unique_ptr<QThread> _worker;
  std::unique_ptr<AuthManager> _loaded;
  std::exception_ptr _failure;
};

}  // namespace pv

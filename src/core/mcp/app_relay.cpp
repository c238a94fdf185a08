#include "core/mcp/app_relay.h"

#include <QStringDecoder>
#include <limits>

#include "core/common/json_writer.h"
#include "core/common/loose_value.h"
#include "core/mcp/mcp_request_values.h"
#include "platform/graphical_session.h"
#include "platform/process.h"
#include "platform/unix_socket.h"

namespace pv {
namespace {

using mcp_request_values::is_true;

// Blocking waits are cut into slices so that a cancelled call notices soon.
constexpr int WAIT_SLICE_MS = 100;
// How often a pause looks whether the started program has ended.
constexpr double LAUNCH_WATCH_SLICE_SECONDS = 0.05;

void check_cancelled(const std::atomic<bool>* cancelled) {
  if (cancelled && cancelled->load()) throw RelayCancelledError("relay_cancelled", "The relay call was cancelled.");
}

[[noreturn]] void exchange_failed(const char* code, const QString& detail) {
  throw RelayExchangeError(code, detail.toStdString());
}

}  // namespace

namespace app_relay {

std::optional<Json> _pipe_exchange(const QString& pipe_path, const Json& request, const std::atomic<bool>* cancelled) {
  unix_socket::Client socket;
  const auto stop = [cancelled] { return cancelled && cancelled->load(); };
  // Waits on a server whose queue is full for as long as the caller does.
  const auto connected = socket.connect(pipe_path, -1, stop);
  check_cancelled(cancelled);
  if (connected == unix_socket::Client::Connect::NO_SERVER) return std::nullopt;
  if (connected == unix_socket::Client::Connect::FAILED) exchange_failed("relay_connect_failed", socket.error_text());

  const QByteArray line = json_writer::dump_bytes(request) + '\n';
  const bool written = socket.write_all(line, -1, stop);
  check_cancelled(cancelled);
  if (!written) exchange_failed("relay_write_failed", socket.error_text());

  // No time limit of its own: the application answers or closes every
  // connection it accepts.
  QByteArray reply;
  while (!socket.at_end()) {
    const QByteArray piece = socket.read_some(WAIT_SLICE_MS);
    reply += piece;
    if (!piece.isEmpty() && piece.endsWith('\n')) break;
    check_cancelled(cancelled);
  }
  socket.close();

  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(reply);
  if (decoder.hasError()) exchange_failed("relay_reply_not_utf8", QStringLiteral("The reply is not valid UTF-8."));
  if (text.isEmpty()) return Json::object();
  std::optional<Json> parsed = json::try_parse(text.toStdString());
  if (!parsed) exchange_failed("relay_reply_not_json", QStringLiteral("The reply is not valid JSON."));
  if (!parsed->is_object()) exchange_failed("relay_reply_not_object", QStringLiteral("The reply is not an object."));
  return parsed;
}

}  // namespace app_relay

namespace {

// A started program that ended unsuccessfully. One reaped elsewhere ended in
// a way nobody can tell: it is not taken for a failed start.
bool ended_badly(const std::optional<int>& ended) {
  return ended && *ended != 0 && *ended != std::numeric_limits<int>::min();
}

}  // namespace

AppRelay::AppRelay(QString pipe_name, QStringList launch_command, std::function<void()> on_wait,
                   AppRelayOptions options)
    : pipe_path(std::move(pipe_name)),
      launch_command(std::move(launch_command)),
      on_wait(std::move(on_wait)),
      _options(std::move(options)) {}

Json AppRelay::ask(const QString& action, const Json& arguments) {
  const Json request{{"mcp", action}, {"arguments", arguments.is_object() ? arguments : Json::object()}};
  const Clock& clock = _options.clock ? *_options.clock : Clock::system();
  std::optional<double> deadline;
  while (true) {
    if (_cancelled.load()) throw RelayCancelledError("relay_cancelled", "The relay call was cancelled.");
    const std::optional<Json> reply = app_relay::_pipe_exchange(pipe_path, request, &_cancelled);
    const bool quitting = reply && is_true(json::member(*reply, "quitting"));
    if (reply && !quitting) {
      _quit_seen = false;
      _application_answered();
      // Served, not merely starting: its going away later is not a failed start.
      if (!is_true(json::member(*reply, "retry"))) _answered_before = true;
    }
    if (quitting) _quit_seen = true;
    // Gone after it served us, or quit by the user: not started behind their back.
    if (!reply || quitting) {
      if (_quit_seen.load()) throw AppError("app_quit", APP_QUIT_MESSAGE);
      if (_answered_before.load() && !_options.start_again_once_answered)
        throw AppError("app_gone", APP_GONE_MESSAGE);
    }
    if (reply && !is_true(json::member(*reply, "retry"))) {
      if (is_true(json::member(*reply, "ok"))) {
        const Json& data = json::member(*reply, "data");
        return is_true(data) ? data : Json::object();
      }
      const Json& error = json::member(*reply, "error");
      throw AppError("app_error", is_true(error) ? loose_value::text_form(error).toStdString()
                                                 : std::string(APP_REQUEST_FAILED_MESSAGE));
    }
    if (!deadline) {
      const double now = clock.monotonic_seconds();
      deadline = now + _options.start_timeout_seconds;
      if (!reply) _launch_unless_starting(now);
      if (on_wait) on_wait();
    }
    if (!reply) _check_launched_program();
    if (clock.monotonic_seconds() >= *deadline) throw AppError("app_start_timeout", APP_START_TIMEOUT_MESSAGE);
    _pause(1.0);
  }
}

void AppRelay::cancel() {
  {
    std::lock_guard guard(_lock);
    _cancelled = true;
  }
  _wake.notify_all();
}

void AppRelay::_launch_app() {
  if (launch_command.isEmpty()) return;
  try {
    if (_options.launcher) {
      _options.launcher(launch_command);
      return;
    }
    const pid_t pid = ChildProcess::start_session(launch_command);
    std::lock_guard guard(_launch_lock);
    if (_launched_pid > 0 && !ChildProcess::reap_session(_launched_pid)) _earlier_pids.push_back(_launched_pid);
    _launched_pid = pid;
  } catch (const std::system_error& e) {
    std::lock_guard guard(_launch_lock);
    _launch_failure = e.code().message();
  } catch (const std::exception& e) {
    std::lock_guard guard(_launch_lock);
    _launch_failure = e.what();
  } catch (...) {
    std::lock_guard guard(_launch_lock);
    _launch_failure = "unknown error";
  }
}

std::optional<int> AppRelay::_launched_end() {
  std::lock_guard guard(_launch_lock);
  std::erase_if(_earlier_pids, [](pid_t pid) { return ChildProcess::reap_session(pid).has_value(); });
  if (_launched_pid > 0) {
    if (const auto status = ChildProcess::reap_session(_launched_pid)) {
      _launched_exit = status;
      _launched_pid = -1;
    }
  }
  return _launched_exit;
}

void AppRelay::_check_launched_program() {
  {
    std::lock_guard guard(_launch_lock);
    // Nothing was started, so waiting for it to answer would only hide why.
    if (_launch_failure)
      throw AppError("app_launch_failed", std::string(APP_LAUNCH_FAILED_MESSAGE) + " " +
                                              launch_command.front().toStdString() + " (" + *_launch_failure + "). " +
                                              APP_LAUNCH_FAILED_ADVICE);
  }
  const std::optional<int> ended = _launched_end();
  if (!ended_badly(ended)) return;
  if (*ended == graphical_session::NO_DISPLAY_EXIT_CODE) throw AppError("app_no_display", APP_NO_DISPLAY_MESSAGE);
  throw AppError("app_start_failed", APP_START_FAILED_MESSAGE);
}

void AppRelay::_launch_unless_starting(double now) {
  {
    std::lock_guard guard(_launch_lock);
    const bool start_failed = ended_badly(_launched_exit) || _launch_failure;
    if (_launched_at && now - *_launched_at < _options.start_timeout_seconds && !start_failed) return;
    _launched_at = now;
    // Cleared here, under the same lock, so a second caller does not launch again.
    _launched_exit.reset();
    _launch_failure.reset();
  }
  _launch_app();
}

void AppRelay::_application_answered() {
  std::lock_guard guard(_launch_lock);
  _launched_at.reset();
  _launched_exit.reset();
  _launch_failure.reset();
}

void AppRelay::_pause(double seconds) {
  if (_options.sleep) {
    _options.sleep(seconds);
    return;
  }
  // Cut into slices so that a started program that ended is noticed soon.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::unique_lock guard(_lock);
  while (!_cancelled.load() && std::chrono::steady_clock::now() < until) {
    _wake.wait_for(guard, std::chrono::duration<double>(LAUNCH_WATCH_SLICE_SECONDS),
                   [this] { return _cancelled.load(); });
    guard.unlock();
    const std::optional<int> ended = _launched_end();
    guard.lock();
    if (ended_badly(ended)) return;
  }
}

}  // namespace pv

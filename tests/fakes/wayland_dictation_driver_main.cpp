// The program's input layer alone, as it runs in a desktop session: the
// real InputManager with its session's roads (hotkeys, paste), the press
// and release commands served over the real local channel, and a fixed
// text in place of a recognition. Usage:
// wayland_dictation_driver [--no-virtual-keyboard] <text>
// (--no-virtual-keyboard: as on GNOME and KDE, which offer none to us).
// Prints "roads <json>", "ready", "started", "stopped", then
// "typed 1" or "typed 0 <reason>" after each dictation (and "note <key>"
// when the user would be told more), and "toggled".
// A standard-input line "copy <text>" copies the text as the bubble's copy
// button does, then prints "copied".
#include <QApplication>
#include <QSocketNotifier>
#include <unistd.h>
#include <QTimer>
#include <cstdio>

#include "core/input/hotkey_utils.h"
#include "core/input/input_manager.h"
#include "core/input/session_roads.h"
#include "core/mcp/mcp_actions.h"
#include "core/shell/host_app.h"
#include "main/single_instance_bridge.h"

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

class Holds : public pv::McpRecording {
 public:
  explicit Holds(pv::InputManager& input) : _input(input) {}
  void toggle_recording() override {}
  pv::DictationInput::HoldChange hold(bool down) override {
    return down ? _input.hold_pressed() : _input.hold_released();
  }

 private:
  pv::InputManager& _input;
};

class Driver : public pv::McpApp {
 public:
  explicit Driver(pv::InputManager& input) : _input(input), _holds(input) {}
  bool startup_complete() const override { return true; }
  pv::McpHistory* history_service() override { return nullptr; }
  pv::McpMeetings* meeting_controller() override { return nullptr; }
  pv::McpAudioFiles* audio_file_controller() override { return nullptr; }
  pv::McpRecording* recording_controller() override { return &_holds; }
  bool is_recording() const override { return _input.is_recording(); }
  QString selected_model_source() const override { return QStringLiteral("local"); }

 private:
  pv::InputManager& _input;
  Holds _holds;
};

}  // namespace

int main(int argc, char** argv) {
  pv::session_roads::choose_window_platform();
  QApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  // As the program does at its start.
  pv::host_app::register_with_portals();
  pv::InputManager::Parts parts;
  if (arguments.removeAll(QStringLiteral("--no-virtual-keyboard")) > 0)
    parts.adjust_roads = [](pv::session_roads::Roads& roads) { roads.virtual_keyboard = false; };
  const QString text = arguments.isEmpty() ? QStringLiteral("hello world") : arguments.constFirst();
  pv::InputManager input(std::move(parts));
  const auto say_roads = [&input] {
    say(QStringLiteral("roads ") + QString::fromStdString(pv::session_roads::to_json(input.roads()).dump()));
  };
  say_roads();
  QObject::connect(&input, &pv::InputManager::roads_changed, say_roads);
  QObject::connect(&input, &pv::InputManager::recording_started, [] { say(QStringLiteral("started")); });
  QObject::connect(&input, &pv::InputManager::recording_toggled, [] { say(QStringLiteral("toggled")); });
  QObject::connect(&input, &pv::InputManager::recording_stopped, &app, [&] {
    say(QStringLiteral("stopped"));
    const bool typed = input.write_text(text);
    if (!input.last_write_note().isEmpty()) say(QStringLiteral("note ") + input.last_write_note());
    say(typed ? QStringLiteral("typed 1") : QStringLiteral("typed 0 ") + input.last_write_failure());
  }, Qt::QueuedConnection);
  input.set_hotkeys(pv::hotkey_utils::default_press_to_talk_hotkey(),
                    pv::Json::array({pv::Json{{"kind", "keyboard"}, {"code", 0x43}}}));
  Driver driver(input);
  pv::SingleInstanceBridge bridge([] {}, [&] { app.quit(); },
                                  [&](const pv::Json& request) { return pv::mcp_actions::handle_mcp_request(driver, request); });
  if (!bridge.ensure_primary_instance()) {
    say(QStringLiteral("not primary"));
    return 1;
  }
  QSocketNotifier input_lines(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input_lines, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input_lines.setEnabled(false);
      return;
    }
    pending.append(buffer, n);
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
      const QByteArray line = pending.left(end);
      if (!line.startsWith("copy ")) continue;
      input.copy_text(QString::fromUtf8(line.mid(5)));
      say(QStringLiteral("copied"));
    }
  });
  say(QStringLiteral("ready"));
  return app.exec();
}

#pragma once
// The console side of the program: `parlovance transcribe <files>` and
// `parlovance dictate` ask the running application through the relay, with a
// live progress line on a terminal; help and version answer at once.
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/common/json.h"

namespace pv {
class RelayClient;
}

namespace pv::cli {

inline const QStringList COMMANDS = {"transcribe", "dictate"};
inline const QStringList FORMATS = {"txt", "srt", "vtt"};
inline constexpr int BAR_WIDTH = 40;
// An argument longer than this is shown by its two ends in a message.
inline constexpr qsizetype SHOWN_ARGUMENT_CHARS = 80;
inline constexpr const char* DOCS_URL = "https://parlovance.app/docs/cli";

// A writer over one stream; live (colours and a redrawn status line) only
// on a terminal without NO_COLOR in the environment.
class Screen {
 public:
  explicit Screen(FILE* stream, std::optional<bool> live = std::nullopt);
  QString paint(const QString& text, const char* color) const;
  void line(const QString& text = {});
  void status(const QString& text);
  void write_raw(const QString& text);
  bool live() const { return _live; }
  FILE* stream() const { return _stream; }

 private:
  FILE* _stream;
  bool _live;
};

// What tests replace: the streams, their liveness, the waits between polls
// and the relay.
struct Io {
  FILE* out = stdout;
  FILE* err = stderr;
  std::optional<bool> live;
  std::function<void(int milliseconds)> sleep;
  std::function<std::unique_ptr<RelayClient>(std::function<void()> on_wait)> relay;
  // Whether a program answers on the local socket; empty: it is asked.
  std::function<bool()> program_answers;
  // Why a file cannot be transcribed at all, asked before the program is;
  // empty: the file itself is looked at.
  std::function<std::optional<std::pair<std::string, std::string>>(const QString& absolute)> file_refusal;
  // The product version shown by --version and the help.
  QString app_version;
};

// Runs one console command; 0 done, 1 failed, 2 wrong usage, 130 interrupted.
int run_cli(const QString& pipe_name, const QStringList& arguments, Io io = {});
// Refuses an argument the desktop application does not take, with the
// usage, on standard error; returns 2.
int refuse_argument(const QString& argument, Io io = {});

// The argument as a message shows it: a long one by its two ends.
QString shown_argument(const QString& argument);

QString _help(const Screen& screen, const QString& app_version);
QString _duration(const Json& seconds);
// Ratcliff/Obershelp similarity: 2 * matching characters / total length.
double gestalt_ratio(const QString& a, const QString& b);
// The paths a pattern matches, sorted by character code.
QStringList expand_pattern(const QString& pattern);

}  // namespace pv::cli

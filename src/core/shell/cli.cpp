#include "core/shell/cli.h"

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "core/config/runtime_settings.h"
#include "core/mcp/app_relay.h"
#include "core/mcp/mcp_actions.h"
#include "core/mcp/relay_access.h"
#include "platform/file_lock.h"
#include "platform/graphical_session.h"
#include "platform/unix_socket.h"
#include "platform/user_runtime_dir.h"

namespace pv::cli {
namespace {

const char* color_parameters(const char* color) {
  const QLatin1String name(color);
  if (name == QLatin1String("accent")) return "38;2;214;122;79";
  if (name == QLatin1String("ok")) return "38;2;125;186;138";
  if (name == QLatin1String("error")) return "38;2;224;122;105";
  if (name == QLatin1String("warn")) return "38;2;224;160;80";
  if (name == QLatin1String("muted")) return "38;2;143;135;127";
  return "1";  // bold
}

const QString ERASE_LINE = QStringLiteral("\r\x1b[2K");

constexpr const char* TRANSCRIBE_QUIT_MESSAGE =
    "Parlovance was quit. The transcription goes on the next time Parlovance starts.";
constexpr const char* WAITING_NOTICE =
    "Parlovance is waiting for your answer in its bubble: the transcription starts as soon as you answer.";
constexpr const char* TRANSCRIBE_GONE_MESSAGE =
    "Parlovance is no longer running. The transcription goes on the next time Parlovance starts.";
// A job held for the user's answer is waited for this long: the command
// then says what to do rather than wait without end.
constexpr int ANSWER_WAIT_MS = 4000;
constexpr const char* ANSWER_NEEDED = "answer_needed";
constexpr const char* NO_ANSWER_MESSAGE =
    "Parlovance needs your answer before it can transcribe: answer its question in the bubble (or finish its "
    "set-up in its window), then run this command again.";
constexpr const char* ANSWERED_MESSAGE =
    "Parlovance took your answer; the transcription starts once it is ready (a model being installed, for "
    "instance). Run this command again then.";

// Set while a command runs, for the interrupt handler.
volatile sig_atomic_t g_err_live = 0;

void on_interrupt(int) {
  // Only async-signal-safe calls: erase a status line, end the process.
  if (g_err_live) {
    static const char erase[] = "\r\x1b[2K\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, erase, sizeof erase - 1);
  } else {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, "\n", 1);
  }
  ::_exit(130);
}

}  // namespace

QString shown_argument(const QString& argument) {
  if (argument.size() <= SHOWN_ARGUMENT_CHARS) return argument;
  const qsizetype half = SHOWN_ARGUMENT_CHARS / 2;
  return argument.left(half) + QString::fromUtf8("…") + argument.right(half);
}

namespace {

QString base_name(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

// Why a named file cannot be read as audio at all, in words the program's
// own refusal ("File not found") would get wrong; then that refusal.
std::optional<std::pair<std::string, std::string>> file_refusal(const QString& path) {
  const QFileInfo file(path);
  const auto refused = [&](const char* code, const char* words) {
    return std::pair{std::string(code), (shown_argument(path) + QString::fromUtf8(words)).toStdString()};
  };
  // The terminal handed over bytes that are not UTF-8: the name was changed
  // on the way, so no file of that name can be found.
  if (!file.exists() && path.contains(QChar::ReplacementCharacter))
    return refused(
        "file_name_not_utf8",
        ": this file's name is not UTF-8 text, so Parlovance cannot open it. Rename the file and try again.");
  if (file.exists() && !file.isDir()) {
    if (!file.isFile())
      return refused("not_a_saved_file",
                     " is not a saved file (a pipe or a device): name an audio or video file saved on disk.");
    if (!file.isReadable()) return refused("file_unreadable", " cannot be read: you may not open this file.");
    if (file.size() == 0) return refused("file_empty", " is empty: it holds no audio to transcribe.");
  }
  return mcp_actions::file_refusal(path);
}

QString setting_text(const Json& data, const char* key) {
  if (!data.is_object() || !data.contains(key)) return {};
  return runtime_settings::_text(data.at(key));
}

double number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    bool ok = false;
    const double parsed = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    return ok ? parsed : 0.0;
  }
  return 0.0;
}

// Far beyond any recording, and exactly convertible: a number from the
// reply is clamped to it before it becomes an integer.
constexpr double MAX_WHOLE_NUMBER = 1e15;

// The whole part of value within [low, high]; 0 for NaN.
long long whole_number(double value, double low = -MAX_WHOLE_NUMBER, double high = MAX_WHOLE_NUMBER) {
  if (std::isnan(value)) return 0;
  return static_cast<long long>(std::trunc(std::clamp(value, low, high)));
}

// "en" reads "English"; a code no locale knows stays as it came, in capitals.
QString language_name(const QString& code) {
  const QString trimmed = code.trimmed();
  if (trimmed.isEmpty()) return {};
  const QLocale::Language language = QLocale(trimmed).language();
  if (language == QLocale::C || language == QLocale::AnyLanguage) return trimmed.toUpper();
  return QLocale::languageToString(language);
}

QString failure(const Screen& screen, const QString& text) {
  return QStringLiteral("  ") + screen.paint(QString::fromUtf8("✗"), "error") + ' ' + text;
}

QStringList usage_lines(const Screen& s) {
  return {
      s.paint("Usage", "bold"),
      QStringLiteral("  parlovance transcribe ") + s.paint("<files...>", "muted") + " [--format txt|srt|vtt]",
      QStringLiteral("  parlovance dictate") + s.paint(" [--press | --release]", "muted"),
      QStringLiteral("  parlovance --mcp"),
      QStringLiteral("  parlovance --help | --version"),
  };
}

// Something no command takes is refused with the whole usage: rc 2.
int refuse_with_usage(Screen& err, const QString& text) {
  err.line(failure(err, text));
  err.line();
  for (const QString& line : usage_lines(err)) err.line(line);
  err.line();
  err.line(err.paint(QStringLiteral("    Run parlovance --help to see all commands."), "muted"));
  return 2;
}

// A wrong use of a command is told with how that command is used, so the
// next try needs no help page: rc 2.
int wrong_usage(Screen& err, const QString& text, const QString& command) {
  err.line(failure(err, text));
  for (const QString& line : usage_lines(err))
    if (line.startsWith(QLatin1String("  parlovance ") + command)) err.line(QStringLiteral("    Usage:") + line.mid(1));
  return 2;
}

// An option or a word a command does not take: told with that command's
// usage and where its options are listed, rc 2.
int refuse_for(Screen& err, const QString& command, const QString& argument) {
  const bool option = argument.startsWith('-') && argument.size() > 1;
  wrong_usage(err,
              (option ? QStringLiteral("Unknown option for ") : QStringLiteral("Unexpected argument for ")) + command +
                  ": " + shown_argument(argument) + ".",
              command);
  err.line(err.paint(QStringLiteral("    Run parlovance ") + command + " --help to see its options.", "muted"));
  return 2;
}

// Words after "--" are files' names, never a switch.
bool asks_help(const QStringList& arguments) {
  const QStringList options = arguments.mid(0, arguments.indexOf(QStringLiteral("--")));
  return options.contains("--help") || options.contains("-h");
}

struct Context {
  Screen& out;
  Screen& err;
  std::function<void(int)> sleep;
  std::function<RelayClient*()> relay;  // nullptr: the relay is not built
  std::function<bool()> program_answers;
  std::function<std::optional<std::pair<std::string, std::string>>(const QString&)> file_refusal;
  QString hold_lock_path;
};

QString bar(const Screen& screen, int progress) {
  const int filled = std::clamp(static_cast<int>(std::floor(BAR_WIDTH * progress / 100.0)), 0, BAR_WIDTH);
  const QString cell = QString::fromUtf8("━");
  return screen.paint(cell.repeated(filled), "accent") + screen.paint(cell.repeated(BAR_WIDTH - filled), "muted");
}

Json transcribe_one(Context& ctx, RelayClient& relay, const QString& path, const QString& output_format) {
  const QString name = base_name(path);
  const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  const Json submitted =
      relay.ask(QStringLiteral("transcribe_file"), {{"path", absolute}, {"output_format", output_format}});
  const QString job_id = setting_text(submitted, "job_id");
  bool warned = false;
  bool asked = false;  // the bubble's question was seen
  int waited = 0;
  while (true) {
    const Json data = relay.ask(QStringLiteral("get_transcription"), {{"job_id", job_id}});
    const QString status = setting_text(data, "status");
    if (status == QLatin1String("completed")) return data;
    if (status == QLatin1String("waiting_for_user")) {
      // The question is in the bubble: one line says where, and what it asks.
      const QString question = setting_text(data, "question").split('\n', Qt::SkipEmptyParts).join(' ');
      if (!warned) {
        ctx.err.line(QStringLiteral("  ") + ctx.err.paint("!", "warn") + " " +
                     (question.isEmpty() ? QString::fromLatin1(WAITING_NOTICE)
                                         : QStringLiteral("Parlovance asks in its bubble: ") + question));
        warned = true;
      }
      asked = asked || !question.isEmpty();
      if (waited >= ANSWER_WAIT_MS) {
        const bool answered = asked && question.isEmpty();
        throw AppError(ANSWER_NEEDED, answered ? ANSWERED_MESSAGE : NO_ANSWER_MESSAGE);
      }
      ctx.sleep(2000);
      waited += 2000;
      continue;
    }
    const int progress =
        data.is_object() ? static_cast<int>(whole_number(number_of(data.value("progress", Json())), 0, 100)) : 0;
    const Json eta = data.is_object() ? data.value("eta_seconds", Json()) : Json();
    const QString left =
        number_of(eta) != 0 ? ctx.err.paint(QStringLiteral("about ") + _duration(eta) + " left", "muted") : QString();
    ctx.err.status(QStringLiteral("  ") + ctx.err.paint(name, "accent") + "  " + bar(ctx.err, progress) + "  " +
                   QString::number(progress) + "%  " + left);
    ctx.sleep(1000);
  }
}

int no_relay(Context& ctx) {
  ctx.err.line(failure(ctx.err, QStringLiteral("The connection to the Parlovance application is not built yet.")));
  return 1;
}

int transcribe(Context& ctx, const QStringList& arguments) {
  QString output_format = QStringLiteral("txt");
  QStringList paths;
  bool options_end = false;  // after "--" every word is a file's name
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (!options_end && argument == QLatin1String("--")) {
      options_end = true;
      continue;
    }
    if (!options_end && argument == QLatin1String("--format")) {
      output_format = i + 1 < arguments.size() ? arguments[++i] : QString();
      if (!FORMATS.contains(output_format)) {
        return wrong_usage(ctx.err, QStringLiteral("--format must be txt, srt or vtt."), QStringLiteral("transcribe"));
      }
      continue;
    }
    // A file whose name starts with a dash comes after "--", or as ./-file.
    if (!options_end && argument.startsWith('-') && argument.size() > 1)
      return refuse_for(ctx.err, QStringLiteral("transcribe"), argument);
    if (argument.isEmpty()) {
      ctx.err.line(
          failure(ctx.err, QStringLiteral("An empty file name names no file: give the audio or video file's name.")));
      return 2;
    }
    const QFileInfo named(argument);
    if (named.isDir()) {
      ctx.err.line(failure(ctx.err, shown_argument(argument) +
                                        QStringLiteral(" is a folder: name the audio or video files in it, such as ") +
                                        shown_argument(QDir(argument).filePath(QStringLiteral("*.mp3"))) + "."));
      return 2;
    }
    // A file that exists is the file meant, whatever its name holds
    // (downloaders name files "Title [id].webm").
    if (!options_end && !named.exists() &&
        (argument.contains('*') || argument.contains('?') || argument.contains('['))) {
      const QStringList matches = expand_pattern(argument);
      if (matches.isEmpty()) {
        ctx.err.line(failure(ctx.err, QStringLiteral("No file matches ") + shown_argument(argument) + "."));
        return 2;
      }
      paths << matches;
    } else {
      paths << argument;
    }
  }
  if (paths.isEmpty()) {
    wrong_usage(ctx.err, QStringLiteral("Name at least one audio or video file."), QStringLiteral("transcribe"));
    ctx.err.line(ctx.err.paint(QStringLiteral("    Example: parlovance transcribe call.mp3"), "muted"));
    return 2;
  }
  const bool single = paths.size() == 1;
  const bool show_transcript = single || !ctx.out.live();
  int failed = 0;
  RelayClient* relay = nullptr;
  for (const QString& path : paths) {
    const QString name = base_name(path);
    // What no state of the program changes is said without starting it.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (const auto refusal = ctx.file_refusal(absolute)) {
      const QString text = QString::fromStdString(refusal->second).replace(absolute, shown_argument(absolute));
      ctx.err.line(failure(ctx.err, single ? text : name + ": " + text));
      ++failed;
      continue;
    }
    if (!relay && !(relay = ctx.relay())) return no_relay(ctx);
    Json data;
    try {
      data = transcribe_one(ctx, *relay, path, output_format);
    } catch (const AppError& e) {
      const QString text = QString::fromStdString(e.message());
      // Without a display no other file can go better.
      if (e.code() == "app_no_display") {
        ctx.err.line(failure(ctx.err, text));
        return graphical_session::NO_DISPLAY_EXIT_CODE;
      }
      // No other file would go on before the user answers.
      if (e.code() == ANSWER_NEEDED) {
        ctx.err.line(failure(ctx.err, text));
        return 1;
      }
      // The queued jobs are kept: say so, and wait no longer.
      if (e.code() == "app_quit" || e.code() == "app_gone") {
        ctx.err.line(failure(
            ctx.err, QString::fromLatin1(e.code() == "app_quit" ? TRANSCRIBE_QUIT_MESSAGE : TRANSCRIBE_GONE_MESSAGE)));
        return 1;
      }
      ctx.err.line(failure(ctx.err, single ? text : name + ": " + text));
      ++failed;
      continue;
    }
    const QString exported = setting_text(data, "exported_file");
    const QString saved = exported.isEmpty() ? QString() : base_name(exported);
    QStringList details;
    if (single) details << _duration(data.value("duration_seconds", Json())) + " of audio";
    const QString language = setting_text(data, "language");
    details << language_name(language);
    if (single) details << setting_text(data, "engine");
    details.removeAll(QString());
    const QString target =
        saved.isEmpty() ? QString() : " " + ctx.err.paint(QString::fromUtf8("→"), "muted") + " " + saved;
    const QString detail_text =
        details.isEmpty() ? QString()
                          : ctx.err.paint(QString::fromUtf8("· ") + details.join(QString::fromUtf8(" · ")), "muted");
    ctx.err.line(QStringLiteral("  ") + ctx.err.paint(QString::fromUtf8("✓"), "ok") + " " + name + target + "  " +
                 detail_text);
    const QString export_error = setting_text(data, "export_error");
    if (!export_error.isEmpty()) ctx.err.line(ctx.err.paint(QStringLiteral("    ") + export_error, "muted"));
    if (show_transcript) {
      if (ctx.out.live()) ctx.out.line();
      ctx.out.write_raw(setting_text(data, "text") + "\n");
    }
  }
  if (!single) {
    const QString kind =
        output_format == QLatin1String("txt") ? QStringLiteral("transcripts") : QStringLiteral("subtitles");
    ctx.err.line();
    ctx.err.line(QStringLiteral("  ") +
                 ctx.err.paint(QString::number(paths.size() - failed) +
                                   (paths.size() - failed == 1 ? " file transcribed" : " files transcribed"),
                               "ok") +
                 " " + ctx.err.paint(QString::fromUtf8("· ") + kind + " saved next to each file", "muted"));
  }
  return failed ? 1 : 0;
}

// Says what the application answered to a dictate request, and gives the
// exit code: a start is told only once the capture runs, typing only on the
// application's word that it happened.
int tell_dictate_reply(Context& ctx, const Json& data, const char* stop_hint) {
  if (setting_text(data, "state") == QLatin1String("failed")) {
    const QString why = setting_text(data, "why");
    ctx.err.line(failure(ctx.err, why.isEmpty() ? QStringLiteral("The dictation did not start.") : why));
    return 1;
  }
  if (setting_text(data, "state") == QLatin1String("listening")) {
    ctx.err.line(QStringLiteral("  ") + ctx.err.paint(QString::fromUtf8("●"), "error") + " Listening" +
                 ctx.err.paint(QString::fromUtf8(stop_hint), "muted"));
    return 0;
  }
  if (setting_text(data, "state") != QLatin1String("stopped")) {
    ctx.err.line(failure(ctx.err, QStringLiteral("Parlovance gave no answer about the dictation.")));
    return 1;
  }
  const Json delivery = data.is_object() ? data.value("delivery", Json()) : Json();
  if (!delivery.is_object()) {
    ctx.err.line(QStringLiteral("  ") + ctx.err.paint(QString::fromUtf8("✓"), "ok") + " Dictation stopped");
    return 0;
  }
  if (delivery.value("typed", false) == true) {
    ctx.err.line(QStringLiteral("  ") + ctx.err.paint(QString::fromUtf8("✓"), "ok") + " Dictation stopped" +
                 ctx.err.paint(QString::fromUtf8(" · text typed where your cursor is"), "muted"));
    return 0;
  }
  const QString why = setting_text(delivery, "why");
  // Sent to a window that cannot say whether a field took it: the
  // application's words say where.
  if (delivery.value("sent", false) == true) {
    ctx.err.line(QStringLiteral("  ") + ctx.err.paint(QString::fromUtf8("✓"), "ok") + " Dictation stopped" +
                 ctx.err.paint(QString::fromUtf8(" · ") + why, "muted"));
    return 0;
  }
  ctx.err.line(failure(ctx.err, QStringLiteral("Dictation stopped, but no text was typed") +
                                    (why.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + why)));
  return 1;
}

// The exit codes every command shares, ending its help.
QStringList exit_code_tail() {
  return {
      QStringLiteral("  2    wrong usage"),
      QStringLiteral("  ") + QString::number(graphical_session::NO_DISPLAY_EXIT_CODE) +
          "   no display to show Parlovance on",
      QStringLiteral("  130  interrupted"),
      QString(),
  };
}

// The help of the dictate command alone, with the exit codes its variants
// end with.
QString dictate_help(const Screen& s) {
  const QStringList lines = {
      QString(),
      s.paint("Usage", "bold"),
      QStringLiteral("  parlovance dictate") + "             Start a dictation, or stop it and type the text",
      QStringLiteral("  parlovance dictate --press") + "     Start a dictation held until --release",
      QStringLiteral("  parlovance dictate --release") + "   Stop the held dictation and type the text",
      QString(),
      s.paint("  Give --press and --release to a key binding's press and release, and the plain", "muted"),
      s.paint("  command to a shortcut that runs on press only.", "muted"),
      QString(),
      s.paint("Exit codes", "bold"),
      QStringLiteral("  0    listening, or stopped with the text typed or sent to the window"),
      QStringLiteral("  1    nothing changed, or the text was not typed: the reason is written"),
  };
  return (lines + exit_code_tail()).join('\n');
}

// The help of the transcribe command alone.
QString transcribe_help(const Screen& s) {
  const QStringList lines = {
      QString(),
      s.paint("Usage", "bold"),
      QStringLiteral("  parlovance transcribe ") + s.paint("<files...>", "muted") + " [--format txt|srt|vtt]",
      QString(),
      s.paint("  Transcribes each audio or video file with your Parlovance settings. The text goes", "muted"),
      s.paint("  to standard output (on a terminal only for a single file); --format is the kind", "muted"),
      s.paint("  of file saved next to each file: txt (the default), srt or vtt. Names after --", "muted"),
      s.paint("  are files even when they start with a dash: parlovance transcribe -- -take2.wav", "muted"),
      QString(),
      s.paint("Exit codes", "bold"),
      QStringLiteral("  0    every file transcribed"),
      QStringLiteral("  1    a file was not transcribed: the reason is written"),
  };
  return (lines + exit_code_tail()).join('\n');
}

// The dictate request a command line asks for: {} toggles, {"hold": ...}
// holds; nullopt after telling a wrong usage.
std::optional<Json> dictate_request(Context& ctx, const QStringList& arguments) {
  std::optional<QString> hold;
  for (const QString& argument : arguments) {
    const bool known = argument == QLatin1String("--press") || argument == QLatin1String("--release");
    if (!known) {
      refuse_for(ctx.err, QStringLiteral("dictate"), argument);
      return std::nullopt;
    }
    if (hold && *hold != argument) {
      wrong_usage(ctx.err, QStringLiteral("Give either --press or --release, not both."), QStringLiteral("dictate"));
      return std::nullopt;
    }
    hold = argument;
  }
  if (!hold) return Json::object();
  return Json{{"hold", *hold == QLatin1String("--press") ? "press" : "release"}};
}

// A press and a release hold one mark while they reach the program, so a
// quick tap's release waits for a press that is still starting it. Bounded:
// after that the command goes on without the mark.
constexpr int HOLD_WAIT_MS = 30000;
constexpr int HOLD_POLL_MS = 20;

std::unique_ptr<FileLock> take_hold_mark(Context& ctx) {
  try {
    auto mark = std::make_unique<FileLock>(ctx.hold_lock_path);
    for (int waited = 0; !mark->try_lock(); waited += HOLD_POLL_MS) {
      if (waited >= HOLD_WAIT_MS) return nullptr;
      ctx.sleep(HOLD_POLL_MS);
    }
    return mark;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

// The desktop's own key binding runs --press on the key's press and
// --release on its release: a hold, as our hotkey gives one.
int dictate(Context& ctx, const QStringList& arguments) {
  const std::optional<Json> request = dictate_request(ctx, arguments);
  if (!request) return 2;
  const std::unique_ptr<FileLock> mark = request->contains("hold") ? take_hold_mark(ctx) : nullptr;
  // With nothing running no dictation is held: starting the program could
  // not end one.
  if (request->value("hold", "") == "release" && !ctx.program_answers()) {
    ctx.err.line(failure(ctx.err, QString::fromUtf8(mcp_actions::NOTHING_HELD_MESSAGE)));
    return 1;
  }
  RelayClient* relay = ctx.relay();
  if (!relay) return no_relay(ctx);
  const bool press = request->value("hold", "") == "press";
  return tell_dictate_reply(ctx, relay->ask(QStringLiteral("dictate"), *request),
                            press ? " · parlovance dictate --release stops" : " · run parlovance dictate again to stop");
}

// Length of the matching characters of a and b (difflib's recursion on the
// longest matching block, earliest block first on ties).
int matching_characters(const QString& a, int alo, int ahi, const QString& b, int blo, int bhi) {
  if (alo >= ahi || blo >= bhi) return 0;
  int best_i = alo, best_j = blo, best = 0;
  std::vector<int> previous(static_cast<size_t>(bhi - blo + 1), 0), current(previous.size(), 0);
  for (int i = alo; i < ahi; ++i) {
    for (int j = blo; j < bhi; ++j) {
      const size_t k = static_cast<size_t>(j - blo + 1);
      current[k] = a[i] == b[j] ? previous[k - 1] + 1 : 0;
      if (current[k] > best) {
        best = current[k];
        best_i = i - best + 1;
        best_j = j - best + 1;
      }
    }
    std::swap(previous, current);
  }
  if (best == 0) return 0;
  return best + matching_characters(a, alo, best_i, b, blo, best_j) +
         matching_characters(a, best_i + best, ahi, b, best_j + best, bhi);
}

}  // namespace

Screen::Screen(FILE* stream, std::optional<bool> live) : _stream(stream) {
  _live = live ? *live : (::isatty(::fileno(stream)) && !qEnvironmentVariableIsSet("NO_COLOR"));
}

QString Screen::paint(const QString& text, const char* color) const {
  if (!_live) return text;
  return QStringLiteral("\x1b[") + color_parameters(color) + "m" + text + QStringLiteral("\x1b[0m");
}

void Screen::write_raw(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), _stream);
  std::fflush(_stream);
}

void Screen::line(const QString& text) { write_raw((_live ? ERASE_LINE : QString()) + text + "\n"); }

void Screen::status(const QString& text) {
  if (_live) write_raw(ERASE_LINE + text);
}

QString _duration(const Json& seconds) {
  const long long whole = whole_number(number_of(seconds));
  if (whole < 60) return QString::number(whole) + " s";
  return QString::number(whole / 60) + " min " + QString::number(whole % 60) + " s";
}

double gestalt_ratio(const QString& a, const QString& b) {
  const auto total = a.size() + b.size();
  if (total == 0) return 1.0;
  return 2.0 * matching_characters(a, 0, static_cast<int>(a.size()), b, 0, static_cast<int>(b.size())) /
         static_cast<double>(total);
}

QStringList expand_pattern(const QString& pattern) {
  glob_t found{};
  QStringList matches;
  if (::glob(QFile::encodeName(pattern).constData(), GLOB_NOESCAPE | GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) matches << QFile::decodeName(found.gl_pathv[i]);
  }
  ::globfree(&found);
  std::sort(matches.begin(), matches.end());
  return matches;
}

QString _help(const Screen& s, const QString& app_version) {
  QStringList lines = {
      QString(),
      s.paint(QString::fromUtf8("•))"), "accent") + " " + s.paint("Parlovance", "bold") + " " +
          s.paint(app_version + QString::fromUtf8(" — voice-to-text for Linux"), "muted"),
      QString(),
  };
  lines << usage_lines(s);
  lines << QStringList{
      QString(),
      s.paint("Commands", "bold"),
      QStringLiteral("  ") + s.paint("transcribe", "accent") +
          "   Transcribe audio or video files with your Parlovance settings",
      QStringLiteral("  ") + s.paint("dictate", "accent") + "      Start dictation, or stop it and type the text",
      QStringLiteral("  ") + s.paint("--mcp", "accent") + "        Run the MCP server for AI apps",
      QStringLiteral("  ") + s.paint("--help", "accent") + "       Show this help",
      QStringLiteral("  ") + s.paint("--version", "accent") + "    Show the version of Parlovance",
      QString(),
      s.paint("Examples", "bold"),
      QStringLiteral("  parlovance transcribe call.mp3"),
      QStringLiteral("  parlovance transcribe interview.m4a --format srt"),
      QStringLiteral("  parlovance transcribe call.mp3 > notes.txt"),
      QString(),
  };
  // The documentation site belongs to builds with the product's services;
  // an installed package has its manual page, a source build its README.
  if (runtime_settings::has_product_services())
    lines << s.paint(QStringLiteral("Docs: ") + DOCS_URL, "muted") << QString();
  else if (runtime_settings::is_packaged_runtime())
    lines << s.paint(QStringLiteral("Manual: man parlovance"), "muted") << QString();
  return lines.join('\n');
}

int refuse_argument(const QString& argument, Io io) {
  Screen err(io.err, io.live);
  QString text =
      (argument.startsWith('-') ? QStringLiteral("Unknown option: ") : QStringLiteral("Unexpected argument: ")) +
      shown_argument(argument) + ".";
  // Only the switches the help names are offered, each by its spelling; a
  // switch spelt right but in the wrong place is told with its place.
  const QString normalised = argument.trimmed().toLower();
  for (const char* known : {"--help", "--version", "--mcp"}) {
    if (argument.trimmed() == QLatin1String(known)) {
      text = shown_argument(argument) + QStringLiteral(" goes alone, as the first word: parlovance ") + known + ".";
      break;
    }
    if (gestalt_ratio(normalised, QLatin1String(known)) > 0.8) {
      text += QStringLiteral(" Did you mean ") + known + "?";
      break;
    }
  }
  return refuse_with_usage(err, text);
}

int run_cli(const QString& pipe_name, const QStringList& arguments, Io io) {
  Screen out(io.out, io.live);
  Screen err(io.err, io.live);
  const QString command = arguments.isEmpty() ? QStringLiteral("--help") : arguments.front();
  const bool help = command == "--help" || command == "-h" || command == "help";
  const bool version = command == "--version" || command == "-v";
  if ((help || version) && arguments.size() > 1)
    return wrong_usage(err,
                       QStringLiteral("Unexpected argument for ") + command + ": " + shown_argument(arguments[1]) + ".",
                       QStringLiteral("--help"));
  if (help) {
    out.write_raw(_help(out, io.app_version) + "\n");
    return 0;
  }
  if (version) {
    out.line(QStringLiteral("parlovance ") + io.app_version);
    return 0;
  }
  if (!COMMANDS.contains(command)) {
    QString suggestion;
    double best = 0.6;
    for (const QString& name : COMMANDS) {
      const double ratio = gestalt_ratio(command, name);
      if (ratio > best || (ratio >= best && suggestion.isEmpty())) {
        best = ratio;
        suggestion = name;
      }
    }
    QString text = QStringLiteral("Unknown command: ") + shown_argument(command) + ".";
    if (!suggestion.isEmpty()) text += QStringLiteral(" Did you mean ") + suggestion + "?";
    return refuse_with_usage(err, text);
  }

  // Help never reaches the running program, nor starts one.
  const QStringList rest = arguments.mid(1);
  if (asks_help(rest)) {
    out.write_raw((command == QLatin1String("dictate") ? dictate_help(out) : transcribe_help(out)) + "\n");
    return 0;
  }

  std::function<void()> starting = [&err] {
    err.status(QStringLiteral("  ") + err.paint(QString::fromUtf8("⠋"), "accent") + " Starting Parlovance" +
               err.paint("...", "muted"));
  };
  std::unique_ptr<RelayClient> relay;
  bool relay_made = false;
  Context ctx{out,
              err,
              io.sleep ? io.sleep : [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); },
              [&]() -> RelayClient* {
                if (!relay_made) {
                  relay_made = true;
                  if (io.relay) {
                    relay = io.relay(starting);
                  } else if (auto factory = relay_access::relay_factory()) {
                    relay = factory({pipe_name, relay_access::app_command(), starting, false});
                  }
                }
                return relay.get();
              },
              io.program_answers ? io.program_answers : std::function<bool()>([&pipe_name] {
                return unix_socket::server_answers(pipe_name);
              }),
              io.file_refusal ? io.file_refusal : decltype(io.file_refusal)(file_refusal),
              user_runtime_dir::lock_file_path(QFileInfo(pipe_name).fileName() + "-hold")};

  g_err_live = err.live() ? 1 : 0;
  struct sigaction action {
  }, previous{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous);
  int result = 1;
  try {
    result = command == QLatin1String("dictate") ? dictate(ctx, rest) : transcribe(ctx, rest);
  } catch (const AppError& e) {
    err.line(failure(err, QString::fromStdString(e.message())));
    result = e.code() == "app_no_display" ? graphical_session::NO_DISPLAY_EXIT_CODE : 1;
  } catch (const RelayExchangeError& e) {
    // The socket's own words say why it failed; a garbled answer's say nothing a user can act on.
    const bool reply = QString::fromStdString(e.code()).startsWith(QLatin1String("relay_reply"));
    err.line(failure(err, reply ? QStringLiteral("Parlovance's answer could not be read. Try again in a moment.")
                                : QStringLiteral("Parlovance could not be reached (") +
                                      QString::fromStdString(e.message()) + "). Try again in a moment."));
    result = 1;
  }
  ::sigaction(SIGINT, &previous, nullptr);
  return result;
}

}  // namespace pv::cli

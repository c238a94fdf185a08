#include "core/shell/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <deque>
#include <map>
#include <numeric>

#include "core/mcp/app_relay.h"
#include "core/mcp/relay_access.h"
#include "platform/file_lock.h"
#include "platform/user_runtime_dir.h"
#include "support/temp_env.h"

namespace pv {
namespace {

// Replies by action; get_transcription replies are taken in order per job,
// the last one repeating. A reply {"throw": text} raises AppError, with the
// reply's "code" when it has one; {"exchange": text, "code": code} fails the
// exchange itself.
class FakeRelay : public RelayClient {
 public:
  Json ask(const QString& action, const Json& arguments) override {
    calls.push_back({action, arguments});
    Json reply;
    if (action == "get_transcription") {
      auto& queue = polls[arguments.value("job_id", "")];
      reply = queue.front();
      if (queue.size() > 1) queue.pop_front();
    } else if (action == "transcribe_file") {
      const std::string name = QFileInfo(QString::fromStdString(arguments.value("path", ""))).fileName().toStdString();
      reply = submits.count(name) ? submits[name] : Json{{"job_id", name}, {"status", "queued"}};
    } else {
      reply = others[action.toStdString()];
    }
    if (reply.contains("throw"))
      throw AppError(reply.value("code", std::string("app_error")), reply["throw"].get<std::string>());
    if (reply.contains("exchange"))
      throw RelayExchangeError(reply.value("code", std::string()), reply["exchange"].get<std::string>());
    return reply;
  }
  std::vector<std::pair<QString, Json>> calls;
  std::map<std::string, std::deque<Json>> polls;
  std::map<std::string, Json> submits;
  std::map<std::string, Json> others;
};

// What a call writes on standard error, not on a terminal, and its result.
std::pair<int, std::string> told_on_err(const std::function<int(cli::Io)>& call) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* err = open_memstream(&buf, &len);
  cli::Io io;
  io.err = err;
  io.live = false;
  const int code = call(io);
  std::fclose(err);
  std::string told(buf, len);
  std::free(buf);
  return {code, told};
}

Json completed(const std::string& text, const std::string& exported = "") {
  return {{"status", "completed"}, {"text", text},      {"exported_file", exported},
          {"language", "en"},      {"engine", "local"}, {"duration_seconds", 65}};
}

class CliTest : public testing::TempEnvTest {
 protected:
  struct Run {
    int code;
    std::string out;
    std::string err;
  };
  Run run(const QStringList& arguments, bool live = false) {
    char* out_buf = nullptr;
    char* err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* err = open_memstream(&err_buf, &err_len);
    cli::Io io;
    io.out = out;
    io.err = err;
    io.live = live;
    io.app_version = "1.21";
    io.sleep = [this](int ms) {
      sleeps.push_back(ms);
      if (on_sleep) on_sleep();
    };
    io.relay = [this](std::function<void()> on_wait) {
      on_wait_given = static_cast<bool>(on_wait);
      relay_built = true;
      return std::unique_ptr<RelayClient>(new Forwarding(relay));
    };
    io.program_answers = [this] { return program_running; };
    // The fake relay's files need not exist, unless the test looks at real ones.
    if (!real_files) io.file_refusal = [](const QString&) { return std::optional<std::pair<std::string, std::string>>(); };
    const int code = cli::run_cli("server", arguments, io);
    std::fclose(out);
    std::fclose(err);
    Run result{code, std::string(out_buf, out_len), std::string(err_buf, err_len)};
    std::free(out_buf);
    std::free(err_buf);
    return result;
  }
  struct Forwarding : RelayClient {
    explicit Forwarding(FakeRelay& target) : target(target) {}
    Json ask(const QString& action, const Json& arguments) override { return target.ask(action, arguments); }
    FakeRelay& target;
  };
  FakeRelay relay;
  std::vector<int> sleeps;
  std::function<void()> on_sleep;
  bool program_running = true;
  bool real_files = false;
  bool relay_built = false;
  bool on_wait_given = false;
};

TEST_F(CliTest, HelpAndVersionAnswerAtOnce) {
  for (const char* word : {"--help", "-h", "help"}) {
    const Run r = run({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', 1)), "\n•)) Parlovance 1.21 — voice-to-text for Linux");
    EXPECT_NE(r.out.find("\n  transcribe   Transcribe audio or video files"), std::string::npos);
    EXPECT_NE(r.out.find("\n  --help       Show this help\n  --version    Show the version of Parlovance\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(r.out.size() > 2 && r.out.substr(r.out.size() - 2) == "\n\n");
    // A source build has no documentation site of its own to send anyone to.
    EXPECT_EQ(r.out.find("https://"), std::string::npos) << r.out;
  }
  EXPECT_EQ(run({}).code, 0);
  const Run version = run({"--version"});
  EXPECT_EQ(version.out, "parlovance 1.21\n");
  EXPECT_FALSE(relay_built);
}

// The dictate command's own help, whatever else is on the line; it never
// reaches the running program.
TEST_F(CliTest, DictateHelpAnswersAtOnce) {
  for (const QStringList& arguments :
       {QStringList{"dictate", "--help"}, QStringList{"dictate", "-h"}, QStringList{"dictate", "--press", "--help"},
        QStringList{"dictate", "-h", "--bogus"}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    const Run r = run(arguments);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n  parlovance dictate --press     Start a dictation held until --release\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n  69   no display to show Parlovance on\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(relay_built);
  EXPECT_TRUE(relay.calls.empty());
}

// A mistyped option is refused before anything is sent, with how dictate is
// used.
TEST_F(CliTest, DictateOptionsItDoesNotKnowAreRefused) {
  struct Case {
    QStringList arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"dictate", "--presss"},
       "  ✗ Unknown option for dictate: --presss.\n    Usage: parlovance dictate [--press | --release]\n"
       "    Run parlovance dictate --help to see its options.\n"},
      {{"dictate", "-p"},
       "  ✗ Unknown option for dictate: -p.\n    Usage: parlovance dictate [--press | --release]\n"
       "    Run parlovance dictate --help to see its options.\n"},
      {{"dictate", "--press", "--release"},
       "  ✗ Give either --press or --release, not both.\n    Usage: parlovance dictate [--press | --release]\n"},
  };
  for (const Case& c : cases) {
    const Run r = run(c.arguments);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(relay_built);
  relay.others["dictate"] = Json{{"state", "listening"}};
  EXPECT_EQ(run({"dictate", "--press", "--press"}).code, 0);
  ASSERT_EQ(relay.calls.size(), 1u);
  EXPECT_EQ(relay.calls[0].second, (Json{{"hold", "press"}}));
}

// A word or an option a command does not take is refused with that
// command's usage and starts nothing; help after a command is that
// command's own.
TEST_F(CliTest, WrongUsesAreRefusedWithTheCommandsUsageAndStartNothing) {
  program_running = false;
  // Were a refused file sent, it would come back done rather than poll on.
  for (const char* name : {"call.mp3", "--bogus", "-f", "srt"}) relay.polls[name] = {completed("words")};
  const std::string dictate_usage = "    Usage: parlovance dictate [--press | --release]\n";
  const std::string transcribe_usage = "    Usage: parlovance transcribe <files...> [--format txt|srt|vtt]\n";
  const std::string switches_usage = "    Usage: parlovance --help | --version\n";
  struct Case {
    QStringList arguments;
    int code;
    std::string out_has;  // empty: nothing on standard output
    std::string err;
  };
  const Case cases[] = {
      {{"transcribe", "--help"}, 0, "\n  parlovance transcribe <files...> [--format txt|srt|vtt]\n", ""},
      {{"transcribe", "call.mp3", "-h"}, 0, "\n  1    a file was not transcribed: the reason is written\n", ""},
      {{"dictate", "now"},
       2,
       "",
       "  ✗ Unexpected argument for dictate: now.\n" + dictate_usage +
           "    Run parlovance dictate --help to see its options.\n"},
      {{"dictate", "--press", "now"},
       2,
       "",
       "  ✗ Unexpected argument for dictate: now.\n" + dictate_usage +
           "    Run parlovance dictate --help to see its options.\n"},
      {{"transcribe", "call.mp3", "--bogus"},
       2,
       "",
       "  ✗ Unknown option for transcribe: --bogus.\n" + transcribe_usage +
           "    Run parlovance transcribe --help to see its options.\n"},
      {{"transcribe", "-f", "srt", "call.mp3"},
       2,
       "",
       "  ✗ Unknown option for transcribe: -f.\n" + transcribe_usage +
           "    Run parlovance transcribe --help to see its options.\n"},
      {{"--version", "extra"}, 2, "", "  ✗ Unexpected argument for --version: extra.\n" + switches_usage},
      {{"-v", "--help"}, 2, "", "  ✗ Unexpected argument for -v: --help.\n" + switches_usage},
      {{"--help", "extra"}, 2, "", "  ✗ Unexpected argument for --help: extra.\n" + switches_usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    const Run r = run(c.arguments);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
  }
  // Neither the program was started nor anything asked of one.
  EXPECT_FALSE(relay_built);
  EXPECT_TRUE(relay.calls.empty());
}

// An unknown command is told with the whole usage.
TEST_F(CliTest, UnknownCommandsAreRefusedWithAtMostOneSuggestion) {
  struct Case {
    QString command;
    std::string first_line;
  };
  const Case cases[] = {
      {"Transcribe", "  ✗ Unknown command: Transcribe. Did you mean transcribe?\n"},
      {"dictat", "  ✗ Unknown command: dictat. Did you mean dictate?\n"},
      {"xyz", "  ✗ Unknown command: xyz.\n"},
      {"/home/me/call.mp3", "  ✗ Unknown command: /home/me/call.mp3.\n"},
      {QString(100'000, 'y'), "  ✗ Unknown command: " + std::string(40, 'y') + "…" + std::string(40, 'y') + ".\n"},
  };
  for (const Case& c : cases) {
    const Run r = run({c.command});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.first_line +
                         "\nUsage\n  parlovance transcribe <files...> [--format txt|srt|vtt]\n"
                         "  parlovance dictate [--press | --release]\n  parlovance --mcp\n  parlovance --help | --version\n"
                         "\n    Run parlovance --help to see all commands.\n");
  }
  EXPECT_FALSE(relay_built);
  EXPECT_NEAR(cli::gestalt_ratio("Transcribe", "transcribe"), 0.9, 1e-9);
}

// A wrong use of transcribe is told with how it is used.
TEST_F(CliTest, UsageErrorsNeverReachTheApplication) {
  const std::string usage = "    Usage: parlovance transcribe <files...> [--format txt|srt|vtt]\n";
  struct Case {
    QStringList arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"transcribe", "call.mp3", "--format"}, "  ✗ --format must be txt, srt or vtt.\n" + usage},
      {{"transcribe", "call.mp3", "--format", "SRT"}, "  ✗ --format must be txt, srt or vtt.\n" + usage},
      {{"transcribe", path("none-*.mp3")}, "  ✗ No file matches " + path("none-*.mp3").toStdString() + ".\n"},
      {{"transcribe"},
       "  ✗ Name at least one audio or video file.\n" + usage + "    Example: parlovance transcribe call.mp3\n"},
  };
  for (const Case& c : cases) {
    const Run r = run(c.arguments);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(relay_built);
}

// A file that no state of the program could transcribe is refused in the
// program's own words and code without asking or starting it; the others
// still go to it.
TEST_F(CliTest, FilesThatCannotBeTranscribedAreRefusedWithoutTheProgram) {
  real_files = true;
  write_file("notes.docx", "x");
  write_file("call.mp3", "x");
  struct Case {
    QStringList files;
    int code;
    std::string err;
    bool asked;
  };
  const std::string missing = path("none.wav").toStdString();
  const std::string type = "This file type is not supported. Use an audio or video file such as wav, mp3, m4a or mp4.";
  const Case cases[] = {
      {{path("none.wav")}, 1, "  ✗ File not found: " + missing + "\n", false},
      {{path("notes.docx")}, 1, "  ✗ " + type + "\n", false},
      {{path("none.wav"), path("notes.docx")}, 1,
       "  ✗ none.wav: File not found: " + missing + "\n  ✗ notes.docx: " + type +
           "\n\n  0 files transcribed · transcripts saved next to each file\n",
       false},
      {{path("none.wav"), path("call.mp3")}, 1,
       "  ✗ none.wav: File not found: " + missing +
           "\n  ✓ call.mp3  · English\n\n  1 file transcribed · transcripts saved next to each file\n",
       true},
  };
  relay.polls["call.mp3"] = {completed("Hello.")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.join(' ').toStdString());
    relay_built = false;
    relay.calls.clear();
    const Run r = run(QStringList{"transcribe"} + c.files);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(relay_built, c.asked);
    for (const auto& [action, arguments] : relay.calls) {
      if (action == "transcribe_file") {
        EXPECT_EQ(arguments.value("path", ""), path("call.mp3").toStdString());
      }
    }
  }
}

// A name the program's "File not found" would get wrong is told by its own
// cause before the program is asked; after "--" a dash starts a file's name.
TEST_F(CliTest, AFileThatCannotBeReadIsToldByItsOwnCause) {
  real_files = true;
  write_file("empty.wav", "");
  write_file("-take2.wav", "x");
  write_file("locked.wav", "x");
  QFile(path("locked.wav")).setPermissions({});
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe.wav")).constData(), 0600), 0);
  // A name of bytes that are not UTF-8 reaches the program changed.
  const QByteArray raw = QFile::encodeName(root()) + "/take\xff.wav";
  ::close(::open(raw.constData(), O_CREAT | O_WRONLY, 0600));
  const QString decoded = QFile::decodeName(raw);
  relay.polls["-take2.wav"] = {completed("words")};
  struct Case {
    QStringList arguments;
    int code;
    std::string err;
  };
  const auto at = [&](const char* name) { return path(name).toStdString(); };
  const Case cases[] = {
      {{path("empty.wav")}, 1, "  ✗ " + at("empty.wav") + " is empty: it holds no audio to transcribe.\n"},
      {{path("pipe.wav")},
       1,
       "  ✗ " + at("pipe.wav") +
           " is not a saved file (a pipe or a device): name an audio or video file saved on disk.\n"},
      {{decoded},
       1,
       "  ✗ " + decoded.toStdString() +
           ": this file's name is not UTF-8 text, so Parlovance cannot open it. Rename the file and try again.\n"},
      {{"--", "-take2.wav"}, 0, "  ✓ -take2.wav  · 1 min 5 s of audio · English · local\n"},
      {{"--", "--help"}, 1, ""},
  };
  const QString before = QDir::currentPath();
  QDir::setCurrent(root());
  const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
  if (::geteuid() != 0) {
    const Run r = run({"transcribe", path("locked.wav")});
    EXPECT_EQ(r.err, "  ✗ " + at("locked.wav") + " cannot be read: you may not open this file.\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(' ').toStdString());
    relay.calls.clear();
    const Run r = run(QStringList{"transcribe"} + c.arguments);
    EXPECT_EQ(r.code, c.code);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(relay.calls.empty(), c.code != 0);
  }
}

// A name is a file when such a file exists, whatever characters it holds;
// a pattern only where none does. An empty name and a folder are usage
// errors with words of their own, found before the program is asked.
TEST_F(CliTest, ANameIsTheFileItNamesBeforeItIsAPattern) {
  real_files = true;
  for (const char* name : {"talk [1].wav", "talk 1.wav", "take 2.wav", "what?.wav", "a*.wav"}) {
    write_file(QStringLiteral("media/") + name, "x");
    relay.polls[name] = {completed("words")};
  }
  QDir().mkpath(path("media/folder"));
  struct Case {
    QString argument;
    int code;
    QString submitted;  // empty: nothing sent
    std::string err;
  };
  const std::string folder = path("media/folder").toStdString();
  const Case cases[] = {
      {path("media/talk [1].wav"), 0, path("media/talk [1].wav"),
       "  ✓ talk [1].wav  · 1 min 5 s of audio · English · local\n"},
      {path("media/what?.wav"), 0, path("media/what?.wav"), "  ✓ what?.wav  · 1 min 5 s of audio · English · local\n"},
      {path("media/a*.wav"), 0, path("media/a*.wav"), "  ✓ a*.wav  · 1 min 5 s of audio · English · local\n"},
      {path("media/take [2].wav"), 0, path("media/take 2.wav"),
       "  ✓ take 2.wav  · 1 min 5 s of audio · English · local\n"},
      {path("media/none [1].wav"), 2, {}, "  ✗ No file matches " + path("media/none [1].wav").toStdString() + ".\n"},
      {"", 2, {}, "  ✗ An empty file name names no file: give the audio or video file's name.\n"},
      {path("media/folder"),
       2,
       {},
       "  ✗ " + folder + " is a folder: name the audio or video files in it, such as " + folder + "/*.mp3.\n"},
      {path("media/folder/"),
       2,
       {},
       "  ✗ " + folder + "/ is a folder: name the audio or video files in it, such as " + folder + "/*.mp3.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.toStdString());
    relay.calls.clear();
    relay_built = false;
    const Run r = run({"transcribe", c.argument});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(relay_built, !c.submitted.isEmpty());
    if (c.submitted.isEmpty()) continue;
    ASSERT_FALSE(relay.calls.empty());
    EXPECT_EQ(relay.calls.front().second.value("path", ""), c.submitted.toStdString());
  }
}

// A release with no program running has no dictation to end: it is told so
// at once, and nothing is started for it; a press still reaches the program.
TEST_F(CliTest, AReleaseWithNothingRunningAnswersAtOnce) {
  program_running = false;
  const Run r = run({"dictate", "--release"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "  ✗ No dictation was held, so there was nothing to stop.\n");
  EXPECT_FALSE(relay_built);
  relay.others["dictate"] = Json{{"state", "listening"}};
  EXPECT_EQ(run({"dictate", "--press"}).code, 0);
  EXPECT_TRUE(relay_built);
}

// A quick tap while the press is still starting the program: the release
// waits for the press to be answered and then reaches the program, instead
// of finding nothing held and leaving the press to start a dictation no
// release ends. The press holds the same mark while the program answers it.
TEST_F(CliTest, AReleaseDuringAPressThatStartsTheProgramWaitsForIt) {
  program_running = false;
  FileLock press_in_flight(user_runtime_dir::lock_file_path("server-hold"));
  ASSERT_TRUE(press_in_flight.try_lock());
  on_sleep = [&] {
    if (sleeps.size() == 3) {
      program_running = true;
      press_in_flight.unlock();
    }
  };
  relay.others["dictate"] = Json{{"state", "stopped"}};
  const Run release = run({"dictate", "--release"});
  ASSERT_EQ(relay.calls.size(), 1u) << release.err;
  EXPECT_EQ(relay.calls[0].second, (Json{{"hold", "release"}}));

  on_sleep = nullptr;
  bool held_while_asked = false;
  struct Probe : FakeRelay {
    bool* held = nullptr;
    Json ask(const QString&, const Json&) override {
      FileLock other(user_runtime_dir::lock_file_path("server-hold"));
      *held = !other.try_lock();
      return Json{{"state", "listening"}};
    }
  };
  Probe probe;
  probe.held = &held_while_asked;
  char* probe_err = nullptr;
  size_t probe_err_len = 0;
  cli::Io io;
  io.err = open_memstream(&probe_err, &probe_err_len);
  io.live = false;
  io.relay = [&](std::function<void()>) { return std::unique_ptr<RelayClient>(new Forwarding(probe)); };
  io.program_answers = [] { return false; };
  EXPECT_EQ(cli::run_cli("server", {"dictate", "--press"}, io), 0);
  std::fclose(io.err);
  std::free(probe_err);
  EXPECT_TRUE(held_while_asked);
}

// A press that never lets its mark go (a command stuck in the desktop's
// binding) holds a release back 30 s, not for ever: it then reaches the
// program without the mark.
TEST_F(CliTest, AReleaseWaitsForAStuckPressThirtySecondsAndGoesOn) {
  FileLock stuck_press(user_runtime_dir::lock_file_path("server-hold"));
  ASSERT_TRUE(stuck_press.try_lock());
  const auto slept = [&] { return std::accumulate(sleeps.begin(), sleeps.end(), 0LL); };
  // The test's own bound: the mark goes after a minute of waits.
  on_sleep = [&] {
    if (slept() >= 60000) stuck_press.unlock();
  };
  relay.others["dictate"] = Json{{"state", "stopped"}};
  const Run release = run({"dictate", "--release"});
  EXPECT_EQ(slept(), 30000);
  ASSERT_EQ(relay.calls.size(), 1u) << release.err;
  EXPECT_EQ(relay.calls[0].second, (Json{{"hold", "release"}}));
  EXPECT_EQ(release.code, 0) << release.err;
}

// An argument the desktop application does not take is refused with the
// usage, and a near miss of a switch the help names is offered.
TEST_F(CliTest, AnArgumentTheApplicationDoesNotTakeIsRefusedWithTheUsage) {
  const std::string usage =
      "\nUsage\n  parlovance transcribe <files...> [--format txt|srt|vtt]\n  parlovance dictate [--press | --release]\n"
      "  parlovance --mcp\n  parlovance --help | --version\n\n    Run parlovance --help to see all commands.\n";
  struct Case {
    QString argument;
    std::string first_line;
  };
  const Case cases[] = {
      {"--frobnicate", "  ✗ Unknown option: --frobnicate.\n"},
      {"--HELP", "  ✗ Unknown option: --HELP. Did you mean --help?\n"},
      {"--verison", "  ✗ Unknown option: --verison. Did you mean --version?\n"},
      {"stray", "  ✗ Unexpected argument: stray.\n"},
      // Spelt right but in the wrong place: never "Did you mean --version?".
      {"--version", "  ✗ --version goes alone, as the first word: parlovance --version.\n"},
      {"--" + QString(100'000, 'x'),
       "  ✗ Unknown option: --" + std::string(38, 'x') + "…" + std::string(40, 'x') + ".\n"},
  };
  for (const Case& c : cases) {
    const auto [code, told] = told_on_err([&](cli::Io io) { return cli::refuse_argument(c.argument, io); });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(told, c.first_line + usage);
  }
}

TEST_F(CliTest, PatternsExpandSortedAndCaseSensitive) {
  write_file("media/b.mp3", "");
  write_file("media/a.mp3", "");
  write_file("media/.hidden.mp3", "");
  write_file("media/A.MP3", "");
  write_file("media/take 1.mp3", "");
  EXPECT_EQ(cli::expand_pattern(path("media/*.mp3")),
            (QStringList{path("media/a.mp3"), path("media/b.mp3"), path("media/take 1.mp3")}));
  EXPECT_EQ(cli::expand_pattern(path("media/take [1].mp3")), QStringList{path("media/take 1.mp3")});
  EXPECT_EQ(cli::expand_pattern(path("media/?.MP3")), QStringList{path("media/A.MP3")});
}

TEST_F(CliTest, OneFileShowsProgressThenTheResultAndTheTranscript) {
  write_file("media/call.mp3", "");
  relay.polls["call.mp3"] = {Json{{"status", "running"}, {"progress", 45.7}, {"eta_seconds", 65}},
                             Json{{"status", "waiting_for_user"}}, Json{{"status", "waiting_for_user"}},
                             completed("Hello there.", path("media/call.txt").toStdString())};
  const QString previous = QDir::currentPath();
  QDir::setCurrent(path("media"));
  const Run r = run({"transcribe", "call.mp3", "--format", "srt"}, true);
  QDir::setCurrent(previous);
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(relay.calls.front().first, "transcribe_file");
  EXPECT_EQ(relay.calls.front().second,
            (Json{{"path", path("media/call.mp3").toStdString()}, {"output_format", "srt"}}));
  EXPECT_EQ(sleeps, (std::vector<int>{1000, 2000, 2000}));
  const std::string accent = "\x1b[38;2;214;122;79m", muted = "\x1b[38;2;143;135;127m", reset = "\x1b[0m";
  const std::string cells = [] {
    std::string s;
    for (int i = 0; i < 18; ++i) s += "━";
    return s;
  }();
  EXPECT_NE(r.err.find(accent + cells + reset + muted), std::string::npos);
  EXPECT_NE(r.err.find("45%  " + muted + "about 1 min 5 s left" + reset), std::string::npos);
  // The notice is one line, where the question is, and appears once
  // although the job waited twice.
  const std::string waiting =
      "Parlovance is waiting for your answer in its bubble: the transcription starts as soon as you answer.\n";
  const auto notice = r.err.find(waiting);
  ASSERT_NE(notice, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Parlovance is waiting", notice + 1), std::string::npos);
  EXPECT_EQ(r.err.find("window"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Waiting"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" call.mp3 " + muted + "→" + reset + " call.txt  " + muted +
                       "· 1 min 5 s of audio · English · local" + reset),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "\r\x1b[2K\nHello there.\n");
}

TEST_F(CliTest, SeveralFilesReportEachAndASummaryAndGoOnAfterAFailure) {
  relay.polls["a.mp3"] = {completed("A text.")};
  relay.submits["b.mp3"] = Json{{"throw", "File not found: /x/b.mp3"}};
  const Run r = run({"transcribe", "a.mp3", "b.mp3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "  ✓ a.mp3  · English\n"
            "  ✗ b.mp3: File not found: /x/b.mp3\n"
            "\n"
            "  1 file transcribed · transcripts saved next to each file\n");
  EXPECT_EQ(r.out, "A text.\n");  // redirected output gets every transcript
}

TEST_F(CliTest, AQuitWhileWaitingSaysTheJobGoesOnAndStopsWaiting) {
  struct Case {
    const char* code;
    std::string told;
  };
  const Case cases[] = {
      {"app_quit", "  ✗ Parlovance was quit. The transcription goes on the next time Parlovance starts.\n"},
      {"app_gone", "  ✗ Parlovance is no longer running. The transcription goes on the next time Parlovance starts.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    relay.calls.clear();
    relay.polls["a.mp3"] = {Json{{"status", "running"}, {"progress", 10}},
                            Json{{"throw", "relay's own words"}, {"code", c.code}}};
    const Run r = run({"transcribe", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.told);
    // The second file is not sent to an application that is gone.
    for (const auto& [action, arguments] : relay.calls)
      EXPECT_NE(arguments.value("path", ""), path("b.mp3").toStdString());
  }
}

// A job held for the user's answer is waited for a few seconds, never
// without end: the command says what the bubble asks and what to do.
TEST_F(CliTest, AJobThatWaitsForAnAnswerEndsInWordsWithinSeconds) {
  const Json asked{
      {"status", "waiting_for_user"},
      {"question", "No transcription model is installed.\nInstall Base q8 (82 MB) now?\n✓ Install   ✗ Decline"}};
  const Json silent{{"status", "waiting_for_user"}};
  const std::string question_line =
      "  ! Parlovance asks in its bubble: No transcription model is installed. Install Base q8 (82 MB) now? "
      "✓ Install   ✗ Decline\n";
  const std::string notice_line =
      "  ! Parlovance is waiting for your answer in its bubble: the transcription starts as soon as you answer.\n";
  const std::string no_answer =
      "  ✗ Parlovance needs your answer before it can transcribe: answer its question in the bubble (or finish its "
      "set-up in its window), then run this command again.\n";
  const std::string answered =
      "  ✗ Parlovance took your answer; the transcription starts once it is ready (a model being installed, for "
      "instance). Run this command again then.\n";
  struct Case {
    const char* name;
    std::deque<Json> polls;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"a question left unanswered", {asked}, 1, question_line + no_answer},
      {"nothing said", {silent}, 1, notice_line + no_answer},
      {"answered, still waiting", {asked, silent}, 1, question_line + answered},
      {"answered in time",
       {asked, Json{{"status", "running"}, {"progress", 10}}, completed("Hello.")},
       0,
       question_line + "  ✓ a.mp3  · English\n  ✓ b.mp3  · English\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    relay.calls.clear();
    relay.polls["a.mp3"] = c.polls;
    relay.polls["b.mp3"] = {completed("B.")};
    const Run r = run({"transcribe", "a.mp3", "b.mp3"});
    EXPECT_EQ(r.code, c.code);
    if (c.code == 1) {
      EXPECT_EQ(r.err, c.err);
      // The other file waits on the same answer: it is not sent.
      for (const auto& [action, arguments] : relay.calls)
        EXPECT_NE(arguments.value("path", ""), path("b.mp3").toStdString());
    } else {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    EXPECT_LE(std::accumulate(sleeps.begin(), sleeps.end(), 0), 5000);
  }
}

TEST_F(CliTest, DictationTogglesAndReportsTheNewState) {
  relay.others["dictate"] = Json{{"state", "listening"}};
  Run r = run({"dictate"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "  ● Listening · run parlovance dictate again to stop\n");
  relay.others["dictate"] = Json{{"throw", "Parlovance could not change the dictation. Its window explains why."}};
  r = run({"dictate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "  ✗ Parlovance could not change the dictation. Its window explains why.\n");
}

// "Typed" is said only when the application says the text was typed.
TEST_F(CliTest, AStoppedDictationReportsWhatBecameOfItsText) {
  struct Case {
    Json reply;
    int code;
    std::string told;
  };
  const Case cases[] = {
      {Json{{"state", "stopped"}}, 0, "  ✓ Dictation stopped\n"},
      {Json{{"state", "stopped"}, {"delivery", {{"typed", true}}}}, 0,
       "  ✓ Dictation stopped · text typed where your cursor is\n"},
      {Json{{"state", "stopped"},
            {"delivery", {{"typed", false}, {"sent", true}, {"window", "foot"}, {"why", "text sent to foot"}}}},
       0, "  ✓ Dictation stopped · text sent to foot\n"},
      {Json{{"state", "stopped"}, {"delivery", {{"typed", false}, {"why", "No microphone was found."}}}}, 1,
       "  ✗ Dictation stopped, but no text was typed: No microphone was found.\n"},
      {Json{{"state", "stopped"}, {"delivery", {{"typed", false}}}}, 1,
       "  ✗ Dictation stopped, but no text was typed.\n"},
      // A start that never ran is no "Listening".
      {Json{{"state", "failed"}, {"why", "The microphone is not available."}}, 1,
       "  ✗ The microphone is not available.\n"},
      {Json{{"state", "failed"}}, 1, "  ✗ The dictation did not start.\n"},
      // Only a reply that says "stopped" is a stop, whatever else it holds.
      {Json::object(), 1, "  ✗ Parlovance gave no answer about the dictation.\n"},
      {Json{{"delivery", {{"typed", true}}}}, 1, "  ✗ Parlovance gave no answer about the dictation.\n"},
      {Json{{"state", "Stopped"}}, 1, "  ✗ Parlovance gave no answer about the dictation.\n"},
      {Json{{"state", nullptr}}, 1, "  ✗ Parlovance gave no answer about the dictation.\n"},
  };
  for (const Case& c : cases) {
    relay.others["dictate"] = c.reply;
    const Run r = run({"dictate"});
    EXPECT_EQ(r.code, c.code) << c.reply.dump();
    EXPECT_EQ(r.err, c.told);
  }
}

// Each hold command says what the application answered, with its exit code.
TEST_F(CliTest, PressAndReleaseSayWhatTheApplicationAnswered) {
  struct Case {
    const char* word;
    Json reply;
    int code;
    std::string told;
  };
  const Case cases[] = {
      {"--press", Json{{"state", "listening"}}, 0, "  ● Listening · parlovance dictate --release stops\n"},
      {"--press", Json{{"state", "failed"}, {"why", "The microphone is not available."}}, 1,
       "  ✗ The microphone is not available.\n"},
      {"--press", Json{{"throw", "The key was released before the dictation could start."}}, 1,
       "  ✗ The key was released before the dictation could start.\n"},
      {"--release", Json{{"state", "stopped"}, {"delivery", {{"typed", true}}}}, 0,
       "  ✓ Dictation stopped · text typed where your cursor is\n"},
      {"--release", Json{{"state", "stopped"}, {"delivery", {{"typed", false}, {"why", "No text field."}}}}, 1,
       "  ✗ Dictation stopped, but no text was typed: No text field.\n"},
      {"--release", Json{{"state", "stopped"}}, 0, "  ✓ Dictation stopped\n"},
      {"--release", Json{{"throw", "No dictation was held, so there was nothing to stop."}}, 1,
       "  ✗ No dictation was held, so there was nothing to stop.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    relay.calls.clear();
    relay.others["dictate"] = c.reply;
    const Run r = run({"dictate", c.word});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.told);
    ASSERT_EQ(relay.calls.size(), 1u);
    EXPECT_EQ(relay.calls[0].second, (Json{{"hold", c.word == std::string("--press") ? "press" : "release"}}));
  }
}

TEST_F(CliTest, DurationsAreWholeSecondsAndMinutes) {
  struct Case {
    Json value;
    QString text;
  };
  const Case cases[] = {{nullptr, "0 s"},
                        {59.9, "59 s"},
                        {60, "1 min 0 s"},
                        {3725, "62 min 5 s"},
                        {"12.5", "12 s"},
                        // Far out of range: clamped before it becomes an integer.
                        {1e30, "16666666666666 min 40 s"},
                        {"inf", "16666666666666 min 40 s"},
                        {-1e30, "-1000000000000000 s"},
                        {"nan", "0 s"}};
  for (const Case& c : cases) EXPECT_EQ(cli::_duration(c.value), c.text) << c.value.dump();
}

TEST_F(CliTest, ProgressOutsideZeroToHundredIsClampedBeforeItIsShown) {
  const struct {
    Json progress;
    std::string shown;
  } cases[] = {{1e30, "100%"}, {-1e30, "0%"}, {150.5, "100%"}, {"inf", "100%"}, {"nan", "0%"}, {99.9, "99%"}};
  for (const auto& c : cases) {
    relay.polls["call.mp3"] = {Json{{"status", "running"}, {"progress", c.progress}, {"eta_seconds", 1e30}},
                               completed("Done.")};
    const Run r = run({"transcribe", "call.mp3"}, true);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("  " + c.shown + "  "), std::string::npos) << c.progress.dump() << r.err;
    EXPECT_NE(r.err.find("about 16666666666666 min 40 s left"), std::string::npos) << r.err;
  }
}

// A socket that fails or an answer that cannot be read is told in words,
// on the command's own failure line, never as an error class.
TEST_F(CliTest, AnExchangeThatFailsIsToldInWords) {
  struct Case {
    const char* code;
    const char* detail;
    std::string told;
  };
  const Case cases[] = {
      {"relay_connect_failed", "Permission denied",
       "  ✗ Parlovance could not be reached (Permission denied). Try again in a moment.\n"},
      {"relay_write_failed", "Broken pipe",
       "  ✗ Parlovance could not be reached (Broken pipe). Try again in a moment.\n"},
      {"relay_reply_not_json", "The reply is not valid JSON.",
       "  ✗ Parlovance's answer could not be read. Try again in a moment.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    relay.others["dictate"] = Json{{"exchange", c.detail}, {"code", c.code}};
    relay.submits["talk.wav"] = Json{{"exchange", c.detail}, {"code", c.code}};
    for (const QStringList& arguments : {QStringList{"dictate"}, QStringList{"transcribe", "talk.wav"}}) {
      const Run r = run(arguments);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, c.told);
    }
  }
}

TEST_F(CliTest, WithoutTheRelayTheCommandSaysSo) {
  const auto [code, told] = told_on_err([](cli::Io io) {
    io.program_answers = [] { return true; };
    return cli::run_cli("server", {"dictate"}, io);
  });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(told, "  ✗ The connection to the Parlovance application is not built yet.\n");
}

}  // namespace
}  // namespace pv

namespace pv {
namespace {

// Ctrl+C during a poll ends the command with an empty line and code 130.
TEST(CliInterruptTest, AnInterruptEndsTheCommandWith130) {
  int ready[2], errors[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(errors), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errors[1], STDERR_FILENO);
    FakeRelay relay;
    relay.polls["call.mp3"] = {Json{{"status", "running"}, {"progress", 10}}};
    struct Forward : RelayClient {
      explicit Forward(FakeRelay& r) : r(r) {}
      Json ask(const QString& a, const Json& args) override { return r.ask(a, args); }
      FakeRelay& r;
    };
    cli::Io io;
    io.live = false;
    io.relay = [&](std::function<void()>) { return std::unique_ptr<RelayClient>(new Forward(relay)); };
    io.file_refusal = [](const QString&) { return std::optional<std::pair<std::string, std::string>>(); };
    io.sleep = [&](int) {
      [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      ::pause();
    };
    ::_exit(cli::run_cli("server", {"transcribe", "call.mp3"}, io));
  }
  ::close(errors[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(written, "\n");
  for (int fd : {ready[0], ready[1], errors[0]}) ::close(fd);
}

}  // namespace
}  // namespace pv

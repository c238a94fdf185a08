// The clipboard paste on the offscreen clipboard, with a fake chord, a
// manual timer queue and a clock the test moves.
#include "core/input/clipboard_text_writer.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>

#include "support/trace_capture.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TraceCapture;

struct FakeReads : ClipboardReadWatch {
  std::optional<Clock::time_point> read;
  std::optional<Clock::time_point> last_read() const override { return read; }
};

// Deferred callbacks run when the test clock passes their due time.
struct Rig {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  struct Due {
    Clock::time_point at;
    std::function<void()> callback;
  };
  std::vector<Due> queue;
  int chords = 0;
  std::function<void()> chord = [this] { ++chords; };
  std::shared_ptr<FakeReads> reads;
  std::unique_ptr<ClipboardTextWriter> writer;

  explicit Rig(bool watch_reads = false) {
    if (watch_reads) reads = std::make_shared<FakeReads>();
    writer = std::make_unique<ClipboardTextWriter>([] { return QGuiApplication::clipboard(); },
                                                   [this](int ms, std::function<void()> cb) {
                                                     queue.push_back({now + std::chrono::milliseconds(ms), cb});
                                                   },
                                                   [this](PasteChord) { chord(); }, reads, [this] { return now; },
                                                   [] { return PasteChord::CtrlV; });
  }
  void advance(int ms) {
    const auto until = now + std::chrono::milliseconds(ms);
    for (;;) {
      auto it = std::min_element(queue.begin(), queue.end(), [](auto& a, auto& b) { return a.at < b.at; });
      if (it == queue.end() || it->at > until) break;
      now = it->at;
      auto cb = std::move(it->callback);
      queue.erase(it);
      cb();
    }
    now = until;
  }
  static QString text() { return QGuiApplication::clipboard()->text(); }
  static void copy(const QString& t) { QGuiApplication::clipboard()->setText(t); }
};

TEST(ClipboardTextWriter, PutsTrimmedTextWithOneSpaceAndRestoresAfterTheDelay) {
  struct Case {
    QString input;
    QString pasted;
  };
  const Case cases[] = {{"  hello\n", "hello "}, {" \t\n", " "}, {"a b", "a b "}};
  for (const auto& c : cases) {
    Rig rig;
    Rig::copy("user's");
    ASSERT_TRUE(rig.writer->write_text(c.input));
    EXPECT_EQ(Rig::text(), c.pasted);
    EXPECT_EQ(rig.chords, 1);
    rig.advance(299);
    EXPECT_EQ(Rig::text(), c.pasted);
    rig.advance(1);
    EXPECT_EQ(Rig::text(), "user's");
    EXPECT_FALSE(rig.writer->restore_pending());
  }
}

TEST(ClipboardTextWriter, EmptyTextTouchesNothing) {
  Rig rig;
  TraceCapture trace;
  Rig::copy("keep");
  EXPECT_FALSE(rig.writer->write_text(""));
  EXPECT_TRUE(trace.events().empty());
  EXPECT_EQ(Rig::text(), "keep");
  EXPECT_EQ(rig.chords, 0);
}

TEST(ClipboardTextWriter, BackToBackWritesRestoreTheFirstBackupOnce) {
  Rig rig;
  Rig::copy("original");
  rig.writer->write_text("one");
  rig.advance(100);
  rig.writer->write_text("two");
  rig.advance(250);  // the first write's restore has come and gone
  EXPECT_EQ(Rig::text(), "two ");
  rig.advance(50);
  EXPECT_EQ(Rig::text(), "original");
}

TEST(ClipboardTextWriter, AUserCopyAfterThePasteIsKept) {
  Rig rig;
  Rig::copy("original");
  rig.writer->write_text("dictated");
  rig.advance(100);
  Rig::copy("copied by the user");
  rig.advance(200);
  EXPECT_EQ(Rig::text(), "copied by the user");
  EXPECT_FALSE(rig.writer->restore_pending());
}

TEST(ClipboardTextWriter, AnEmptyClipboardComesBackEmpty) {
  Rig rig;
  QGuiApplication::clipboard()->clear();
  rig.writer->write_text("x");
  rig.advance(300);
  // Nobody's again, or at least holding nothing.
  const QMimeData* left = QGuiApplication::clipboard()->mimeData();
  EXPECT_TRUE(!left || left->formats().isEmpty()) << left->formats().join(' ').toStdString();
}

TEST(ClipboardTextWriter, AFailedChordIsReportedAndTheRestoreStillComes) {
  Rig rig;
  TraceCapture trace;
  Rig::copy("original");
  rig.chord = [] { throw std::runtime_error("XTest did not insert the keyboard event"); };
  EXPECT_FALSE(rig.writer->write_text("x"));
  auto failed = trace.named("write_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload["code"], "CLIPBOARD_WRITE_FAILED");
  rig.advance(300);
  EXPECT_EQ(Rig::text(), "original");
}

// The window the text was meant for closed before the chord, also while
// the writer waited for its question: no chord goes to whichever window
// took the focus, and the user's clipboard is back at once.
TEST(ClipboardTextWriter, AWindowClosedBeforeTheChordGetsNothing) {
  struct TargetReads : FakeReads {
    bool tells_target_reads() const override { return true; }
  };
  const struct Case {
    const char* name;
    bool closed_at_write;
    bool closes_while_waiting;  // on the road that waits for the window's question
    bool sent;
  } cases[] = {
      {"open", false, false, true},
      {"closed already", true, false, false},
      {"closed while its question was awaited", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    Rig rig;
    bool closed = c.closed_at_write;
    rig.writer->set_target_closed([&] { return closed; });
    if (c.closes_while_waiting) {
      rig.writer = std::make_unique<ClipboardTextWriter>(
          [] { return QGuiApplication::clipboard(); }, [](int, std::function<void()>) {},
          [&rig](PasteChord) { ++rig.chords; }, std::make_shared<TargetReads>(), [&rig] { return rig.now; },
          [] { return PasteChord::CtrlV; });
      rig.writer->set_target_closed([&] { return closed; });
      rig.writer->confirm_target_reads(
          [&](int, const std::function<bool()>& done) {
            closed = true;
            return done();
          },
          [] { return std::uint64_t{7}; });
    }
    Rig::copy("original");
    EXPECT_EQ(rig.writer->write_text("dictated"), c.sent);
    EXPECT_EQ(rig.chords, c.sent ? 1 : 0);
    if (c.sent) continue;
    EXPECT_EQ(rig.writer->last_failure(), WINDOW_CLOSED);
    EXPECT_EQ(Rig::text(), "original");
    EXPECT_FALSE(rig.writer->restore_pending());
    EXPECT_EQ(trace.named("target_closed").size(), 1u);
  }
}

// X11 targets fetch the text after the chord: the restore waits for them.
TEST(ClipboardTextWriter, WithAReadWatchTheRestoreFollowsTheLastRead) {
  struct Case {
    const char* name;
    std::optional<int> read_at_ms;  // after the chord; negative: before it
    int restored_at_ms;
  };
  const Case cases[] = {
      {"read at once", 0, 300},
      {"slow reader", 1000, 1300},
      {"never read", std::nullopt, 2000},
      {"reader at the deadline", 1900, 2000},
      {"read before the chord", -50, 2000},
  };
  for (const auto& c : cases) {
    Rig rig(true);
    Rig::copy("original");
    const auto chord_time = rig.now;
    rig.writer->write_text("dictated");
    int t = 0;
    for (; t <= 2100; t += 10) {
      if (c.read_at_ms && (*c.read_at_ms == t || (*c.read_at_ms < 0 && t == 0)))
        rig.reads->read = chord_time + std::chrono::milliseconds(*c.read_at_ms);
      if (Rig::text() == "original") break;
      rig.advance(10);
    }
    EXPECT_EQ(t, c.restored_at_ms) << c.name;
  }
}

TEST(ClipboardTextWriter, ADestroyedWriterRestoresNothing) {
  Rig rig;
  Rig::copy("original");
  rig.writer->write_text("x");
  rig.writer.reset();
  rig.advance(300);
  EXPECT_EQ(Rig::text(), "x ");
}

TEST(ClipboardTextWriter, BackupCopiesEveryFormat) {
  auto* data = new QMimeData;
  data->setText("plain");
  data->setHtml("<b>rich</b>");
  data->setData("application/x-custom", "bytes");
  QGuiApplication::clipboard()->setMimeData(data);
  auto backup = ClipboardTextWriter::_backup_clipboard(QGuiApplication::clipboard());
  EXPECT_EQ(backup->text(), "plain");
  EXPECT_EQ(backup->html(), "<b>rich</b>");
  EXPECT_EQ(backup->data("application/x-custom"), "bytes");
}

// After the restore the user's clipboard is ours to offer: the Wayland road
// takes it from here instead of asking the compositor, which would ask us.
TEST(ClipboardTextWriter, TheRestoredClipboardIsOfferedUntilTheUserCopies) {
  Rig rig;
  Rig::copy("user's");
  EXPECT_FALSE(rig.writer->offered_user_clipboard());
  ASSERT_TRUE(rig.writer->write_text("dictated"));
  EXPECT_FALSE(rig.writer->offered_user_clipboard()) << "our own text is no user's clipboard";
  rig.advance(300);
  const auto offered = rig.writer->offered_user_clipboard();
  ASSERT_TRUE(offered);
  const auto plain = std::find_if(offered->formats.begin(), offered->formats.end(),
                                  [](const auto& format) { return format.first == "text/plain"; });
  ASSERT_NE(plain, offered->formats.end());
  EXPECT_EQ(plain->second, "user's");
  Rig::copy("copied later");
  EXPECT_FALSE(rig.writer->offered_user_clipboard());
}

// Quit runs the hand-on from more than one shutdown step: the user's
// clipboard goes to one keeper, not one per step, even when the first
// did not take it over in time (each such try cost 3 s).
TEST(ClipboardTextWriter, AQuitHandsTheUserClipboardOnOnce) {
  Rig rig;
  Rig::copy("user's");
  ASSERT_TRUE(rig.writer->write_text("dictated"));
  rig.advance(300);
  int hand_ons = 0;
  QByteArray handed;
  rig.writer->set_hand_on([&](const clipboard_keeper::Kept& kept) {
    ++hand_ons;
    for (const auto& [format, bytes] : kept.clipboard.formats)
      if (format == "text/plain") handed = bytes;
    return false;
  });
  EXPECT_FALSE(rig.writer->keep_user_clipboard());
  EXPECT_FALSE(rig.writer->keep_user_clipboard());
  EXPECT_EQ(hand_ons, 1);
  EXPECT_EQ(handed, "user's");
}

// An owner that offers formats but never sends their bytes: each read waits
// X's 5 s for nothing. Its reads are counted outside it: the clipboard owns
// it and may delete it as soon as the dictation replaces it.
struct SilentOwner : QMimeData {
  Rig* rig = nullptr;
  int* reads = nullptr;
  QStringList formats() const override {
    QStringList all = {"TARGETS", "text/html", "image/png"};
    for (int i = 0; i < 14; ++i) all << QStringLiteral("application/x-kind-%1").arg(i);
    return all;
  }
  bool hasFormat(const QString& format) const override { return formats().contains(format); }

 protected:
  QVariant retrieveData(const QString&, QMetaType) const override {
    ++*reads;
    rig->now += std::chrono::seconds(5);
    return {};
  }
};

TEST(ClipboardTextWriter, AnOwnerThatDoesNotAnswerCostsOneRead) {
  Rig rig;
  int reads = 0;
  auto* owner = new SilentOwner;
  owner->rig = &rig;
  owner->reads = &reads;
  QGuiApplication::clipboard()->setMimeData(owner);
  const auto started = rig.now;
  ASSERT_TRUE(rig.writer->write_text("dictated"));
  EXPECT_EQ(reads, 1);
  EXPECT_LE(rig.now - started, std::chrono::seconds(5));
  EXPECT_EQ(rig.chords, 1);
  rig.advance(300);
  EXPECT_NE(Rig::text(), "dictated ");
}

// Terminals take Ctrl+V as "insert the next character literally" and paste
// with Ctrl+Shift+V; they are told by the class of their window.
TEST(PasteChord, TerminalsAreToldByTheirWindowClass) {
  struct Case {
    const char* window_class;
    bool terminal;
  };
  const Case cases[] = {
      {"XTerm", true},           {"UXTerm", true},          {"Gnome-terminal", true},   {"konsole", true},
      {"Xfce4-terminal", true},  {"kitty", true},           {"Alacritty", true},        {"org.wezfurlong.wezterm", true},
      {"Terminator", true},      {"Tilix", true},           {"URxvt", true},            {"Mate-terminal", true},
      {"Lxterminal", true},      {"qterminal", true},       {"st-256color", true},      {"XTERM", true},
      {"firefox", false},        {"Gedit", false},          {"paste_target", false},    {"", false},
      {"terminal-ish", false},   {"Org.gnome.Nautilus", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_terminal_window_class(QString::fromLatin1(c.window_class)), c.terminal) << c.window_class;
}

// On Wayland the compositor names a window by its app id, reverse-DNS for
// most terminals now; one it does not know is told by its own name.
TEST(PasteChord, TerminalsAreToldByTheirWaylandAppId) {
  struct Case {
    const char* app_id;
    bool terminal;
  };
  const Case cases[] = {
      {"org.gnome.Terminal", true},        {"org.gnome.Console", true},   {"org.gnome.Ptyxis", true},
      {"org.kde.konsole", true},           {"com.gexperts.Tilix", true},  {"org.kde.yakuake", true},
      {"com.raggesilver.BlackBox", true},  {"foot", true},                {"footclient", true},
      {"Alacritty", true},                 {"kitty", true},               {"com.mitchellh.ghostty", true},
      {"io.elementary.terminal", true},    {"org.wezfurlong.wezterm", true},
      // Not listed: told by the name's last part.
      {"com.system76.CosmicTerm", true},   {"cosmic-term", true},         {"org.example.Terminal", true},
      {"org.gnome.TextEditor", false},     {"org.kde.kate", false},       {"org.mozilla.firefox", false},
      {"org.gnome.Terminal.Preferences", false},                          {"org.kde.dolphin", false},
      {"com.example.TermPaper", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_terminal_window_class(QString::fromLatin1(c.app_id)), c.terminal) << c.app_id;
    EXPECT_EQ(paste_chord_for_window_class(QString::fromLatin1(c.app_id)),
              c.terminal ? PasteChord::CtrlShiftV : PasteChord::CtrlV)
        << c.app_id;
  }
}

// Each target gets the chord it answers without configuration.
TEST(PasteChord, EachWindowClassGetsTheChordItAnswers) {
  struct Case {
    const char* window_class;
    PasteChord chord;
  };
  const Case cases[] = {
      {"XTerm", PasteChord::ShiftInsert},          {"UXTerm", PasteChord::ShiftInsert},
      {"URxvt", PasteChord::ShiftInsert},          {"Rxvt", PasteChord::ShiftInsert},
      {"Aterm", PasteChord::ShiftInsert},          {"Eterm", PasteChord::ShiftInsert},
      {"Gnome-terminal", PasteChord::CtrlShiftV},
      {"konsole", PasteChord::CtrlShiftV},         {"kitty", PasteChord::CtrlShiftV},
      {"firefox", PasteChord::CtrlV},              {"", PasteChord::CtrlV},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paste_chord_for_window_class(QString::fromLatin1(c.window_class)), c.chord) << c.window_class;
}

}  // namespace
}  // namespace pv

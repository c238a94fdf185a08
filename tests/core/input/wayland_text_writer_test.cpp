// The portal's road where the compositor has no data control (GNOME): the
// text on Qt's clipboard, which the compositor hands on to native windows,
// and the chord through the RemoteDesktop portal, on the offscreen clipboard
// with a fake portal and a manual timer queue.
#include "core/input/wayland_text_writer.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>
#include <optional>

#include "support/trace_capture.h"

namespace pv {
namespace {

struct PortalRig {
  QString not_ready;  // what portal_ready answers
  bool chord_ok = true;
  std::vector<PasteChord> chords;
  QStringList clipboard_at_chord;
  int ready_calls = 0;
  bool window_closes = false;
  std::vector<std::function<void()>> deferred;
  std::unique_ptr<WaylandTextWriter> writer;

  // With a watch: what the compositor, a clipboard watcher and the target do
  // with our X clipboard while the writer waits, on a clock that only the
  // waits move (10 ms a look). The watch stamps times only, as a watch that
  // cannot tell offers apart would: the writer must not take a query from
  // before the offer for this one.
  struct Watch : ClipboardReadWatch {
    std::optional<std::chrono::steady_clock::time_point> query, primary_query, read;
    std::chrono::steady_clock::time_point offer_at;
    std::function<std::chrono::steady_clock::time_point()> now;
    void begin_offer() override { offer_at = now(); }
    std::optional<std::chrono::steady_clock::time_point> last_read() const override { return read ? read : query; }
    std::optional<std::chrono::steady_clock::time_point> last_formats_query() const override { return query; }
    std::optional<std::chrono::steady_clock::time_point> last_primary_formats_query() const override {
      return primary_query;
    }
  };
  std::shared_ptr<Watch> watch;
  bool compositor_asks = true, target_reads = true, watcher_reads = false;
  int compositor_delay_ms = 0;
  int compositor_primary_delay_ms = 0;  // -1: it never takes the primary selection
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::vector<bool> handed_on_at_chord, primary_handed_on_at_chord;
  std::vector<std::chrono::steady_clock::time_point> chord_at;
  std::optional<std::chrono::steady_clock::time_point> stopped_at;  // the dictation's last stop

  bool for_this_offer(const std::optional<std::chrono::steady_clock::time_point>& at) const {
    return at && *at >= watch->offer_at;
  }
  void others_act() {
    if (compositor_asks && !for_this_offer(watch->query) &&
        clock >= watch->offer_at + std::chrono::milliseconds(compositor_delay_ms))
      watch->query = clock;
    if (compositor_primary_delay_ms >= 0 && !for_this_offer(watch->primary_query) &&
        clock >= watch->offer_at + std::chrono::milliseconds(compositor_primary_delay_ms))
      watch->primary_query = clock;
    // A watcher reads as soon as the compositor offers the text on.
    if (watcher_reads && for_this_offer(watch->query) && !for_this_offer(watch->read)) watch->read = clock;
  }

  explicit PortalRig(bool x11_clipboard = true, bool watched = false) {
    WaylandTextWriter::Parts parts;
    if (watched) {
      watch = std::make_shared<Watch>();
      watch->now = [this] { return clock; };
      parts.x11_clipboard_watch = watch;
      parts.now = [this] { return clock; };
      parts.wait_until = [this](int timeout_ms, const std::function<bool()>& done) {
        for (int waited = 0;; waited += 10) {
          others_act();
          if (done()) return true;
          if (waited >= timeout_ms) return false;
          clock += std::chrono::milliseconds(10);
        }
      };
    }
    parts.portal_keyboard = true;
    parts.portal_x11_clipboard = x11_clipboard;
    parts.portal_ready = [this] {
      ++ready_calls;
      return not_ready;
    };
    parts.last_stop = [this] { return stopped_at; };
    // The window closes while the desktop asks for consent.
    parts.target_closed = [this] { return window_closes && ready_calls > 0; };
    parts.portal_chord = [this](PasteChord chord) {
      chords.push_back(chord);
      chord_at.push_back(clock);
      if (watch) {
        handed_on_at_chord.push_back(for_this_offer(watch->query));
        primary_handed_on_at_chord.push_back(for_this_offer(watch->primary_query));
        if (target_reads) watch->read = clock;  // the target reads at the chord
      }
      clipboard_at_chord << QGuiApplication::clipboard()->text();
      return chord_ok;
    };
    parts.defer = [this](int delay_ms, std::function<void()> callback) {
      deferred.push_back([this, delay_ms, callback = std::move(callback)] {
        clock += std::chrono::milliseconds(delay_ms);
        callback();
      });
    };
    writer = std::make_unique<WaylandTextWriter>(std::move(parts));
  }
  void run_deferred() {
    for (int rounds = 0; !deferred.empty() && rounds < 50; ++rounds) {
      auto due = std::move(deferred);
      deferred.clear();
      for (auto& callback : due) callback();
    }
  }
};

TEST(WaylandTextWriterPortal, TheXClipboardCarriesTheTextForThePortalsChord) {
  struct Case {
    const char* name;
    QString not_ready;
    bool chord_ok;
    bool typed;
    QString failure;
    int chords;
    bool window_closes = false;
  };
  const Case cases[] = {
      {"typed", "", true, true, "", 1},
      // The user said no: the clipboard is never touched.
      {"refused", "portal_consent_refused", true, false, "portal_consent_refused", 0},
      {"chord refused by the portal", "", false, false, WaylandTextWriter::CHORD_FAILED, 1},
      // The window went while the user answered: nothing is sent at all.
      {"window closed during the consent", "", true, false, WINDOW_CLOSED, 0, true},
  };
  for (const Case& c : cases) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PortalRig rig;
    rig.not_ready = c.not_ready;
    rig.chord_ok = c.chord_ok;
    rig.window_closes = c.window_closes;
    EXPECT_EQ(rig.writer->write_text(QStringLiteral(" hello world ")), c.typed) << c.name;
    EXPECT_EQ(rig.writer->last_failure(), c.failure) << c.name;
    EXPECT_EQ(rig.writer->last_road(), "portal") << c.name;
    EXPECT_EQ(rig.ready_calls, 1) << c.name;
    ASSERT_EQ(static_cast<int>(rig.chords.size()), c.chords) << c.name;
    // Without a chord the text never went on the clipboard.
    if (!c.chords) {
      EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier") << c.name;
    }
    if (c.chords) {
      // No compositor tells the window's kind: Shift+Insert, which pastes in
      // fields and terminals alike, with our text on the clipboard.
      EXPECT_EQ(rig.chords[0], PasteChord::ShiftInsert) << c.name;
      EXPECT_EQ(rig.clipboard_at_chord[0], "hello world ") << c.name;
    }
    rig.run_deferred();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier") << c.name;
  }
}

// mutter offers our X clipboard to native windows only after it asked its
// formats: a chord before that pastes the user's old clipboard. Whether the
// target read it after the chord cannot be told from the reads (it may paste
// what it read at once; a watcher may read after the chord): it is sent.
TEST(WaylandTextWriterPortal, TheChordWaitsForTheCompositorAndTheTextIsSentWhoeverReadsIt) {
  struct Case {
    const char* name;
    bool compositor_asks;
    bool target_reads;
    bool watcher_reads;
    bool sent;
    QString failure;
    int chords;
  };
  const Case cases[] = {
      {"taken over and read", true, true, false, true, "", 1},
      {"never taken over", false, true, false, false, WaylandTextWriter::CLIPBOARD_NOT_HANDED_ON, 0},
      {"taken over, read by nobody after the chord", true, false, false, true, "", 1},
      {"taken over, read by a watcher at once", true, false, true, true, "", 1},
  };
  for (const Case& c : cases) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PortalRig rig(true, true);
    rig.compositor_asks = c.compositor_asks;
    rig.target_reads = c.target_reads;
    rig.watcher_reads = c.watcher_reads;
    EXPECT_EQ(rig.writer->write_text(QStringLiteral("hello world")), c.sent) << c.name;
    EXPECT_EQ(rig.writer->last_failure(), c.failure) << c.name;
    ASSERT_EQ(static_cast<int>(rig.chords.size()), c.chords) << c.name;
    if (c.chords) {
      EXPECT_TRUE(rig.handed_on_at_chord[0]) << c.name << ": the chord left before the compositor had our text";
      EXPECT_EQ(rig.clipboard_at_chord[0], "hello world ") << c.name;
    }
    rig.run_deferred();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier") << c.name;
  }
}

// A desktop's own binding runs the stop while its keys are still down, and
// mutter adds a Ctrl still held on the user's keyboard to the portal's
// chord: the chord waits until the keys have had 400 ms since
// the stop to come up, and no longer.
TEST(WaylandTextWriterPortal, TheChordGivesTheStopsKeysTimeToComeUp) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::optional<int> stopped_ms_ago;
    int earliest_ms_after_stop;
  };
  const Case cases[] = {
      {"stopped just now", 100, 400},
      {"stopped long ago", 1000, 1000},
      {"no stop", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PortalRig rig(true, true);
    rig.compositor_primary_delay_ms = 0;
    const auto wrote_at = rig.clock;
    if (c.stopped_ms_ago) rig.stopped_at = rig.clock - milliseconds(*c.stopped_ms_ago);
    ASSERT_TRUE(rig.writer->write_text(QStringLiteral("hello"))) << c.name;
    ASSERT_EQ(rig.chord_at.size(), 1u) << c.name;
    const auto stop = rig.stopped_at.value_or(wrote_at);
    EXPECT_GE(rig.chord_at[0], stop + milliseconds(c.earliest_ms_after_stop)) << c.name;
    // Beyond the wait for the compositor (10 ms looks), nothing more.
    EXPECT_LE(rig.chord_at[0], std::max(stop + milliseconds(c.earliest_ms_after_stop), wrote_at) +
                                   milliseconds(WaylandTextWriter::HANDOFF_SETTLE_MS + 20))
        << c.name;
    rig.run_deferred();
  }
}

// From the second dictation on, the queries and reads of the first are on
// the watch: the chord still waits for the compositor to take the new text,
// on the clipboard and on the primary selection alike.
TEST(WaylandTextWriterPortal, EachDictationsChordWaitsForTheCompositorToTakeItsOwnText) {
  QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
  PortalRig rig(true, true);
  rig.watcher_reads = true;
  struct Round {
    int clipboard_delay_ms;
    int primary_delay_ms;
  };
  // After the first, the compositor is slower to take one of the two.
  const Round rounds[] = {{0, 0}, {120, 0}, {0, 120}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    rig.compositor_delay_ms = rounds[round].clipboard_delay_ms;
    rig.compositor_primary_delay_ms = rounds[round].primary_delay_ms;
    const QString text = QStringLiteral("dictation %1").arg(round);
    EXPECT_TRUE(rig.writer->write_text(text));
    EXPECT_EQ(rig.writer->last_failure(), "");
    ASSERT_EQ(static_cast<int>(rig.chords.size()), round + 1);
    EXPECT_EQ(rig.chords[round], PasteChord::ShiftInsert);
    EXPECT_TRUE(rig.handed_on_at_chord[round]) << "the chord left before the compositor had the new text";
    EXPECT_TRUE(rig.primary_handed_on_at_chord[round]) << "the chord left before the compositor had the new selection";
    EXPECT_EQ(rig.clipboard_at_chord[round], text + QLatin1Char(' '));
    rig.run_deferred();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier");
  }
}

// Where GNOME names no window the chord is Shift+Insert, which terminals
// paste from the primary selection: mutter may take that over later than
// the clipboard, and the chord waits for both. Without the primary taken a
// terminal would paste what it held before: no chord, and the user is told.
TEST(WaylandTextWriterPortal, ShiftInsertWaitsForTheCompositorToTakeThePrimarySelectionToo) {
  struct Case {
    const char* name;
    int clipboard_delay_ms;
    int primary_delay_ms;  // -1: never
    QString failure;
    Json primary_ms;  // as traced
  };
  const Case cases[] = {
      {"both taken at once", 0, 0, "", 0},
      {"both taken late", 800, 1500, "", 1500},
      {"primary never taken", 0, -1, WaylandTextWriter::PRIMARY_NOT_HANDED_ON, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    testing::TraceCapture trace;
    PortalRig rig(true, true);
    rig.compositor_delay_ms = c.clipboard_delay_ms;
    rig.compositor_primary_delay_ms = c.primary_delay_ms;
    EXPECT_EQ(rig.writer->write_text(QStringLiteral("hello world")), c.failure.isEmpty());
    EXPECT_EQ(rig.writer->last_failure(), c.failure);
    EXPECT_EQ(rig.chords.size(), c.failure.isEmpty() ? 1u : 0u);
    if (!rig.chords.empty()) {
      EXPECT_EQ(rig.chords[0], PasteChord::ShiftInsert);
      EXPECT_TRUE(rig.handed_on_at_chord[0]);
      EXPECT_TRUE(rig.primary_handed_on_at_chord[0]);
    }
    const auto handed_on = trace.named("x11_handed_on");
    EXPECT_EQ(handed_on.size(), 1u);
    if (!handed_on.empty()) {
      EXPECT_EQ(handed_on[0].payload.value("clipboard_ms", Json()), Json(c.clipboard_delay_ms));
      EXPECT_EQ(handed_on[0].payload.value("primary_ms", Json("absent")), c.primary_ms);
    }
    rig.run_deferred();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier");
  }
}

TEST(WaylandTextWriterPortal, WithNeitherDataControlNorAnXClipboardNothingIsAsked) {
  QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
  PortalRig rig(false);
  EXPECT_FALSE(rig.writer->write_text(QStringLiteral("hello")));
  EXPECT_EQ(rig.writer->last_failure(), WaylandTextWriter::NO_CLIPBOARD_ROAD);
  // No consent dialog for a paste that could not happen anyway.
  EXPECT_EQ(rig.ready_calls, 0);
  EXPECT_TRUE(rig.chords.empty());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier");
}

}  // namespace
}  // namespace pv

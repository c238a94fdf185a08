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

namespace pv {
namespace {

struct PortalRig {
  QString not_ready;  // what portal_ready answers
  bool chord_ok = true;
  std::vector<PasteChord> chords;
  QStringList clipboard_at_chord;
  int ready_calls = 0;
  std::vector<std::function<void()>> deferred;
  std::unique_ptr<WaylandTextWriter> writer;

  // With a watch: what the compositor and the target do with our X
  // clipboard while the writer waits, on a clock that only the waits move.
  struct Watch : ClipboardReadWatch {
    std::optional<std::chrono::steady_clock::time_point> query, read;
    std::optional<std::chrono::steady_clock::time_point> last_read() const override { return read ? read : query; }
    std::optional<std::chrono::steady_clock::time_point> last_formats_query() const override { return query; }
    std::optional<std::chrono::steady_clock::time_point> last_contents_read() const override { return read; }
  };
  std::shared_ptr<Watch> watch;
  bool compositor_asks = true, target_reads = true;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::vector<bool> handed_on_at_chord;

  explicit PortalRig(bool x11_clipboard = true, bool watched = false) {
    WaylandTextWriter::Parts parts;
    if (watched) {
      watch = std::make_shared<Watch>();
      parts.x11_clipboard_watch = watch;
      parts.now = [this] { return clock; };
      parts.wait_until = [this](int timeout_ms, const std::function<bool()>& done) {
        if (compositor_asks && !watch->query) watch->query = clock;
        if (target_reads && !chords.empty() && !watch->read) watch->read = clock;
        if (!done()) clock += std::chrono::milliseconds(timeout_ms);
        return done();
      };
    }
    parts.portal_keyboard = true;
    parts.portal_x11_clipboard = x11_clipboard;
    parts.portal_ready = [this] {
      ++ready_calls;
      return not_ready;
    };
    parts.portal_chord = [this](PasteChord chord) {
      chords.push_back(chord);
      if (watch) handed_on_at_chord.push_back(watch->query.has_value());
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
  };
  const Case cases[] = {
      {"typed", "", true, true, "", 1},
      // The user said no: the clipboard is never touched.
      {"refused", "portal_consent_refused", true, false, "portal_consent_refused", 0},
      {"chord refused by the portal", "", false, false, WaylandTextWriter::CHORD_FAILED, 1},
  };
  for (const Case& c : cases) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PortalRig rig;
    rig.not_ready = c.not_ready;
    rig.chord_ok = c.chord_ok;
    EXPECT_EQ(rig.writer->write_text(QStringLiteral(" hello world ")), c.typed) << c.name;
    EXPECT_EQ(rig.writer->last_failure(), c.failure) << c.name;
    EXPECT_EQ(rig.writer->last_road(), "portal") << c.name;
    EXPECT_EQ(rig.ready_calls, 1) << c.name;
    ASSERT_EQ(static_cast<int>(rig.chords.size()), c.chords) << c.name;
    if (c.chords) {
      // No compositor tells the window's kind: Ctrl+V, with our text on the clipboard.
      EXPECT_EQ(rig.chords[0], PasteChord::CtrlV) << c.name;
      EXPECT_EQ(rig.clipboard_at_chord[0], "hello world ") << c.name;
    }
    rig.run_deferred();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "earlier") << c.name;
  }
}

// mutter offers our X clipboard to native windows only after it asked its
// formats: a chord before that pastes the user's old clipboard.
TEST(WaylandTextWriterPortal, TheChordWaitsForTheCompositorAndOnlyAReadCountsAsTyped) {
  struct Case {
    const char* name;
    bool compositor_asks;
    bool target_reads;
    bool typed;
    QString failure;
    int chords;
  };
  const Case cases[] = {
      {"taken over and read", true, true, true, "", 1},
      {"never taken over", false, true, false, WaylandTextWriter::CLIPBOARD_NOT_HANDED_ON, 0},
      // No text field took it (or the paste went elsewhere): not said typed.
      {"taken over, never read", true, false, false, WaylandTextWriter::PASTE_NOT_CONFIRMED, 1},
  };
  for (const Case& c : cases) {
    QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
    PortalRig rig(true, true);
    rig.compositor_asks = c.compositor_asks;
    rig.target_reads = c.target_reads;
    EXPECT_EQ(rig.writer->write_text(QStringLiteral("hello world")), c.typed) << c.name;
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

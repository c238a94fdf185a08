// XWayland's clipboard in a Wayland session whose compositor does not fill
// it from the Wayland clipboard: its bridge owns the X clipboard with X
// bookkeeping only, as KWin 6.7's does while a Wayland window's copy is the
// clipboard. The user's clipboard is then read through data control where
// there is one, and comes back from it; where there is none, nothing empty
// is put back as if it were the user's: the dictated text stays, and the
// writer says so.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include "core/input/clipboard_text_writer.h"
#include "support/deferred_calls.h"
#include "support/x11_selection.h"

namespace pv {
namespace {

using testing::x11::Reader;
using testing::x11::RichOwner;

SelectionContents wayland_clipboard() {
  return {{{QStringLiteral("text/html"), "<b>from Wayland</b>"},
           {QStringLiteral("text/plain;charset=utf-8"), "from Wayland"},
           {QStringLiteral("text/plain"), "from Wayland"}}};
}

// The bridge owns the X clipboard with nothing; the writer writes and
// restores with read_wayland as its way to the Wayland clipboard.
struct AfterBridge {
  bool written = false;
  bool unseen = false;
  int wayland_reads = 0;
  std::optional<QByteArray> text, html;  // what the X clipboard offers after the restore
};
AfterBridge dictate_over_bridge(const std::optional<SelectionContents>& wayland) {
  AfterBridge after;
  RichOwner bridge(std::map<QByteArray, QByteArray>{});
  if (!bridge.owning() || !testing::x11::wait_until_qt_lets_go()) return after;
  Reader reader;
  testing::DeferredCalls deferred;
  ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                             deferred.clock(), [] { return PasteChord::CtrlV; });
  writer.set_wayland_session([&] {
    ++after.wayland_reads;
    return wayland;
  });
  after.written = writer.write_text("dictated words");
  after.unseen = writer.user_clipboard_unseen();
  deferred.run_while([&] { return writer.restore_pending(); });
  if (writer.restore_pending()) return after;
  after.text = reader.read("UTF8_STRING");
  if (reader.targets().contains("text/html")) after.html = reader.read("text/html");
  return after;
}

TEST(ClipboardUnseenX11, WithoutDataControlTheDictatedTextStaysAndIsSaidToStay) {
  const AfterBridge after = dictate_over_bridge(std::nullopt);
  ASSERT_TRUE(after.written);
  EXPECT_EQ(after.wayland_reads, 1);
  EXPECT_TRUE(after.unseen);
  EXPECT_EQ(after.text.value_or("none"), "dictated words ") << "an empty clipboard was put back as the user's";
}

TEST(ClipboardUnseenX11, ThroughDataControlTheWaylandClipboardComesBack) {
  const AfterBridge after = dictate_over_bridge(wayland_clipboard());
  ASSERT_TRUE(after.written);
  EXPECT_EQ(after.wayland_reads, 1);
  EXPECT_FALSE(after.unseen);
  EXPECT_EQ(after.html.value_or("none"), "<b>from Wayland</b>");
  EXPECT_EQ(after.text.value_or("none"), "from Wayland");
}

// A clipboard nobody owned is nobody's after the paste, not an empty one
// of ours: the compositor would take ours for the user's latest copy, and
// the next dictation could no longer see what the user copies on Wayland.
TEST(ClipboardUnseenX11, AClipboardNobodyOwnedGoesBackToNobody) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  Reader reader;
  testing::DeferredCalls deferred;
  ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                             deferred.clock(), [] { return PasteChord::CtrlV; });
  writer.set_wayland_session([] { return std::optional<SelectionContents>(SelectionContents{}); });
  ASSERT_TRUE(writer.write_text("dictated words"));
  EXPECT_FALSE(writer.user_clipboard_unseen());
  deferred.run_while([&] { return writer.restore_pending(); });
  ASSERT_FALSE(writer.restore_pending());
  EXPECT_FALSE(clipboard->ownsClipboard());
  EXPECT_TRUE(reader.targets().isEmpty()) << reader.targets().join(' ').toStdString();
}

// Outside a Wayland session, or with the user's own X clipboard, the X
// side is the whole truth and nothing else is asked.
TEST(ClipboardUnseenX11, AnXClipboardWithDataIsTakenAsItIs) {
  RichOwner owner;
  ASSERT_TRUE(owner.owning());
  Reader reader;
  testing::DeferredCalls deferred;
  ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                             deferred.clock(), [] { return PasteChord::CtrlV; });
  int wayland_reads = 0;
  writer.set_wayland_session([&] {
    ++wayland_reads;
    return std::optional<SelectionContents>(wayland_clipboard());
  });
  ASSERT_TRUE(writer.write_text("dictated words"));
  EXPECT_EQ(wayland_reads, 0);
  EXPECT_FALSE(writer.user_clipboard_unseen());
  deferred.run_while([&] { return writer.restore_pending(); });
  testing::x11::expect_rich_offered(reader);
}

}  // namespace
}  // namespace pv

// The dictated text on a real X server is marked for clipboard managers:
// while it is on offer another client reads x-kde-passwordManagerHint as
// "secret" (what Klipper and CopyQ compare), on the clipboard and on the
// PRIMARY selection that Shift+Insert pastes from; the user's clipboard
// that comes back carries no such mark.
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

TEST(ClipboardHistoryHintX11, TheDictatedTextIsMarkedSecretAndTheUsersClipboardIsNot) {
  const struct {
    const char* selection;
    PasteChord chord;
  } cases[] = {{"CLIPBOARD", PasteChord::CtrlV}, {"PRIMARY", PasteChord::ShiftInsert}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    RichOwner owner;
    ASSERT_TRUE(owner.owning());
    QGuiApplication::clipboard()->setText("selected by the user", QClipboard::Selection);
    Reader reader(c.selection);
    testing::DeferredCalls deferred;
    ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                               deferred.clock(), [&c] { return c.chord; });
    ASSERT_TRUE(writer.write_text("dictated words"));
    EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "dictated words ");
    EXPECT_EQ(reader.read("x-kde-passwordManagerHint").value_or("none"), "secret");

    deferred.run_while([&] { return writer.restore_pending(); });
    ASSERT_FALSE(writer.restore_pending());
    EXPECT_NE(reader.read("UTF8_STRING").value_or("none"), "dictated words ");
    EXPECT_FALSE(reader.targets().contains("x-kde-passwordManagerHint")) << reader.targets().join(' ').toStdString();
  }
}

}  // namespace
}  // namespace pv

// The PRIMARY selection on a real X server: a terminal's Shift+Insert pastes
// from it, so the dictated text sits there for the paste only, and afterwards
// the selection is what it was before, the user's text or nobody's.
#include "core/input/clipboard_text_writer.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "support/deferred_calls.h"

namespace pv {
namespace {

TEST(ClipboardSelectionX11, TheSelectionComesBackAsItWasAfterThePaste) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_TRUE(clipboard->supportsSelection());
  const struct {
    const char* name;
    QString before;  // empty: nobody owns the selection
  } cases[] = {{"nobody's", {}}, {"the user's", "selected by the user"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before.isEmpty())
      clipboard->clear(QClipboard::Selection);
    else
      clipboard->setText(c.before, QClipboard::Selection);
    testing::DeferredCalls deferred;
    ClipboardTextWriter writer([clipboard] { return clipboard; }, deferred.defer(), [](PasteChord) {}, {},
                               deferred.clock(), [] { return PasteChord::ShiftInsert; });
    ASSERT_TRUE(writer.write_text("dictated words"));
    EXPECT_EQ(clipboard->text(QClipboard::Selection), "dictated words ");
    deferred.run_while([&] { return writer.restore_pending(); });
    ASSERT_FALSE(writer.restore_pending());
    EXPECT_EQ(clipboard->text(QClipboard::Selection), c.before);
    if (c.before.isEmpty()) {
      const QMimeData* left = clipboard->mimeData(QClipboard::Selection);
      EXPECT_TRUE(!left || left->formats().isEmpty()) << left->formats().join(' ').toStdString();
    }
  }
}

}  // namespace
}  // namespace pv

// The PRIMARY selection on a real X server: a terminal's Shift+Insert pastes
// from it, so the dictated text sits there for the paste only, and afterwards
// the selection is what it was before, the user's text or nobody's.
#include "core/input/clipboard_text_writer.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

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
    // Deferred callbacks run in turn, the clock moved to each one's time.
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    std::vector<std::pair<Clock::time_point, std::function<void()>>> deferred;
    ClipboardTextWriter writer(
        [clipboard] { return clipboard; },
        [&](int ms, std::function<void()> callback) { deferred.emplace_back(now + std::chrono::milliseconds(ms), callback); },
        [](PasteChord) {}, {}, [&now] { return now; }, [] { return PasteChord::ShiftInsert; });
    ASSERT_TRUE(writer.write_text("dictated words"));
    EXPECT_EQ(clipboard->text(QClipboard::Selection), "dictated words ");
    while (writer.restore_pending() && !deferred.empty()) {
      auto [at, next] = std::move(deferred.front());
      deferred.erase(deferred.begin());
      now = at;
      next();
    }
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

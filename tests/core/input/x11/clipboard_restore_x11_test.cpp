// The user's rich X clipboard after a paste, on a real X server: another
// client owns it with HTML, text and a PNG image, as a browser or an image
// viewer does; after the paste and the restore every type it offered is
// offered again with the same bytes, and nothing else comes with them (no
// X bookkeeping target as data, no image converted to other formats).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/input/clipboard_text_writer.h"
#include "support/deferred_calls.h"
#include "support/x11_selection.h"

namespace pv {
namespace {

using testing::x11::Reader;
using testing::x11::RichOwner;

TEST(ClipboardRestoreX11, TheUsersRichClipboardComesBackWithExactlyItsTypes) {
  RichOwner owner;
  ASSERT_TRUE(owner.owning());
  Reader reader;
  testing::DeferredCalls deferred;
  ClipboardTextWriter writer([] { return QGuiApplication::clipboard(); }, deferred.defer(), [](PasteChord) {}, {},
                             deferred.clock(), [] { return PasteChord::CtrlV; });
  ASSERT_TRUE(writer.write_text("dictated words"));
  EXPECT_EQ(reader.read("UTF8_STRING").value_or("none"), "dictated words ");
  deferred.run_while([&] { return writer.restore_pending(); });
  ASSERT_FALSE(writer.restore_pending());

  testing::x11::expect_rich_offered(reader);
}

}  // namespace
}  // namespace pv

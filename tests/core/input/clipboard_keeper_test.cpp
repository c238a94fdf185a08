// What the program hands its clipboard keeper: the keeper offers exactly
// the bytes it was given, and refuses anything that is not one whole hand-on.
#include <gtest/gtest.h>

#include "core/input/clipboard_keeper.h"

namespace pv {
namespace {

TEST(ClipboardKeeperHandOn, TakesOnlyOneWholeEncoding) {
  clipboard_keeper::Kept kept;
  kept.clipboard.formats = {{"text/plain", "copied"}, {"text/html", "<b>copied</b>"}};
  kept.primary.formats = {{"text/plain", QByteArray("sel\0ected", 9)}};
  const QByteArray whole = clipboard_keeper::encode(kept);

  const auto back = clipboard_keeper::decode(whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->clipboard.formats, kept.clipboard.formats);
  EXPECT_EQ(back->primary.formats, kept.primary.formats);

  const struct {
    const char* name;
    QByteArray bytes;
  } refused[] = {
      {"a byte more", whole + 'x'},
      {"a byte short", whole.chopped(1)},
      {"another magic", QByteArray("PVK2") + whole.mid(4)},
      {"nothing", QByteArray()},
  };
  for (const auto& c : refused) EXPECT_FALSE(clipboard_keeper::decode(c.bytes)) << c.name;
}

}  // namespace
}  // namespace pv

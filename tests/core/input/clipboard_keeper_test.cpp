// What the program hands its clipboard keeper: the keeper finds exactly the
// formats and bytes it was given in the memory file, refuses a file that is
// not one whole hand-on, and where memory is short keeps the most faithful
// formats rather than none.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/input/clipboard_keeper.h"
#include "platform/kept_clipboard_wire.h"

namespace pv {
namespace {

namespace wire = kept_clipboard;

int file_of(const std::string& bytes) {
  const int fd = ::memfd_create("test", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::string bytes_of(int fd) {
  std::string bytes(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_TRUE(wire::read_at(fd, 0, bytes.size(), bytes.data()));
  return bytes;
}

TEST(ClipboardKeeperHandOn, FindsEveryFormatInOneWholeFile) {
  const std::string large(3 * 1024 * 1024 + 7, 'x');
  const std::string same_again = large;  // equal bytes in another buffer
  const wire::Selections kept{
      {{"text/plain", "copied"}, {"image/bmp", large}, {"text/x-empty", ""}, {"image/x-bmp", large}},
      {{"text/plain", std::string_view("sel\0ected", 9)}, {"image/bmp", same_again}}};
  const int fd = ::memfd_create("test", MFD_CLOEXEC);
  ASSERT_TRUE(wire::write_to(fd, kept));
  const auto index = wire::read_index(fd);
  ASSERT_TRUE(index);
  const auto expect_same = [fd](const wire::Formats& given, const std::vector<wire::Stored>& found) {
    ASSERT_EQ(found.size(), given.size());
    for (size_t i = 0; i < given.size(); ++i) {
      EXPECT_EQ(found[i].name, given[i].name);
      std::string bytes(found[i].size, '\0');
      ASSERT_TRUE(wire::read_at(fd, found[i].offset, bytes.size(), bytes.data()));
      EXPECT_TRUE(bytes == given[i].bytes) << given[i].name;
    }
  };
  expect_same(kept.clipboard, index->clipboard);
  expect_same(kept.primary, index->primary);

  const std::string whole = bytes_of(fd);
  // Bytes offered under several names are in the file once.
  EXPECT_LT(whole.size(), 2 * large.size());
  ::close(fd);
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"a byte more", whole + 'x'},
      {"a byte short", whole.substr(0, whole.size() - 1)},
      {"another magic", "PVK1" + whole.substr(4)},
      {"a length past the end", whole.substr(0, 8) + std::string("\xff\xff\xff\xff", 4) + whole.substr(12)},
      {"a count past the end", whole.substr(0, 4) + std::string("\xff\xff\xff\xff", 4) + whole.substr(8)},
      {"a count one past the formats", whole.substr(0, 7) + char(5) + whole.substr(8)},
      {"a size past the end",
       whole.substr(0, 22) + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8) + whole.substr(30)},
      {"nothing", ""},
      {"a repeat of bytes that come later", std::string("PVK2\0\0\0\1\0\0\0\1a", 13) + std::string(8, '\xff') +
                                                std::string("\0\0\0\0\0\0\0\x0d", 8) +
                                                std::string("\0\0\0\0\0\0\0\1", 8) + std::string("\0\0\0\0", 4)},
  };
  for (const auto& c : refused) {
    const int bad = file_of(c.bytes);
    EXPECT_FALSE(wire::read_index(bad)) << c.name;
    ::close(bad);
  }
}

// A 4K picture as a Qt program offers it, in less memory than it takes:
// the text and the lossless picture stay, then what else fits.
TEST(ClipboardKeeperHandOn, KeepsTheMostFaithfulFormatsThatFit) {
  const auto of = [](qsizetype size) { return QByteArray(size, 'b'); };
  clipboard_keeper::Kept kept;
  kept.clipboard.formats = {{"image/jpeg", of(4'000)},  {"image/bmp", of(25'000)}, {"image/png", of(19'000)},
                            {"image/xpm", of(26'000)},  {"text/html", of(100)},    {"image/ppm", of(25'000)},
                            {"text/plain", of(50)}};
  kept.primary.formats = {{"text/plain", of(30)}};
  const struct {
    qint64 budget;
    QStringList kept, left_behind;
  } cases[] = {
      {200'000, {"image/jpeg", "image/bmp", "image/png", "image/xpm", "text/html", "image/ppm", "text/plain"}, {}},
      {50'000, {"image/jpeg", "image/bmp", "image/png", "text/html", "text/plain"}, {"image/xpm", "image/ppm"}},
      {19'200, {"image/png", "text/html", "text/plain"}, {"image/jpeg", "image/bmp", "image/xpm", "image/ppm"}},
      {100, {"text/plain"}, {"image/jpeg", "image/bmp", "image/png", "image/xpm", "text/html", "image/ppm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    QStringList left;
    const clipboard_keeper::Kept fit = clipboard_keeper::fitting(kept, c.budget, left);
    QStringList names;
    for (const auto& [name, bytes] : fit.clipboard.formats) names << name;
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(fit.primary.formats.size(), 1u) << "the selected text is the smallest";
    EXPECT_EQ(left, c.left_behind);
  }
  // Of two of one rank where only the smaller fits, that one is kept
  // wherever it stands.
  clipboard_keeper::Kept tie;
  tie.clipboard.formats = {{"image/xpm", of(26'000)}, {"image/jpeg", of(4'000)}, {"text/plain", of(50)}};
  QStringList left;
  const clipboard_keeper::Kept fit = clipboard_keeper::fitting(tie, 10'000, left);
  ASSERT_EQ(fit.clipboard.formats.size(), 2u);
  EXPECT_EQ(fit.clipboard.formats[0].first, "image/jpeg");
  EXPECT_EQ(left, QStringList{"image/xpm"});
}

}  // namespace
}  // namespace pv

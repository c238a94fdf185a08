// A selection's format read whole from its owner's pipe, in pieces, with a
// format equal to one read before shared rather than held twice.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/wayland_seat.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

// What the pipe gives when its writer sends bytes, then (unless hangs) ends.
std::optional<QByteArray> read_written(const QByteArray& bytes, const std::vector<QByteArray>& earlier,
                                       bool hangs = false, int stall_ms = 2000, qsizetype room = -1,
                                       bool* over_room = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&bytes, fd = fds[1], hangs] {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
      if (n <= 0) break;
      done += n;
    }
    if (hangs) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ::close(fd);
  });
  auto got = read_pipe_whole(fds[0], stall_ms, Clock::now() + std::chrono::seconds(20), earlier, {}, room, over_room);
  ::close(fds[0]);
  writer.join();
  return got;
}

QByteArray filled(qsizetype size, char c) { return QByteArray(size, c); }

TEST(PipeWhole, LargeBytesComeWholeAndAnEqualFormatIsSharedNotCopied) {
  constexpr qsizetype MIB = 1024 * 1024;
  const QByteArray big = filled(40 * MIB, 'L');
  // The diverging ones differ past the first pieces, where a reader that
  // dropped what matched so far would lose it.
  QByteArray late_diff = big;
  late_diff[20 * MIB + 7] = 'x';
  const QByteArray shorter = big.left(3 * MIB + 5);
  const QByteArray longer = big + "tail";
  const QByteArray other = filled(2 * MIB, 'o');
  const QByteArray soon_diff = big.left(MIB) + "zzz";
  const struct Case {
    const char* name;
    QByteArray written;
    std::vector<QByteArray> earlier;
    const QByteArray* shared_with;  // the earlier bytes it must share, null: its own
  } cases[] = {
      {"nothing read before", big, {}, nullptr},
      {"equal to the one read before", big, {big}, &big},
      {"equal to the second of two", big, {other, big}, &big},
      {"differs deep inside", late_diff, {big}, nullptr},
      {"of two before, the second matched longer", late_diff, {soon_diff, big}, nullptr},
      {"a prefix of the one before", shorter, {big}, nullptr},
      {"the one before and more", longer, {big}, nullptr},
      {"differs from the first byte", other, {big}, nullptr},
      {"empty", QByteArray(), {big}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QByteArray> got = read_written(c.written, c.earlier);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.written.size());
    EXPECT_TRUE(*got == c.written);
    if (c.shared_with)
      EXPECT_EQ(got->constData(), c.shared_with->constData()) << "held twice";
    else
      for (const QByteArray& e : c.earlier) EXPECT_NE(got->constData(), e.constData());
  }
}

// Only bytes of its own count against the room: a format equal to one
// read before costs nothing; one that diverges late counts what it copied.
TEST(PipeWhole, BytesPastTheRoomGiven) {
  constexpr qsizetype MIB = 1024 * 1024;
  const QByteArray big = filled(8 * MIB, 'L');
  QByteArray late_diff = big;
  late_diff[6 * MIB] = 'x';
  const struct Case {
    const char* name;
    QByteArray written;
    std::vector<QByteArray> earlier;
    qsizetype room;
    bool fits;
  } cases[] = {
      {"just fits", big, {}, 8 * MIB, true},
      {"one byte over", big, {}, 8 * MIB - 1, false},
      {"equal to one before, no room", big, {big}, 0, true},
      {"diverges late from one before", late_diff, {big}, 4 * MIB, false},
      {"no bound", big, {}, -1, true},
  };
  // The writer of a read given up on meets a closed pipe, as an owner would.
  std::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool over = false;
    const std::optional<QByteArray> got = read_written(c.written, c.earlier, false, 2000, c.room, &over);
    EXPECT_EQ(got.has_value(), c.fits);
    EXPECT_EQ(over, !c.fits);
    if (got) {
      EXPECT_TRUE(*got == c.written);
    }
  }
}

TEST(PipeWhole, AWriterThatStallsIsGivenUpOn) {
  EXPECT_FALSE(read_written("some bytes", {}, true, 200));
  EXPECT_TRUE(read_written("some bytes", {}, true, 2000));
}

}  // namespace
}  // namespace pv

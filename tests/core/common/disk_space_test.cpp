/*
 * Runs is_disk_full over a table of stored exceptions, covering the ways a full disk can be
 * reported: an errno attribute, a system error code, a nested cause, or only the message text. An
 * exceeded quota counts as full too.
 */
#include "core/common/disk_space.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "core/common/error.h"

namespace pv {
namespace {

TEST(DiskSpace, AFullDiskIsFoundInTheFailureOrAnyCauseUnderIt) {
  const auto write = [](int err) { return std::make_exception_ptr(Error("atomic_write_failed", "w", {{"errno", err}})); };
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool full;
  };
  // The EACCES case has the same code and message as the ENOSPC one, so only the number can
  // decide. "disk error" shows that the word disk alone isn't enough, and a null pointer must give
  // false, since rethrowing one is undefined.
  const Case cases[] = {
      {"errno attribute", write(ENOSPC), true},
      {"quota", write(EDQUOT), true},
      {"another errno", write(EACCES), false},
      {"errno of a cause", std::make_exception_ptr(Error("save_failed", "s", {}, write(ENOSPC))), true},
      {"system error", std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "rename")), true},
      {"converter's words", std::make_exception_ptr(Error("x", "Error closing file: No space left on device")), true},
      {"SQLite's words", std::make_exception_ptr(std::runtime_error("database or disk is full")), true},
      {"the quota's words", std::make_exception_ptr(std::runtime_error("write: Disk quota exceeded")), true},
      {"unrelated", std::make_exception_ptr(std::runtime_error("disk error")), false},
      {"nothing", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(disk_space::is_disk_full(c.failure), c.full) << c.name;
}

}  // namespace
}  // namespace pv

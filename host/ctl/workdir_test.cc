/*
 * Tests WorkDirLock in temporary directories. The tests check that a second Acquire is refused
 * even in the same process, that the refusal names the holder's pid and leaves its record alone,
 * and that releasing the lock clears the holder. They also check that a recorded pid with no
 * living process names no holder, and which ids IsPlainTaskId accepts.
 */
#include "host/ctl/workdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace kyr::ctl {
namespace {

TEST(WorkDirLockTest, OneHolderAtATimeAndTheOthersLearnItsPid) {
  testing::TempDir dir;
  bool busy = true;
  Result<std::unique_ptr<WorkDirLock>> first = WorkDirLock::Acquire(dir.path(), &busy);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(busy);
  EXPECT_EQ(WorkDirLock::Holder(dir.path()), ::getpid());

  // A second open of the lock file is refused even within the same process.
  Result<std::unique_ptr<WorkDirLock>> second = WorkDirLock::Acquire(dir.path(), &busy);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(busy);
  EXPECT_EQ(second.error().message(), "work directory " + dir.path() +
                                          " is in use by another kyr-rsyncctl (pid " +
                                          std::to_string(::getpid()) + ")");
  // The refused attempt left the holder's record alone.
  EXPECT_EQ(WorkDirLock::Holder(dir.path()), ::getpid());

  // Assigning an error destroys the held lock, which runs its destructor and so releases the lock
  // and empties the record.
  first = Error("released");
  EXPECT_EQ(WorkDirLock::Holder(dir.path()), 0);
  Result<std::unique_ptr<WorkDirLock>> again = WorkDirLock::Acquire(dir.path(), &busy);
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(busy);
}

TEST(WorkDirLockTest, ARecordOfAProcessThatIsGoneNamesNoHolder) {
  testing::TempDir dir;
  // The file exists but nobody holds the flock. Holder finds no living process for the pid, and
  // Acquire succeeds.
  testing::WriteTextFile(dir.Join("kyr-rsyncctl.lock"), "999999999\n");
  EXPECT_EQ(WorkDirLock::Holder(dir.path()), 0);
  bool busy = true;
  EXPECT_TRUE(WorkDirLock::Acquire(dir.path(), &busy).ok());
}

TEST(WorkDirTest, TaskIdsThatCouldNameOtherFilesAreNotPlain) {
  // Any single path element other than "." or ".." is accepted, dots inside it included.
  for (const char* id : {"0b9e7c1a-1f2d-4c3b-9a8e-7d6c5b4a3f21", "a", "x.y"}) {
    EXPECT_TRUE(IsPlainTaskId(id)) << id;
  }
  // Rejects empty ids, the two dot names and anything with a slash.
  for (const char* id : {"", ".", "..", "../x", "a/b", "/abs"}) {
    EXPECT_FALSE(IsPlainTaskId(id)) << id;
  }
}

}  // namespace
}  // namespace kyr::ctl

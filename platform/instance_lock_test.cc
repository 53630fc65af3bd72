/*
 * Tests the instance lock with real files in a temporary folder made for each test. It checks that
 * a second holder is refused and reads the first one's record, that a killed holder's lock is
 * released, and that an unopenable path is not taken for another holder.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace platform {

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/velora_lock_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/Velora.lock";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedAndReadsThePort) {
  auto first = std::make_unique<InstanceLock>();
  ASSERT_TRUE(first->Acquire(path_)) << first->LastError();
  InstanceLock second;
  EXPECT_FALSE(second.Acquire(path_));
  EXPECT_TRUE(second.HeldElsewhere());
  // The first holder's Acquire emptied the file, so nothing has been recorded yet.
  EXPECT_EQ(second.HolderRecord(), 0);  // the first has no console yet
  first->Record(8766);
  EXPECT_EQ(second.HolderRecord(), 8766);
  // Record truncates the file before writing, so only the new number is read back.
  first->Record(8765);  // a shorter rewrite leaves nothing of the longer one
  EXPECT_EQ(second.HolderRecord(), 8765);
  // Destroying the first holder closes its descriptor, which lets go of the lock.
  first.reset();
  InstanceLock third;
  EXPECT_TRUE(third.Acquire(path_));
  InstanceLock fourth;
  EXPECT_FALSE(fourth.Acquire(path_));
  // The third holder's Acquire emptied the file.
  EXPECT_EQ(fourth.HolderRecord(), 0) << "the port of the earlier holder is gone";
}

TEST_F(InstanceLockTest, LockOfAKilledProcessIsReleased) {
  // The child writes one byte once it holds the lock, so the parent tries only after that.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock;
    const char ok = lock.Acquire(path_) ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  InstanceLock mine;
  EXPECT_FALSE(mine.Acquire(path_));
  kill(child, SIGKILL);
  // Reaping the child means its descriptors are closed and its lock is gone before the retry.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  InstanceLock after;
  EXPECT_TRUE(after.Acquire(path_));
}

TEST_F(InstanceLockTest, UnopenableFileIsNotAnotherHolder) {
  InstanceLock lock;
  EXPECT_FALSE(lock.Acquire(dir_ + "/missing/Velora.lock"));
  EXPECT_FALSE(lock.HeldElsewhere());
  EXPECT_FALSE(lock.LastError().empty());
}

}  // namespace

}  // namespace platform

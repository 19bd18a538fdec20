/*
 * Follows descriptors through their owners and asks the kernel, by fcntl, whether a number is
 * still open. The first test covers moves, replacement and Release; the second covers an explicit
 * Close and its error. A freed number can be handed out again, so the checks need nothing else in
 * the process to open descriptors meanwhile.
 */
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarn::util {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhereverItIsMoved) {
  int raw = openNull();
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(isOpen(raw));
    // Taking another descriptor closes the one held.
    int other = openNull();
    // Opened while raw is still open, so the two numbers differ.
    ASSERT_GE(other, 0);
    third = UniqueFd(other);
    EXPECT_FALSE(isOpen(raw));
    // From here raw names the descriptor that third closes at the end of the block.
    raw = other;
  }
  EXPECT_FALSE(isOpen(raw));

  int kept = openNull();
  ASSERT_GE(kept, 0);
  {
    UniqueFd owner(kept);
    EXPECT_EQ(owner.Release(), kept);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(UniqueFd, CheckedCloseReportsTheFailureAndEmptiesTheOwner) {
  int raw = openNull();
  ASSERT_GE(raw, 0);
  UniqueFd owner(raw);
  ASSERT_EQ(::close(raw), 0);  // closed behind the owner's back: its close() fails
  Error err = owner.Close();
  ASSERT_TRUE(err.Is<CloseError>());
  EXPECT_EQ(err.As<CloseError>()->code(), EBADF);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(owner.Close()) << "an empty owner closes nothing";

  UniqueFd good(openNull());
  ASSERT_TRUE(good.valid());
  EXPECT_FALSE(good.Close());
  EXPECT_FALSE(good.valid());
}

}  // namespace
}  // namespace zarn::util

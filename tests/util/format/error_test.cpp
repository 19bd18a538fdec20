/*
 * Checks that a Result holds either a value or an error, and that reading the value of a failed
 * one ends the process with a message.
 */
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::util {
namespace {

// With no default constructor, this type rules out a Result that fills in a blank value beside its
// error.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Result, HoldsAValueOrAnError) {
  Result<NoDefault> good(NoDefault(7));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->value, 7);

  Result<NoDefault> bad(Error::New("refused"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "refused");

  // An empty error holds no value either: it is no success.
  Result<std::string> empty{Error()};
  EXPECT_FALSE(empty.ok());
}

using ResultDeathTest = testing::Test;

TEST_F(ResultDeathTest, ReadingTheValueOfAnErrorEndsTheProcess) {
  // This style runs the test binary afresh for each death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad(Error::New("no such file"));
  EXPECT_DEATH((void)bad.value(), "a result was read after its error: no such file");
  EXPECT_DEATH((void)*bad, "read after its error");
  EXPECT_DEATH((void)bad->size(), "read after its error");
  const Result<std::string>& constBad = bad;
  EXPECT_DEATH((void)constBad.value(), "read after its error");
}

}  // namespace
}  // namespace zarn::util

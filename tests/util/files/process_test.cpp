/*
 * Runs real system programs through RunProcess and compares exit status, stdout and stderr with
 * exact strings. The first test is a table of programs that start; the second covers the options
 * and runs that cannot start. A program that starts and exits non-zero still gives an ok result,
 * whereas RunProcessChecked turns that status into an error.
 */
#include "util/process.hpp"

#include <gtest/gtest.h>

namespace zarn::util {
namespace {

TEST(RunProcess, CapturesOutputsFeedsInputAndReportsStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int exitCode;
    std::string out;
    std::string err;
  };
  // A large input checks that feeding stdin and draining stdout cannot deadlock.
  std::string big(1 << 20, 'x');
  // No shell stands between the caller and printf, so $(id) comes back as plain text. Death by a
  // signal reads as 128 plus its number: kill -9 gives 137.
  std::vector<Case> cases = {
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, "", 3, "out", "err"},
      {{"cat"}, big, 0, big, ""},
      {{"printf", "%s|", "a b", "$(id)", ";rm -rf /"}, "", 0, "a b|$(id)|;rm -rf /|", ""},
      {{"sh", "-c", "kill -9 $$"}, "", 128 + 9, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + (c.argv.size() > 1 ? c.argv[1] : ""));
    ProcessOptions o;
    o.input = c.input;
    auto r = RunProcess(c.argv, o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(RunProcess, WorkingDirectoryEnvironmentAndStartFailures) {
  ProcessOptions o;
  o.cwd = "/usr";
  o.env["ZARN_PROBE"] = "v1";
  auto r = RunProcess({"sh", "-c", "pwd; echo $ZARN_PROBE"}, o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->out, "/usr\nv1\n");

  EXPECT_FALSE(RunProcess({"zarn-no-such-program"}).ok());
  ProcessOptions bad;
  bad.cwd = "/nonexistent-dir-for-test";
  auto b = RunProcess({"true"}, bad);
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().Text().find("/nonexistent-dir-for-test"), std::string::npos);

  auto checked = RunProcessChecked({"sh", "-c", "echo boom >&2; exit 2"});
  ASSERT_FALSE(checked.ok());
  // echo ends stderr with a newline, which the error text must drop.
  EXPECT_EQ(checked.error().Text(), "exit status 2: boom");
  EXPECT_EQ(LookPath("sh").front(), '/');
  EXPECT_EQ(LookPath("zarn-no-such-program"), "");
}

}  // namespace
}  // namespace zarn::util

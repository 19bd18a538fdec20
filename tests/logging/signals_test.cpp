#include "logging/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "logging/logger.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"

namespace zarn::logging {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An ending signal runs the registry (a folder, and an atomic writer's temporary file, which
// joins the registry by itself), then ends the process by that same signal.
TEST(SignalsDeathTest, EndingSignalsRunTheRegistryAndEndByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto dir = util::MakeTempDir("zarn-signals-test-");
    ASSERT_TRUE(dir.ok());
    std::string folder = *dir + "/folder";
    std::string target = *dir + "/out.txt";
    EXPECT_EXIT(
        {
          InstallSignalHandling();
          ::mkdir(folder.c_str(), 0700);
          ScopedCleanup removeFolder([folder] { util::RemoveAll(folder); });
          auto file = util::AtomicFile::Create(target);
          if (!file.ok()) ::_exit(3);
          (void)(*file)->Write("partial");
          ::kill(::getpid(), sig);
          for (;;) ::pause();
        },
        ::testing::KilledBySignal(sig), "");
    std::vector<std::string> left;
    util::WalkTree(*dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (!w.rel.empty()) left.push_back(w.rel);
      return util::WalkAction::Continue;
    });
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(exists(target));
    util::RemoveAll(*dir);
  }
}

// A signal inherited as ignored (nohup) stays ignored.
TEST(SignalsDeathTest, DISABLED_AnInheritedIgnoredSignalStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        InstallSignalHandling();
        ::kill(::getpid(), SIGHUP);
        // The watcher would have ended the process by now if it had taken the signal.
        ::sleep(1);
        ::_exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zarn::logging

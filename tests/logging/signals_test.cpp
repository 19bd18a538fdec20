#include "logging/signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "fixtures/end_at_temp_name.hpp"
#include "logging/cleanup.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace zarn::logging {
namespace {

// A test run in the background of a shell inherits SIGINT ignored, which the tool would keep.
void defaultEndingSignals() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// An ending signal runs the registry (a folder, and an atomic writer's temporary file, which
// joins the registry by itself), then ends the process by that same signal. A plain fork, so that
// the child works in the folder the test then looks at; its marker, outside the registry, shows it
// did.
TEST(SignalsTest, EndingSignalsRunTheRegistryAndEndByTheSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto dir = util::MakeTempDir("zarn-signals-test-");
    ASSERT_TRUE(dir.ok());
    const std::string folder = dir->path() + "/folder";
    const std::string target = dir->path() + "/out.txt";
    const std::string marker = dir->path() + "/marker";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      defaultEndingSignals();
      InstallSignalHandling();
      ::mkdir(folder.c_str(), 0700);
      ScopedCleanup removeFolder([folder] { (void)util::RemoveAll(folder); });
      auto file = util::AtomicFile::Create(target);
      if (!file.ok()) ::_exit(3);
      (void)(*file)->Write("partial");
      if (util::WriteFileAtomic(marker, "here")) ::_exit(4);
      ::kill(::getpid(), sig);
      for (;;) ::pause();
    }
    int status = -1;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    std::vector<std::string> left;
    EXPECT_FALSE(util::WalkTree(dir->path(), [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (!w.rel.empty()) left.push_back(w.rel);
      return util::WalkAction::Continue;
    }));
    EXPECT_EQ(left, std::vector<std::string>{"marker"});
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(util::RemoveAll(dir->path()));
  }
}

// A signal inherited as ignored (nohup) stays ignored. SIGHUP is sent first and is the lower
// number, so a watcher that took it would end the process by it before seeing SIGTERM.
TEST(SignalsDeathTest, AnInheritedIgnoredSignalStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        defaultEndingSignals();
        ::signal(SIGHUP, SIG_IGN);
        InstallSignalHandling();
        StartSignalWatcher();
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Once a signal has arrived, a rename into place neither happens nor lets the process go on:
// the watcher removes the temporary file and ends the process.
TEST(SignalsDeathTest, ARenameAfterTheSignalNeverHappens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = util::MakeTempDir("zarn-signals-test-");
  ASSERT_TRUE(dir.ok());
  std::string target = dir->path() + "/out.txt";
  EXPECT_EXIT(
      {
        defaultEndingSignals();
        InstallSignalHandling();
        auto file = util::AtomicFile::Create(target);
        if (!file.ok()) ::_exit(3);
        (void)(*file)->Write("whole");
        // Runs first on the signal path and gives the commit every chance to go first: a
        // commit that does not give way puts the file in place meanwhile.
        AddCleanup([target] {
          for (int i = 0; i < 100 && !exists(target); ++i) ::usleep(10000);
        });
        // Pending until the watcher takes it: the commit below must see it either way.
        ::kill(::getpid(), SIGINT);
        (void)(*file)->Commit();
        ::_exit(4);
      },
      ::testing::KilledBySignal(SIGINT), "");
  std::vector<std::string> left;
  EXPECT_FALSE(util::WalkTree(dir->path(), [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (!w.rel.empty()) left.push_back(w.rel);
    return util::WalkAction::Continue;
  }));
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(util::RemoveAll(dir->path()));
}

// The programs the tool runs get the signal mask the tool started with, not the one its watcher
// needs: a blocked SIGINT does not reach them blocked, a signal blocked before start stays so.
int threadCount() {
  auto r = util::RunProcess({"ls", "/proc/" + std::to_string(::getpid()) + "/task"});
  if (!r.ok()) return -1;
  return static_cast<int>(std::count(r->out.begin(), r->out.end(), '\n'));
}

// A run that only prints starts no watcher thread; a signal that comes meanwhile ends the
// process by it at once. The first clean-up or an explicit start brings the watcher.
TEST(SignalsDeathTest, TheWatcherStartsWithWorkOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        defaultEndingSignals();
        InstallSignalHandling();
        if (threadCount() != 1) ::_exit(3);
        ::kill(::getpid(), SIGTERM);
        AwaitEndingSignal();
        ::_exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        defaultEndingSignals();
        InstallSignalHandling();
        AwaitEndingSignal();
        if (threadCount() != 1) ::_exit(3);
        ScopedCleanup some([] {});
        ::_exit(threadCount() == 2 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Wherever the process waits (here in the open of a FIFO nobody writes to, as on a stalled
// network home), SIGTERM ends it: by its default action before the watcher runs, also when the
// parent left it blocked, and through the watcher after. A helper process sends it, and SIGKILL
// a few seconds later, so that a process that ignores it fails the test instead of hanging it.
TEST(SignalsDeathTest, AnEndingSignalEndsAProcessBlockedInAnOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = util::MakeTempDir("zarn-signals-test-");
  ASSERT_TRUE(dir.ok());
  const std::string fifo = dir->path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool blockedByParent, watcher;
  };
  for (const Case& c : {Case{"before the watcher", false, false}, Case{"blocked by the parent", true, false},
                        Case{"with the watcher", false, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          defaultEndingSignals();
          if (c.blockedByParent) {
            sigset_t term;
            ::sigemptyset(&term);
            ::sigaddset(&term, SIGTERM);
            ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
          }
          InstallSignalHandling();
          if (c.watcher) StartSignalWatcher();
          const pid_t self = ::getpid();
          if (::fork() == 0) {
            ::usleep(200 * 1000);
            ::kill(self, SIGTERM);
            for (int i = 0; i < 100 && ::getppid() == self; ++i) ::usleep(50 * 1000);
            if (::getppid() == self) ::kill(self, SIGKILL);
            ::_exit(0);
          }
          ::open(fifo.c_str(), O_RDONLY);
          ::_exit(4);
        },
        ::testing::KilledBySignal(SIGTERM), "");
  }
  EXPECT_FALSE(util::RemoveAll(dir->path()));
}

TEST(SignalsDeathTest, ProgramsGetTheMaskTheToolStartedWith) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sigset_t usr;
        ::sigemptyset(&usr);
        ::sigaddset(&usr, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &usr, nullptr);
        InstallSignalHandling();
        auto r = util::RunProcess({"grep", "^SigBlk:", "/proc/self/status"});
        if (!r.ok()) ::_exit(3);
        // SIGUSR1 is signal 10: bit 9 of the mask, nothing else.
        ::_exit(r->out.find("0000000000000200") != std::string::npos ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// Once the children were ended for a signal, a program started outside a clean-up is killed at
// once (it may have been forked while they were being ended); one that a clean-up runs (an
// unmount) runs to its end.
TEST(SignalsDeathTest, AfterTheChildrenWereEndedOnlyACleanupStartsAProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        util::EndChildren();
        auto late = util::RunProcess({"true"});
        if (!late.ok() || late->exitCode != 128 + SIGKILL) ::_exit(3);
        int inCleanup = -1;
        AddCleanup([&inCleanup] {
          auto r = util::RunProcess({"true"});
          inCleanup = r.ok() ? r->exitCode : -2;
        });
        RunCleanups();
        ::_exit(inCleanup == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Every entry below dir with the SHA-256 of its bytes (files) or its kind.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    std::stringstream bytes;
    if (S_ISREG(w.st.st_mode)) bytes << std::ifstream(w.path, std::ios::binary).rdbuf();
    out[w.rel] = S_ISREG(w.st.st_mode)   ? util::ComputeSHA256Checksum(bytes.str())
                 : S_ISDIR(w.st.st_mode) ? "<dir>"
                                         : "<other>";
    return util::WalkAction::Continue;
  }));
  return out;
}

// A signal that comes the moment a temporary name beside a user's file or folder exists finds
// that name in the clean-up: the folder is left as it was, and the process ends by the signal.
TEST(SignalsTest, ASignalAsATemporaryNameIsMadeLeavesTheFolderAsItWas) {
  struct Case {
    const char* name;
    const char* made;  // the start of the temporary name the signal comes with
    std::function<void(const std::string& dir)> work;
  };
  const std::vector<Case> cases = {
      {"a file replaced through an atomic writer", ".keep.txt.tmp-",
       [](const std::string& dir) { (void)util::WriteFileAtomic(dir + "/keep.txt", "new"); }},
      {"a file replaced through a plain sink", ".keep.txt.tmp-",
       [](const std::string& dir) {
         auto sink = util::CreateFileSink(dir + "/keep.txt", false);
         if (sink.ok()) (void)(*sink)->Close();
       }},
      {"a compressed file written through a sink", ".out.tar.gz.tmp-",
       [](const std::string& dir) {
         auto sink = util::CreateFileSink(dir + "/out.tar.gz", true);
         if (sink.ok()) (void)(*sink)->Close();
       }},
      {"a folder copy", ".copy.tmp-",
       [](const std::string& dir) { (void)util::CopyFolder(dir + "/src", dir + "/copy", {}); }},
      {"an archive extracted into the folder", ".zarn-extract-",
       [](const std::string& dir) { (void)util::ExtractTarball(dir + "/in.tar", dir); }},
      {"a private folder in TMPDIR", "zarn-private-",
       [](const std::string& dir) {
         ::setenv("TMPDIR", dir.c_str(), 1);
         (void)util::MakeTempDir("zarn-private-");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = util::MakeTempDir("zarn-signals-test-");
    ASSERT_TRUE(dir.ok());
    ASSERT_FALSE(util::WriteFileAtomic(dir->path() + "/keep.txt", "old"));
    ASSERT_FALSE(util::CreateDirIfNotExist(dir->path() + "/src"));
    ASSERT_FALSE(util::WriteFileAtomic(dir->path() + "/src/a.txt", "a"));
    {
      auto w = util::TarWriter::CreateFile(dir->path() + "/in.tar");
      ASSERT_TRUE(w.ok());
      util::TarHeader h;
      h.name = "b.txt";
      ASSERT_FALSE(util::WriteContentsToTar(**w, h, "b"));
      ASSERT_FALSE((*w)->Close());
    }
    const auto before = snapshot(dir->path());
    int status = fixtures::EndAtTempName(c.made, [&] { c.work(dir->path()); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(snapshot(dir->path()), before);
    EXPECT_FALSE(util::RemoveAll(dir->path()));
  }
}

}  // namespace
}  // namespace zarn::logging

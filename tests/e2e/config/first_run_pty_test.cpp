// The first run driven through a pseudo-terminal, as a user at a terminal would answer it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "../../config/config_fixture.hpp"
#include "config/config_manager.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::config {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempHomeTest;
namespace fs = std::filesystem;

// Drives ConfigManager's Init in a forked child on a pseudo-terminal, while the test plays the
// user from the master side. startChild opens the terminal pair and forks; answer waits for a
// prompt through waitFor and then types the reply; waitChild collects the exit status. The test
// keeps the slave side open too, so echoOn can read the terminal settings even after the child has
// ended. The output and the search position are shared by all steps, so prompts must be awaited in
// the order they appear.
class FirstRunPtyTest : public TempHomeTest {
 protected:
  void TearDown() override {
    // A failed assertion can leave the child running. The guard matters because kill with -1 would
    // signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    TempHomeTest::TearDown();
  }

  // Starts Init in a child whose terminal is the slave side; the test keeps both sides.
  void startChild() {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // login_tty starts a new session with the terminal as its controlling one, which lets a typed
    // Ctrl+C become a signal. It works on a duplicate because it closes the descriptor it is given
    // once that is copied to 0, 1 and 2.
    if (pid_ == 0) {
      ::close(master_);
      ::login_tty(::dup(slave_));
      util::SetStdin(nullptr);
      ConfigManager m;
      const bool failed = static_cast<bool>(m.Init());
      // _exit skips the stdio flush, so buffered prompts would be lost without this.
      std::fflush(stdout);
      ::_exit(failed ? 1 : 0);
    }
  }

  // Reads the child's output until `text` shows up (or 10 s pass); returns all read so far.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search starts after the previous match, so an earlier prompt with the same text can't
    // satisfy a later wait.
    while (output_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      struct pollfd p = {master_, POLLIN, 0};
      // A poll timeout or an interrupted call goes round again, so the deadline is checked about
      // every 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    // Moves just past the match: a 7-character text found at 40 leaves the position at 47.
    seen_ = output_.find(text, seen_) + text.size();
    return true;
  }

  // An empty reply writes nothing, so such an entry only checks that the text appears.
  void answer(const std::string& prompt, const std::string& reply) {
    ASSERT_TRUE(waitFor(prompt)) << "no prompt '" << prompt << "' in:\n" << output_;
    ASSERT_EQ(::write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }

  bool echoOn() {
    struct termios t {};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  int waitChild() {
    int status = 0;
    // Drain output so the child never blocks on a full terminal buffer.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
      }
    }
    // The child is reaped and its pid may be reused, so TearDown must not signal it.
    pid_ = -1;
    return status;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string output_;
  size_t seen_ = 0;
};

TEST_F(FirstRunPtyTest, PromptsInOrderWithoutEchoingThePassword) {
  startChild();
  const std::vector<std::pair<std::string, std::string>> dialogue = {
      {"Config file not found :  " + configPath().string(), ""},
      {"Creating one time configuration..", ""},
      {"Your / your organization's name : ", "Jo Doe\n"},
      {"Your / your organization's URL : ", "https://jo.example\n"},
      {"Your Zarn platform's IP address[127.0.0.1] : ", "192.0.2.9\n"},
      {"Your Zarn platform's port number[8443] : ", "\n"},
      {"Authorized user name[root] : ", "admin\n"},
      {"Password for admin : ", "hunter2-secret\n"},
      {"Local repository path on Zarn platform[/software/downloads]: ", "/repo-path\n"},
      {"URL Scheme (http/https) [https]: ", "\n"},
      {"API Prefix[/zarn/api/v2/hosting/]: ", "\n"},
      {"Your Zarn platform's SSH Port[2222]: ", "\n"},
      {"Your RSA key, for signing packages, in PEM format[]: ", "\n"},
      {"Your x.509 certificate in PEM format[]: ", "\n"},
      {"Activating Profile  default", ""},
      {"Saving current configuration", ""},
  };
  for (const auto& [prompt, reply] : dialogue) {
    SCOPED_TRACE(prompt);
    answer(prompt, reply);
  }
  int status = waitChild();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output_;

  EXPECT_EQ(output_.find("hunter2"), std::string::npos) << output_;
  // Echo is back for the answers after the password.
  EXPECT_NE(output_.find("/repo-path"), std::string::npos) << output_;
  // The terminal turns the echoed newline into "\r\n", so this matches the typed answer and not
  // the name inside "Password for admin : ".
  EXPECT_NE(output_.find("admin\r\n"), std::string::npos) << output_;
  EXPECT_TRUE(echoOn());

  EXPECT_EQ(modeOf(configPath()), 0600u);
  auto file = DecodeConfig(readFile(configPath()));
  ASSERT_TRUE(file.ok()) << file.error().Text();
  const ProfileData& p = file->profiles.at("default");
  EXPECT_EQ(p.host_ip, "192.0.2.9");
  EXPECT_EQ(p.auth_keys, "YWWxfR27iUXouPXtXa5iINIuJSH=");  // admin:hunter2-secret
  EXPECT_EQ(p.local_repo, "/repo-path");
  EXPECT_EQ(file->author.name, "Jo Doe");
  EXPECT_EQ(file->global.active, "default");
}

TEST_F(FirstRunPtyTest, InterruptedPasswordPromptRestoresEcho) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"interrupt key", SIGINT}, {"terminate", SIGTERM}, {"hang-up", SIGHUP}};
  for (const auto& [name, sig] : cases) {
    SCOPED_TRACE(name);
    // Text and position are reset together; a stale position would skip the new child's first
    // prompts.
    output_.clear();
    seen_ = 0;
    startChild();
    // Each answer is "x", including the user name, hence "Password for x : " below.
    for (const char* prompt : {"name : ", "URL : ", "[127.0.0.1] : ", "[8443] : ", "[root] : "}) {
      answer(prompt, "x\n");
    }
    ASSERT_TRUE(waitFor("Password for x : ")) << output_;
    // The prompt may show before echo goes off, so the signal waits until the child has really
    // changed the terminal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoOn() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(echoOn()) << "the password prompt never turned echo off";
    // The byte goes through the terminal, which raises SIGINT itself; the other signals are sent
    // straight to the child.
    if (sig == SIGINT) {
      ASSERT_EQ(::write(master_, "\x03", 1), 1);  // the terminal's interrupt key
    } else {
      ::kill(pid_, sig);
    }
    int status = waitChild();
    // The child has to die by the signal itself; an ordinary exit with a non-zero code fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(echoOn());
    EXPECT_FALSE(fs::exists(configPath()));
    ::close(master_);
    ::close(slave_);
    // Each case gets its own terminal, and -1 keeps TearDown from closing these descriptors twice.
    master_ = slave_ = -1;
  }
}

}  // namespace
}  // namespace zarn::config

// Console access as the user gets it: build/zarnctl against the fake device and a real sshd on the
// loopback, with the real ssh, a failing one and the built-in client on a terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "e2e/e2e_env.hpp"
#include "fakes/device_env.hpp"
#include "fakes/ssh_server.hpp"

namespace zarn::e2e {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

// Waits up to `seconds` for pred; true when it held.
template <class F>
bool waitUntil(F pred, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ConsoleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd = fakes::SshServer::Start({}, &why);
    if (!sshd) GTEST_SKIP() << why;
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "work"));
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "bin"));
    auto config = env.DefaultConfig();
    config.profiles["default"].ssh_port = sshd->port();
    auto text = config::EncodeConfig(config);
    ASSERT_TRUE(text.ok());
    home.write(".zarnctlcfg.yaml", *text, 0600);
    const std::string pem = sshd->AuthorizeNewKey("ecdsa");
    ASSERT_FALSE(pem.empty());
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"),
                    Reply::Json(200, nlohmann::json{{"private_key", pem}, {"user_name", sshd->user()}}.dump()));
    const char* path = std::getenv("PATH");
    searchPath = home / "bin" + ":" + (path ? path : "/usr/bin:/bin");
  }

  // The ssh first on the search path: the shell text after a line that records the key's mode
  // and the tool's pid.
  void writeSsh(const std::string& body) {
    home.write("bin/ssh",
               "#!/bin/sh\nstat -c %a \"$4\" > " + home / "mode" + "\necho $PPID $$ > " + home / "pids" + "\n" + body,
               0755);
  }

  util::ProcessOptions options(const std::string& input = "") {
    util::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"TMPDIR", home / "tmp"}, {"PATH", searchPath}};
    o.cwd = home / "work";
    o.input = input;
    return o;
  }

  std::string consoleLine() const {
    return "Running command : [ssh -p " + std::to_string(sshd->port()) + " -i a1.pem " + sshd->user() + "@127.0.0.1]\n";
  }

  DeviceEnv env;
  testing::TestDir home;
  std::unique_ptr<fakes::SshServer> sshd;
  std::string searchPath;
};

TEST_F(ConsoleE2E, TheRealSshRunsWithTheKeyFileThatGoesAfter) {
  // The real client, told where this server's key is listed.
  home.write("known_hosts", sshd->KnownHostsLine() + "\n");
  writeSsh("exec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=" + home / "known_hosts" +
           " -o StrictHostKeyChecking=yes -o BatchMode=yes \"$@\"\n");
  auto r = util::RunProcess({"timeout", "60", ZARN_EXE, "application", "console", "a1"},
                            options("echo from-the-shell-$((6*7))\n"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0) << r->out << r->err << sshd->Log();
  EXPECT_NE(r->out.find("Console setup is complete..\n" + consoleLine()), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("from-the-shell-42"), std::string::npos) << r->out;
  EXPECT_EQ(testing::ReadAll(home / "mode"), "600\n");
  EXPECT_TRUE(std::filesystem::is_empty(home / "work"));
}

TEST_F(ConsoleE2E, AnEndingSignalWhileSshRunsRemovesTheKeyAndEndsSsh) {
  writeSsh("exec sleep 60\n");
  util::Result<util::ProcessResult> r = util::Error::New("not run");
  std::thread t([&] { r = util::RunProcess({ZARN_EXE, "application", "console", "a1"}, options()); });
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(home / "pids"); })) << "ssh never ran";
  int tool = 0, ssh = 0;
  ASSERT_TRUE(waitUntil([&] {
    std::ifstream in(home / "pids");
    return static_cast<bool>(in >> tool >> ssh);
  }));
  EXPECT_TRUE(std::filesystem::exists(home / "work/a1.pem"));
  ::kill(tool, SIGTERM);
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 128 + SIGTERM) << r->out << r->err;
  EXPECT_TRUE(std::filesystem::is_empty(home / "work"));
  // ssh goes with the tool: gone, or a zombie nobody reaped yet.
  EXPECT_TRUE(waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(ssh) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  })) << "ssh "
      << ssh << " still runs";
}

// No ssh on the search path: the built-in client gets piped input, which a shell reads after the
// input has ended. The session lasts until the shell ends, so every line runs and its output shows.
TEST_F(ConsoleE2E, PipedInputRunsInTheBuiltInClient) {
  struct Case {
    const char* name;
    bool known;        // the host listed already; otherwise the trust answer comes first on the pipe
    const char* tail;  // what follows the command: the shell ends at "exit" or at the end of input
  };
  for (const Case& c : {Case{"a known host", true, "\nexit\n"}, Case{"a host trusted on the pipe", false, "\nexit\n"},
                        Case{"no exit", true, "\n"}, Case{"no exit and no last line end", true, ""}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home / ".ssh");
    std::filesystem::remove(home / "marker");
    if (c.known) home.write(".ssh/known_hosts", sshd->KnownHostsLine() + "\n");
    // The remote terminal echoes the line as it was sent; only the command's output computes 42.
    auto o =
        options(std::string(c.known ? "" : "yes\n") + "touch " + home / "marker" + "; echo done-$((6*7))" + c.tail);
    o.env["PATH"] = home / "bin";  // holds no ssh
    auto r = util::RunProcess({"timeout", "60", ZARN_EXE, "application", "console", "a1"}, o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err << sshd->Log();
    EXPECT_NE(r->out.find("Attempting to connect using native SSH implementation"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("done-42"), std::string::npos) << r->out << r->err;
    EXPECT_TRUE(std::filesystem::exists(home / "marker"));
    EXPECT_TRUE(std::filesystem::is_empty(home / "work"));
  }
  // No input at all ends the shell as well.
  auto o = options("");
  o.env["PATH"] = home / "bin";
  auto r = util::RunProcess({"timeout", "60", ZARN_EXE, "application", "console", "a1"}, o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0) << r->out << r->err << sshd->Log();
}

// The built-in client on a terminal after ssh failed: the trust question, the remote terminal's
// size, a typed line shown once, the terminal back in line mode once the shell has ended, and the
// terminal as it was after either way out.
TEST_F(ConsoleE2E, TheBuiltInClientOnATerminal) {
  if (util::LookPath("tmux").empty()) GTEST_SKIP() << "no tmux here";
  writeSsh("exit 1\n");
  // An RSA key, which the server (OpenSSH's defaults) takes with SHA-2 signatures only.
  const std::string pem = sshd->AuthorizeNewKey("rsa");
  ASSERT_FALSE(pem.empty());
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"),
                  Reply::Json(200, nlohmann::json{{"private_key", pem}, {"user_name", sshd->user()}}.dump()));
  // A server of its own for each ending: a new one on the socket of one being killed may die with it.
  std::string sock;
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", sock});
    auto o = options();
    o.env["TMUX"] = "";
    auto r = util::RunProcess(args, o);
    return r.ok() ? r->out : std::string();
  };
  auto pane = [&] { return tmux({"capture-pane", "-p", "-J", "-S", "-500", "-t", "console"}); };
  auto shows = [&](const std::string& text) {
    return waitUntil([&] { return pane().find(text) != std::string::npos; });
  };
  const std::string connecting =
      "Connecting to " + sshd->user() + "@127.0.0.1:" + std::to_string(sshd->port()) + " using pem file a1.pem\n";
  const std::string answered = "(yes/no)? yes\n";
  // Short lines: the remote terminal is 40 columns wide, and a longer one wraps there.
  const std::string typed = "echo t-$((6*7))";
  struct Ending {
    const char* name;
    bool shellEndsFirst;  // the tool then waits in line mode for the key
    const char* key;
    std::string exit;
  };
  const std::vector<Ending> endings = {{"end of input", false, "C-d", "EXIT=0\n"},
                                       {"interrupt", false, "C-c", "EXIT=130\n"},
                                       {"end of input after the shell", true, "C-d", "EXIT=0\n"},
                                       {"interrupt after the shell", true, "C-c", "EXIT=130\n"}};
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    sock = home / ("tmux-" + std::to_string(&e - endings.data()) + ".sock");
    std::filesystem::remove(home / ".ssh/known_hosts");
    std::filesystem::remove(home / "exit");
    // The shell outlives the interrupt to tell the status and the terminal's settings after it.
    const std::string command = "trap : INT; cd " + home / "work" + " && stty -g > " + home / "before" + "; " +
                                ZARN_EXE + " application console a1; echo EXIT=$? > " + home / "exit" + "; stty -g > " +
                                home / "after" + "; sleep 60";
    tmux({"new-session", "-d", "-x", "200", "-y", "50", "-s", "console", command});
    struct ServerGone {
      std::function<void()> stop;
      ~ServerGone() { stop(); }
    } gone{[&] { tmux({"kill-server"}); }};

    ASSERT_TRUE(shows("(yes/no)? ")) << pane();
    tmux({"send-keys", "-t", "console", "yes", "Enter"});
    ASSERT_TRUE(shows(connecting)) << pane();
    // The shell's prompt: the session forwards the keys from here on.
    ASSERT_TRUE(waitUntil([&] {
      const std::string text = pane();
      const size_t at = text.find(answered);
      return at != std::string::npos && text.find_first_not_of(" \n", at + answered.size()) != std::string::npos;
    })) << pane();
    tmux({"send-keys", "-t", "console", "stty -a; stty size", "Enter"});
    ASSERT_TRUE(shows("\n80 40\n")) << pane();
    tmux({"send-keys", "-t", "console", typed, "Enter"});
    ASSERT_TRUE(shows("\nt-42\n")) << pane();
    const std::string text = pane();
    // The size asked for; the library asks for no modes, so the server's own hold.
    EXPECT_NE(text.find(" baud; rows 80; columns 40;"), std::string::npos) << text;
    // Shown once, by the remote terminal's echo.
    const size_t once = text.find(typed);
    EXPECT_TRUE(once != std::string::npos && text.find(typed, once + 1) == std::string::npos) << text;
    EXPECT_NE(
        text.find(consoleLine() + "Either SSH client does not exist or connection failed.\n"
                                  "Attempting to connect using native SSH implementation..., press Ctrl+C to exit\n"),
        std::string::npos)
        << text;
    if (e.shellEndsFirst) {
      tmux({"send-keys", "-t", "console", "exit", "Enter"});
      // The terminal as it was before the tool started, while the tool still runs: a typed line
      // shows.
      std::string tty = tmux({"display-message", "-p", "-t", "console", "#{pane_tty}"});
      while (!tty.empty() && tty.back() == '\n') tty.pop_back();
      auto settings = [&] {
        auto r = util::RunProcess({"stty", "-g", "-F", tty});
        return r.ok() ? r->out : std::string();
      };
      EXPECT_TRUE(waitUntil([&] { return settings() == testing::ReadAll(home / "before"); })) << settings() << pane();
      EXPECT_FALSE(std::filesystem::exists(home / "exit")) << pane();
      tmux({"send-keys", "-t", "console", "typed-after-the-shell", "Enter"});
      EXPECT_TRUE(shows("\ntyped-after-the-shell\n")) << pane();
    }
    tmux({"send-keys", "-t", "console", e.key});
    // The file exists before stty has written its line.
    ASSERT_TRUE(waitUntil([&] {
      const std::string after = testing::ReadAll(home / "after");
      return !after.empty() && after.back() == '\n';
    })) << pane();
    EXPECT_EQ(testing::ReadAll(home / "exit"), e.exit) << pane();
    EXPECT_EQ(testing::ReadAll(home / "after"), testing::ReadAll(home / "before")) << "the terminal's settings";
    EXPECT_TRUE(std::filesystem::is_empty(home / "work"));
    EXPECT_EQ(testing::ReadAll(home / ".ssh/known_hosts"), sshd->KnownHostsLine() + "\n");
    std::filesystem::remove(home / "after");
  }
}

}  // namespace
}  // namespace zarn::e2e

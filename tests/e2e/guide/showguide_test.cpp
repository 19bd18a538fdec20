// `zarnctl showguide` run as a user would: the real executable, HOME and TMPDIR in a fresh
// folder with a valid configuration, requests over loopback to the fixed guide port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "cli/guide/guide_page.hpp"
#include "cli/guide/guide_server.hpp"
#include "../e2e_env.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An API prefix is set, so the dispatcher neither probes a device nor asks anything.
const char* const CONFIG = e2e::CONFIGURED_USER;

const std::string VISIT_LINE = "Visit http://localhost:17901";
const std::string STOP_LINE = "Press Ctrl+C to stop. Use another shell to continue using zarnctl";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool hasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// `zarnctl showguide` as a child process with its output on pipes.
class Showguide {
 public:
  explicit Showguide(const fs::path& home, std::vector<std::string> args = {"showguide"}) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TMPDIR", home.c_str(), 1);
      std::string exe = ZARN_EXE;
      std::vector<char*> argv{exe.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Showguide() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads the output until both lines of the start are there, or the child ends, or time runs out.
  bool waitForStartLines(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!(hasLine(out, VISIT_LINE) && hasLine(out, STOP_LINE))) {
      if (Clock::now() > deadline || !pump(100)) return false;
    }
    return true;
  }

  // Waits for the end; returns false on time-out. Collects the rest of the output.
  bool waitForExit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pump(10);
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        while (pump(0)) {
        }
        return true;
      }
    }
    return false;
  }

  pid_t pid() const { return pid_; }

  std::string out, err;
  int status = 0;

 private:
  // One poll of both pipes; false once both are at their end.
  bool pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = (out_ >= 0) + (err_ >= 0);
    if (open == 0) return false;
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
};

// A listening socket on 127.0.0.1:port; -1 when the port cannot be had.
int holdPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ShowguideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ZARN_EXE)) GTEST_SKIP() << "no executable at " << ZARN_EXE;
    char tmpl[] = "/tmp/zarn-guide-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    std::ofstream(home / ".zarnctlcfg.yaml") << CONFIG;
  }
  void TearDown() override {
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path home;
};

// Every case that needs the fixed port is in this one test, so they never overlap.
TEST_F(ShowguideTest, ServesTheGuideRefusesABusyPortAndStopsOnSigint) {
  int probe = holdPort(GUIDE_PORT);
  ASSERT_GE(probe, 0) << "port " << GUIDE_PORT << " is taken by another program";
  ::close(probe);
  const std::string configBefore = readFile(home / ".zarnctlcfg.yaml");

  {
    SCOPED_TRACE("serving");
    Showguide run(home);
    ASSERT_TRUE(run.waitForStartLines(std::chrono::seconds(30))) << run.out << run.err;
    EXPECT_LT(run.out.find(VISIT_LINE), run.out.find(STOP_LINE));

    httplib::Client client("127.0.0.1", GUIDE_PORT);
    client.set_connection_timeout(5);
    std::string first;
    struct Case {
      std::string method, path;
    };
    for (const Case& c : std::vector<Case>{{"GET", "/"}, {"GET", "/x/y"}, {"POST", "/"}}) {
      SCOPED_TRACE(c.method + " " + c.path);
      auto send = [&] {
        return c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "{\"x\":1}", "application/json");
      };
      httplib::Result res = send();
      // The two lines come just before the server binds.
      for (int attempt = 0; attempt < 50 && !res; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        res = send();
      }
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, 200);
      if (first.empty()) first = res->body;
      EXPECT_EQ(res->body, first);
    }

    {
      // As `curl -X POST http://127.0.0.1:17901/q` sends it: no body, no Content-Length.
      SCOPED_TRACE("POST without a body");
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(GUIDE_PORT);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string request = "POST /q HTTP/1.1\r\nHost: 127.0.0.1:17901\r\nAccept: */*\r\n\r\n";
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      auto sentAt = Clock::now();
      std::string reply;
      auto endsWithPage = [&] {
        return reply.size() >= first.size() && reply.compare(reply.size() - first.size(), first.size(), first) == 0;
      };
      while (!endsWithPage() && Clock::now() - sentAt < std::chrono::seconds(10)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      std::printf(
          "[ guide    ] POST without a body: page after %lld ms\n",
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt).count()));
      ::close(fd);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
      EXPECT_NE(reply.find("\r\n\r\n" + first), std::string::npos);
    }

    const std::string& page = first;
    for (const std::string part : {"<title>ZarnCtl Reference Guide</title>", "charset=utf-8",
                                   "bootstrap/3.3.6/css/bootstrap.min.css\" />", "<a href=\"#fn:", "10%"}) {
      SCOPED_TRACE(part);
      EXPECT_NE(page.find(part), std::string::npos);
    }
    size_t toc = page.find("<div id=\"toc\">");
    EXPECT_NE(toc, std::string::npos);
    EXPECT_LT(toc, page.find("<h1"));
    // The page is the embedded guide, rendered as a whole.
    auto guide = EmbeddedGuide();
    ASSERT_TRUE(guide.ok());
    EXPECT_EQ(page, *RenderGuidePage(*guide));

    // Ctrl+C ends it at once, by the signal, with nothing printed or saved on the way out.
    std::string outBefore = run.out;
    auto sent = Clock::now();
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_TRUE(run.waitForExit(std::chrono::milliseconds(3000)));
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1500));
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
    EXPECT_EQ(run.out, outBefore);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(home / ".zarnctlcfg.yaml"), configBefore);
  }

  int held = -1;
  // The port may linger for a moment after the server above ended.
  for (int attempt = 0; attempt < 50 && held < 0; ++attempt) {
    held = holdPort(GUIDE_PORT);
    if (held < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(held, 0);
  for (bool report : {false, true}) {
    SCOPED_TRACE(report ? "busy port, non-interactive" : "busy port");
    Showguide run(home, report ? std::vector<std::string>{"--non-interactive-mode", "showguide"}
                               : std::vector<std::string>{"showguide"});
    bool ended = run.waitForExit(std::chrono::milliseconds(30000));
    EXPECT_TRUE(ended) << run.out << run.err;
    if (!ended) continue;
    EXPECT_TRUE(hasLine(run.out, VISIT_LINE)) << run.out;
    EXPECT_TRUE(hasLine(run.out, STOP_LINE)) << run.out;
    EXPECT_EQ(run.out.find("\"success\": false") != std::string::npos, report) << run.out;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(run.err, "Cannot serve the reference guide on port 17901: Address already in use\n");
  }
  ::close(held);
}

}  // namespace
}  // namespace zarn::cli

// The WebSocket commands of build/zarnctl against the in-process secure WebSocket gateway: the
// executable's own libssl carries publish and subscribe, and an interrupt ends a subscription
// blocked in its read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_env.hpp"
#include "fakes/test_pki.hpp"
#include "fakes/wss_server.hpp"

namespace zarn::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

class WebSocketE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(util::CreateDirIfNotExist(home / "tmp"));
    home.write(".zarnctlcfg.yaml", GatewayUser("127.0.0.1", server.port()), 0600);
  }
  // zarnctl service infrastructure messaging websocket args...
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"service", "infrastructure", "messaging", "websocket"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  static std::string head(const std::string& verb) {
    return DispatcherLines("service-infrastructure-messaging-websocket-" + verb);
  }

  testing::TestDir home;
  fakes::TempDir certs;
  fakes::TestPki pki = fakes::MakeTestPki(certs.path());
  fakes::WssServer server{pki.server};
};

TEST_F(WebSocketE2E, PublishAndSubscribe) {
  const std::string text = "{\"from\": \"file\"}\n";
  const std::string file = home.write("msg.json", text);
  auto r = RunZarnctl(home, command({"publish", file}), 60);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, head("publish") + "No of characters written  " + std::to_string(text.size()) + "\n");
  ASSERT_TRUE(server.WaitForSessions(1));
  auto s = server.Sessions().back();
  EXPECT_EQ(s.target, std::string(GATEWAY_BASE) + "topics/publish");
  EXPECT_EQ(s.headers["authorization"], std::string("Bearer ") + GATEWAY_TOKEN);
  ASSERT_EQ(s.received.size(), 1u);
  EXPECT_EQ(s.received[0], text);

  // The key recorded by the publish is the one the subscription meets.
  const std::string big(600, 'b');
  server.SetScript({.refuseStatus = 0, .send = {big, "m2"}, .closeAfterSend = true});
  r = RunZarnctl(home, command({"subscribe", "a/b"}), 60);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(
      r.out.rfind(head("subscribe") + big.substr(0, 512) + "\n" + big.substr(512) + "\nm2\nError in reading  ", 0), 0u)
      << r.out;
  ASSERT_TRUE(server.WaitForSessions(2));
  EXPECT_EQ(server.Sessions().back().target, std::string(GATEWAY_BASE) + "topics/a%2Fb");
}

// A file that is no UTF-8 goes as one binary message, and a binary message comes out byte for
// byte: the gateway keeps the connection, and nothing of either is lost.
TEST_F(WebSocketE2E, BytesThatAreNoUtf8TravelAsABinaryMessage) {
  const std::string bytes = "\x00\x01\xff\xfe\xc0\xaf payload \xed\xa0\x80\n"s;
  const std::string file = home.write("msg.bin", bytes);
  auto r = RunZarnctl(home, command({"publish", file}), 60);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, head("publish") + "No of characters written  " + std::to_string(bytes.size()) + "\n");
  ASSERT_TRUE(server.WaitForSessions(1));
  auto s = server.Sessions().back();
  ASSERT_EQ(s.received.size(), 1u);
  EXPECT_EQ(s.received[0], bytes);
  EXPECT_TRUE(s.receivedBinary[0]);

  server.SetScript({.refuseStatus = 0, .send = {bytes, "next"}, .closeAfterSend = true}, {0});
  r = RunZarnctl(home, command({"subscribe", "t"}), 60);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind(head("subscribe") + bytes + "\nnext\nError in reading  ", 0), 0u) << r.out;
  ASSERT_TRUE(server.WaitForSessions(2));
}

// The gateway's Close decides a publish, whatever the TLS teardown after it does: one that answers
// with its own and closes the TCP connection at once, without the TLS close_notify, has the
// message; one that answers with an error code refuses it, its reason on the terminal with the
// control bytes escaped.
TEST_F(WebSocketE2E, TheGatewaysCloseDecidesAPublish) {
  const std::string text(4096, 'm');
  const std::string file = home.write("msg.json", text);
  const std::string count = "No of characters written  " + std::to_string(text.size()) + "\n";
  struct Case {
    const char* name;
    fakes::WssClose answer;
    int exitCode;
    std::string after;  // what follows the count
  };
  for (const auto& c : std::vector<Case>{
           {"a normal Close", {1000, ""}, 0, ""},
           {"an internal error",
            {1011, "internal error"},
            1,
            "Error in publishing to the topic\n  websocket: close 1011: internal error\n"},
           {"a reason with control bytes",
            {1011, "\x1b[2K\rNo of characters written  5\r\n"},
            1,
            "Error in publishing to the topic\n  websocket: close 1011: \\x1b[2K\\rNo of characters written  "
            "5\\r\\n\n"},
       }) {
    SCOPED_TRACE(c.name);
    server.SetScript({.refuseStatus = 0, .send = {}, .closeAfterSend = false, .answerWith = c.answer});
    const size_t before = server.Sessions().size();
    auto r = RunZarnctl(home, command({"publish", file}), 60);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(head("publish") + count + c.after, 0), 0u) << r.out;
    ASSERT_TRUE(server.WaitForSessions(before + 1));
    const auto s = server.Sessions().back();
    EXPECT_EQ(s.received, std::vector<std::string>{text});
    EXPECT_TRUE(s.closeAnswered);
  }
}

// The subscription waits in its read with nothing of its own for an interrupt: the signal watcher
// ends the process by the signal at once, without the read's error line. SIGKILL after a bound
// turns a run that ignores the signal into a failure instead of a hang.
TEST_F(WebSocketE2E, SigintEndsASubscriptionAtOnce) {
  server.SetScript({.refuseStatus = 0, .send = {"ready"}, .closeAfterSend = false});
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = StartZarnctl(command({"subscribe", "t"}), home.path(), home / "tmp", out[1]);
  ASSERT_GE(pid, 0);
  ::close(out[1]);
  // Reads the child's output until it holds `want` or the deadline passes; false at its end.
  std::string got;
  auto readUntil = [&](const std::string& want, Clock::time_point deadline) {
    while (got.find(want) == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  };
  const bool subscribed = readUntil(head("subscribe") + "ready\n", Clock::now() + std::chrono::seconds(30));
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  pid_t done = 0;
  while (done == 0 && Clock::now() - sent < std::chrono::seconds(10)) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) ::usleep(10 * 1000);
  }
  const auto took = Clock::now() - sent;
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  readUntil("\x01", Clock::now() + std::chrono::seconds(2));  // the rest, up to the end of output
  ::close(out[0]);
  ASSERT_TRUE(subscribed) << got;
  ASSERT_NE(done, 0) << "still running 10 s after SIGINT";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(got, head("subscribe") + "ready\n");
  ASSERT_TRUE(server.WaitForSessions(1));
  EXPECT_EQ(server.Sessions().back().target, std::string(GATEWAY_BASE) + "topics/t");
}

}  // namespace
}  // namespace zarn::e2e

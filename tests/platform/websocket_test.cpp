// The WebSocket publish and subscription against an in-process secure WebSocket gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fakes/read_pace.hpp"
#include "fakes/wss_server.hpp"
#include "gateway_fixture.hpp"
#include "net/trust.hpp"
#include "net/websocket.hpp"
#include "util/checksum.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using namespace std::string_literals;
using namespace std::chrono_literals;

// A gateway profile whose address and port are the WebSocket server's.
class SocketEnv {
 public:
  explicit SocketEnv(const std::string& address = "127.0.0.1", const fakes::TestCert* cert = nullptr,
                     int receiveBuffer = 0)
      : server_(cert ? *cert : g_.env().pki().server, address, receiveBuffer) {
    Write(address, std::to_string(server_.port()), "https");
  }
  void Write(const std::string& ip, const std::string& port, const std::string& scheme) {
    auto c = g_.Config();
    c.profiles["default"].middleware = {ip, port, testing::BASE_PATH, scheme, testing::GATEWAY_TOKEN};
    g_.env().WriteConfig(c);
  }
  GatewayEnv& g() { return g_; }
  fakes::WssServer& server() { return server_; }
  Outcome Run(std::vector<std::string> args) {
    std::vector<std::string> all = {"service", "infrastructure", "messaging", "websocket"};
    all.insert(all.end(), args.begin(), args.end());
    return g_.Run(all);
  }

 private:
  GatewayEnv g_;
  fakes::WssServer server_;
};

// The connections' inactivity limit shortened (to a second unless told) while it lives.
struct ShortInactivity {
  explicit ShortInactivity(long seconds = 1) { net::SetWebSocketInactivityForTest(seconds); }
  ~ShortInactivity() { net::SetWebSocketInactivityForTest(0); }
};

// The clock by which the tool times its wait for the gateway's answer, while it lives: it moves
// by `step` at each of the tool's looks and by what Pass adds, so that a test, not the real time,
// says how long the tool has waited.
class AnswerClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AnswerClock(Clock::duration step = Clock::duration::zero()) {
    State& s = state();
    std::lock_guard lock(s.m);
    s.at = Clock::duration::zero();
    s.step = step;
    s.looks = 0;
    net::SetWebSocketAnswerClockForTest(&Now);
  }
  ~AnswerClock() { net::SetWebSocketAnswerClockForTest(nullptr); }
  AnswerClock(const AnswerClock&) = delete;
  AnswerClock& operator=(const AnswerClock&) = delete;

  // Once the tool waits for the answer, moves the clock on by d; returns when the tool has looked
  // at it since (or after a bound that only keeps a broken tool from hanging the gateway).
  static void Pass(Clock::duration d) {
    State& s = state();
    std::unique_lock lock(s.m);
    s.cv.wait_for(lock, 30s, [&] { return s.looks > 0; });
    s.at += d;
    const uint64_t seen = s.looks;
    s.cv.wait_for(lock, 30s, [&] { return s.looks > seen; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    Clock::duration at{};
    Clock::duration step{};
    uint64_t looks = 0;
  };
  static State& state() {
    static State s;
    return s;
  }
  static Clock::time_point Now() {
    State& s = state();
    std::lock_guard lock(s.m);
    ++s.looks;
    s.at += s.step;
    s.cv.notify_all();
    return Clock::time_point(s.at);
  }
};

// A sparse file of that size whose first byte is no UTF-8: one binary message, read fast.
void WriteBigFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\xff", 1), 1);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void ExpectHandshake(const fakes::WssSession& s, const std::string& endpoint) {
  EXPECT_EQ(s.target, testing::BASE_PATH + endpoint);
  EXPECT_EQ(s.headers.at("origin"), "http://localhost/");
  EXPECT_EQ(s.headers.at("authorization"), std::string("Bearer ") + testing::GATEWAY_TOKEN);
  EXPECT_FALSE(s.HasHeader("sec-websocket-protocol"));
}

// A file of valid UTF-8 goes as one text message, any other as one binary message: a text
// message must be UTF-8, and the fake gateway ends a session that breaks this.
// A publish that failed after part of the message went out: the count, the failure line and its
// error, as shown and as the failed report; the count shown, or nothing when it is not so.
std::optional<uint64_t> FailedAfterSending(const Outcome& o, const std::string& error) {
  EXPECT_EQ(o.status, 1) << o.out;
  const std::string head = "No of characters written  ";
  const std::string tail = "\nError in publishing to the topic\n  " + error + "\n";
  // The refusal line is the report's error, after what went out.
  const std::string shown = device::testing::Shown(o);
  const bool shaped = shown.rfind(head, 0) == 0 && shown.size() > head.size() + tail.size() &&
                      shown.compare(shown.size() - tail.size(), tail.size(), tail) == 0;
  EXPECT_TRUE(shaped) << o.out;
  EXPECT_TRUE(o.report.is_object() && !o.report["success"].get<bool>()) << o.out;
  if (!shaped) return std::nullopt;
  return std::stoull(shown.substr(head.size()));
}

TEST(WebSocketPublish, TheFileIsOneMessage) {
  SocketEnv e;
  const std::string file = e.g().env().home() + "/msg.json";
  struct Case {
    const char* name;
    std::string text;
    std::string scheme;
    bool binary = false;
  };
  const std::string bytes = "\x00\xff\xfe raw \x80\n"s;
  const std::vector<Case> cases = {
      {"json", "{\"a\": 1}\n", "https"},
      {"empty", "", "https"},
      {"a plain http profile still uses wss", std::string(700, 'x'), "http"},
      {"UTF-8 beyond ASCII", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "https"},
      {"bytes that are no UTF-8", bytes, "https", true},
      {"a cut sequence at the end", "ok \xe2\x82", "https", true},
      {"an overlong form", "\xc0\xaf", "https", true},
      {"a surrogate", "\xed\xa0\x80", "https", true},
      // The three length forms of a frame header, each at its edges.
      {"the longest 7-bit length", std::string(125, 'l'), "https"},
      {"the shortest 16-bit length", std::string(126, 'l'), "https"},
      {"the longest 16-bit length", std::string(65535, 'l'), "https"},
      {"the shortest 64-bit length", std::string(65536, 'l'), "https"},
      // The file is read in 64 KiB pieces: a character across their border.
      {"a character across a read's end", std::string(65535, 'a') + "\xe2\x82\xac", "https"},
      {"a cut sequence across a read's end", std::string(65535, 'a') + "\xe2" + "ab", "https", true},
      {"a bad byte after the first read", std::string(65536, 'a') + "\xff", "https", true},
      {"a binary file of several reads", std::string(200000, '\x80'), "https", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.Write("127.0.0.1", std::to_string(e.server().port()), c.scheme);
    const size_t before = e.server().Sessions().size();
    fakes::WriteTestFile(file, c.text);
    Outcome o = e.Run({"publish", file});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "No of characters written  " + std::to_string(c.text.size()) + "\n");
    ASSERT_TRUE(e.server().WaitForSessions(before + 1));
    const auto s = e.server().Sessions().back();
    ExpectHandshake(s, "topics/publish");
    ASSERT_EQ(s.received.size(), 1u);
    EXPECT_EQ(s.received[0], c.text);
    EXPECT_EQ(s.receivedBinary[0], c.binary);
  }

  // The connection comes before the file is read: a missing file sends nothing.
  ASSERT_TRUE(e.server().WaitForSessions(cases.size()));
  Outcome o = e.Run({"publish", file + ".none"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(device::testing::Shown(o).find(file + ".none"), std::string::npos) << o.out;
  ASSERT_TRUE(e.server().WaitForSessions(cases.size() + 1));
  EXPECT_EQ(e.server().Sessions().back().target, testing::BASE_PATH + std::string("topics/publish"));
  EXPECT_TRUE(e.server().Sessions().back().received.empty());
}

// A send that cannot finish ends with its line and status 1, and the count says what went out
// before it ended: a gateway that stops reading ends it at the inactivity limit, a file that
// shrinks while it goes ends it at the file's new end.
TEST(WebSocketPublish, AnUnfinishedSendEndsWithWhatWentOut) {
  ShortInactivity limit;
  fakes::TempDir dir;
  const std::string file = dir.file("big.bin");
  constexpr uint64_t SIZE = uint64_t{128} << 20;
  // Beyond what the socket buffers hold when the gateway sees its first bytes.
  constexpr uint64_t SHRUNK = uint64_t{64} << 20;
  struct Case {
    const char* name;
    std::function<bool(uint64_t, int)> onData;
    std::string error;
    uint64_t leastSent, mostSent;
  };
  const std::vector<Case> cases = {
      {"the gateway stops reading", [](uint64_t received, int) { return received < (uint64_t{1} << 20); },
       "inactivity time-out: less than 1 byte per second for 1 seconds", uint64_t{1} << 20, SIZE - 1},
      {"the file shrinks while it goes",
       [&file, cut = std::make_shared<std::atomic<bool>>(false)](uint64_t, int) {
         if (!cut->exchange(true)) {
           EXPECT_EQ(::truncate(file.c_str(), SHRUNK), 0);
         }
         return true;
       },
       "read: the file shrank while it was sent", SHRUNK, SHRUNK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gateway of its own: a stalled one serves no other connection.
    SocketEnv e;
    WriteBigFile(file, SIZE);
    e.server().SetScript({.refuseStatus = 0, .send = {}, .closeAfterSend = false, .onData = c.onData});
    const auto sent = FailedAfterSending(e.Run({"publish", file}), c.error);
    if (!sent) continue;
    EXPECT_GE(*sent, c.leastSent);
    EXPECT_LE(*sent, c.mostSent);
  }
}

// A message is sent once the gateway has it, not once the socket took it: one that fits in the
// socket buffers is all handed over at once, whether the gateway reads or not. The gateway's
// answer to the tool's Close says it read every frame before, however the connection ends after
// it; one that gives none still took every byte once its kernel acknowledged them all, a gateway
// that resets the connection then included.
TEST(WebSocketPublish, IsDoneOnceTheGatewayHasTheMessage) {
  ShortInactivity limit;
  constexpr size_t SMALL = 102425;
  struct Case {
    const char* name;
    fakes::WssScript script;
    int receiveBuffer;
    std::string shown;   // empty: the count alone, exit 0
    bool closeAnswered;  // by a gateway that got the message
    size_t size = SMALL;
  };
  const std::string count = "No of characters written  " + std::to_string(SMALL) + "\n";
  // Answers the Close, then closes the TCP connection without the TLS close_notify.
  auto dropsAfter = [](fakes::WssClose answer) {
    return fakes::WssScript{.refuseStatus = 0, .send = {}, .closeAfterSend = false, .answerWith = answer};
  };
  const std::vector<Case> cases = {
      {"the gateway answers the Close", {}, 0, "", true},
      {"the gateway answers the Close, then drops the connection", dropsAfter({1000, ""}), 0, "", true},
      {"the same with a long message", dropsAfter({1000, "bye"}), 0, "", true, size_t{2} << 20},
      {"the gateway answers with a Close without a code, then drops the connection", dropsAfter({}), 0, "", true},
      {"the gateway resets the connection once the message is whole",
       {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .resetWhenWhole = true},
       0,
       "",
       false},
      {"the gateway takes every byte but leaves the Close unanswered",
       {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .answerClose = false},
       0,
       "",
       false},
      {"the gateway's first frame comes with the 101, and it answers the Close",
       {.refuseStatus = 0,
        .send = {},
        .closeAfterSend = false,
        .answerWith = fakes::WssClose{1000, ""},
        .with101 = fakes::WssFrame(0x1, "welcome")},
       0,
       "",
       true},
      {"the gateway takes the upgrade, then reads no more",
       {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .onData = [](uint64_t, int) { return false; }},
       16 << 10,
       count + "Error in publishing to the topic\n  inactivity time-out: less than 1 byte per second for 1 seconds\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gateway of its own: a stalled one serves no other connection.
    SocketEnv e("127.0.0.1", nullptr, c.receiveBuffer);
    const std::string file = e.g().env().home() + "/msg.json";
    const std::string text(c.size, 'm');
    fakes::WriteTestFile(file, text);
    e.server().SetScript(c.script);
    // The tool's wait for an answer that never comes passes by a clock of the test's.
    std::optional<AnswerClock> clock;
    if (!c.script.answerClose) clock.emplace(10s);
    Outcome o = e.Run({"publish", file});
    ASSERT_TRUE(o.report.is_object()) << o.out;
    if (!c.shown.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(device::testing::Shown(o), c.shown);
      EXPECT_FALSE(o.report["success"].get<bool>());
      continue;
    }
    EXPECT_EQ(o.status, 0) << device::testing::Shown(o);
    EXPECT_EQ(o.out, "No of characters written  " + std::to_string(c.size) + "\n");
    ASSERT_TRUE(e.server().WaitForSessions(1));
    const auto s = e.server().Sessions()[0];
    EXPECT_EQ(s.received, std::vector<std::string>{text});
    EXPECT_EQ(s.closeAnswered, c.closeAnswered);
  }
}

// A Close from the gateway with a code other than the normal one fails the publish with its code
// and reason, whether it answers the tool's Close, comes part-way through the message (the
// gateway then drops the connection, the rest unread) or comes with the 101 reply; the count says
// what went out. The reason is the gateway's text: its control bytes are shown escaped, so that
// it cannot steer the terminal or forge a line.
TEST(WebSocketPublish, AGatewaysErrorCloseFailsIt) {
  constexpr uint64_t SMALL = 102425;
  constexpr uint64_t BIG = uint64_t{32} << 20;
  // A frame of the gateway's whose first part shares the 101's TLS record.
  const std::string greeting = fakes::WssFrame(0x1, std::string(200, 'a'));
  struct Case {
    const char* name;
    fakes::WssScript script;
    uint64_t size;
    std::string error;
    uint64_t leastSent;
  };
  const std::vector<Case> cases = {
      {"a Close 1009 part-way",
       {.refuseStatus = 0,
        .send = {},
        .closeAfterSend = false,
        .closePartWay = fakes::WssClose{1009, "message too big"},
        .closeAt = uint64_t{1} << 20},
       BIG,
       "websocket: close 1009: message too big",
       uint64_t{1} << 20},
      {"the Close answered with 1011",
       {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .answerWith = fakes::WssClose{1011, "internal error"}},
       SMALL,
       "websocket: close 1011: internal error",
       SMALL},
      {"the Close answered with 1008 and no reason",
       {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .answerWith = fakes::WssClose{1008, ""}},
       SMALL,
       "websocket: close 1008",
       SMALL},
      {"a reason with control bytes",
       {.refuseStatus = 0,
        .send = {},
        .closeAfterSend = false,
        .answerWith = fakes::WssClose{1011, "\x1b]0;t\x07\x1b[2K\r\nNo of characters written  5\xc2\x9b\xff \"q\" \\"}},
       SMALL,
       R"(websocket: close 1011: \x1b]0;t\a\x1b[2K\r\nNo of characters written  5\u009b\xff \"q\" \\)",
       SMALL},
      {"a Close 1008 sent with the 101",
       {.refuseStatus = 0,
        .send = {},
        .closeAfterSend = false,
        .with101 = fakes::WssCloseFrame({1008, "policy violation"})},
       SMALL,
       "websocket: close 1008: policy violation",
       SMALL},
      {"a Close 1011 after a frame that the 101's record cut",
       {.refuseStatus = 0,
        .send = {},
        .closeAfterSend = false,
        .answerWith = fakes::WssClose{1011, "internal error"},
        .with101 = greeting.substr(0, 40),
        .after101 = greeting.substr(40)},
       SMALL,
       "websocket: close 1011: internal error",
       SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketEnv e;
    const std::string file = e.g().env().home() + "/msg.bin";
    WriteBigFile(file, static_cast<off_t>(c.size));
    e.server().SetScript(c.script);
    const auto sent = FailedAfterSending(e.Run({"publish", file}), c.error);
    if (!sent) continue;
    EXPECT_GE(*sent, c.leastSent);
    EXPECT_LE(*sent, c.size);
  }
}

// The gateway's answer to the tool's Close decides as a prompt one does, however long after every
// byte was acknowledged it comes within the tool's wait of more than a minute.
TEST(WebSocketPublish, ALateAnswerDecidesAsAPromptOne) {
  ShortInactivity limit;  // the tool looks at its clock more often
  constexpr uint64_t SIZE = 102425;
  struct Case {
    const char* name;
    std::chrono::seconds late;
    fakes::WssClose answer;
    std::string error;  // empty: the count alone, exit 0
  };
  const std::vector<Case> cases = {
      {"1011 after 3 s", 3s, {1011, "internal error"}, "websocket: close 1011: internal error"},
      {"1011 after 70 s", 70s, {1011, "internal error"}, "websocket: close 1011: internal error"},
      {"1000 after 70 s", 70s, {1000, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketEnv e;
    AnswerClock clock;
    const std::string file = e.g().env().home() + "/msg.bin";
    WriteBigFile(file, static_cast<off_t>(SIZE));
    e.server().SetScript({.refuseStatus = 0,
                          .send = {},
                          .closeAfterSend = false,
                          .answerWith = c.answer,
                          .beforeAnswer = [late = c.late](int) { AnswerClock::Pass(late); }});
    Outcome o = e.Run({"publish", file});
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(o.out, "No of characters written  " + std::to_string(SIZE) + "\n");
    } else {
      EXPECT_EQ(FailedAfterSending(o, c.error), std::optional<uint64_t>(SIZE));
    }
    ASSERT_TRUE(e.server().WaitForSessions(1));
    EXPECT_TRUE(e.server().Sessions()[0].closeAnswered);
  }
}

// The limit is on inactivity, not on the whole send: a gateway that reads slowly, with pauses
// shorter than the limit, takes a message that goes out over several times the limit.
TEST(WebSocketPublish, ASlowGatewayThatKeepsReadingGetsTheWholeMessage) {
  ShortInactivity limit;
  SocketEnv e;
  const std::string file = e.g().env().home() + "/big.bin";
  constexpr uint64_t SIZE = uint64_t{48} << 20;
  WriteBigFile(file, SIZE);
  e.server().SetScript({.refuseStatus = 0,
                        .send = {},
                        .closeAfterSend = false,
                        .onData = [next = std::make_shared<uint64_t>(0)](uint64_t received, int) {
                          if (received >= *next) {
                            *next = received + (uint64_t{1} << 20);
                            std::this_thread::sleep_for(100ms);  // a gateway that reads slowly
                          }
                          return true;
                        }});
  Outcome o = e.Run({"publish", file});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "No of characters written  " + std::to_string(SIZE) + "\n");
  ASSERT_TRUE(e.server().WaitForSessions(1));
  ASSERT_EQ(e.server().Sessions()[0].receivedSize.size(), 1u);
  EXPECT_EQ(e.server().Sessions()[0].receivedSize[0], SIZE);
}

// The limit is on the bytes that leave the socket over every window of its length, not on the
// write calls that complete in it (a blocked write waits for much of the send queue to drain): a
// gateway that takes a MiB, then stalls for longer than the limit while it still takes a little,
// gets the whole message intact, every stall having held the sender back; one that stops taking
// ends the send with the inactivity error while it waits (it reads on only when the test ends).
// The gateway's receive buffer is small, so
// that what it leaves unread stays in the sender's queue.
TEST(WebSocketPublish, TheLimitCountsWhatLeavesTheSocketOverEveryWindow) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    const char* name;
    long limit;
    fakes::ReadPace pace;
    uint64_t size;
    std::string error;  // empty: the whole message arrives
    int stalls = 0;     // that held the sender back
  };
  const std::vector<Case> cases = {
      {"a gateway that stalls but keeps taking", 2, fakes::ReadPace::Bursts(MiB, 4500ms, 3), 12 * MiB, "", 3},
      {"a gateway that stops taking", 4, fakes::ReadPace::StopsAfter(4 * MiB), 128 * MiB,
       "inactivity time-out: less than 1 byte per second for 4 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortInactivity limit(c.limit);
    SocketEnv e("127.0.0.1", nullptr, 16 << 10);
    const std::string file = e.g().env().home() + "/big.bin";
    std::string sha256;
    if (c.error.empty()) {
      std::string content(c.size, '\0');
      for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
      fakes::WriteTestFile(file, content);
      util::Sha256 digest;
      digest.Update(content.data(), content.size());
      sha256 = digest.HexFinal();
    } else {
      WriteBigFile(file, static_cast<off_t>(c.size));
    }
    auto pace = std::make_shared<fakes::ReadPace>(c.pace);
    e.server().SetScript(
        {.refuseStatus = 0, .send = {}, .closeAfterSend = false, .onData = [pace](uint64_t received, int fd) {
           return pace->AfterRead(fd, received);
         }});
    Outcome o = e.Run({"publish", file});
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.out;
      EXPECT_EQ(o.out, "No of characters written  " + std::to_string(c.size) + "\n");
      const bool ended = e.server().WaitForSessions(1);
      EXPECT_TRUE(ended);
      if (!ended) continue;
      const auto s = e.server().Sessions()[0];
      EXPECT_EQ(s.receivedSize, std::vector<uint64_t>{c.size});
      EXPECT_EQ(s.receivedSha256, std::vector<std::string>{sha256});
      EXPECT_EQ(pace->StallsHeld(), c.stalls) << "stalls that held the sender back";
    } else {
      EXPECT_EQ(o.status, 1) << o.out;
      const std::string tail = "\nError in publishing to the topic\n  " + c.error + "\n";
      const std::string shown = device::testing::Shown(o);
      EXPECT_TRUE(shown.size() > tail.size() && shown.compare(shown.size() - tail.size(), tail.size(), tail) == 0)
          << o.out;
    }
  }
}

TEST(WebSocketSubscribe, EachReadIsOneLineWithinOneMessage) {
  SocketEnv e;
  struct Case {
    const char* name;
    std::vector<std::string> send;
    std::string out;               // before the read error
    std::set<size_t> binary = {};  // the messages sent as binary
  };
  const std::string big(600, 'b');
  const std::string bytes = "\x00\xff\xfe raw \x80"s;
  for (const auto& c : std::vector<Case>{
           {"600 bytes in two reads", {big}, big.substr(0, 512) + "\n" + big.substr(512) + "\n"},
           {"two short messages", {"m1", "{\"v\":2}"}, "m1\n{\"v\":2}\n"},
           {"an empty message", {""}, "\n"},
           {"a binary message between text", {"m1", bytes, "m3"}, "m1\n" + bytes + "\nm3\n", {1}},
           {"a long binary message in two reads",
            {std::string(600, '\xff')},
            std::string(512, '\xff') + "\n" + std::string(88, '\xff') + "\n",
            {0}},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = e.server().Sessions().size();
    e.server().SetScript({.refuseStatus = 0, .send = c.send, .closeAfterSend = true}, c.binary);
    Outcome o = e.Run({"subscribe", "a/b"});
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(device::testing::Shown(o).rfind(c.out + "Error in reading  ", 0), 0u) << o.out;
    // The server records a session once its close is done, which may come after the client's end.
    ASSERT_TRUE(e.server().WaitForSessions(before + 1));
    ExpectHandshake(e.server().Sessions().back(), "topics/a%2Fb");
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
  }
}

// The inactivity limit is the send's alone: a gateway silent for longer does not end a
// subscription.
TEST(WebSocketSubscribe, WaitsWithoutLimit) {
  SocketEnv e;
  ShortInactivity limit;
  e.server().SetScript({.refuseStatus = 0, .send = {"m1", "m2"}, .closeAfterSend = true, .pauseBetween = 3s});
  Outcome o = e.Run({"subscribe", "t"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(device::testing::Shown(o).rfind("m1\nm2\nError in reading  ", 0), 0u) << o.out;
}

TEST(WebSocketDial, RefusalsEndWithOneAndKeepTheToken) {
  SocketEnv e;
  const std::string file = e.g().env().home() + "/msg.json";
  fakes::WriteTestFile(file, "m");
  e.server().SetScript({.refuseStatus = 401, .send = {}, .closeAfterSend = false});
  for (const auto& args : std::vector<std::vector<std::string>>{{"publish", file}, {"subscribe", "t"}}) {
    SCOPED_TRACE(args[0]);
    Outcome o = e.Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(device::testing::Shown(o).rfind("Error in Dialling  ", 0), 0u) << o.out;
    EXPECT_NE(device::testing::Shown(o).find("401"), std::string::npos) << o.out;
    EXPECT_EQ(e.g().StoredToken(), testing::GATEWAY_TOKEN);
    ASSERT_TRUE(o.report.is_object()) << o.out;
    EXPECT_FALSE(o.report["success"].get<bool>());
  }

  // Settings that form no URL never connect.
  ASSERT_TRUE(e.server().WaitForSessions(2));
  const size_t before = e.server().Sessions().size();
  for (const char* port : {"80a", "70000", "0"}) {
    SCOPED_TRACE(port);
    e.Write("127.0.0.1", port, "https");
    Outcome o = e.Run({"subscribe", "t"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(device::testing::Shown(o).rfind("err is new config  ", 0), 0u) << o.out;
    EXPECT_TRUE(o.report.is_object()) << o.out;
  }
  EXPECT_EQ(e.server().Sessions().size(), before);
}

TEST(WebSocketDial, AChangedServerKeyIsRefusedBeforeTheUpgrade) {
  fakes::TempDir certs;
  auto unsigned_ = fakes::MakeSelfSignedServerCert(certs.path(), "gw");
  SocketEnv e("127.0.0.1", &unsigned_);
  ASSERT_FALSE(
      net::RecordServerKey("127.0.0.1", e.server().port(), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  Outcome o = e.Run({"subscribe", "t"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(device::testing::Shown(o).rfind("Error in Dialling  ", 0), 0u) << o.out;
  ASSERT_TRUE(e.server().WaitForSessions(1));
  EXPECT_TRUE(e.server().Sessions()[0].target.empty()) << "no upgrade request was written";

  // Its own key, recorded, is trusted.
  ASSERT_FALSE(net::ForgetServerKey("127.0.0.1", e.server().port()));
  e.server().SetScript({.refuseStatus = 0, .send = {"hi"}, .closeAfterSend = true});
  o = e.Run({"subscribe", "t"});
  EXPECT_EQ(device::testing::Shown(o).rfind("hi\nError in reading  ", 0), 0u) << o.out;
}

TEST(WebSocketDial, AnIpv6GatewayIsReachedInBrackets) {
  std::unique_ptr<SocketEnv> e;
  try {
    e = std::make_unique<SocketEnv>("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no ::1 on this machine";
  }
  e->server().SetScript({.refuseStatus = 0, .send = {"six"}, .closeAfterSend = true});
  Outcome o = e->Run({"subscribe", "t"});
  EXPECT_EQ(device::testing::Shown(o).rfind("six\nError in reading  ", 0), 0u) << o.out;
  ASSERT_TRUE(e->server().WaitForSessions(1));
  EXPECT_EQ(e->server().Sessions()[0].headers.at("host"), "[::1]:" + std::to_string(e->server().port()));
}

}  // namespace
}  // namespace zarn::platform

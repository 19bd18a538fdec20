#include "cli/guide/guide_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "cli/handlers.hpp"
#include "dispatch/command_map.hpp"
#include "fixtures/wait.hpp"
#include "logging/outcome.hpp"
#include "schemas/bindata.hpp"

namespace zarn::cli {
namespace {

using Clock = std::chrono::steady_clock;

const char* const GUIDE = "# Guide\n\nOne 100% true note.[^n]\n\n[^n]: The note.\n";

// A guide server on a free loopback port, serving on its own thread for the test's lifetime. Bind
// listens already: a client that comes before Serve runs waits in the backlog.
class RunningServer {
 public:
  explicit RunningServer(GuideSource source) : server_(std::move(source)) {
    util::Error err = server_.Bind("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { result_ = server_.Serve(); });
  }
  ~RunningServer() {
    server_.Stop();
    thread_.join();
    EXPECT_FALSE(result_) << result_.Text();
  }
  int port() const { return server_.Port(); }

 private:
  GuideServer server_;
  std::thread thread_;
  util::Error result_;
};

TEST(GuideServer, AnswersEveryPathAndMethodWithThePage) {
  std::atomic<int> reads{0};
  RunningServer server([&reads] {
    ++reads;
    return util::Result<std::string>(std::string(GUIDE));
  });
  const std::string expected = *RenderGuidePage(GUIDE);

  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", ""},
      {"GET", "/index.html", ""},
      {"GET", "/x/y?q=1&r=%20", ""},
      {"POST", "/api/v1/hosting/apps", R"({"a":1})"},
      {"PUT", "/anything", "payload"},
      {"PATCH", "/", "p"},
      {"DELETE", "/gone", ""},
      {"OPTIONS", "/", ""},
      {"TRACE", "/t", ""},
      // After a request with a body the same connection must still be in step.
      {"GET", "/after-body", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    if (!c.body.empty()) {
      req.body = c.body;
      req.set_header("Content-Type", "application/json");
    }
    httplib::Result res = client.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, expected);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  // The same page for every request: the guide is read once.
  EXPECT_EQ(reads, 1);

  httplib::Result head = client.Head("/any");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(GuideServer, ReadsTheGuideOnceWhenServingBegins) {
  std::atomic<int> n{0};
  RunningServer server([&n] { return util::Result<std::string>("# Version " + std::to_string(++n) + "\n"); });
  httplib::Client client("127.0.0.1", server.port());
  auto first = client.Get("/");
  auto second = client.Get("/");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->body.find("Version 1</h1>"), std::string::npos);
  EXPECT_EQ(second->body, first->body);
  EXPECT_EQ(n, 1);
}

TEST(GuideServer, ServesSeveralClientsAtOnce) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string expected = *RenderGuidePage(GUIDE);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.port());
      for (int n = 0; n < 5; ++n) {
        auto res = client.Get("/c" + std::to_string(n));
        if (res && res->status == 200 && res->body == expected) ++good;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 30);
}

TEST(GuideServer, RefusesABodyTooLargeToRead) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/", std::string(GUIDE_MAX_BODY + 1, 'x'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads until the server closes the connection (true) or until limit passes (false).
bool readUntilClosed(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One reply read from a raw connection: the head and a body of its Content-Length (none for HEAD);
// empty when the connection ends or 10 s pass first.
std::string readReply(int fd, bool head) {
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto fill = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return "";
  }
  size_t length = 0;
  if (size_t at = in.find("Content-Length: "); !head && at != std::string::npos && at < end) {
    length = std::stoul(in.substr(at + 16));
  }
  while (in.size() < end + 4 + length) {
    if (!fill()) return "";
  }
  return in;
}

// Without Content-Length or chunked coding a request has no body, whatever the method: the page
// comes at once, and the connection stays in step for the next request.
TEST(GuideServer, BodilessRequestOfAnyMethodGetsThePageAtOnce) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string page = *RenderGuidePage(GUIDE);
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "HEAD"}) {
    SCOPED_TRACE(method);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(fd, method + " /q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string reply = readReply(fd, method == "HEAD");
    std::printf("[ guide    ] %s without a body: reply after %.0f ms\n", method.c_str(), msSince(start));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, method == "HEAD" ? 0u : page.size());
    EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 300);

    ASSERT_TRUE(sendAll(fd, "GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    reply = readReply(fd, false);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find(page), std::string::npos);
    ::close(fd);
  }
}

TEST(GuideServer, AConnectionServesABoundedNumberOfRequests) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  int served = 0;
  std::string last;
  for (int i = 0; i < GUIDE_MAX_REQUESTS_PER_CONNECTION + 5; ++i) {
    if (!sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")) break;
    std::string reply = readReply(fd, false);
    if (reply.empty()) break;
    ++served;
    last = reply;
  }
  EXPECT_EQ(served, GUIDE_MAX_REQUESTS_PER_CONNECTION);
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last.substr(0, 300);
  EXPECT_TRUE(readUntilClosed(fd, std::chrono::seconds(10)));
  ::close(fd);
}

// Everything a client sends until the server closes the connection; `closed` is false when limit
// passes first.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool& closed) {
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + limit;
  closed = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return in;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return in;
    }
    in.append(buf, static_cast<size_t>(n));
  }
}

// Requests sent in one go: the first GUIDE_MAX_PIPELINED of them are answered, in order; only the
// last reply says "Connection: close", the server closes, and the rest are not answered.
TEST(GuideServer, TheFirstFewPipelinedRequestsAreAnsweredAndTheLastSaysClose) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string page = *RenderGuidePage(GUIDE);
  const std::string get = "GET /p HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string head = "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  auto times = [](const std::string& request, int n) {
    std::vector<std::string> out(static_cast<size_t>(n), request);
    return out;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<std::string> requests;
    size_t answered;
  };
  constexpr size_t LIMIT = GUIDE_MAX_PIPELINED;
  const std::vector<Case> cases = {
      {"50 GETs", times(get, 50), LIMIT},
      {"GET, HEAD and a body in turn", join(join(times(get, 1), times(head, 1)), join(times(post, 8), times(get, 8))),
       LIMIT},
      {"Connection: close before the limit",
       join(join(times(get, LIMIT - 2), {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n"}), times(get, 5)), LIMIT - 1},
      {"a request cut short after the limit", join(times(get, LIMIT), {"GET / HTTP/1.1\r\nHos"}), LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    std::string all;
    for (const std::string& r : c.requests) all += r;
    ASSERT_TRUE(sendAll(fd, all));
    bool closed = false;
    std::string in = readUntilClosed(fd, std::chrono::seconds(10), closed);
    ::close(fd);
    EXPECT_TRUE(closed);
    size_t at = 0;
    for (size_t i = 0; i < c.answered; ++i) {
      SCOPED_TRACE("reply " + std::to_string(i + 1));
      size_t end = in.find("\r\n\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string replyHead = in.substr(at, end + 4 - at);
      EXPECT_EQ(replyHead.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replyHead;
      EXPECT_EQ(replyHead.find("Connection: close\r\n") != std::string::npos, i + 1 == c.answered) << replyHead;
      at = end + 4;
      if (c.requests[i].rfind("HEAD ", 0) != 0) {
        EXPECT_EQ(in.compare(at, page.size(), page), 0);
        at += page.size();
      }
    }
    EXPECT_EQ(at, in.size()) << "more than " << c.answered << " replies";
  }
}

// True when every connection to the loopback server on port has been accepted (a socket in the
// backlog has no inode yet) and has no byte the server has not read, as /proc/self/net/tcp lists
// the server's ends.
bool allAcceptedAndRead(int port) {
  std::ifstream in("/proc/self/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (localAddr != local || state != "01") continue;
    if (inode == "0" || queues.substr(queues.find(':') + 1) != "00000000") return false;
  }
  return true;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads started for many open connections end once the server has nothing to do: the
// process falls back to the threads it had before.
TEST(GuideServer, WorkersEndWhenIdle) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const size_t before = threadCount();
  std::vector<int> open;
  for (int i = 0; i < 150; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(readReply(fd, false), "");
  }
  const size_t busy = threadCount();
  EXPECT_GT(busy, before);
  EXPECT_LE(busy, before + GUIDE_WORKERS - 1);
  for (int fd : open) {
    EXPECT_TRUE(readUntilClosed(fd, std::chrono::seconds(10)));
    ::close(fd);
  }
  size_t after = 0;
  fixtures::WaitUntil([&] { return (after = threadCount()) <= before; });
  std::printf("[ guide    ] threads: %zu idle, %zu with 150 connections open, %zu once they ended\n", before, busy,
              after);
  EXPECT_EQ(after, before);
}

// Idle connections and clients that send a byte every 4.5 s are closed by the server's time-outs
// and never hold every worker: a new client is served while they are open.
TEST(GuideServer, IdleAndSlowConnectionsDoNotStarveANewClient) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string page = *RenderGuidePage(GUIDE);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::atomic<int> slowClosedByServer{0};
  std::latch slowBegan(8);
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    slow.emplace_back([fd, &slowClosedByServer, &slowBegan] {
      const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
      for (size_t at = 0; at < request.size(); ++at) {
        const bool sent = sendAll(fd, request.substr(at, 1));
        if (at == 0) slowBegan.count_down();
        if (!sent) break;
        if (readUntilClosed(fd, std::chrono::milliseconds(4500))) {
          ++slowClosedByServer;
          break;
        }
      }
      ::close(fd);
    });
  }
  // Until the server has taken every one of them in hand and read what the slow ones sent.
  slowBegan.wait();
  EXPECT_TRUE(fixtures::WaitUntil([&] { return allAcceptedAndRead(server.port()); }))
      << "connections wait in the backlog or hold unread bytes";

  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  auto start = std::chrono::steady_clock::now();
  auto res = client.Get("/new");
  std::printf("[ guide    ] page after %.0f ms with 100 idle and 8 slow connections open\n", msSince(start));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, page);

  for (auto& t : slow) t.join();
  EXPECT_EQ(slowClosedByServer, 8);
  int idleClosed = 0;
  for (int fd : idle) {
    idleClosed += readUntilClosed(fd, std::chrono::seconds(10)) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(idleClosed, 100);
}

// Clients that hold connections open against the server from one thread: slow ones send one line
// of a request head per tick, the head whole after SLOW_HEAD_LINES ticks; idle ones send nothing.
// A client the server drops connects again at the next tick. Runs for at most `ticks` ticks or
// until stopped.
class Crowd {
 public:
  static constexpr int SLOW_HEAD_LINES = 12;

  Crowd(int port, int slow, int idle, int ticks) : port_(port), budget_(ticks) {
    clients_.resize(static_cast<size_t>(slow + idle));
    for (int i = 0; i < slow; ++i) clients_[static_cast<size_t>(i)].slow = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  int ticks() const { return ticks_; }
  int open() const { return open_; }
  bool over() const { return over_; }
  int reopened() const { return reopened_; }
  // Slow clients whose connection the server has ended at least once.
  int slowEnded() const { return slowEnded_; }
  // Replies the slow clients got: the server waited for a head to its end.
  int slowAnswered() const { return slowAnswered_; }

 private:
  struct Client {
    bool slow = false;
    int fd = -1;
    bool connecting = false;
    int lines = 0;
    bool ended = false;
  };

  void open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    c.connecting = true;
    c.lines = 0;
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      connected(c);
    } else if (errno != EINPROGRESS) {
      drop(c);
    }
  }
  void connected(Client& c) {
    c.connecting = false;
    if (c.slow) sendLine(c);
  }
  void sendLine(Client& c) {
    if (c.lines > SLOW_HEAD_LINES) return;
    const std::string line = c.lines == 0                 ? "GET /slow HTTP/1.1\r\n"
                             : c.lines == SLOW_HEAD_LINES ? "\r\n"
                                                          : "X-Line-" + std::to_string(c.lines) + ": 1\r\n";
    ++c.lines;
    if (!sendAll(c.fd, line)) drop(c);
  }
  void drop(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.connecting = false;
  }

  void run() {
    const auto interval = std::chrono::milliseconds(500);
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; tick < budget_ && !stop_; ++tick) {
      for (Client& c : clients_) {
        if (c.fd < 0) {
          if (tick > 0) ++reopened_;
          open(c);
        } else if (c.slow && !c.connecting) {
          sendLine(c);
        }
      }
      next += interval;
      // Until the next tick: connections that complete, and those the server ends.
      for (auto now = std::chrono::steady_clock::now(); now < next && !stop_; now = std::chrono::steady_clock::now()) {
        std::vector<pollfd> fds;
        std::vector<Client*> of;
        for (Client& c : clients_) {
          if (c.fd < 0) continue;
          fds.push_back({c.fd, static_cast<short>(c.connecting ? POLLOUT : POLLIN), 0});
          of.push_back(&c);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count() + 1, 100))) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          Client& c = *of[i];
          if (fds[i].revents == 0) continue;
          if (c.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
              drop(c);
            } else {
              connected(c);
            }
            continue;
          }
          char buf[4096];
          ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0 && c.slow) ++slowAnswered_;
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            if (c.slow && !std::exchange(c.ended, true)) ++slowEnded_;
            drop(c);
          }
        }
        int count = 0;
        for (const Client& c : clients_) count += c.fd >= 0 && !c.connecting ? 1 : 0;
        open_ = count;
      }
      ticks_ = tick + 1;
    }
    over_ = true;
    for (Client& c : clients_) drop(c);
  }

  const int port_;
  const int budget_;
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::atomic<int> ticks_{0};
  std::atomic<int> open_{0};
  std::atomic<int> reopened_{0};
  std::atomic<int> slowEnded_{0};
  std::atomic<int> slowAnswered_{0};
  std::thread thread_;
};

// Descriptors for this many connections, both of whose ends live in this process: the soft limit
// is raised as far as the hard one allows. Returns how many connections fit.
int roomForConnections(int wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t need = static_cast<rlim_t>(wanted) * 2 + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min(need, lim.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
    (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur >= need ? wanted : static_cast<int>((lim.rlim_cur - 256) / 2);
}

// Many clients that send their heads slowly or nothing at all, reconnecting when dropped, do not
// keep a normal client from being answered: its requests all get the page while the crowd is
// still there and still sending, long before the crowd's time is up.
TEST(GuideServer, ANormalClientIsAnsweredBesideACrowdOfSlowAndIdleClients) {
  // Each on a connection of its own, as the client keeps none open.
  constexpr int REQUESTS = 10;
  const std::string page = *RenderGuidePage(GUIDE);
  // The crowd's time in ticks of 500 ms: with slow clients, time enough for a slow head three
  // times over.
  struct Case {
    std::string name;
    int slow, idle, ticks;
  };
  const std::vector<Case> cases = {
      {"300 slow", 300, 0, 40},
      {"1,000 idle", 0, 1000, 10},
      {"300 slow and 1,000 idle", 300, 1000, 40},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const int fit = roomForConnections(c.slow + c.idle + 8);
    if (fit < c.slow + c.idle + 8) {
      c.idle = std::max(0, fit - 8 - c.slow);
      std::printf("[ guide    ] descriptor limit: %s with %d idle clients only\n", c.name.c_str(), c.idle);
    }
    RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
    Crowd crowd(server.port(), c.slow, c.idle, c.ticks);
    // Until the crowd is there: most of it connected, and every slow client given up once by the
    // server, which does not wait for a head that comes line by line, and connected again.
    const int crowdSize = c.slow + c.idle;
    ASSERT_TRUE(fixtures::WaitUntil([&] {
      return (crowd.ticks() >= 2 && crowd.open() >= crowdSize * 3 / 4 && crowd.slowEnded() == c.slow) || crowd.over();
    }));

    auto start = std::chrono::steady_clock::now();
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    int answered = 0;
    for (int i = 0; i < REQUESTS; ++i) {
      auto res = client.Get("/normal" + std::to_string(i));
      if (res && res->status == 200 && res->body == page) ++answered;
    }
    const int openAtEnd = crowd.open();
    const bool crowdOverAtEnd = crowd.over();
    std::printf("[ guide    ] %s: %d of %d requests answered after %.0f ms, %d crowd connections open, %d reopened\n",
                c.name.c_str(), answered, REQUESTS, msSince(start), openAtEnd, crowd.reopened());
    EXPECT_EQ(answered, REQUESTS);
    EXPECT_FALSE(crowdOverAtEnd) << "the crowd's time was up before the slow clients were given up and the normal "
                                    "client was answered";
    EXPECT_GE(openAtEnd, crowdSize / 2) << "the crowd was not there";
    EXPECT_EQ(crowd.slowAnswered(), 0) << "a head sent line by line was waited for";
  }
}

// The whole reply to one GET that asks to close, as it is sent.
std::string closingReply(const std::string& page) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + page;
}

// A browser's request on a connection of its own: what the server sent before it closed, or
// before limit passed (connecting included).
std::string askOnce(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string in;
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (connected && sendAll(fd, "GET /normal HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    bool closed = false;
    in = readUntilClosed(fd,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::max(deadline - std::chrono::steady_clock::now(), Clock::duration::zero())),
                         closed);
  }
  ::close(fd);
  return in;
}

// How many of `tries` requests of a normal client got the whole expected reply within 3 s.
int answeredOf(int port, const std::string& expected, int tries) {
  int answered = 0;
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    std::string reply = askOnce(port, std::chrono::seconds(3));
    if (reply == expected) {
      ++answered;
    } else {
      ADD_FAILURE() << reply.size() << " bytes before the deadline: " << reply.substr(0, 200);
    }
  }
  return answered;
}

// Threads that each open connections at a steady pace until stopped, within a count and a time,
// and run visit on each; stopping ends every wait of theirs at once.
class Flood {
 public:
  using Visit = std::function<void(int thread, int fd, Flood& flood)>;
  Flood(int port, int threads, int perSecond, int perThread, Visit visit) : port_(port), visit_(std::move(visit)) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, perSecond, perThread] { run(t, perSecond, perThread); });
  }
  ~Flood() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int opened() const { return opened_; }
  // A thread has used up its count or its time.
  bool over() const { return over_; }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

 private:
  void run(int thread, int perSecond, int perThread) {
    const auto interval = std::chrono::microseconds(1'000'000 / perSecond);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < perThread && std::chrono::steady_clock::now() - start < std::chrono::seconds(60); ++i) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
      }
      next += interval;
      int fd = connectTo(port_);
      if (fd < 0) continue;
      ++opened_;
      visit_(thread, fd, *this);
    }
    over_ = true;
  }

  const int port_;
  Visit visit_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> opened_{0};
  std::atomic<bool> over_{false};
  std::vector<std::thread> threads_;
};

// Descriptors a flood thread holds, oldest first; each past `most` is closed.
class Held {
 public:
  explicit Held(size_t most) : most_(most) {}
  ~Held() {
    for (int fd : fds_) ::close(fd);
  }
  void add(int fd) {
    fds_.push_back(fd);
    while (fds_.size() > most_) {
      ::close(fds_.front());
      fds_.pop_front();
    }
  }

 private:
  size_t most_;
  std::deque<int> fds_;
};

// Crowds that open connections and send GETs, ten pipelined on each, reading the replies or not, do
// not keep a normal client waiting: each of its requests gets the whole page long before its
// deadline, while the crowd is still there.
TEST(GuideServer, ANormalClientIsAnsweredBesideACrowdOfPipelinedRequests) {
  constexpr int TRIES = 10;
  // The real guide: its page takes as long to make as the one users get.
  RunningServer server(EmbeddedGuide);
  const std::string expected = closingReply(*RenderGuidePage(*EmbeddedGuide()));
  std::string tenGets;
  for (int i = 0; i < 10; ++i) tenGets += "GET /crowd HTTP/1.1\r\nHost: x\r\n\r\n";
  // Per thread; the last ones are the readers'.
  std::vector<std::unique_ptr<Held>> held;
  for (int t = 0; t < 4; ++t) held.push_back(std::make_unique<Held>(100));
  Flood crowd(server.port(), 4, 100, 3000, [&](int thread, int fd, Flood& flood) {
    const bool reader = thread == 3;
    if (!sendAll(fd, tenGets) || reader) {
      bool closed = false;
      if (reader && !flood.stopping()) (void)readUntilClosed(fd, std::chrono::seconds(5), closed);
      ::close(fd);
      return;
    }
    held[static_cast<size_t>(thread)]->add(fd);
  });
  ASSERT_TRUE(fixtures::WaitUntil([&] { return crowd.opened() >= 1000 || crowd.over(); }));

  const auto start = Clock::now();
  const int answered = answeredOf(server.port(), expected, TRIES);
  const bool overAtEnd = crowd.over();
  const int opened = crowd.opened();
  crowd.stop();
  std::printf("[ guide    ] pipelined crowd: %d of %d answered in %.0f ms, %d crowd connections\n", answered, TRIES,
              msSince(start), opened);
  EXPECT_EQ(answered, TRIES);
  EXPECT_FALSE(overAtEnd) << "the crowd was gone before the normal client was done";
}

// A guide server in a child process whose descriptor limit is `limit`, killed at the end.
class ServerUnderLimit {
 public:
  explicit ServerUnderLimit(rlim_t limit) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipeFds[0]);
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = std::min(limit, lim.rlim_max);
      int port = -1;
      if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
        GuideServer server(EmbeddedGuide);
        if (!server.Bind("127.0.0.1", 0)) port = server.Port();
        (void)!::write(pipeFds[1], &port, sizeof port);
        ::close(pipeFds[1]);
        if (port > 0) (void)server.Serve();
      } else {
        (void)!::write(pipeFds[1], &port, sizeof port);
      }
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    if (pid_ < 0 || ::read(pipeFds[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    ::close(pipeFds[0]);
  }
  ~ServerUnderLimit() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

// Under a descriptor limit of 64 the server holds few connections, and a flood of them takes the
// places over and over: some send nothing, some a GET whose reply they never read. A normal
// client's connection, whose request has arrived, is never the one given up: each of its requests
// gets the whole page.
TEST(GuideServer, ANormalClientIsAnsweredBesideAFloodUnderALowDescriptorLimit) {
  constexpr int TRIES = 20;
  ServerUnderLimit server(64);
  ASSERT_GT(server.port(), 0);
  const std::string expected = closingReply(*RenderGuidePage(*EmbeddedGuide()));
  constexpr int THREADS = 12;
  std::vector<std::unique_ptr<Held>> held;
  for (int t = 0; t < THREADS; ++t) held.push_back(std::make_unique<Held>(4));
  Flood flood(server.port(), THREADS, 200, 12000, [&](int thread, int fd, Flood& /*flood*/) {
    if (thread % 2 == 1) (void)sendAll(fd, "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    held[static_cast<size_t>(thread)]->add(fd);
  });
  ASSERT_TRUE(fixtures::WaitUntil([&] { return flood.opened() >= 2000 || flood.over(); }));

  const auto start = Clock::now();
  const int answered = answeredOf(server.port(), expected, TRIES);
  const bool overAtEnd = flood.over();
  const int opened = flood.opened();
  flood.stop();
  std::printf("[ guide    ] flood under 64 descriptors: %d of %d answered in %.0f ms, %d flood connections\n", answered,
              TRIES, msSince(start), opened);
  EXPECT_EQ(answered, TRIES);
  EXPECT_FALSE(overAtEnd) << "the flood was over before the normal client was done";
}

// How the server finds where a request's body ends, and what it refuses. A case whose connection
// stays open is followed by a plain GET on the same connection, which must get the page.
TEST(GuideServer, FindsTheEndOfEveryBodyAndRefusesWhatItCannotFrame) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string page = *RenderGuidePage(GUIDE);
  struct Case {
    std::string name, request, status;
    bool staysOpen;
  };
  const std::string big = std::to_string(GUIDE_MAX_BODY + 1);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx", GUIDE_MAX_BODY + 1);
  const std::vector<Case> cases = {
      {"chunked body with extension and trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n3\r\nGET\r\n0\r\nT: v\r\n\r\n", "200",
       true},
      {"length in lower case and a pipelined body", "PUT / HTTP/1.1\r\ncontent-length: 14\r\n\r\nGET / HTTP/1.1", "200",
       true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "200", true},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "200", false},
      {"Connection: close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "200", false},
      {"not a request line", "hello\r\n\r\n", "400", false},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", "400", false},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "400", false},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400", false},
      {"blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 4\r\n\r\nabcd", "400", false},
      {"coding without chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "400", false},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400", false},
      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: " + big + "\r\n\r\n", "413", false},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", "413", false},
      {"chunk over the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n",
       "413", false},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", "431", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request));
    std::string reply = readReply(fd, false);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << reply.substr(0, 300);
    if (c.status == "200") {
      EXPECT_NE(reply.find("\r\n\r\n" + page), std::string::npos);
    }
    EXPECT_EQ(reply.find("Connection: close\r\n") == std::string::npos, c.staysOpen) << reply.substr(0, 300);
    if (c.staysOpen) {
      ASSERT_TRUE(sendAll(fd, "GET /next HTTP/1.1\r\n\r\n"));
      reply = readReply(fd, false);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
      EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, page.size());
    } else {
      EXPECT_TRUE(readUntilClosed(fd, std::chrono::seconds(10)));
    }
    ::close(fd);
  }
}

// A client that asks before sending its body is told to go on, and then gets the page.
TEST(GuideServer, AnswersExpectContinueBeforeTheBody) {
  RunningServer server([] { return util::Result<std::string>(std::string(GUIDE)); });
  const std::string page = *RenderGuidePage(GUIDE);
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(readReply(fd, false), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(sendAll(fd, "hello"));
  std::string reply = readReply(fd, false);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 300);
  EXPECT_NE(reply.find("\r\n\r\n" + page), std::string::npos);
  ::close(fd);
}

// A port someone listens on is refused, whether held by a plain socket or by another guide server
// (which must not share it).
TEST(GuideServer, BusyPortIsRefused) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  int plainPort = ntohs(addr.sin_port);

  RunningServer first([] { return util::Result<std::string>(std::string(GUIDE)); });
  for (int port : {plainPort, first.port()}) {
    SCOPED_TRACE(port);
    GuideServer second;
    util::Error err = second.Bind("127.0.0.1", port);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Address already in use");
    EXPECT_EQ(second.Port(), 0);
  }
  ::close(held);
}

// Binding every interface also answers on the loopback addresses of both families where present.
TEST(GuideServer, BindAllReachesLoopback) {
  int port = 0;
  {
    GuideServer free;
    ASSERT_FALSE(free.Bind("127.0.0.1", 0));
    port = free.Port();
  }
  GuideServer probe([] { return util::Result<std::string>(std::string(GUIDE)); });
  util::Error err = probe.BindAll(port);
  ASSERT_FALSE(err) << err.Text();
  std::thread serving([&] { (void)probe.Serve(); });
  httplib::Client v4("127.0.0.1", port);
  auto res = v4.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  httplib::Client v6("::1", port);
  if (auto r6 = v6.Get("/")) {
    EXPECT_EQ(r6->status, 200);
  }
  probe.Stop();
  serving.join();
}

TEST(GuideServer, StopBeforeServeAndDestroyWithoutServingFreeThePort) {
  int port = 0;
  {
    GuideServer unused;
    ASSERT_FALSE(unused.Bind("127.0.0.1", 0));
    port = unused.Port();
  }
  GuideServer again;
  ASSERT_FALSE(again.Bind("127.0.0.1", port));
  again.Stop();
  EXPECT_FALSE(again.Serve());  // returns at once
}

// A guide that cannot be read is the command's unexpected failure, returned by Serve before it
// answers anything: status 255, its line printed once.
TEST(GuideServer, UnreadableGuideEndsTheCommandWith255) {
  GuideServer server([] { return schemas::AssetFrom({}, "README.md"); });
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  // Sent before the server serves: all of them are there when the first one fails.
  std::vector<int> clients;
  for (int i = 0; i < GUIDE_WORKERS * 2; ++i) {
    int fd = connectTo(server.Port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ::testing::internal::CaptureStdout();
  int status = logging::RunToExit([&] { return logging::ExitStatusOf(server.Serve()); });
  std::string out = ::testing::internal::GetCapturedStdout();
  for (int fd : clients) ::close(fd);
  EXPECT_EQ(status, 255);
  // Printed once, however many requests failed at the same time.
  EXPECT_EQ(out, "Error processing command :  Asset README.md not found\n");
}

TEST(GuideServer, ShowguideRowNeedsNoDevice) {
  const auto& rows = FrontEndHandlers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "showguide");
  EXPECT_EQ(rows[0].needs, dispatch::Needs::NoDevice);
}

}  // namespace
}  // namespace zarn::cli

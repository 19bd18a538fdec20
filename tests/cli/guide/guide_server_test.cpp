#include "cli/guide/guide_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

#include "cli/handlers.hpp"
#include "dispatch/command_map.hpp"
#include "logging/logger.hpp"
#include "schemas/bindata.hpp"

namespace zarn::cli {
namespace {

const char* const GUIDE = "# Guide\n\nOne 100% true note.[^n]\n\n[^n]: The note.\n";

// A guide server on a free loopback port, serving on its own thread for the test's lifetime.
class RunningServer {
 public:
  explicit RunningServer(GuideSource source) : server_(std::move(source)) {
    util::Error err = server_.Bind("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { result_ = server_.Serve(); });
    for (int i = 0; i < 2000 && !server_.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  int before = reads;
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
  // Rendered anew for every request: nothing is cached.
  EXPECT_EQ(reads - before, static_cast<int>(cases.size()));

  httplib::Result head = client.Head("/any");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST(GuideServer, TakesEachRequestsGuideFromTheSource) {
  std::atomic<int> n{0};
  RunningServer server([&n] { return util::Result<std::string>("# Version " + std::to_string(++n) + "\n"); });
  httplib::Client client("127.0.0.1", server.port());
  auto first = client.Get("/");
  auto second = client.Get("/");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->body.find("Version 1</h1>"), std::string::npos);
  EXPECT_NE(second->body.find("Version 2</h1>"), std::string::npos);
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
  for (int i = 0; i < 2000 && !probe.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// A guide that cannot be read ends the command the way every failed check does: the request
// thread stops the server and the end reaches the thread that serves, with status 255.
TEST(GuideServer, UnreadableGuideEndsTheCommandWith255) {
  GuideServer server([] { return schemas::AssetFrom({}, "README.md"); });
  ASSERT_FALSE(server.Bind("127.0.0.1", 0));
  std::atomic<bool> served{false};
  std::thread client([&] {
    httplib::Client c("127.0.0.1", server.Port());
    for (int i = 0; i < 500 && !served; ++i) {
      (void)c.Get("/");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ::testing::internal::CaptureStdout();
  int status = logging::RunToExit([&] {
    (void)server.Serve();
    return 0;
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  served = true;
  client.join();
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

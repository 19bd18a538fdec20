// The limits of a transfer against servers that misbehave: silent, dripping, endless. The limits
// are shortened to seconds; each request is bounded by a generous wait so that a limit that does
// not work fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/raw_server.hpp"
#include "fakes/read_pace.hpp"
#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using fakes::RawServer;
using Clock = std::chrono::steady_clock;

struct Outcome {
  util::Result<Response> result;
  double seconds = 0;
};

Outcome doBounded(Request req, std::chrono::seconds bound = 120s) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<util::Result<Response>> result;
  };
  auto state = std::make_shared<State>();
  auto start = Clock::now();
  std::thread([state, req = std::move(req)] {
    auto r = Do(req);
    std::lock_guard lock(state->m);
    state->result = std::move(r);
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->m);
  if (!state->cv.wait_for(lock, bound, [&] { return state->result.has_value(); })) {
    return {util::Error::New("the request was still running after " + std::to_string(bound.count()) + " s"), 0};
  }
  return {std::move(*state->result), std::chrono::duration<double>(Clock::now() - start).count()};
}

Request shortLimits(std::string url) {
  Request req;
  req.url = std::move(url);
  req.connectTimeoutSeconds = 2;
  req.timeoutSeconds = 3;
  req.inactivitySeconds = 2;
  return req;
}

const std::string OK_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n";

long rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST(HttpLimits, DefaultsAreTheDocumentedLimits) {
  Request req;
  EXPECT_EQ(req.connectTimeoutSeconds, 30);
  EXPECT_EQ(req.timeoutSeconds, 600);
  EXPECT_EQ(req.inactivitySeconds, 60);
  EXPECT_EQ(req.maxBodyInMemory, uint64_t{256} << 20);
}

// Each misbehaving server ends the request with a transport error naming the limit it hit.
TEST(HttpLimits, MisbehavingServersEndWithTheLimitTheyHit) {
  fakes::TempDir dir;
  struct Case {
    std::string name;
    RawServer::Script script;
    bool https = false;
    std::string method = "GET";
    size_t uploadBytes = 0;
    std::string mentions;
    int receiveBuffer = 0;  // the server's SO_RCVBUF (0: the system's)
  };
  const std::vector<Case> cases = {
      {"accepts and never answers (http)",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         RawServer::Pause(1h, stop);
       },
       false, "GET", 0, "reply time-out: no reply within 3 seconds of sending the request"},
      {"accepts and never answers (https: the handshake stalls)",
       [](int, const std::atomic<bool>& stop) { RawServer::Pause(1h, stop); }, true, "GET", 0,
       "connect time-out: no connection within 2 seconds"},
      {"answers one byte per second",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         std::string reply = OK_HEAD + std::string(1000, 'x');
         for (char c : reply) {
           if (!RawServer::Send(fd, std::string_view(&c, 1)) || !RawServer::Pause(1s, stop)) return;
         }
       },
       false, "GET", 0, "reply time-out"},
      {"body drips slower than a byte per second",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         if (!RawServer::Send(fd, OK_HEAD + "{\"a\":")) return;
         while (RawServer::Pause(3s, stop) && RawServer::Send(fd, " ")) {
         }
       },
       false, "GET", 0, "inactivity time-out: less than 1 byte per second for 2 seconds"},
      {"stops taking the upload",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         RawServer::Pause(1h, stop);
       },
       false, "POST", 64u << 20, "inactivity time-out"},
      // A body that fits the client's socket buffers is handed to the kernel at once; what the
      // device's small window holds of it is all it acknowledges while it reads a byte every 3 s.
      {"takes a small upload slower than a byte per second",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         while (RawServer::Skip(fd, 1) && RawServer::Pause(3s, stop)) {
         }
       },
       false, "POST", 24000, "inactivity time-out: less than 1 byte per second for 2 seconds", 4 << 10},
      // The device may be silent while it takes an upload: that wait is not inactivity.
      {"takes the upload, then stays silent",
       [](int fd, const std::atomic<bool>& stop) {
         RawServer::ReadHead(fd);
         RawServer::Skip(fd, 1u << 20);
         RawServer::Pause(1h, stop);
       },
       false, "POST", 1u << 20, "reply time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script, c.receiveBuffer);
    Request req = shortLimits(server.url(c.https) + "/api/tokenservice");
    req.method = c.method;
    if (c.uploadBytes) req.body = std::string(c.uploadBytes, 'u');
    Outcome out = doBounded(req);
    std::printf("[ limits   ] %s: ended after %.1f s\n", c.name.c_str(), out.seconds);
    ASSERT_FALSE(out.result.ok());
    EXPECT_TRUE(out.result.error().Is<TransportError>()) << out.result.error().Text();
    EXPECT_NE(out.result.error().Text().find(c.mentions), std::string::npos) << out.result.error().Text();
    EXPECT_EQ(server.Accepted(), 1);
  }
}

// The limit is on the bytes that go out over every window of its length, not over fixed windows:
// a device that takes a MiB, then stalls for longer than the limit while it still takes a little,
// gets the whole upload, every stall having held the client back; one that stops taking ends the
// upload with the inactivity error while it waits (it reads on only when the test ends, so a
// client without the limit fails with another error). The device's receive buffer is small, so
// that what it leaves unread stays in the client's queue.
TEST(HttpLimits, TheUploadLimitHoldsOverEveryWindow) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    std::string name;
    long limit;
    fakes::ReadPace pace;
    uint64_t size;
    std::string mentions;  // empty: the upload is taken and answered
    int stalls = 0;        // that held the client back
  };
  const std::vector<Case> cases = {
      {"a device that stalls but keeps taking", 2, fakes::ReadPace::Bursts(MiB, 4500ms, 3), 12 * MiB, "", 3},
      {"a device that stops taking", 4, fakes::ReadPace::StopsAfter(4 * MiB), 64 * MiB,
       "inactivity time-out: less than 1 byte per second for 4 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto taken = std::make_shared<std::atomic<uint64_t>>(0);
    auto held = std::make_shared<std::atomic<int>>(0);
    RawServer server(
        [&c, taken, held](int fd, const std::atomic<bool>& stop) {
          RawServer::ReadHead(fd);
          fakes::ReadPace pace = c.pace;
          while (*taken < c.size) {
            const uint64_t piece = std::min<uint64_t>(16 << 10, c.size - *taken);
            if (!RawServer::Skip(fd, piece)) return;
            *taken += piece;
            if (!pace.AfterRead(fd, *taken)) {
              (void)RawServer::Pause(1min, stop);  // until the test ends
              return;
            }
          }
          *held = pace.StallsHeld();
          RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        },
        16 << 10);
    Request req = shortLimits(server.url() + "/api/upload");
    req.method = "POST";
    req.inactivitySeconds = c.limit;
    req.body = std::string(c.size, 'u');
    Outcome out = doBounded(req);
    std::printf("[ limits   ] %s: ended after %.1f s\n", c.name.c_str(), out.seconds);
    if (c.mentions.empty()) {
      ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
      EXPECT_EQ(out.result->status, 200);
      EXPECT_EQ(out.result->body, "ok");
      EXPECT_EQ(taken->load(), c.size);
      EXPECT_EQ(held->load(), c.stalls) << "stalls that held the client back";
    } else {
      ASSERT_FALSE(out.result.ok()) << "status " << out.result->status;
      EXPECT_TRUE(out.result.error().Is<TransportError>()) << out.result.error().Text();
      EXPECT_NE(out.result.error().Text().find(c.mentions), std::string::npos) << out.result.error().Text();
    }
  }
}

// An interrupted download leaves no file behind.
TEST(HttpLimits, StalledDownloadLeavesNothing) {
  fakes::TempDir dir;
  RawServer server([](int fd, const std::atomic<bool>& stop) {
    RawServer::ReadHead(fd);
    if (RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'd'))) {
      RawServer::Pause(1h, stop);
    }
  });
  Request req = shortLimits(server.url() + "/image.tar");
  req.downloadTo = dir.file("image.tar");
  Outcome out = doBounded(req);
  ASSERT_FALSE(out.result.ok());
  EXPECT_NE(out.result.error().Text().find("inactivity time-out"), std::string::npos) << out.result.error().Text();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Zero turns a limit off: a server that keeps the client waiting longer than the limits above.
TEST(HttpLimits, ZeroMeansNoLimit) {
  RawServer server([](int fd, const std::atomic<bool>& stop) {
    RawServer::ReadHead(fd);
    if (!RawServer::Pause(3s, stop) || !RawServer::Send(fd, OK_HEAD + std::string(500, 'a'))) return;
    if (!RawServer::Pause(3s, stop)) return;
    RawServer::Send(fd, std::string(500, 'b'));
  });
  struct Case {
    std::string name;
    long timeout, inactivity;
    std::string mentions;  // empty: the request succeeds
  };
  const std::vector<Case> cases = {
      {"no limits", 0, 0, ""},
      {"reply limit only", 1, 0, "reply time-out: no reply within 1 seconds"},
      {"inactivity limit only", 0, 1, "inactivity time-out: less than 1 byte per second for 1 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = server.url() + "/build";
    req.timeoutSeconds = c.timeout;
    req.inactivitySeconds = c.inactivity;
    req.maxBodyInMemory = 0;
    Outcome out = doBounded(req);
    if (c.mentions.empty()) {
      ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
      EXPECT_EQ(out.result->body, std::string(500, 'a') + std::string(500, 'b'));
    } else {
      ASSERT_FALSE(out.result.ok());
      EXPECT_NE(out.result.error().Text().find(c.mentions), std::string::npos) << out.result.error().Text();
    }
  }
}

// Peak growth of this process's memory while f runs, in KiB.
template <class F>
long peakGrowthKiB(F&& f) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = rssKiB("VmRSS:");
  f();
  return rssKiB("VmHWM:") - before;
}

// An endless chunked body at full speed: kept in memory it ends at the cap; given to a callback
// or written to a file it is not capped. Memory stays far below what the server sends.
TEST(HttpLimits, CapAppliesOnlyToRepliesKeptInMemory) {
  fakes::TempDir dir;
  const uint64_t cap = 8u << 20;
  // One counter per server: the endless server's last send may land after the finite one starts.
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> sentFinite{0};
  auto chunked = [](std::atomic<uint64_t>& counter, uint64_t total) {
    return [&counter, total](int fd, const std::atomic<bool>&) {
      RawServer::ReadHead(fd);
      if (!RawServer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
      while (counter < total && RawServer::Send(fd, chunk)) counter += 0x10000;
      RawServer::Send(fd, "0\r\n\r\n");
    };
  };
  RawServer endless(chunked(sent, UINT64_MAX));
  RawServer finite(chunked(sentFinite, 8 * cap));

  Request req = shortLimits(endless.url() + "/logs");
  req.maxBodyInMemory = cap;
  Outcome out{Response{}, 0};
  long growth = peakGrowthKiB([&] { out = doBounded(req); });
  std::printf("[ limits   ] kept in memory: %llu MiB sent, stopped at the cap, peak growth %ld KiB\n",
              static_cast<unsigned long long>(sent.load() >> 20), growth);
  ASSERT_FALSE(out.result.ok());
  EXPECT_TRUE(out.result.error().Is<TransportError>());
  EXPECT_NE(out.result.error().Text().find("reply too large: a reply kept in memory may not exceed 8 MiB"),
            std::string::npos)
      << out.result.error().Text();
  EXPECT_GE(sent.load(), cap);
  EXPECT_LT(growth, 4 * static_cast<long>(cap >> 10));

  uint64_t streamed = 0;
  req.onData = [&](std::string_view d) {
    streamed += d.size();
    return streamed < 8 * cap;
  };
  growth = peakGrowthKiB([&] { out = doBounded(req); });
  std::printf("[ limits   ] to a callback: %llu MiB streamed, peak growth %ld KiB\n",
              static_cast<unsigned long long>(streamed >> 20), growth);
  ASSERT_FALSE(out.result.ok());
  EXPECT_NE(out.result.error().Text().find("transfer aborted by the receiver"), std::string::npos)
      << out.result.error().Text();
  EXPECT_GE(streamed, 8 * cap);
  EXPECT_LT(growth, static_cast<long>(cap >> 10));

  Request download = shortLimits(finite.url() + "/image.tar");
  download.maxBodyInMemory = cap;
  download.downloadTo = dir.file("image.tar");
  growth = peakGrowthKiB([&] { out = doBounded(download); });
  std::printf("[ limits   ] to a file: %llu MiB, peak growth %ld KiB\n",
              static_cast<unsigned long long>(sentFinite.load() >> 20), growth);
  ASSERT_TRUE(out.result.ok()) << out.result.error().Text();
  EXPECT_EQ(std::filesystem::file_size(dir.file("image.tar")), 8 * cap);
  EXPECT_LT(growth, static_cast<long>(cap >> 10));
}

}  // namespace
}  // namespace zarn::net

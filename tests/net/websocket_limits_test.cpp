// The WebSocket client's time limit: the connection and its handshakes end within the connect
// limit, shortened here to a second; a generous bound turns a limit that does not work into a
// failure instead of a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/raw_server.hpp"
#include "net/websocket.hpp"

namespace zarn::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WebSocketLimits, TheLimitsAreThoseOfTheHttpClient) {
  EXPECT_EQ(WebSocketOptions{}.connectTimeoutSeconds, Request{}.connectTimeoutSeconds);
  EXPECT_EQ(WebSocketOptions{}.inactivitySeconds, Request{}.inactivitySeconds);
}

TEST(WebSocketLimits, AStalledTlsHandshakeEndsTheDialWithinTheLimit) {
  fakes::RawServer silent([](int, const std::atomic<bool>& stop) { fakes::RawServer::Pause(1h, stop); });
  WebSocketOptions o;
  o.url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws";
  o.connectTimeoutSeconds = 1;
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<util::Error> error;
  };
  auto state = std::make_shared<State>();
  const auto start = Clock::now();
  std::thread([state, o] {
    auto ws = WebSocket::Dial(o);
    std::lock_guard lock(state->m);
    state->error = ws ? util::Error() : ws.error();
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->m);
  ASSERT_TRUE(state->cv.wait_for(lock, 60s, [&] { return state->error.has_value(); }))
      << "the dial was still running after 60 s";
  const auto took = Clock::now() - start;
  ASSERT_TRUE(*state->error) << "a silent server was accepted";
  EXPECT_TRUE(state->error->Is<TransportError>());
  EXPECT_NE(state->error->Text().find("tls handshake"), std::string::npos) << state->error->Text();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace zarn::net

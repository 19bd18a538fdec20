#pragma once
// The time limits of one HTTP transfer, and the list of the sockets libcurl opens, through which a
// transfer finds its own and counts what the peer acknowledged. Not for use outside src/net.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "net/inactivity.hpp"

namespace zarn::net::http_internal {

// libcurl's socket callbacks: every socket a transfer opens is listed until libcurl closes it,
// and none is handed to the programs the tool runs.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address);
int closeSocket(void*, curl_socket_t fd);

// The time limits of a request, checked from libcurl's progress callback, which runs at least once
// a second even while nothing moves. A transfer connects, sends, waits for the reply's head, then
// receives; a server may answer before the body is sent, which skips the wait. A body that fits
// the socket buffers is handed to the kernel at once: while it goes out, what the peer
// acknowledged counts, and the request is sent once nothing waits for an acknowledgement.
struct TransferWatch {
  using Clock = std::chrono::steady_clock;
  enum class Phase { Connecting, Sending, Waiting, Receiving };

  CURL* curl = nullptr;
  long replyTimeoutSeconds = 0;  // 0: none
  uint64_t uploadSize = 0;
  bool headDone = false;  // the final (non-1xx) reply head is complete
  uint64_t received = 0;  // reply bytes, head and body

  Phase phase = Phase::Connecting;
  Clock::time_point since;  // when the wait began
  InactivityRule inactivity{0};
  std::string limitHit;  // the limit that ended the transfer, if one did

  // False once a limit is hit (limitHit names it); sent is what libcurl handed to the kernel.
  bool check(uint64_t sent);
  // libcurl's progress callback over a TransferWatch.
  static int callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

 private:
  void enter(Phase p, Clock::time_point now, uint64_t moved);
  std::optional<int> transferSocket();
  uint64_t taken(uint64_t handed);
  bool waitsForAcknowledgement();

  std::pair<long, long> socketPorts_{0, 0};  // local and peer, of the socket found
  std::optional<int> socket_;
};

}  // namespace zarn::net::http_internal

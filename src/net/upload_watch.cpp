#include "net/upload_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "util/unique_fd.hpp"

namespace zarn::net::http_internal {

namespace {

// The sockets of libcurl's connections, so that a transfer finds the one it runs on: libcurl names
// it only once the transfer is over.
class OpenSockets {
 public:
  void Add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  void Remove(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }
  // The socket connected from that local port to that port of the peer.
  std::optional<int> Find(long localPort, long peerPort) {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) {
      if (portOf(fd, ::getsockname) == localPort && portOf(fd, ::getpeername) == peerPort) return fd;
    }
    return std::nullopt;
  }

 private:
  static long portOf(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t len = sizeof address;
    if (name(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  }

  std::mutex mutex_;
  std::vector<int> fds_;
};

OpenSockets& openSockets() {
  static auto* sockets = new OpenSockets;
  return *sockets;
}

}  // namespace

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) openSockets().Add(fd);
  return fd;
}

int closeSocket(void*, curl_socket_t fd) {
  openSockets().Remove(fd);
  return util::UniqueFd(fd).Close() ? 1 : 0;
}

void TransferWatch::enter(Phase p, Clock::time_point now, uint64_t moved) {
  phase = p;
  since = now;
  inactivity.Restart(now, moved);
}

// Looked up among the open sockets only when the connection's ports change: the progress callback
// runs for every chunk of a body.
std::optional<int> TransferWatch::transferSocket() {
  long localPort = 0;
  long peerPort = 0;
  if (curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &localPort) != CURLE_OK ||
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &peerPort) != CURLE_OK || localPort <= 0) {
    return std::nullopt;
  }
  if (localPort != socketPorts_.first || peerPort != socketPorts_.second) {
    socketPorts_ = {localPort, peerPort};
    socket_ = openSockets().Find(localPort, peerPort);
  }
  return socket_;
}

// What the peer took of what libcurl handed to the kernel: the bytes it acknowledged, where the
// kernel counts them.
uint64_t TransferWatch::taken(uint64_t handed) {
  const auto fd = transferSocket();
  const auto acked = fd ? TcpBytesAcked(*fd) : std::nullopt;
  return acked ? *acked : handed;
}

bool TransferWatch::waitsForAcknowledgement() {
  const auto fd = transferSocket();
  const auto unacked = fd ? TcpBytesUnacked(*fd) : std::nullopt;
  return unacked && *unacked > 0;
}

bool TransferWatch::check(uint64_t sent) {
  auto now = Clock::now();
  if (phase == Phase::Connecting) {
    // The connect time-out (libcurl's own) covers this phase, the TLS handshake included.
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0) {
      return true;
    }
    enter(Phase::Sending, now, taken(sent) + received);
  }
  if (headDone && phase != Phase::Receiving) enter(Phase::Receiving, now, sent + received);
  if (phase == Phase::Sending && sent >= uploadSize && !waitsForAcknowledgement()) {
    enter(Phase::Waiting, now, sent + received);
  }
  const uint64_t moved = (phase == Phase::Sending ? taken(sent) : sent) + received;

  if (phase == Phase::Waiting) {
    if (replyTimeoutSeconds <= 0 || now - since < std::chrono::seconds(replyTimeoutSeconds)) return true;
    limitHit =
        "reply time-out: no reply within " + std::to_string(replyTimeoutSeconds) + " seconds of sending the request";
    return false;
  }
  if (inactivity.Moving(now, moved)) return true;
  limitHit = inactivity.Message();
  return false;
}

int TransferWatch::callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  return static_cast<TransferWatch*>(self)->check(static_cast<uint64_t>(ulnow < 0 ? 0 : ulnow)) ? 0 : 1;
}

}  // namespace zarn::net::http_internal

/*
 * A listening thread hands each accepted connection to a thread of its own, which runs the script
 * on the descriptor and then closes it. The stop flag, the set of open descriptors and the list of
 * threads are shared through Impl, the last two under its mutex. Destruction relies on an order:
 * raise the flag, end the acceptor, shut the open sockets down, then join their threads.
 */
#include "fakes/raw_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zarn::fakes {

struct RawServer::Impl {
  Script script;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::set<int> open;
};

RawServer::RawServer(Script script, int receiveBuffer) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ADD_FAILURE() << "raw server: cannot listen on 127.0.0.1";
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->listenFd = fd;
  impl_->acceptor = std::thread([this] {
    Impl& impl = *impl_;
    while (!impl.stopping) {
      pollfd p{impl.listenFd, POLLIN, 0};
      // Waking every 20 ms lets the loop see the stop flag with no client connecting.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(impl.listenFd, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(impl.mutex);
      impl.open.insert(c);
      impl.connections.emplace_back([&impl, c] {
        impl.script(c, impl.stopping);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that was closed and given out again.
        std::lock_guard inner(impl.mutex);
        impl.open.erase(c);
        ::close(c);
      });
    }
  });
}

RawServer::~RawServer() {
  impl_->stopping = true;
  // Joined first, so that no connection can be added after the sweep below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (int c : impl_->open) ::shutdown(c, SHUT_RDWR);
    // Taken out under the lock but joined without it: a finishing connection needs the mutex to
    // leave the set, so joining under it would deadlock.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

std::string RawServer::url(bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string RawServer::ReadHead(int fd) {
  std::string head;
  char c;
  // One byte at a time, so that a body behind the head stays in the socket for Skip.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

bool RawServer::Skip(int fd, uint64_t n) {
  char buf[65536];
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)), 0);
    if (got <= 0) return false;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

bool RawServer::Send(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawServer::Pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopping && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !stopping;
}

}  // namespace zarn::fakes

#pragma once
// A plain TCP server on 127.0.0.1 (port 0) that runs a script for each connection, for servers
// that misbehave in ways cpp-httplib cannot: silent after accepting, dripping, endless.
//
//   fakes::RawServer silent([](int fd, const std::atomic<bool>& stopping) {
//     fakes::RawServer::ReadHead(fd);
//     fakes::RawServer::Pause(std::chrono::hours(1), stopping);
//   });
//   ... run the client against silent.url() ...
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::fakes {

class RawServer {
 public:
  // Runs on a thread of its own per accepted connection; the socket is closed when it returns.
  // `stopping` turns true when the server is destroyed, and every connection is shut down then,
  // so that blocked reads and writes return.
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // receiveBuffer (bytes, 0: the system's) is the connections' SO_RCVBUF, set before they are
  // accepted so that the window they announce is small: a peer that stops reading then stops the
  // sender's queue at once.
  explicit RawServer(Script script, int receiveBuffer = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https, for a client that only needs the address).
  std::string url(bool https = false) const;
  int Accepted() const { return accepted_; }

  // Reads up to and including the blank line that ends a request head; what was read, or less at
  // the end of the stream.
  static std::string ReadHead(int fd);
  // Reads and drops n bytes; false when the stream ends first.
  static bool Skip(int fd, uint64_t n);
  // Writes all of data; false once the peer is gone.
  static bool Send(int fd, std::string_view data);
  // Sleeps for d, or less when the server stops; false when it stops.
  static bool Pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
};

}  // namespace zarn::fakes

#include "cli/guide/guide_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/logger.hpp"
#include "util/format.hpp"

// The guide needs one page over HTTP/1.1: a loop of its own, because the packaged server library
// would map TLS and compression libraries at every start of the program.
namespace zarn::cli {

namespace {

// A client that does not take the reply for this long loses the connection.
constexpr int WRITE_TIMEOUT_SECONDS = 5;
// Request line and header fields together.
constexpr size_t MAX_HEAD = 64 * 1024;
// What is read and dropped after a refusal so that the client, still sending, gets the reply
// instead of a reset.
constexpr size_t MAX_DRAIN = 16 * GUIDE_MAX_BODY;

// SO_REUSEADDR alone: a restart need not wait for old connections, yet a port that another
// process listens on stays refused (SO_REUSEPORT would share it).
void guideSocketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
}

void setTimeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::string bindFailure(int err) {
  return err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind the address");
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last element of a comma-separated field value.
std::string_view lastElement(std::string_view value) {
  size_t comma = value.rfind(',');
  return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool hasElement(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Digits only (of the given base), without overflow past limit; false otherwise.
bool parseSize(std::string_view text, int base, size_t limit, size_t& out) {
  if (text.empty()) return false;
  size_t n = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (n > (limit - static_cast<size_t>(d)) / static_cast<size_t>(base)) {
      n = limit + 1;  // too large: the caller refuses it, the digits still have to be valid
      continue;
    }
    n = n * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  out = n;
  return true;
}

// One accepted connection: a buffer over the socket, whose time-outs bound every wait.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Appends what arrives next; false at the end of the stream, on an error or a time-out.
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line ending in CRLF, without it; false when the connection ends first or the line is
  // longer than limit (then overflowed() is true).
  bool line(std::string& out, size_t limit) {
    size_t end;
    while ((end = in_.find("\r\n", scan_)) == std::string::npos) {
      if (in_.size() > limit + 1) return overflow();
      scan_ = in_.empty() ? 0 : in_.size() - 1;
      if (!fill()) return false;
    }
    if (end > limit) return overflow();
    out.assign(in_, 0, end);
    in_.erase(0, end + 2);
    scan_ = 0;
    return true;
  }

  // Reads and drops n bytes.
  bool skip(size_t n) {
    scan_ = 0;
    while (in_.size() < n) {
      n -= in_.size();
      in_.clear();
      if (!fill()) return false;
    }
    in_.erase(0, n);
    return true;
  }

  // Ends the connection so that a reply just sent arrives even while the client is still sending:
  // the sending side is closed first and what comes in is read and dropped for a while.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    size_t dropped = 0;
    in_.clear();
    while (dropped < MAX_DRAIN && fill()) {
      dropped += in_.size();
      in_.clear();
    }
  }

  bool overflowed() const { return overflowed_; }

 private:
  bool overflow() {
    overflowed_ = true;
    return false;
  }

  int fd_;
  std::string in_;
  size_t scan_ = 0;
  bool overflowed_ = false;
};

struct Head {
  std::string method;
  bool http10 = false;
  bool close = false;  // the client asked for it
  bool hasLength = false;
  bool chunked = false;
  bool expectContinue = false;
  size_t length = 0;
};

enum class Parse { Ok, Gone, Bad, TooLarge, HeadTooLarge };

// The request line and the header fields. Gone: the connection ended or timed out first.
Parse readHead(Connection& conn, Head& head) {
  std::string line;
  size_t used = 0;
  // Empty lines before a request are allowed.
  do {
    if (!conn.line(line, MAX_HEAD)) return conn.overflowed() ? Parse::HeadTooLarge : Parse::Gone;
    used += line.size() + 2;
  } while (line.empty() && used <= MAX_HEAD);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == 0 || sp1 == std::string::npos || sp2 == sp1) return Parse::Bad;
  head.method = line.substr(0, sp1);
  std::string version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    head.http10 = true;
  } else if (version != "HTTP/1.1") {
    return Parse::Bad;
  }
  bool keepAlive = false;
  std::string lengthValue;
  for (;;) {
    if (used > MAX_HEAD || !conn.line(line, MAX_HEAD - used)) {
      return used > MAX_HEAD || conn.overflowed() ? Parse::HeadTooLarge : Parse::Gone;
    }
    used += line.size() + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) return Parse::Bad;
    std::string_view name(line.data(), colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Parse::Bad;
    std::string_view value = trim(std::string_view(line).substr(colon + 1));
    if (equalsIgnoreCase(name, "Content-Length")) {
      // Two different lengths leave the body's end unknown.
      if (head.hasLength && value != lengthValue) return Parse::Bad;
      if (!parseSize(value, 10, GUIDE_MAX_BODY, head.length)) return Parse::Bad;
      head.hasLength = true;
      lengthValue = value;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      // A body in any other coding has no end this server could find.
      if (!equalsIgnoreCase(lastElement(value), "chunked")) return Parse::Bad;
      head.chunked = true;
    } else if (equalsIgnoreCase(name, "Connection")) {
      head.close = head.close || hasElement(value, "close");
      keepAlive = keepAlive || hasElement(value, "keep-alive");
    } else if (equalsIgnoreCase(name, "Expect")) {
      head.expectContinue = equalsIgnoreCase(value, "100-continue");
    }
  }
  if (head.http10 && !keepAlive) head.close = true;
  // Framed by both: the length is ignored, and the connection is not trusted afterwards.
  if (head.chunked && head.hasLength) {
    head.hasLength = false;
    head.close = true;
  }
  if (head.hasLength && head.length > GUIDE_MAX_BODY) return Parse::TooLarge;
  return Parse::Ok;
}

// Reads and drops a chunked body, trailer fields included.
Parse skipChunked(Connection& conn) {
  size_t total = 0;
  std::string line;
  for (;;) {
    if (!conn.line(line, MAX_HEAD)) return Parse::Gone;
    std::string_view size = trim(std::string_view(line).substr(0, line.find(';')));
    size_t n = 0;
    if (!parseSize(size, 16, GUIDE_MAX_BODY, n)) return Parse::Bad;
    if (n > GUIDE_MAX_BODY - total) return Parse::TooLarge;
    total += n;
    if (n == 0) break;
    if (!conn.skip(n)) return Parse::Gone;
    if (!conn.line(line, 0)) return Parse::Gone;
    if (!line.empty()) return Parse::Bad;
  }
  size_t trailer = 0;
  do {
    if (!conn.line(line, MAX_HEAD)) return Parse::Gone;
    trailer += line.size() + 2;
    if (trailer > MAX_HEAD) return Parse::Bad;
  } while (!line.empty());
  return Parse::Ok;
}

std::string replyHead(std::string_view status, size_t length, bool close, bool page) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\n";
  if (page) out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

struct GuideServer::Impl {
  GuideSource source;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // a byte written here ends the accept loop
  int port = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};

  std::mutex mu;
  std::condition_variable work;  // a connection is queued, or serving ends
  std::condition_variable room;  // a worker became free, or serving ends
  std::deque<int> queue;         // accepted, waiting for a worker
  std::set<int> open;            // queued or being served: shut down when serving ends
  std::vector<std::thread> workers;
  int idleWorkers = 0;
  bool ending = false;

  // Only one request thread may take the failure path: the logger is not shared between threads.
  std::mutex failureMu;
  std::exception_ptr failure;

  // The page, or nothing when making it failed (then serving ends).
  std::optional<std::string> page() {
    std::optional<util::Error> err;
    try {
      util::Result<std::string> guide = source();
      util::Result<std::string> page = guide.ok() ? RenderGuidePage(*guide) : guide.error();
      if (page.ok()) return std::move(*page);
      err = page.error();
    } catch (...) {
      fail([](std::exception_ptr& failure) { failure = std::current_exception(); });
      return std::nullopt;
    }
    fail([&err](std::exception_ptr& failure) {
      try {
        logging::check(*err);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    return std::nullopt;
  }

  // The end of the command must not unwind through the request threads: the first failure is
  // kept (record runs only for it) and handed to the thread in Serve.
  template <typename Record>
  void fail(Record record) {
    {
      std::lock_guard<std::mutex> lock(failureMu);
      if (!failure) record(failure);
    }
    requestStop();
  }

  void requestStop() {
    stopRequested = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      room.notify_all();
    }
    if (wake[1] >= 0) {
      char byte = 1;
      (void)!::write(wake[1], &byte, 1);
    }
  }

  void serveConnection(int fd) {
    setTimeout(fd, SO_RCVTIMEO, GUIDE_READ_TIMEOUT_SECONDS);
    setTimeout(fd, SO_SNDTIMEO, WRITE_TIMEOUT_SECONDS);
    Connection conn(fd);
    for (int served = 1;; ++served) {
      // The time-out of a read is also the idle time between requests.
      static_assert(GUIDE_IDLE_SECONDS == GUIDE_READ_TIMEOUT_SECONDS);
      Head head;
      Parse parsed = readHead(conn, head);
      if (parsed == Parse::Ok && head.expectContinue && !conn.send("HTTP/1.1 100 Continue\r\n\r\n")) return;
      if (parsed == Parse::Ok && head.chunked) parsed = skipChunked(conn);
      if (parsed == Parse::Ok && head.hasLength && !conn.skip(head.length)) parsed = Parse::Gone;
      if (parsed == Parse::Gone) return;
      if (parsed != Parse::Ok) {
        const char* status = parsed == Parse::TooLarge       ? "413 Payload Too Large"
                             : parsed == Parse::HeadTooLarge ? "431 Request Header Fields Too Large"
                                                             : "400 Bad Request";
        if (conn.send(replyHead(status, 0, true, false))) conn.linger();
        return;
      }
      std::optional<std::string> page = this->page();
      if (!page) {
        (void)conn.send(replyHead("500 Internal Server Error", 0, true, false));
        return;
      }
      bool close = head.close || served >= GUIDE_MAX_REQUESTS_PER_CONNECTION || stopRequested;
      std::string reply = replyHead("200 OK", page->size(), close, true);
      if (head.method != "HEAD") reply += *page;
      if (!conn.send(reply)) return;
      if (close) {
        conn.linger();
        return;
      }
    }
  }

  void workerLoop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      work.wait(lock, [this] { return ending || !queue.empty(); });
      if (ending) return;
      int fd = queue.front();
      queue.pop_front();
      --idleWorkers;
      lock.unlock();
      serveConnection(fd);
      lock.lock();
      open.erase(fd);
      ::close(fd);
      ++idleWorkers;
      room.notify_all();
    }
  }

  // Hands the connection to a free worker, starting one while fewer than GUIDE_WORKERS run.
  void dispatch(int fd) {
    std::lock_guard<std::mutex> lock(mu);
    open.insert(fd);
    queue.push_back(fd);
    if (idleWorkers < static_cast<int>(queue.size()) && workers.size() < static_cast<size_t>(GUIDE_WORKERS)) {
      ++idleWorkers;
      try {
        workers.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error&) {
        // No thread to be had: the running workers take the connection, or it is refused.
        --idleWorkers;
        if (workers.empty()) {
          queue.pop_back();
          open.erase(fd);
          ::close(fd);
        }
      }
    }
    work.notify_one();
  }

  // Waits until a worker could take one more connection; false when serving ends first. The
  // clients beyond wait in the listening socket's backlog.
  bool waitForRoom() {
    std::unique_lock<std::mutex> lock(mu);
    room.wait(lock, [this] {
      return stopRequested || idleWorkers > static_cast<int>(queue.size()) ||
             workers.size() < static_cast<size_t>(GUIDE_WORKERS);
    });
    return !stopRequested;
  }

  // Every connection ends with the server: their threads use it.
  void endConnections() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ending = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      work.notify_all();
    }
    for (std::thread& t : workers) t.join();
    workers.clear();
    for (int fd : queue) ::close(fd);
    queue.clear();
    open.clear();
    idleWorkers = 0;
  }
};

GuideServer::GuideServer(GuideSource source) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

GuideServer::~GuideServer() {
  Stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

util::Error GuideServer::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return util::Error::New(::gai_strerror(rc));
  }
  int err = 0;
  int sock = -1;
  for (addrinfo* a = found; a && sock < 0; a = a->ai_next) {
    sock = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (sock < 0) {
      err = errno;
      continue;
    }
    guideSocketOptions(sock);
    if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock, GUIDE_WORKERS) != 0) {
      err = errno;
      ::close(sock);
      sock = -1;
    }
  }
  ::freeaddrinfo(found);
  if (sock < 0) return util::Error::New(bindFailure(err));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len);
  int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = sock;
  impl_->port = boundPort;
  return {};
}

util::Error GuideServer::BindAll(int port) {
  if (!Bind("::", port)) return {};
  return Bind("0.0.0.0", port);
}

int GuideServer::Port() const { return impl_->port; }

util::Error GuideServer::Serve() {
  Impl& s = *impl_;
  if (s.stopRequested) return {};
  if (s.listenFd < 0) return util::Error::New("the server is not bound to a port");
  s.running = true;
  util::Error result;
  while (s.waitForRoom()) {
    pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    // Without the wake-up pipe a stop is noticed within a tenth of a second.
    int ready = ::poll(p, s.wake[0] >= 0 ? 2 : 1, s.wake[0] >= 0 ? -1 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result = util::Error::New("the server stopped accepting connections");
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the open connections end by their time-outs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) continue;
      result = util::Error::New("the server stopped accepting connections");
      break;
    }
    s.dispatch(fd);
  }
  s.endConnections();
  // Clients that come later are refused instead of waiting in the backlog.
  ::close(s.listenFd);
  s.listenFd = -1;
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(s.failureMu);
    if (s.failure) std::rethrow_exception(s.failure);
  }
  return result;
}

bool GuideServer::Running() const { return impl_->running; }

void GuideServer::Stop() { impl_->requestStop(); }

util::Error DocServe(dispatch::CommandContext& /*ctx*/, config::ConfigManager& /*cfg*/,
                     const std::vector<std::string>& /*args*/, const std::string& /*key*/) {
  // Ctrl+C must end the server at once, even when the parent let us inherit an ignored SIGINT.
  std::signal(SIGINT, SIG_DFL);
  util::Print(util::Sprintf("Visit http://localhost:%d\n", GUIDE_PORT));
  util::Print(std::string(GUIDE_STOP_HINT) + "\n");

  GuideServer server;
  util::Error err = server.BindAll(GUIDE_PORT);
  if (!err) err = server.Serve();
  std::fprintf(stderr, "Cannot serve the reference guide on port %d: %s\n", GUIDE_PORT, err.Text().c_str());
  std::fflush(stderr);
  // A non-interactive caller reads the outcome from the report.
  logging::Log().NewEntry()->Success = false;
  logging::Log().dump();
  logging::Exit(1);
}

}  // namespace zarn::cli

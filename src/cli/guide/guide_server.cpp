#include "cli/guide/guide_server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "dispatch/command_map.hpp"
#include "logging/logger.hpp"
#include "util/format.hpp"

namespace zarn::cli {

namespace {

// A small HTTP/1.1 server of its own: the guide needs one page, and a server library would be
// mapped at every start of the program.
constexpr int IDLE_SECONDS = 5;             // a kept-alive connection waits this long for a request
constexpr int REQUESTS_PER_CONNECTION = 5;  // then the connection is closed
constexpr size_t MAX_HEAD = 8192;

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

// Only one request thread may take the failure path: the logger is not shared between threads.
std::mutex& failureMutex() {
  static std::mutex m;
  return m;
}

std::string renderPage(const GuideSource& source) {
  util::Result<std::string> guide = source();
  util::Result<std::string> page = guide.ok() ? RenderGuidePage(*guide) : guide.error();
  if (!page.ok()) {
    std::lock_guard<std::mutex> lock(failureMutex());
    logging::check(page.error());
  }
  return std::move(*page);
}

std::string bindFailure(int err) {
  return err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind the address");
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Appends what arrives within the idle time; false on end of stream, error or silence.
bool receive(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, IDLE_SECONDS * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string reply(const std::string& status, const std::string& body, bool withBody, bool close) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  if (!body.empty()) out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += close ? "Connection: close\r\n"
               : "Connection: Keep-Alive\r\nKeep-Alive: timeout=" + std::to_string(IDLE_SECONDS) +
                     ", max=" + std::to_string(REQUESTS_PER_CONNECTION) + "\r\n";
  out += "\r\n";
  if (withBody) out += body;
  return out;
}

// Every path and method gets the page; the body, if any, is read and dropped.
void serveConnection(int fd, const GuideSource& source) {
  static const char* const routed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::string buf;
  for (int count = 1;; ++count) {
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > MAX_HEAD) {
        sendAll(fd, reply("431 Request Header Fields Too Large", "", false, true));
        return;
      }
      if (!receive(fd, buf)) return;
    }
    std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      sendAll(fd, reply("400 Bad Request", "", false, true));
      return;
    }
    std::string method = requestLine.substr(0, sp1);
    std::string version = requestLine.substr(sp2 + 1);
    bool close = version != "HTTP/1.1" || count >= REQUESTS_PER_CONNECTION;
    bool chunked = false;
    size_t length = 0;
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = lowerCase(line.substr(0, colon));
      std::string value = line.substr(line.find_first_not_of(" \t", colon + 1) == std::string::npos
                                          ? line.size()
                                          : line.find_first_not_of(" \t", colon + 1));
      if (name == "content-length") {
        errno = 0;
        char* end = nullptr;
        unsigned long long n = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0) {
          sendAll(fd, reply("400 Bad Request", "", false, true));
          return;
        }
        length = n > GUIDE_MAX_BODY ? GUIDE_MAX_BODY + 1 : static_cast<size_t>(n);
      } else if (name == "transfer-encoding") {
        chunked = lowerCase(value) != "identity";
      } else if (name == "connection") {
        std::string v = lowerCase(value);
        if (v == "close") close = true;
        if (v == "keep-alive" && version == "HTTP/1.0" && count < REQUESTS_PER_CONNECTION) close = false;
      }
    }
    if (length > GUIDE_MAX_BODY) {
      sendAll(fd, reply("413 Payload Too Large", "", false, true));
      return;
    }
    while (buf.size() < length) {
      if (!receive(fd, buf)) return;
    }
    buf.erase(0, length);
    // A chunked body is not read: the connection ends after the reply instead.
    bool isRouted = false;
    for (const char* m : routed) isRouted = isRouted || method == m;
    if (chunked || !isRouted) close = true;
    if (!sendAll(fd, reply("200 OK", renderPage(source), method != "HEAD", close)) || close) return;
  }
}

}  // namespace

struct GuideServer::Impl {
  GuideSource source;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // Stop writes to it so that the accept loop ends
  int port = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> connections;
  int active = 0;
};

GuideServer::GuideServer(GuideSource source) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

GuideServer::~GuideServer() {
  Stop();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

util::Error GuideServer::Bind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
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
    if (::bind(sock, a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock, SOMAXCONN) != 0) {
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
  while (!s.stopRequested) {
    pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    int ready = ::poll(p, s.wake[0] >= 0 ? 2 : 1, s.wake[0] >= 0 ? -1 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result = util::Error::New("the server stopped accepting connections");
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE) continue;
      result = util::Error::New("the server stopped accepting connections");
      break;
    }
    {
      std::lock_guard lock(s.mu);
      s.connections.insert(fd);
      ++s.active;
    }
    std::thread([&s, fd] {
      serveConnection(fd, s.source);
      std::lock_guard lock(s.mu);
      s.connections.erase(fd);
      ::close(fd);
      if (--s.active == 0) s.idle.notify_all();
    }).detach();
  }
  // Open connections end with the server: their threads use it.
  std::unique_lock lock(s.mu);
  for (int fd : s.connections) ::shutdown(fd, SHUT_RDWR);
  s.idle.wait(lock, [&s] { return s.active == 0; });
  s.running = false;
  return result;
}

bool GuideServer::Running() const { return impl_->running; }

void GuideServer::Stop() {
  impl_->stopRequested = true;
  if (impl_->wake[1] >= 0) {
    char byte = 1;
    (void)!::write(impl_->wake[1], &byte, 1);
  }
}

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

void RegisterGuideHandler() { dispatch::RegisterHandler("showguide", DocServe); }

}  // namespace zarn::cli

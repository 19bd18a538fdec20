#include "cli/guide/guide_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "logging/logger.hpp"
#include "util/format.hpp"

namespace zarn::cli {

namespace {

// SO_REUSEADDR alone: a restart need not wait for old connections, yet a port that another
// process listens on stays refused (the library's default, SO_REUSEPORT, would share it).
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

// The library's listening socket, for the one setting it leaves fixed: the backlog.
class HttpServer : public httplib::Server {
 public:
  int socket() const { return svr_sock_; }
};

// Without a Content-Length or a chunked coding a request has no body; the library would read one
// until the connection ends.
bool hasNoBody(const httplib::Request& req) {
  return !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding");
}

std::string bindFailure(int err) {
  return err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind the address");
}

}  // namespace

struct GuideServer::Impl {
  GuideSource source;
  HttpServer server;
  int port = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};
  std::atomic<bool> listened{false};
  // Only one request thread may take the failure path: the logger is not shared between threads.
  std::mutex failureMu;
  std::exception_ptr failure;

  void answer(httplib::Response& response) {
    util::Result<std::string> guide = source();
    util::Result<std::string> page = guide.ok() ? RenderGuidePage(*guide) : guide.error();
    if (!page.ok()) {
      fail(page.error());
      response.status = 500;
      return;
    }
    response.status = 200;
    response.set_content(std::move(*page), "text/html; charset=utf-8");
  }

  // The end of the command must not unwind through the server library's threads: the request
  // thread hands it to the thread in Serve and stops the server.
  void fail(const util::Error& err) {
    std::lock_guard<std::mutex> lock(failureMu);
    if (failure) return;
    try {
      logging::check(err);
    } catch (const logging::ExitRequest&) {
      failure = std::current_exception();
    }
    server.stop();
  }
};

GuideServer::GuideServer(GuideSource source) : impl_(std::make_unique<Impl>()) {
  impl_->source = std::move(source);
  httplib::Server& s = impl_->server;
  s.set_socket_options(guideSocketOptions);
  s.set_payload_max_length(GUIDE_MAX_BODY);
  s.set_keep_alive_timeout(GUIDE_IDLE_SECONDS);
  s.set_read_timeout(GUIDE_READ_TIMEOUT_SECONDS, 0);
  s.set_keep_alive_max_count(GUIDE_MAX_REQUESTS_PER_CONNECTION);
  s.new_task_queue = [] { return new httplib::ThreadPool(GUIDE_WORKERS); };
  auto handler = [this](const httplib::Request& /*req*/, httplib::Response& res) { impl_->answer(res); };
  // Every route the library knows, for any path (GET also answers HEAD).
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  // Answered here, before the library reads a body: requests without one, and the methods without
  // a route of their own (whose body is not worth reading).
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    static const char* const routed[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    bool isRouted = false;
    for (const char* m : routed) isRouted = isRouted || req.method == m;
    if (isRouted && !hasNoBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    // An unread body would be taken for the next request.
    if (!hasNoBody(req)) res.set_header("Connection", "close");
    impl_->answer(res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

GuideServer::~GuideServer() {
  // The library closes a bound socket only when serving ends: serve briefly so the port is freed.
  if (impl_->port != 0 && !impl_->listened) {
    std::atomic<bool> done{false};
    std::thread serving([this, &done] {
      impl_->server.listen_after_bind();
      done = true;
    });
    while (!impl_->server.is_running() && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
    serving.join();
    return;
  }
  Stop();
}

util::Error GuideServer::Bind(const std::string& host, int port) {
  errno = 0;
  if (port == 0) {
    int bound = impl_->server.bind_to_any_port(host);
    if (bound < 0) return util::Error::New(bindFailure(errno));
    impl_->port = bound;
  } else {
    if (!impl_->server.bind_to_port(host, port)) return util::Error::New(bindFailure(errno));
    impl_->port = port;
  }
  // The library's backlog of 5 drops new clients while many connections arrive at once.
  ::listen(impl_->server.socket(), GUIDE_WORKERS);
  return {};
}

util::Error GuideServer::BindAll(int port) {
  if (!Bind("::", port)) return {};
  return Bind("0.0.0.0", port);
}

int GuideServer::Port() const { return impl_->port; }

util::Error GuideServer::Serve() {
  impl_->serving = true;
  bool ok = true;
  if (!impl_->stopRequested) {
    impl_->listened = true;
    ok = impl_->server.listen_after_bind();
  }
  impl_->serving = false;
  {
    std::lock_guard<std::mutex> lock(impl_->failureMu);
    if (impl_->failure) std::rethrow_exception(impl_->failure);
  }
  if (!ok) return util::Error::New("the server stopped accepting connections");
  return {};
}

bool GuideServer::Running() const { return impl_->server.is_running(); }

void GuideServer::Stop() {
  impl_->stopRequested = true;
  // The library ignores a stop that comes before its loop has started.
  while (impl_->serving && !impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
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

}  // namespace zarn::cli

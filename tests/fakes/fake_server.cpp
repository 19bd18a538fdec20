/*
 * Runs HTTP and HTTPS servers on loopback whose answers come from routes set by the test. The
 * factories build the server, wire every supported method to Impl::handle, bind a port and start
 * the accept thread. For each request handle picks the route first, because its options decide
 * whether the body is kept, then reads the body, records the request and only then runs the route.
 * One mutex guards routes and requests between the server's threads and the test, while the
 * connection counter is atomic. Request recording and lookup helpers are here too.
 */
#include "fakes/fake_server.hpp"
#include "fakes/recorded_request.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "util/checksum.hpp"

namespace zarn::fakes {
namespace {

// The size check also keeps std::equal from reading past the end of b.
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

struct RouteEntry {
  std::string method;
  std::string path;
  Route route;
  RouteOptions options;

  bool matches(const std::string& m, const std::string& p) const {
    if (m != method) return false;
    if (!path.empty() && path.back() == '*') return p.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return p == path;
  }
};

// The server's pool of connection threads, counting what it is given: one task per accepted
// connection.
class CountingPool : public httplib::TaskQueue {
 public:
  // Holds a reference to the counter in FakeServer::Impl, which therefore has to outlive the pool.
  explicit CountingPool(std::atomic<size_t>& accepted) : accepted_(accepted), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before the task runs. The TLS handshake is part of the task, so a connection that
    // fails there has been counted already.
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<size_t>& accepted_;
  httplib::ThreadPool pool_;
};

}  // namespace

// Fills in everything but the body, its size and digest, and the parts; those depend on how the
// caller reads the body.
RecordedRequest RecordRequestHead(const httplib::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  // Cut from the target as sent, so it stays percent-encoded: "/a?x=1%20b" gives "x=1%20b".
  // Without a "?" it stays empty.
  if (size_t q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) rec.params.emplace_back(k, v);
  // The library's own pseudo-headers are not part of what the client sent.
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  return rec;
}

struct FakeServer::Impl {
  // Members are destroyed in reverse order, so this has to stay declared before server.
  std::unique_ptr<CertificatesInTurn> inTurn;  // outlives the server's TLS context
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RouteEntry> routes;
  std::vector<RecordedRequest> requests;
  // Raised while connections are accepted and read by Connections without the mutex.
  std::atomic<size_t> accepted{0};

  // Call with mutex held, and use the result only while holding it: adding a route may move the
  // vector's elements. The latest match wins.
  const RouteEntry* find(const std::string& method, const std::string& path) {
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->matches(method, path)) return &*it;
    }
    return nullptr;
  }

  // Called on the pool's threads, so several requests may be in here at once; what they share is
  // touched only under the mutex.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec = RecordRequestHead(req);

    Route route;
    RouteOptions options;
    {
      std::lock_guard lock(mutex);
      // Copies the route and its options, since the pointer is no longer valid once the lock is
      // released.
      if (const RouteEntry* e = find(req.method, req.path)) {
        route = e->route;
        options = e->options;
      }
    }

    if (reader) {
      // The first callback opens a part and the second receives its bytes, possibly in several
      // pieces, so content goes to the latest part. bodySha256 stays empty for multipart.
      if (req.is_multipart_form_data()) {
        (*reader)(
            [&](const httplib::MultipartFormData& file) {
              rec.parts.push_back({file.name, file.filename, file.content_type, ""});
              return true;
            },
            [&](const char* data, size_t len) {
              rec.bodySize += len;
              // With keepBody off the part is still listed with its names and type, only its
              // content stays empty.
              if (options.keepBody && !rec.parts.empty()) rec.parts.back().content.append(data, len);
              return true;
            });
      } else {
        // Hashing piece by piece means that a large upload can be verified without holding it in
        // memory.
        util::Sha256 digest;
        (*reader)([&](const char* data, size_t len) {
          rec.bodySize += len;
          digest.Update(data, len);
          if (options.keepBody) rec.body.append(data, len);
          return true;
        });
        rec.bodySha256 = digest.HexFinal();
      }
    } else {
      rec.body = req.body;
      rec.bodySize = req.body.size();
      rec.bodySha256 = util::ComputeSHA256Checksum(req.body);
    }

    {
      // Recorded after the body is complete, so Requests() shows no half-received request, and
      // before the route runs, so a route that calls Count sees its own request.
      std::lock_guard lock(mutex);
      requests.push_back(rec);
    }
    // An empty function means that nothing matched. The request stays recorded, the running test
    // fails, and the client gets a 599 instead of hanging.
    if (!route) {
      ADD_FAILURE() << "fake server: unexpected request " << rec.method << " " << req.target;
      res.status = 599;
      res.set_content("no route", "text/plain");
      return;
    }
    // Runs without the lock, so a route may call back into the server, and routes of parallel
    // requests may overlap.
    Reply reply = route(rec);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Reply::Status has no body but does have a content type, so it still goes through
    // set_content; only a reply without either skips it.
    if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType);
  }
};

// The first of repeated headers wins. An absent header and an empty one both give "", so use
// HasHeader to tell them apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

// Unlike header names, parameter names are compared with case. The first match wins.
std::string RecordedRequest::Param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

Route Sequence(std::vector<Reply> replies) {
  // handle copies the route for every request, so the position is shared between copies; a plain
  // captured counter would start over each time.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  return [replies = std::move(replies), state](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    // With two replies the calls get index 0, 1, 1 and so on. The list must hold at least one
    // reply, or size() - 1 wraps.
    size_t i = std::min(state->second, replies.size() - 1);
    ++state->second;
    return replies[i];
  };
}

// Has to run before the server listens, as the accept loop creates its task queue when it starts.
// The handlers keep a reference to impl, so it must not move.
static void wire(FakeServer::Impl& impl) {
  auto& s = *impl.server;
  auto plain = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res, nullptr); };
  auto withBody = [&impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl.handle(req, res, &reader);
  };
  s.Get(".*", plain);
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);
  s.Options(".*", plain);
  s.set_keep_alive_max_count(100);
  // The library takes ownership of the returned pool.
  s.new_task_queue = [&impl] { return new CountingPool(impl.accepted); };
}

std::unique_ptr<FakeServer> FakeServer::HttpsInTurn(const std::vector<TestCert>& certs) {
  // The list must not be empty: its first certificate sets up the server before the whole list
  // takes over.
  return StartHttps(certs.front(), 0, certs);
}

std::unique_ptr<FakeServer> FakeServer::Https(const TestCert& cert, int port) { return StartHttps(cert, port, {}); }

std::unique_ptr<FakeServer> FakeServer::StartHttps(const TestCert& cert, int port,
                                                   const std::vector<TestCert>& inTurn) {
  std::unique_ptr<FakeServer> fs(new FakeServer());
  fs->impl_ = std::make_unique<Impl>();
  fs->https_ = true;
  auto server = std::make_unique<httplib::SSLServer>(cert.certPath.c_str(), cert.keyPath.c_str());
  if (!server->is_valid()) {
    ADD_FAILURE() << "fake server: invalid certificate " << cert.certPath;
  }
  // Installed before the thread starts, so that the very first handshake already uses the list.
  if (!inTurn.empty()) {
    fs->impl_->inTurn = std::make_unique<CertificatesInTurn>(inTurn);
    fs->impl_->inTurn->Serve(server->ssl_context());
  }
  fs->impl_->server = std::move(server);
  wire(*fs->impl_);
  if (port == 0) {
    fs->port_ = fs->impl_->server->bind_to_any_port("127.0.0.1");
  } else if (fs->impl_->server->bind_to_port("127.0.0.1", port)) {
    fs->port_ = port;
  } else {
    ADD_FAILURE() << "fake server: cannot listen on port " << port;
    // Returned without a thread and with port 0; Stop copes with both.
    return fs;
  }
  // The thread holds the bare Impl pointer, which stays valid because the destructor joins the
  // thread before impl_ goes.
  fs->impl_->thread = std::thread([impl = fs->impl_.get()] { impl->server->listen_after_bind(); });
  while (!fs->impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs;
}

// Follows the same steps without TLS; https_ stays false, which is what makes url() say "http".
std::unique_ptr<FakeServer> FakeServer::Http() {
  std::unique_ptr<FakeServer> fs(new FakeServer());
  fs->impl_ = std::make_unique<Impl>();
  fs->impl_->server = std::make_unique<httplib::Server>();
  wire(*fs->impl_);
  fs->port_ = fs->impl_->server->bind_to_any_port("127.0.0.1");
  fs->impl_->thread = std::thread([impl = fs->impl_.get()] { impl->server->listen_after_bind(); });
  while (!fs->impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fs;
}

FakeServer::~FakeServer() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: the thread is no longer
// joinable then. The server and its records stay, so Requests and Count still work afterwards.
void FakeServer::Stop() {
  if (!impl_ || !impl_->server) return;
  // The server waits for the client to close a connection it keeps open, for seconds.
  net::CloseIdleConnections();
  // stop() ends the accept loop, which lets the join return.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::On(const std::string& method, const std::string& path, Route route, RouteOptions options) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({method, path, std::move(route), options});
}

void FakeServer::On(const std::string& method, const std::string& path, Reply reply, RouteOptions options) {
  // The reply is captured by value, so every matching request gets the same one.
  On(method, path, Route([reply](const RecordedRequest&) { return reply; }), options);
}

std::string FakeServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Matches the whole path without its query; a "*" is not a wildcard here.
size_t FakeServer::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(),
                    [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

size_t FakeServer::Connections() const { return impl_->accepted; }

// Leaves the routes and the connection count alone, so Connections keeps growing across a clear.
void FakeServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads the choice back, in network
  // byte order. The socket never listens, and closing it frees the port.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace zarn::fakes

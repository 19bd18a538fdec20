/*
 * Serves scripted replies over a Unix socket from a background thread and records what clients
 * send. Each request goes through Impl::handle, which stores it and picks a route under one mutex,
 * then runs the route without the lock and turns its DaemonReply into a stalled, generated,
 * chunked or plain body. Routes may be added while the server runs, since On takes the same mutex.
 * Stalled replies wait on a separate mutex and condition, which the destructor must release before
 * it stops the server.
 */
#include "fakes/fake_daemon.hpp"
#include "fakes/recorded_request.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace zarn::fakes {
namespace {

// The packaged server binds TCP only; its accept loop serves whatever listening socket it holds.
class UnixSocketServer : public httplib::Server {
 public:
  // Returns false when the path with its terminator does not fit sun_path or when a system call
  // fails; errno then explains only the latter.
  bool BindUnix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return false;
    }
    // listen_after_bind accepts on this inherited member, so it has to be set before the server
    // thread starts.
    svr_sock_ = fd;
    return true;
  }
};

struct RouteEntry {
  std::string method;
  std::string path;
  DaemonRoute route;

  bool matches(const std::string& m, const std::string& p) const {
    if (m != method) return false;
    if (!path.empty() && path.back() == '*') return p.rfind(path.substr(0, path.size() - 1), 0) == 0;
    return p == path;
  }
};

constexpr size_t CHUNK = 64 * 1024;

}  // namespace

// Each byte depends only on its offset, so a receiver can check a stream of any length without a
// stored copy. Offsets 0, 1 and 2 give 0, 131 and 6 (262 & 0xff). The division term shifts the
// pattern by one every 4099 bytes; without it the stream would repeat exactly every 256.
char StreamByte(uint64_t offset) { return static_cast<char>((offset * 131 + offset / 4099) & 0xff); }

namespace {

// The last chunk is shorter: of 100000 bytes the first call yields 65536 and the one at offset
// 65536 yields 34464. The offset must not exceed total, or the unsigned subtraction wraps.
std::string streamChunk(uint64_t offset, uint64_t total) {
  std::string chunk(static_cast<size_t>(std::min<uint64_t>(CHUNK, total - offset)), '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = StreamByte(offset + i);
  return chunk;
}

}  // namespace

struct FakeDaemon::Impl {
  UnixSocketServer server;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RouteEntry> routes;
  std::vector<RecordedRequest> requests;

  // Stalled replies wait for this.
  std::mutex stallMutex;
  std::condition_variable stallCv;
  // Guarded by stallMutex; set once, by the destructor.
  bool released = false;

  // Runs on the server's connection threads. A null reader means that the library has already put
  // the body into req.body.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    RecordedRequest rec = RecordRequestHead(req);
    if (reader) {
      (*reader)([&](const char* data, size_t len) {
        rec.body.append(data, len);
        return true;
      });
    } else {
      rec.body = req.body;
    }
    rec.bodySize = rec.body.size();

    DaemonRoute route;
    {
      // The route is copied out so that it runs after the lock is gone: a route that calls On or
      // Requests would otherwise deadlock on this mutex.
      std::lock_guard lock(mutex);
      requests.push_back(rec);
      // Walking backwards lets a test override an earlier route by adding another.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->matches(rec.method, rec.path)) {
          route = it->route;
          break;
        }
      }
    }
    if (!route) {
      ADD_FAILURE() << "fake daemon: unexpected request " << rec.method << " " << req.target;
      res.status = 599;
      res.set_content(R"({"message":"no route"})", "application/json");
      return;
    }
    DaemonReply reply = route(rec);
    res.status = reply.status;
    // Tested first, so a stall wins over chunks and body. With streamBytes at 0 the reply stalls
    // right after its headers.
    if (reply.stallAfterStream) {
      res.set_chunked_content_provider(reply.contentType, [this, reply](size_t offset, httplib::DataSink& sink) {
        if (offset < reply.streamBytes) {
          std::string chunk = streamChunk(offset, reply.streamBytes);
          return sink.write(chunk.data(), chunk.size());
        }
        std::unique_lock lock(stallMutex);
        // The predicate also covers a release that came before the wait. Returning false then
        // breaks the reply off without its closing chunk.
        stallCv.wait(lock, [this] { return released; });
        return false;
      });
    } else if (reply.streamBytes > 0) {
      // With a known length the server writes straight from one reused buffer: a stream of any
      // size costs the fake one chunk of memory.
      auto buffer = std::make_shared<std::string>(CHUNK, '\0');
      res.set_content_provider(static_cast<size_t>(reply.streamBytes), reply.contentType,
                               [buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // length is what remains of the stream; each call sends at most
                                 // one buffer of it, and the library calls again with the advanced
                                 // offset.
                                 size_t n = std::min(length, CHUNK);
                                 for (size_t i = 0; i < n; ++i) (*buffer)[i] = StreamByte(offset + i);
                                 return sink.write(buffer->data(), n);
                               });
    } else if (!reply.chunks.empty()) {
      // The position is held through a shared pointer because the lambda's own captures are const
      // and the library may copy it. Each call sends one entry, so the test decides where the
      // chunks split.
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider(reply.contentType, [reply, next](size_t, httplib::DataSink& sink) {
        if (*next < reply.chunks.size()) {
          const std::string& chunk = reply.chunks[(*next)++];
          return sink.write(chunk.data(), chunk.size());
        }
        sink.done();
        return true;
      });
    } else if (!reply.body.empty()) {
      res.set_content(reply.body, reply.contentType);
    }
  }
};

std::unique_ptr<FakeDaemon> FakeDaemon::Start() {
  std::unique_ptr<FakeDaemon> d(new FakeDaemon());
  d->impl_ = std::make_unique<Impl>();
  d->socketPath_ = d->dir_.file("docker.sock");
  // The handlers keep a reference to Impl. It lives on the heap, so it stays put when the caller
  // moves the returned pointer.
  Impl& impl = *d->impl_;
  auto plain = [&impl](const httplib::Request& req, httplib::Response& res) { impl.handle(req, res, nullptr); };
  auto withBody = [&impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl.handle(req, res, &reader);
  };
  impl.server.Get(".*", plain);
  impl.server.Post(".*", withBody);
  impl.server.Put(".*", withBody);
  impl.server.Delete(".*", withBody);
  if (!impl.server.BindUnix(d->socketPath_)) {
    ADD_FAILURE() << "fake daemon: cannot listen on " << d->socketPath_ << ": " << std::strerror(errno);
    // No thread was started; the destructor's joinable() check allows for that.
    return d;
  }
  // listen_after_bind blocks, hence the thread. stop() acts only on a running server, so Start
  // returns once is_running() holds.
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return d;
}

// The order matters: a reply still waiting in its stall would keep a connection thread busy, and
// the join would never return.
FakeDaemon::~FakeDaemon() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->stallMutex);
    impl_->released = true;
  }
  impl_->stallCv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeDaemon::On(const std::string& method, const std::string& path, DaemonRoute route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({method, path, std::move(route)});
}

void FakeDaemon::On(const std::string& method, const std::string& path, DaemonReply reply) {
  On(method, path, DaemonRoute([reply](const RecordedRequest&) { return reply; }));
}

std::vector<RecordedRequest> FakeDaemon::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Compares the path exactly; a "*" has no special meaning here, unlike in On.
size_t FakeDaemon::Count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(
      std::count_if(impl_->requests.begin(), impl_->requests.end(),
                    [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

}  // namespace zarn::fakes

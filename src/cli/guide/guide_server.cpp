#include "cli/guide/guide_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
// Before any Boost header: Asio's awaitable uses std::exchange without including it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/unique_fd.hpp"

// Boost.Beast without TLS: header-only, so the program maps no further library at start.
namespace zarn::cli {

namespace {

// What a request thread's failure said, for the command's end.
std::string whatOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A reply that has not gone out for this long may give its place to a new client.
constexpr int STALL_MILLISECONDS = 500;
// Request line and header fields together.
constexpr size_t MAX_HEAD = 64 * 1024;
// What is read and dropped after a refusal so that the client, still sending, gets the reply
// instead of a reset.
constexpr size_t MAX_DRAIN = 16 * GUIDE_MAX_BODY;
// Bytes asked of the socket at a time.
constexpr size_t READ_CHUNK = 16 * 1024;
// Descriptors kept for everything but connections when the descriptor limit bounds their number.
constexpr int RESERVED_DESCRIPTORS = 64;
constexpr int MIN_CONNECTIONS = 16;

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

std::string bindFailure(int err) {
  return err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind the address");
}

// Request bodies are read only to find where they end.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& /*body*/) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using Parser = http::request_parser<DiscardBody>;

enum class Outcome { Ok, Gone, Bad, TooLarge, HeadTooLarge };

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A Content-Length of digits that does not fit in 64 bits: the parser calls it malformed, but it
// is a body too large to take.
bool lengthPast64Bits(std::string_view head) {
  head = head.substr(0, head.find("\r\n\r\n"));
  for (size_t at = 0; at < head.size();) {
    size_t end = std::min(head.find("\r\n", at), head.size());
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoreCase(line.substr(0, colon), "content-length")) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::uint64_t n = 0;
    for (char c : value) {
      auto d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return true;
      n = n * 10 + d;
    }
  }
  return false;
}

Outcome refusal(const beast::error_code& ec, std::string_view input) {
  if (ec == http::error::body_limit) return Outcome::TooLarge;
  if (ec == http::error::header_limit) return Outcome::HeadTooLarge;
  if (ec == http::error::bad_content_length && lengthPast64Bits(input)) return Outcome::TooLarge;
  return Outcome::Bad;
}

// One request as it is parsed.
struct Incoming {
  Incoming() {
    parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD));
    parser.body_limit(GUIDE_MAX_BODY);
  }
  Parser parser;
  bool headerSeen = false;
};

enum class Fed { Done, NeedMore, HeaderDone, Refused };

// Parses from the front of `input` and moves past what it took. HeaderDone comes once, when the
// header is whole and acceptable; Refused sets `refused`.
Fed feed(Incoming& in, net::const_buffer& input, Outcome& refused) {
  auto at = [&input](size_t i) { return static_cast<const char*>(input.data())[i]; };
  for (;;) {
    if (in.parser.is_done()) return Fed::Done;
    // Empty lines before a request are allowed.
    while (!in.parser.got_some() && input.size() >= 2 && at(0) == '\r' && at(1) == '\n') input += 2;
    if (input.size() == 0 || (!in.parser.got_some() && input.size() == 1)) return Fed::NeedMore;
    beast::error_code ec;
    size_t used = in.parser.put(input, ec);
    if (ec && ec != http::error::need_more) {
      refused = refusal(ec, std::string_view(static_cast<const char*>(input.data()), input.size()));
      return Fed::Refused;
    }
    input += used;
    if (ec) return Fed::NeedMore;
    if (!in.headerSeen && in.parser.is_header_done()) {
      in.headerSeen = true;
      const auto& req = in.parser.get();
      // A body in any other coding has no end this server could find.
      if ((req.version() != 10 && req.version() != 11) ||
          (req.find(http::field::transfer_encoding) != req.end() && !in.parser.chunked())) {
        refused = Outcome::Bad;
        return Fed::Refused;
      }
      in.parser.eager(true);
      return Fed::HeaderDone;
    }
    if (used == 0) return Fed::NeedMore;
  }
}

struct Request {
  Outcome outcome = Outcome::Gone;
  bool head = false;    // the reply has no body
  bool close = false;   // the client asked for it
  bool waited = false;  // not all of it had come with the request before: it was not pipelined
};

// A message as the wire carries it.
template <class Body>
std::string bytesOf(const http::response<Body>& message) {
  std::ostringstream out;
  out << message;
  return out.str();
}

const std::string& continueReply() {
  static const std::string bytes = bytesOf(http::response<http::empty_body>{http::status::continue_, 11});
  return bytes;
}

// How many connections may be open at once: each takes a descriptor.
int connectionCapacity() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return GUIDE_MAX_CONNECTIONS;
  rlim_t room = lim.rlim_cur > RESERVED_DESCRIPTORS ? lim.rlim_cur - RESERVED_DESCRIPTORS : 0;
  return static_cast<int>(std::clamp<rlim_t>(room, MIN_CONNECTIONS, GUIDE_MAX_CONNECTIONS));
}

class Connection;

// Where a connection stands for the sake of giving its place to a new client.
enum class Standing {
  Busy,     // a request head has arrived and is being answered: never given up
  Idle,     // waits for a request and has received nothing of it
  Partial,  // waits for the rest of a request head
  Stalled,  // its reply has not gone out for STALL_MILLISECONDS: the client does not take it
  Done,     // answered for the last time, dropping what still comes in
};

// The connections that may give their place to a new client when the server is full: first the
// one that has waited longest of those that have received nothing, stalled in their reply or are
// done, then the one that has waited longest for the rest of its head. A connection that is
// chosen gives up its place on its own strand, unless something has arrived meanwhile.
class Places {
 public:
  // Called when a connection becomes listed, outside the lock.
  explicit Places(std::function<void()> onListed) : onListed_(std::move(onListed)) {}

  // Lists the connection as standing (anything but Busy); false when it was given up.
  bool enter(Connection& conn, Standing standing);
  // Unlists it (Busy again); false when it was given up meanwhile: it must end.
  bool leave(Connection& conn);
  // Chooses a connection to give its place; false when none is listed.
  bool evictOne();
  bool any() {
    std::lock_guard<std::mutex> lock(mu_);
    return !first_.empty() || !partial_.empty();
  }

 private:
  friend class Connection;
  using Order = std::list<std::weak_ptr<Connection>>;
  // On the chosen connection's strand: closes it, unless it took itself back or has unread bytes.
  void settle(Connection& conn);
  void unlist(Connection& conn);

  std::mutex mu_;
  Order first_;    // Idle, Stalled and Done, in the order they were listed
  Order partial_;  // Partial
  std::function<void()> onListed_;
};

// One accepted connection.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Places& places) : stream_(std::move(socket)), places_(places) {}
  ~Connection() {
    std::lock_guard<std::mutex> lock(places_.mu_);
    places_.unlist(*this);
  }

  // The next request; Gone when a time-out passes, the client leaves or the place went to another
  // client.
  net::awaitable<Request> read() {
    bool listed = false;
    auto unlisted = [this, &listed] { return !std::exchange(listed, false) || places_.leave(*this); };
    Incoming in;
    std::optional<Clock::time_point> begun;
    Outcome refused = Outcome::Bad;
    bool waited = false;
    for (;;) {
      if (!begun && buffer_.size() > 0) begun = Clock::now();
      net::const_buffer input = buffer_.data();
      Fed fed = feed(in, input, refused);
      buffer_.consume(buffer_.size() - input.size());
      if (fed == Fed::Refused) {
        if (!unlisted()) co_return Request{};
        co_return Request{refused};
      }
      if (fed == Fed::Done) {
        const auto& req = in.parser.get();
        co_return Request{Outcome::Ok, req.method() == http::verb::head, !req.keep_alive(), waited};
      }
      if (fed == Fed::HeaderDone) {
        if (!unlisted()) co_return Request{};
        if (beast::iequals(in.parser.get()[http::field::expect], "100-continue")) {
          if (!co_await send(net::buffer(continueReply()))) co_return Request{};
        }
        continue;
      }
      if (!in.headerSeen) {
        if (!places_.enter(*this, begun ? Standing::Partial : Standing::Idle)) co_return Request{};
        listed = true;
      }
      Clock::time_point limit =
          Clock::now() + std::chrono::seconds(begun ? GUIDE_READ_TIMEOUT_SECONDS : GUIDE_IDLE_SECONDS);
      if (begun) limit = std::min(limit, *begun + std::chrono::seconds(GUIDE_REQUEST_SECONDS));
      if (begun && !in.headerSeen) limit = std::min(limit, *begun + std::chrono::seconds(GUIDE_HEAD_SECONDS));
      waited = true;
      stream_.expires_at(limit);
      beast::error_code ec;
      size_t n =
          co_await stream_.async_read_some(buffer_.prepare(READ_CHUNK), net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return Request{};
      buffer_.commit(n);
    }
  }

  // Ends the connection for a new client: a wait on it ends at once. Runs on the connection's
  // executor.
  void giveUp() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Sends bytes within GUIDE_REPLY_SECONDS in all; from STALL_MILLISECONDS on, the connection's
  // place may go to a new client.
  template <class Buffers>
  net::awaitable<bool> send(const Buffers& bytes) {
    stream_.expires_after(std::chrono::seconds(GUIDE_REPLY_SECONDS));
    timer_.expires_after(std::chrono::milliseconds(STALL_MILLISECONDS));
    timer_.async_wait([self = shared_from_this(), round = ++round_](const beast::error_code& ec) {
      if (!ec && round == self->round_) (void)self->places_.enter(*self, Standing::Stalled);
    });
    beast::error_code ec;
    co_await net::async_write(stream_, bytes, net::redirect_error(net::use_awaitable, ec));
    ++round_;
    timer_.cancel();
    const bool kept = places_.leave(*this);
    co_return !ec && kept;
  }

  // Ends the connection so that a reply just sent arrives even while the client is still sending:
  // the sending side is closed first and what comes in is read and dropped for a while. Meanwhile
  // the place may go to a new client.
  net::awaitable<void> linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!places_.enter(*this, Standing::Done)) co_return;
    Clock::time_point until = Clock::now() + std::chrono::seconds(GUIDE_REQUEST_SECONDS);
    char scratch[READ_CHUNK];
    for (size_t dropped = 0; !ec && dropped < MAX_DRAIN;) {
      stream_.expires_at(std::min(until, Clock::now() + std::chrono::seconds(GUIDE_READ_TIMEOUT_SECONDS)));
      dropped += co_await stream_.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
    }
  }

 private:
  friend class Places;

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Places& places_;
  // The stall of a reply; round_ tells a stale expiry from the one awaited.
  net::steady_timer timer_{stream_.get_executor()};
  unsigned round_ = 0;
  // Guarded by the places' lock.
  Standing standing_ = Standing::Busy;
  Places::Order* order_ = nullptr;
  std::optional<Places::Order::iterator> at_;
  bool chosen_ = false;   // to give its place, not yet settled
  bool givenUp_ = false;  // closed for another client
};

void Places::unlist(Connection& conn) {
  if (conn.at_) conn.order_->erase(*std::exchange(conn.at_, std::nullopt));
  conn.standing_ = Standing::Busy;
}

bool Places::enter(Connection& conn, Standing standing) {
  bool listedNow = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn.givenUp_) return false;
    // Chosen but not yet settled: it moves on and keeps its place.
    conn.chosen_ = false;
    if (conn.at_ && conn.standing_ == standing) return true;
    listedNow = !conn.at_;
    unlist(conn);
    conn.standing_ = standing;
    conn.order_ = standing == Standing::Partial ? &partial_ : &first_;
    conn.at_ = conn.order_->insert(conn.order_->end(), conn.weak_from_this());
  }
  if (listedNow) onListed_();
  return true;
}

bool Places::leave(Connection& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  unlist(conn);
  conn.chosen_ = false;
  return !conn.givenUp_;
}

bool Places::evictOne() {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An entry that no longer locks belongs to a connection whose destructor waits for this
    // lock: it erases its own entry, so it is passed over here and never erased twice.
    for (Order* order : {&first_, &partial_}) {
      for (auto it = order->begin(); it != order->end(); ++it) {
        victim = it->lock();
        if (victim) {
          order->erase(it);
          break;
        }
      }
      if (victim) break;
    }
    if (victim) {
      victim->at_.reset();
      victim->chosen_ = true;
    }
  }
  if (!victim) return false;
  auto executor = victim->stream_.get_executor();
  net::post(executor, [victim = std::move(victim)] { victim->places_.settle(*victim); });
  return true;
}

void Places::settle(Connection& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!std::exchange(conn.chosen_, false)) return;
    const Standing standing = std::exchange(conn.standing_, Standing::Busy);
    if (standing == Standing::Idle || standing == Standing::Partial) {
      // Bytes that have arrived may make the head whole: the connection reads them and lists
      // itself again if it still waits. Otherwise its read is cancelled, which ends it; a read that
      // has just taken bytes is past cancelling, and the connection goes on with them.
      beast::error_code ec;
      if (conn.stream_.socket().available(ec) == 0 || ec) conn.stream_.cancel();
      return;
    }
    conn.givenUp_ = true;
  }
  conn.giveUp();
}

std::string refusalReply(Outcome outcome) {
  http::status status = outcome == Outcome::TooLarge       ? http::status::payload_too_large
                        : outcome == Outcome::HeadTooLarge ? http::status::request_header_fields_too_large
                                                           : http::status::bad_request;
  http::response<http::empty_body> reply{status, 11};
  reply.content_length(0);
  reply.keep_alive(false);
  return bytesOf(reply);
}

}  // namespace

struct GuideServer::Impl {
  GuideSource source;
  util::UniqueFd listenFd;
  bool v6 = false;
  int port = 0;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> running{false};

  // What lives while Serve runs; destroyed in reverse order, the io_context last.
  struct Serving {
    // Before the io_context: connections still in it when it is destroyed leave the order.
    Places places{[this] {
      if (connections >= capacity) net::post(acceptStrand, [this] { room.cancel(); });
    }};
    net::io_context io;
    net::strand<net::io_context::executor_type> acceptStrand{io.get_executor()};
    tcp::acceptor acceptor{io};
    // Cancelled when a connection ends, and when one begins to wait for a head while the server
    // is full.
    net::steady_timer room{acceptStrand};
    std::atomic<int> connections{0};
    const int capacity = connectionCapacity();
    util::Error result;
  };

  struct Worker {
    std::thread thread;
    bool done = false;
  };

  std::mutex mu;  // guards serving, workers and activeWorkers
  Serving* serving = nullptr;
  std::list<Worker> workers;
  int activeWorkers = 0;  // the thread in Serve included

  std::mutex failureMu;
  std::exception_ptr failure;

  // The whole replies, as sent, indexed by [a reply to HEAD][Connection: close]: the page is the
  // same for every request, so it is rendered once before serving.
  std::string replies[2][2];

  // A guide that cannot be had is an unexpected failure of the command, before any request.
  util::Error makeReplies() {
    util::Result<std::string> guide = source();
    util::Result<std::string> page = guide.ok() ? RenderGuidePage(*guide) : guide.error();
    if (!page.ok()) return logging::FailUnexpected(page.error());
    for (bool head : {false, true}) {
      for (bool close : {false, true}) {
        http::response<http::string_body> reply{http::status::ok, 11};
        reply.set(http::field::content_type, "text/html; charset=utf-8");
        reply.content_length(page->size());
        if (close) reply.keep_alive(false);
        if (!head) reply.body() = *page;
        replies[head][close] = bytesOf(reply);
      }
    }
    return {};
  }

  // The end of the command must not unwind through the request threads: the first failure is
  // kept and handed to the thread in Serve.
  void keepFailure(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(failureMu);
    if (!failure) failure = e;
  }

  void requestStop() {
    stopRequested = true;
    std::lock_guard<std::mutex> lock(mu);
    if (serving) serving->io.stop();
  }

  net::awaitable<void> serveConnection(tcp::socket socket, Places& places) {
    auto shared = std::make_shared<Connection>(std::move(socket), places);
    Connection& conn = *shared;
    // Requests that came together with the one before: only the first few are answered.
    int pipelined = 0;
    for (int served = 1;; ++served) {
      Request req = co_await conn.read();
      if (req.outcome == Outcome::Gone) co_return;
      if (req.outcome != Outcome::Ok) {
        const std::string reply = refusalReply(req.outcome);
        if (co_await conn.send(net::buffer(reply))) co_await conn.linger();
        co_return;
      }
      pipelined = req.waited ? 1 : pipelined + 1;
      const bool close =
          req.close || stopRequested || served == GUIDE_MAX_REQUESTS_PER_CONNECTION || pipelined == GUIDE_MAX_PIPELINED;
      if (!co_await conn.send(net::buffer(replies[req.head][close]))) co_return;
      if (close) {
        co_await conn.linger();
        co_return;
      }
    }
  }

  // Serves until the server stops. When full, a new client takes the place of a listed connection
  // (see Places); the clients wait in the backlog only while none is listed.
  net::awaitable<void> acceptConnections(Serving& s) {
    for (;;) {
      // Past the capacity only while a connection given up has not ended yet.
      while (s.connections > s.capacity || (s.connections == s.capacity && !s.places.any())) {
        s.room.expires_at(net::steady_timer::time_point::max());
        beast::error_code ignored;
        co_await s.room.async_wait(net::redirect_error(net::use_awaitable, ignored));
      }
      beast::error_code ec;
      tcp::socket socket =
          co_await s.acceptor.async_accept(net::make_strand(s.io), net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        // Out of descriptors: a listed connection gives up its own, or the open connections end
        // by their time-outs.
        (void)s.places.evictOne();
        s.room.expires_after(std::chrono::milliseconds(50));
        co_await s.room.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      if (ec == net::error::operation_aborted) co_return;
      if (ec == net::error::connection_aborted || ec == net::error::interrupted || ec == net::error::try_again ||
          ec == net::error::would_block || ec.value() == EPROTO) {
        continue;
      }
      if (ec) {
        s.result = util::Error::New("the server stopped accepting connections");
        requestStop();
        co_return;
      }
      if (++s.connections > s.capacity) (void)s.places.evictOne();
      addWorkerIfBusy(s);
      auto executor = socket.get_executor();
      net::co_spawn(executor, serveConnection(std::move(socket), s.places), [this, &s](std::exception_ptr e) {
        if (e) {
          keepFailure(e);
          requestStop();
        }
        --s.connections;
        net::post(s.acceptStrand, [&s] { s.room.cancel(); });
      });
    }
  }

  // Another thread while fewer run than connections are open, up to GUIDE_WORKERS; it ends after
  // GUIDE_IDLE_SECONDS without a handler to run.
  void addWorkerIfBusy(Serving& s) {
    std::lock_guard<std::mutex> lock(mu);
    // Serve is ending: it joins the workers there are.
    if (serving != &s) return;
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
    if (activeWorkers >= GUIDE_WORKERS || activeWorkers >= s.connections) return;
    Worker& w = workers.emplace_back();
    try {
      w.thread = std::thread([this, &s, &w] { runWorker(s, w); });
      ++activeWorkers;
    } catch (const std::system_error&) {
      // No thread to be had: the running ones serve.
      workers.pop_back();
    }
  }

  void runWorker(Serving& s, Worker& w) {
    try {
      while (s.io.run_one_for(std::chrono::seconds(GUIDE_IDLE_SECONDS)) > 0) {
      }
    } catch (...) {
      keepFailure(std::current_exception());
      requestStop();
    }
    std::lock_guard<std::mutex> lock(mu);
    --activeWorkers;
    w.done = true;
  }

  void joinWorkers() {
    std::list<Worker> ending;
    {
      std::lock_guard<std::mutex> lock(mu);
      ending.swap(workers);
    }
    for (Worker& w : ending) w.thread.join();
  }
};

GuideServer::GuideServer(GuideSource source) : impl_(std::make_unique<Impl>()) { impl_->source = std::move(source); }

GuideServer::~GuideServer() { Stop(); }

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
  util::UniqueFd sock;
  for (addrinfo* a = found; a && !sock.valid(); a = a->ai_next) {
    sock.Reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!sock.valid()) {
      err = errno;
      continue;
    }
    guideSocketOptions(sock.get());
    if (::bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(sock.get(), GUIDE_BACKLOG) != 0) {
      err = errno;
      sock.Reset();
    }
  }
  ::freeaddrinfo(found);
  if (!sock.valid()) return util::Error::New(bindFailure(err));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  int boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listenFd = std::move(sock);
  impl_->v6 = bound.ss_family == AF_INET6;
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
  if (!s.listenFd.valid()) return util::Error::New("the server is not bound to a port");
  if (util::Error err = s.makeReplies()) return err;
  util::Error result;
  {
    Impl::Serving serving;
    beast::error_code ec;
    serving.acceptor.assign(s.v6 ? tcp::v6() : tcp::v4(), s.listenFd.get(), ec);
    if (ec) return util::Error::New(ec.message());
    // The acceptor owns it now; it closes with serving, so that later clients are refused
    // instead of waiting in the backlog.
    (void)s.listenFd.Release();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.serving = &serving;
      s.activeWorkers = 1;
      if (s.stopRequested) serving.io.stop();
    }
    s.running = true;
    net::co_spawn(serving.acceptStrand, s.acceptConnections(serving), [&s](std::exception_ptr e) {
      if (e) {
        s.keepFailure(e);
        s.requestStop();
      }
    });
    serving.io.run();
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.serving = nullptr;
    }
    serving.io.stop();
    s.joinWorkers();
    result = serving.result;
  }
  s.running = false;
  {
    std::lock_guard<std::mutex> lock(s.failureMu);
    if (s.failure) return logging::FailUnexpected(util::Error::New(whatOf(s.failure)));
  }
  return result;
}

bool GuideServer::Running() const { return impl_->running; }

void GuideServer::Stop() { impl_->requestStop(); }

util::Error DocServe(dispatch::CommandContext& /*ctx*/, config::ConfigManager& /*cfg*/) {
  // Ctrl+C must end the server at once, even when the parent let us inherit an ignored SIGINT.
  std::signal(SIGINT, SIG_DFL);
  util::Print(util::Sprintf("Visit http://localhost:%d\n", GUIDE_PORT));
  util::Print(std::string(GUIDE_STOP_HINT) + "\n");

  GuideServer server;
  util::Error err = server.BindAll(GUIDE_PORT);
  if (!err) err = server.Serve();
  // Printed when it was made.
  if (err.Is<logging::Unexpected>()) return err;
  const std::string line = util::Sprintf("Cannot serve the reference guide on port %d: %s", GUIDE_PORT, err.Text());
  return logging::Refuse(line + "\n", logging::ShownAs::ErrorStream);
}

}  // namespace zarn::cli

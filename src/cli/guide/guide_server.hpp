#pragma once
// The reference-guide web server behind `showguide`: every path and every method is answered with
// the rendered guide page, status 200. A request without Content-Length and without chunked
// transfer coding has no body, whatever its method.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/guide/guide_page.hpp"
#include "dispatch/context.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::cli {

inline constexpr int GUIDE_PORT = 17901;
inline constexpr std::string_view GUIDE_STOP_HINT = "Press Ctrl+C to stop. Use another shell to continue using zarnctl";
// Larger request bodies are refused (413): the server never reads them.
inline constexpr size_t GUIDE_MAX_BODY = 1 << 20;
// Idle and slow clients must not starve the others: a connection is closed when its next request
// does not begin within GUIDE_IDLE_SECONDS, when the client pauses longer than
// GUIDE_READ_TIMEOUT_SECONDS while sending, when a request's head is not whole within
// GUIDE_HEAD_SECONDS of its first byte (a plain client sends it at once), or when a request is not
// whole within GUIDE_REQUEST_SECONDS; a reply must be taken whole within GUIDE_REPLY_SECONDS.
// A connection ends after GUIDE_MAX_REQUESTS_PER_CONNECTION requests, and after
// GUIDE_MAX_PIPELINED requests sent one behind the other without waiting for the replies: that
// reply says "Connection: close" and what follows it is not answered.
inline constexpr int GUIDE_IDLE_SECONDS = 2;
inline constexpr int GUIDE_READ_TIMEOUT_SECONDS = 2;
inline constexpr int GUIDE_HEAD_SECONDS = 2;
inline constexpr int GUIDE_REQUEST_SECONDS = 10;
inline constexpr int GUIDE_REPLY_SECONDS = 5;
inline constexpr int GUIDE_MAX_REQUESTS_PER_CONNECTION = 10;
inline constexpr int GUIDE_MAX_PIPELINED = 4;
// At most GUIDE_MAX_CONNECTIONS are open at once, fewer where the descriptor limit is lower. When
// the server is full, a new client takes the place of a connection that has received nothing of
// its next request, that does not take its reply, or that is done, the one that has waited
// longest first; only then of one still receiving its request head. A connection whose request
// head has arrived keeps its place. While none can give its place, new clients wait in the
// listening socket's backlog of GUIDE_BACKLOG. The connections share at most GUIDE_WORKERS
// threads: the one in Serve, and others started while connections are open, each of which ends
// after GUIDE_IDLE_SECONDS without work.
inline constexpr int GUIDE_MAX_CONNECTIONS = 1024;
inline constexpr int GUIDE_BACKLOG = 1024;
inline constexpr int GUIDE_WORKERS = 4;

// Gives the guide's Markdown; asked once, when serving begins.
using GuideSource = std::function<util::Result<std::string>()>;

class GuideServer {
 public:
  // A source that fails makes Serve return a logging::Unexpected error (status 255), printed
  // when made, before it serves anything.
  explicit GuideServer(GuideSource source = EmbeddedGuide);
  ~GuideServer();
  GuideServer(const GuideServer&) = delete;
  GuideServer& operator=(const GuideServer&) = delete;

  // Binds host:port (port 0 picks a free port). The error holds the system's reason.
  util::Error Bind(const std::string& host, int port);
  // Binds port on every interface: IPv6 and IPv4 together, or IPv4 alone where IPv6 is missing.
  util::Error BindAll(int port);
  int Port() const;  // the bound port, 0 before Bind

  // Serves on the bound socket until Stop (no error) or until the server fails.
  util::Error Serve();
  bool Running() const;
  // Ends a running Serve; from any thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The handler of the dispatch key "showguide": prints where the guide is and how to stop, then
// serves on GUIDE_PORT of every interface until the process is interrupted (SIGINT ends it at
// once, by the signal). When the port cannot be bound or serving fails it reports the reason on
// standard error and ends the command with status 1 (logging::Exit). Never returns.
util::Error DocServe(dispatch::CommandContext& ctx, config::ConfigManager& cfg);

}  // namespace zarn::cli

#pragma once
// In-process fake HTTP(S) servers on 127.0.0.1 for tests: routes per test, every request
// recorded for assertions, and a request that no route expects fails the running test.
//
//   fakes::TempDir dir;
//   auto pki = fakes::MakeTestPki(dir.path());
//   auto device = fakes::FakeServer::Https(pki.server);
//   device->On("POST", "/api/tokenservice", fakes::Reply::Json(200, R"({"token":{"id":"t1"}})"));
//   ... run the client against device->url() ...
//   EXPECT_EQ(device->Count("POST", "/api/tokenservice"), 1u);
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/test_pki.hpp"

namespace zarn::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request target as sent (path and query, still percent-encoded)
  std::string query;   // decoded parameters, in order
  HeaderList params;
  HeaderList headers;
  std::string body;                 // empty when the route does not keep bodies, and for multipart
  uint64_t bodySize = 0;            // bytes received (raw body, or all part contents for multipart)
  std::string bodySha256;           // of the raw body as received (kept or not), lower-case hex
  std::vector<RecordedPart> parts;  // multipart/form-data requests

  std::string Header(const std::string& name) const;  // case-insensitive; empty when absent
  bool HasHeader(const std::string& name) const;
  std::string Param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  HeaderList headers;

  static Reply Json(int status, std::string body) { return {status, std::move(body), "application/json", {}}; }
  static Reply Text(int status, std::string body) { return {status, std::move(body), "text/plain", {}}; }
  static Reply Status(int status) { return {status, "", "text/plain", {}}; }
  static Reply Redirect(int status, std::string location) {
    return {status, "", "text/plain", {{"Location", std::move(location)}}};
  }
};

using Route = std::function<Reply(const RecordedRequest&)>;

// Replies in turn, repeating the last one (a token rejected once, then accepted).
Route Sequence(std::vector<Reply> replies);

struct RouteOptions {
  bool keepBody = true;  // false: only count and digest the bytes (large uploads)
};

class FakeServer {
 public:
  // port 0: a free one; otherwise that port (a device that restarts its server with another
  // certificate, once the previous server stopped).
  static std::unique_ptr<FakeServer> Https(const TestCert& cert, int port = 0);
  // One that presents these certificates in turn (CertificatesInTurn), on a free port.
  static std::unique_ptr<FakeServer> HttpsInTurn(const std::vector<TestCert>& certs);
  static std::unique_ptr<FakeServer> Http();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Exact path, or a prefix when the path ends with "*". Later routes win over earlier ones.
  void On(const std::string& method, const std::string& path, Route route, RouteOptions options = {});
  void On(const std::string& method, const std::string& path, Reply reply, RouteOptions options = {});

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "https://127.0.0.1:<port>" (or http).
  std::string url() const;

  std::vector<RecordedRequest> Requests() const;
  // The TCP connections accepted so far, those that ended in their TLS handshake included.
  size_t Connections() const;
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();
  void Stop();

  struct Impl;

 private:
  FakeServer() = default;
  static std::unique_ptr<FakeServer> StartHttps(const TestCert& cert, int port, const std::vector<TestCert>& inTurn);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool https_ = false;
};

// A loopback port that nothing listens on (a refused connection).
int UnusedLoopbackPort();

}  // namespace zarn::fakes

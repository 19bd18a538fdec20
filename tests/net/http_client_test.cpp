#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"

namespace zarn::net {
namespace {

using fakes::Reply;

std::string decodeBase64(const std::string& in) {
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server = fakes::FakeServer::Http(); }
  std::unique_ptr<fakes::FakeServer> server;
};

TEST_F(HttpClientTest, EmptyPostCarriesOnlyWhatTheCallerSet) {
  server->On("POST", "/api/tokenservice", Reply::Json(200, R"({"token":{"id":"t1"}})"));
  Request req;
  req.method = "POST";
  req.url = server->url() + "/api/tokenservice";
  req.basicAuth = BasicAuth{"admin", "pa:ss:word"};
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"token":{"id":"t1"}})");
  EXPECT_EQ(resp->ContentType(), "application/json");

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.Header("Content-Length"), "0");
  for (const char* absent : {"Expect", "Accept", "Content-Type", "X-Token-Id", "Transfer-Encoding"}) {
    EXPECT_FALSE(r.HasHeader(absent)) << absent;
  }
  auto auth = r.Header("Authorization");
  ASSERT_EQ(auth.rfind("Basic ", 0), 0u) << auth;
  EXPECT_EQ(decodeBase64(auth.substr(6)), "admin:pa:ss:word");
}

TEST_F(HttpClientTest, HeadersMethodsAndBodies) {
  server->On("PUT", "/cfg", Reply::Status(204));
  server->On("DELETE", "/apps/a1", Reply::Status(200));
  server->On("POST", "/oauth/clients", Reply::Json(201, "{}"));
  server->On("GET", "/q", Reply::Text(200, "ok"));

  Request put;
  put.method = "PUT";
  put.url = server->url() + "/cfg";
  put.headers = {{"X-Token-Id", "tok"}, {"Content-Type", "application/json"}};
  put.body = R"({"a":1})";
  ASSERT_TRUE(Do(put).ok());

  ASSERT_TRUE(Delete(server->url() + "/apps/a1", {{"X-Token-Id", "tok"}}).ok());

  Request form;
  form.method = "POST";
  form.url = server->url() + "/oauth/clients";
  form.form = Headers{{"app_id", "my app&co"}, {"grant_type", "client_credentials"}};
  ASSERT_TRUE(Do(form).ok());

  ASSERT_TRUE(Get(server->url() + "/q?a=" + QueryEscape("x y&z"), {}).ok());

  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), "tok");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[2].body, "app_id=my+app%26co&grant_type=client_credentials");
  EXPECT_EQ(reqs[3].Param("a"), "x y&z");
}

TEST_F(HttpClientTest, MultipartFromMemoryAndFile) {
  fakes::TempDir dir;
  std::string fileContent = std::string(70000, 'k') + "\x01\x02";
  fakes::WriteTestFile(dir.file("cert.pem"), fileContent);
  server->On("POST", "/admin/import/certificate/", Reply::Text(200, "<textarea>{}</textarea>"));
  Request req;
  req.method = "POST";
  req.url = server->url() + "/admin/import/certificate/";
  req.multipart = std::vector<MultipartPart>{
      {"content-type", "multipart/form-data", "", "", "", false},
      {"X-Token-Id", "tok", "", "", "", true},
      {"cert", "", dir.file("cert.pem"), "cert.pem", "", false},
      {"key", "PRIVATE", "", "key.pem", "application/x-pem-file", true},
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  ASSERT_EQ(reqs[0].parts.size(), 4u);
  EXPECT_EQ(reqs[0].parts[0].content, "multipart/form-data");
  EXPECT_EQ(reqs[0].parts[1].content, "tok");
  EXPECT_EQ(reqs[0].parts[2].filename, "cert.pem");
  EXPECT_EQ(reqs[0].parts[2].contentType, "application/octet-stream");
  EXPECT_EQ(reqs[0].parts[2].content, fileContent);
  EXPECT_EQ(reqs[0].parts[3].contentType, "application/x-pem-file");
  EXPECT_EQ(reqs[0].parts[3].content, "PRIVATE");
}

TEST_F(HttpClientTest, RedirectIsReturnedAsItsStatusAndNotFollowed) {
  server->On("POST", "/moved", Reply::Redirect(302, "https://127.0.0.1:1/elsewhere"));
  server->On("GET", "/moved", Reply::Redirect(301, "/other"));
  struct Case {
    const char* method;
    long status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"POST", 302, "https://127.0.0.1:1/elsewhere"},
      {"GET", 301, "/other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req;
    req.method = c.method;
    req.url = server->url() + "/moved";
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->Header("Location"), c.location);
    EXPECT_TRUE(IsRedirect(*resp));
    auto err = RedirectError(req, *resp);
    EXPECT_TRUE(err.Is<TransportError>());
    EXPECT_NE(err.Text().find("redirect to \"" + c.location + "\" not followed"), std::string::npos) << err.Text();
  }
  // A followed redirect would reach "/other" (an unexpected route) or the closed port 1.
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST_F(HttpClientTest, DotSegmentsOfThePathAreSentAsTheyAre) {
  // Resolved on the way, each of these would reach the collection or its parent instead.
  const std::vector<std::string> paths = {
      "/api/layer_reg/.",   "/api/apps/../hosting/", "/api/./apps/a1/", "/api/apps/a1/./state?action=stop",
      "/api/apps/%2E%2E/x",
  };
  server->On("DELETE", "*", Reply::Status(200));
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    server->ClearRequests();
    Request req;
    req.method = "DELETE";
    req.url = server->url() + path;
    auto resp = Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    auto reqs = server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, path);
    EXPECT_EQ(DumpRequest(req).rfind("DELETE " + path + " HTTP/1.1\r\n", 0), 0u) << DumpRequest(req);
  }
}

TEST_F(HttpClientTest, TransportFailures) {
  int closed = fakes::UnusedLoopbackPort();
  struct Case {
    const char* name;
    Request req;
    std::string mentions;
  };
  auto make = [](std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  };
  const std::vector<Case> cases = {
      {"ftp scheme", make("GET", "ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {"file scheme", make("GET", "file:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {"no scheme", make("GET", "127.0.0.1:80/x"), ""},
      {"refused", make("GET", "http://127.0.0.1:" + std::to_string(closed) + "/x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Do(c.req);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is<TransportError>()) << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(c.mentions), std::string::npos) << resp.error().Text();
  }
  EXPECT_EQ(server->Requests().size(), 0u);
}

TEST_F(HttpClientTest, TransportErrorsHideTokensInTheUrl) {
  int closed = fakes::UnusedLoopbackPort();
  auto resp = Get("http://127.0.0.1:" + std::to_string(closed) + "/logs?file=a&tokenid=SECRET123", {});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text().find("SECRET123"), std::string::npos) << resp.error().Text();
}

TEST_F(HttpClientTest, DownloadIsRenamedIntoPlaceOnlyOnSuccess) {
  fakes::TempDir dir;
  std::string big(300000, 'd');
  server->On("GET", "/file", Reply::Text(200, big));
  server->On("GET", "/empty", Reply::Text(200, ""));
  server->On("GET", "/broken", Reply::Json(500, R"({"message":"disk full"})"));

  Request req;
  req.url = server->url() + "/file";
  req.downloadTo = dir.file("out.bin");
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_TRUE(resp->downloaded);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(fakes::ReadTestFile(dir.file("out.bin")), big);

  req.url = server->url() + "/empty";
  req.downloadTo = dir.file("empty.bin");
  ASSERT_TRUE(Do(req).ok());
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty.bin")));

  req.url = server->url() + "/broken";
  req.downloadTo = dir.file("broken.bin");
  resp = Do(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 500);
  EXPECT_FALSE(resp->downloaded);
  EXPECT_EQ(resp->body, R"({"message":"disk full"})");
  EXPECT_FALSE(std::filesystem::exists(dir.file("broken.bin")));

  size_t entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

TEST_F(HttpClientTest, StreamsTheReplyToACallbackAndCanAbort) {
  server->On("GET", "/tail", Reply::Text(200, std::string(200000, 'l')));
  size_t got = 0;
  Request req;
  req.url = server->url() + "/tail";
  req.onData = [&](std::string_view d) {
    got += d.size();
    return true;
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(got, 200000u);
  EXPECT_TRUE(resp->body.empty());

  req.onData = [](std::string_view) { return false; };
  resp = Do(req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<TransportError>());
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long currentRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(HttpClientTest, LargeUploadStreamsFromDisk) {
  fakes::TempDir dir;
  const size_t size = 50u << 20;
  {
    std::ofstream out(dir.file("big.tar"), std::ios::binary);
    std::string block(1 << 20, 'z');
    for (size_t i = 0; i < size / block.size(); ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  server->On("POST", "/apps", Reply::Json(201, "{}"), fakes::RouteOptions{false});
  // Reset the peak so that it measures this upload only (Linux 4.0 and later).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long before = currentRssKiB();
  Request req;
  req.method = "POST";
  req.url = server->url() + "/apps";
  req.headers = {{"Content-Type", "application/x-gzip"}};
  req.bodyFile = dir.file("big.tar");
  auto resp = Do(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 201);
  long growthKiB = peakRssKiB() - before;
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].bodySize, size);
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(size));
  EXPECT_LT(growthKiB, 10 * 1024) << "peak memory grew by " << growthKiB << " KiB for a 50 MiB upload";
}

// A one-shot HTTP server on a Unix socket, as the Docker daemon listens.
TEST(HttpClientUnixSocket, SendsOverTheSocket) {
  fakes::TempDir dir;
  std::string path = dir.file("docker.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  std::string seen;
  std::thread srv([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  Request req;
  req.url = "http://localhost/v1.22/images/json";
  req.unixSocket = path;
  auto resp = Do(req);
  srv.join();
  ::close(fd);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->body, "{}");
  EXPECT_EQ(seen.rfind("GET /v1.22/images/json HTTP/1.1\r\n", 0), 0u) << seen;
}

}  // namespace
}  // namespace zarn::net

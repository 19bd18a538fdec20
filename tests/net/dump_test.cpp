#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

namespace zarn::net {
namespace {

std::string base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(DumpRequest, MasksEverySecret) {
  fakes::TempDir dir;
  fakes::WriteTestFile(dir.file("pkg.tar.gz"), std::string(1234, 'p'));
  struct Case {
    const char* name;
    Request req;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  auto base = [](std::string method, std::string url) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  };
  std::vector<Case> cases;
  {
    Request r = base("POST", "https://127.0.0.1:8443/api/tokenservice");
    r.basicAuth = BasicAuth{"admin", "s3cr:et"};
    cases.push_back({"basic auth",
                     r,
                     {"POST /api/tokenservice HTTP/1.1\r\n", "Host: 127.0.0.1:8443\r\n", "Authorization: ******\r\n",
                      "Content-Length: 0\r\n"},
                     {"s3cr:et", base64("admin:s3cr:et"), "Basic"}});
  }
  {
    Request r = base("GET", "https://[::1]:443/api/apps");
    r.headers = {{"X-Token-Id", "TOKEN-VALUE"}, {"Authorization", "Bearer GW-TOKEN"}, {"X-Connector-Id", "app1"}};
    cases.push_back({"token headers",
                     r,
                     {"GET /api/apps HTTP/1.1", "Host: [::1]\r\n", "X-Token-Id: ******", "X-Connector-Id: app1"},
                     {"TOKEN-VALUE", "GW-TOKEN"}});
  }
  {
    Request r = base("GET", "https://127.0.0.1:8443/logs?file=a.log&tokenid=TOKEN-VALUE");
    cases.push_back({"token in the query", r, {"GET /logs?file=a.log&tokenid=******"}, {"TOKEN-VALUE"}});
  }
  {
    Request r = base("POST", "https://127.0.0.1:1/x");
    r.headers = {{"Content-Type", "application/json"}};
    r.body =
        R"({"user":"u","password":"PW1","nested":{"tovix_cli_exec_pwd":"PW2","list":[{"client_secret":"PW3"}]},"keyword":"kept"})";
    cases.push_back(
        {"json body", r, {R"("user":"u")", R"("password":"******")", R"("keyword":"kept")"}, {"PW1", "PW2", "PW3"}});
  }
  {
    // Not UTF-8 or cut off, the body cannot be parsed for its fields: none of it is shown.
    Request r = base("POST", "https://127.0.0.1:1/x");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = "{\"user\":\"u\",\"password\":\"h\xe4llo-PW6\"}";
    cases.push_back({"json body that is not UTF-8", r, {"[35 bytes that do not parse as JSON]"}, {"PW6"}});
    r.headers.clear();
    r.body = R"({"user":"u","password":"PW7")";
    cases.push_back({"json body cut off, no type", r, {"[28 bytes that do not parse as JSON]"}, {"PW7"}});
  }
  {
    Request r = base("POST", "https://127.0.0.1:1/x");
    r.headers = {{"Content-Type", "application/json"}};
    r.body = "[{\"password\":\"PW8\"}," + std::string(1000000, '[') + std::string(1000000, ']') + "]";
    cases.push_back(
        {"json body nested a million deep", r, {"[2000021 bytes of JSON nested too deeply to show]"}, {"PW8"}});
  }
  {
    Request r = base("POST", "https://127.0.0.1:1/oauth/tokens");
    r.form = Headers{{"grant_type", "client_credentials"}, {"client_secret", "PW4"}, {"access_token", "PW5"}};
    cases.push_back(
        {"form body",
         r,
         {"Content-Type: application/x-www-form-urlencoded", "grant_type=client_credentials", "client_secret=******"},
         {"PW4", "PW5"}});
  }
  {
    Request r = base("POST", "https://127.0.0.1:1/admin/import/certificate/");
    r.multipart = std::vector<MultipartPart>{
        {"X-Token-Id", "TOKEN-VALUE", "", "", "", false},
        {"cert", "", dir.file("pkg.tar.gz"), "cert.pem", "", false},
        {"key", "-----BEGIN PRIVATE KEY-----", "", "key.pem", "", false},
        {"note", "plain words", "", "", "", false},
    };
    cases.push_back({"multipart body",
                     r,
                     {"[1234 bytes from a file]", "plain words", "name=\"key\""},
                     {"TOKEN-VALUE", "BEGIN PRIVATE KEY", std::string(20, 'p')}});
  }
  {
    Request r = base("POST", "https://127.0.0.1:1/apps");
    r.bodyFile = dir.file("pkg.tar.gz");
    cases.push_back(
        {"streamed upload", r, {"Content-Length: 1234", "[1234 bytes from a file]"}, {std::string(20, 'p')}});
  }
  {
    // A copy that the caller masked is shown as it is, member order kept; the length is the body's.
    Request r = base("PUT", "https://127.0.0.1:1/settings");
    r.body = R"({"z":1,"tovix_cli_exec_pwd":"PW9"})";
    r.dumpBody = R"({"z":1,"tovix_cli_exec_pwd":"******"})";
    cases.push_back(
        {"masked copy", r, {R"({"z":1,"tovix_cli_exec_pwd":"******"})", "Content-Length: 34\r\n"}, {"PW9"}});
  }
  {
    Request r = base("PUT", "https://127.0.0.1:1/appdata");
    r.body = std::string("\x1f\x8b\x08\x00", 4) + std::string(10, '\0');
    cases.push_back({"binary body", r, {"[14 bytes of binary data]"}, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dump = DumpRequest(c.req);
    for (const auto& s : c.shown) EXPECT_NE(dump.find(s), std::string::npos) << "missing " << s << " in\n" << dump;
    for (const auto& s : c.hidden) EXPECT_EQ(dump.find(s), std::string::npos) << "leaked " << s << " in\n" << dump;
  }
}

TEST(DumpRequest, WrittenToStandardErrorOnlyWhileOnAndWanted) {
  auto server = fakes::FakeServer::Http();
  server->On("POST", "/api/tokenservice", fakes::Reply::Json(200, "{}"));
  Request req;
  req.method = "POST";
  req.url = server->url() + "/api/tokenservice";
  req.basicAuth = BasicAuth{"admin", "hunter2"};

  struct Case {
    const char* name;
    bool debug;
    bool dump;
    bool written;
  };
  for (const Case& c : std::vector<Case>{
           {"off", false, true, false}, {"on", true, true, true}, {"on, never dumped request", true, false, false}}) {
    SCOPED_TRACE(c.name);
    SetDebugDump(c.debug);
    req.dump = c.dump;
    testing::internal::CaptureStderr();
    auto resp = Do(req);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(err.find("POST /api/tokenservice HTTP/1.1") != std::string::npos, c.written) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    EXPECT_EQ(err.find(base64("admin:hunter2")), std::string::npos);
  }
  SetDebugDump(false);
}

TEST(IsSecretName, Table) {
  for (const char* name :
       {"password", "Password", "X-Token-Id", "tokenid", "auth_token", "Authorization", "client_secret",
        "vundpsecretkey", "key", "api-key", "tovix_cli_exec_pwd", "X-QuarnetZarn-Authorization", "mw_access_token"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name :
       {"user", "app_id", "grant_type", "keyword", "Content-Type", "X-Connector-Id", "X-Quarnet-Timestamp", "file"}) {
    EXPECT_FALSE(IsSecretName(name)) << name;
  }
}

}  // namespace
}  // namespace zarn::net

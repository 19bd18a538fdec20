// The requests of one command to a device whose key is recorded: one TCP connection and one TLS
// handshake while the device keeps the connection open, a new one whenever it closes it.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "net/trust.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RunCli;

TEST(DeviceConnection, TheRequestsOfACommandShareOneConnection) {
  DeviceEnv env;
  fakes::TempDir certs;
  const fakes::TestCert cert = fakes::MakeSelfSignedServerCert(certs.path(), "device");
  struct Case {
    const char* what;
    fakes::HeaderList replyHeaders;
    size_t connections;
  };
  const std::vector<Case> cases = {
      {"kept open", {}, 1},
      {"closed after each reply", {{"Connection", "close"}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = fakes::FakeServer::Https(cert);
    auto config = env.DefaultConfig();
    config.profiles["default"].host_port = device->port();
    env.WriteConfig(config);
    ASSERT_FALSE(net::RecordServerKey("127.0.0.1", device->port(), *net::CertificateKeyFingerprint(cert.certPem)));
    // The stored token is refused once: the list, a new token, the list again.
    Reply refused = Reply::Json(401, "{}");
    Reply listed = Reply::Json(200, R"([{"id":"a1","state":"RUNNING"}])");
    Reply token = Reply::Json(200, R"({"token":{"id":"fresh"}})");
    refused.headers = listed.headers = token.headers = c.replyHeaders;
    device->On("GET", DeviceEnv::ApiPath("apps"), fakes::Sequence({refused, listed}));
    device->On("POST", DeviceEnv::ApiPath("tokenservice"), token);

    Outcome o = RunCli(env, {"application", "list"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "List of installed App : \n 1. a1         --->    RUNNING\n");
    EXPECT_EQ(device->Requests().size(), 3u);
    EXPECT_EQ(device->Connections(), c.connections);
  }
}

}  // namespace
}  // namespace zarn::device

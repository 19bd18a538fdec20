#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"
#include "fakes/wss_server.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

namespace zarn::net {
namespace {

using fakes::Reply;

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = fakes::MakeTestPki(certs.path());
    SetTrustOptions({pki.ca.certPath, home.file(".zarnctl_known_hosts")});
  }
  void TearDown() override { SetTrustOptions({}); }

  util::Result<Response> get(const fakes::FakeServer& s) {
    return Get(s.url() + "/api/platform/capability", {{"X-Token-Id", "TOKEN"}});
  }
  std::string knownHosts() { return fakes::ReadTestFile(home.file(".zarnctl_known_hosts")); }

  fakes::TempDir certs;
  fakes::TempDir home;
  fakes::TestPki pki;
};

TEST_F(TrustTest, CaSignedServerIsAcceptedWithoutARecord) {
  auto server = fakes::FakeServer::Https(pki.server);
  server->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  testing::internal::CaptureStderr();
  auto resp = get(*server);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(RecordedServerKey("127.0.0.1", server->port()));
}

TEST_F(TrustTest, FirstUseRecordsTheKeyAndAChangedKeyIsRefused) {
  auto first = fakes::MakeSelfSignedServerCert(certs.path(), "device1");
  auto server = fakes::FakeServer::Https(first);
  server->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  int port = server->port();

  testing::internal::CaptureStderr();
  auto resp = get(*server);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  auto want = CertificateKeyFingerprint(first.certPem);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(RecordedServerKey("127.0.0.1", port), *want);
  EXPECT_EQ(knownHosts(), "127.0.0.1:" + std::to_string(port) + " " + *want + "\n");
  EXPECT_NE(err.find(home.file(".zarnctl_known_hosts")), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  struct stat st {};
  ASSERT_EQ(::stat(home.file(".zarnctl_known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key again: accepted quietly.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(get(*server).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Another key on that host and port: a second server, with the first key recorded for it.
  server.reset();
  auto second = fakes::MakeSelfSignedServerCert(certs.path(), "device2");
  auto other = fakes::FakeServer::Https(second);
  ASSERT_FALSE(ForgetServerKey("127.0.0.1", port));
  port = other->port();
  ASSERT_FALSE(RecordServerKey("127.0.0.1", port, *want));
  resp = get(*other);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is<ServerKeyMismatchError>()) << resp.error().Text();
  EXPECT_NE(resp.error().Text().find(home.file(".zarnctl_known_hosts")), std::string::npos) << resp.error().Text();
  EXPECT_NE(resp.error().Text().find("line 1"), std::string::npos) << resp.error().Text();
  EXPECT_EQ(other->Requests().size(), 0u) << "nothing may reach a server with an unknown key";

  // After the certificate was replaced on purpose, the record is updated and the server accepted.
  ASSERT_FALSE(RecordServerCertificate("127.0.0.1", port, second.certPem));
  other->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  resp = get(*other);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(other->Requests().size(), 1u);
}

TEST_F(TrustTest, CertificateOfAnotherCaIsPinnedNotTrusted) {
  // The CA-signed server, but the client trusts only the system store: trust on first use.
  SetTrustOptions({"", home.file(".zarnctl_known_hosts")});
  auto server = fakes::FakeServer::Https(pki.server);
  server->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  testing::internal::CaptureStderr();
  auto resp = get(*server);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_TRUE(RecordedServerKey("127.0.0.1", server->port()));
}

// A device whose key is recorded costs one connection and one handshake, which the next requests
// of the process take too.
TEST_F(TrustTest, ARecordedKeyTakesOneConnection) {
  auto cert = fakes::MakeSelfSignedServerCert(certs.path(), "device");
  auto server = fakes::FakeServer::Https(cert);
  server->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  ASSERT_FALSE(RecordServerKey("127.0.0.1", server->port(), *CertificateKeyFingerprint(cert.certPem)));
  auto resp = get(*server);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(server->Connections(), 1u);
  ASSERT_TRUE(get(*server).ok());
  ASSERT_TRUE(get(*server).ok());
  EXPECT_EQ(server->Requests().size(), 3u);
  EXPECT_EQ(server->Connections(), 1u);
}

// A device signed by a trusted CA, one whose key is recorded and one whose key changed, with and
// without a record of their own, over HTTPS and WebSocket alike. With its own key recorded, the
// trust store is not even opened.
TEST_F(TrustTest, WhatEachKindOfDeviceGets) {
  const std::string file = home.file(".zarnctl_known_hosts");
  auto selfSigned = fakes::MakeSelfSignedServerCert(certs.path(), "device");
  const std::string selfKey = *CertificateKeyFingerprint(selfSigned.certPem);
  const std::string otherKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    const char* what;
    const fakes::TestCert* cert;
    std::string recorded;  // empty: no record
    bool noTrustStore;     // the trust store is a file that does not exist
    bool accepted;
    bool announced;         // the first-use line on standard error
    std::string after;      // the record afterwards
    size_t connections;     // HTTPS: the trust store is tried after a changed key, the record after it
    size_t wssConnections;  // WebSocket: its first use follows the trust store's verdict in one handshake
  };
  const std::vector<Case> cases = {
      {"CA-signed, no record", &pki.server, "", false, true, false, "", 1, 1},
      {"CA-signed, another key recorded", &pki.server, otherKey, false, true, false, otherKey, 2, 2},
      {"self-signed, no record", &selfSigned, "", false, true, true, selfKey, 2, 1},
      {"self-signed, its key recorded", &selfSigned, selfKey, true, true, false, selfKey, 1, 1},
      {"self-signed, another key recorded", &selfSigned, otherKey, false, false, false, otherKey, 2, 2},
  };
  for (const bool webSocket : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(webSocket ? "wss: " : "https: ") + c.what);
      SetTrustOptions({c.noTrustStore ? certs.file("no-such-bundle.pem") : pki.ca.certPath, file});
      std::unique_ptr<fakes::FakeServer> device;
      std::unique_ptr<fakes::WssServer> gateway;
      long port = 0;
      if (webSocket) {
        gateway = std::make_unique<fakes::WssServer>(*c.cert);
        port = gateway->port();
      } else {
        device = fakes::FakeServer::Https(*c.cert);
        device->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
        port = device->port();
      }
      const std::string host = "127.0.0.1:" + std::to_string(port);
      fakes::WriteTestFile(file, c.recorded.empty() ? "" : host + " " + c.recorded + "\n");

      testing::internal::CaptureStderr();
      util::Error err;
      if (webSocket) {
        WebSocketOptions options;
        options.url = "wss://" + host + "/ws";
        options.origin = "http://localhost/";
        auto ws = WebSocket::Dial(options);
        if (!ws) err = ws.error();
      } else if (auto resp = get(*device); !resp) {
        err = resp.error();
      }
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(!err, c.accepted) << err.Text();
      if (webSocket) {
        ASSERT_TRUE(gateway->WaitForSessions(c.wssConnections));
        auto sessions = gateway->Sessions();
        EXPECT_EQ(sessions.size(), c.wssConnections);
        EXPECT_EQ(!sessions.back().target.empty(), c.accepted) << "the upgrade is sent only to a trusted server";
      } else {
        EXPECT_EQ(device->Requests().size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(device->Connections(), c.connections);
      }
      EXPECT_EQ(printed, c.announced ? "Recorded the key " + selfKey + " of " + host + " in " + file + "\n" : "");
      EXPECT_EQ(knownHosts(), c.after.empty() ? "" : host + " " + c.after + "\n");
      if (!c.accepted) {
        EXPECT_TRUE(err.Is<ServerKeyMismatchError>());
        const std::string refusal = "the server key of " + host + " (" + selfKey +
                                    ") differs from the one recorded in " + file +
                                    " (line 1); nothing was sent. If the device's certificate was replaced on "
                                    "purpose, remove that line and retry.";
        EXPECT_EQ(err.Text(), webSocket ? refusal : "Get \"https://" + host + "/api/platform/capability\": " + refusal);
      }
    }
  }
}

// The check on its own, as a client other than HTTPS (a WebSocket) calls it.
TEST_F(TrustTest, CheckServerKeyRecordsFirstUseAndRefusesAChangedKey) {
  const std::string file = home.file(".zarnctl_known_hosts");
  fakes::WriteTestFile(file, "# devices\n10.0.0.7:8443 SHA256:other\n");

  testing::internal::CaptureStderr();
  auto first = CheckServerKey("device.local", 8443, "SHA256:one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Recorded the key SHA256:one of device.local:8443 in " + file + "\n");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, ServerKeyCheck::Recorded);
  const std::string recorded = "# devices\n10.0.0.7:8443 SHA256:other\ndevice.local:8443 SHA256:one\n";
  EXPECT_EQ(knownHosts(), recorded);

  testing::internal::CaptureStderr();
  auto again = CheckServerKey("device.local", 8443, "SHA256:one");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*again, ServerKeyCheck::Known);

  auto changed = CheckServerKey("device.local", 8443, "SHA256:two");
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().Is<ServerKeyMismatchError>());
  EXPECT_TRUE(changed.error().Is<TransportError>());
  EXPECT_EQ(changed.error().Text(),
            "the server key of device.local:8443 (SHA256:two) differs from the one recorded in " + file +
                " (line 3); nothing was sent. If the device's certificate was replaced on "
                "purpose, remove that line and retry.");
  EXPECT_EQ(knownHosts(), recorded) << "a refused key changes nothing";

  // Another port of the same host is another server.
  testing::internal::CaptureStderr();
  auto otherPort = CheckServerKey("device.local", 9443, "SHA256:two");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(otherPort.ok());
  EXPECT_EQ(*otherPort, ServerKeyCheck::Recorded);

  // A known-hosts file that cannot be read is no verdict on the key.
  SetTrustOptions({pki.ca.certPath, certs.path()});
  auto unreadable = CheckServerKey("device.local", 8443, "SHA256:one");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_FALSE(unreadable.error().Is<ServerKeyMismatchError>()) << unreadable.error().Text();
}

// A record that names the keys the server may present next: the recorded key and those are
// accepted, the first next key presented takes the record's place (the line stays where it is),
// and any other key is refused.
TEST_F(TrustTest, TheNextKeysOfARecord) {
  const std::string file = home.file(".zarnctl_known_hosts");
  struct Case {
    std::string record;  // for device.local:8443
    std::string presented;
    bool accepted;
    std::string after;  // the record afterwards
    std::string stderrLine;
  };
  const std::string recorded = "Recorded the key SHA256:new of device.local:8443 in " + file + "\n";
  const std::vector<Case> cases = {
      {"SHA256:old SHA256:new", "SHA256:old", true, "SHA256:old SHA256:new", ""},
      {"SHA256:old SHA256:new", "SHA256:new", true, "SHA256:new", ""},
      {"SHA256:old SHA256:one SHA256:new", "SHA256:new", true, "SHA256:new", ""},
      {"SHA256:old SHA256:new", "SHA256:third", false, "SHA256:old SHA256:new", ""},
      {"SHA256:old *", "SHA256:old", true, "SHA256:old *", ""},
      {"SHA256:old *", "SHA256:new", true, "SHA256:new", recorded},
      {"SHA256:old SHA256:other *", "SHA256:new", true, "SHA256:new", recorded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " <- " + c.presented);
    fakes::WriteTestFile(file, "# devices\ndevice.local:8443 " + c.record + "\n10.0.0.7:8443 SHA256:other\n");
    testing::internal::CaptureStderr();
    auto checked = CheckServerKey("device.local", 8443, c.presented);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrLine);
    EXPECT_EQ(checked.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(checked.error().Is<ServerKeyMismatchError>());
      EXPECT_NE(checked.error().Text().find(" (line 2); nothing was sent."), std::string::npos)
          << checked.error().Text();
    }
    EXPECT_EQ(knownHosts(), "# devices\ndevice.local:8443 " + c.after + "\n10.0.0.7:8443 SHA256:other\n");
  }

  // What the certificate commands write: the imported keys beside the recorded one, then "*".
  auto first = fakes::MakeSelfSignedServerCert(certs.path(), "first");
  auto second = fakes::MakeSelfSignedServerCert(certs.path(), "second");
  const std::string one = *CertificateKeyFingerprint(first.certPem);
  const std::string two = *CertificateKeyFingerprint(second.certPem);
  fakes::WriteTestFile(file, "device.local:8443 SHA256:old\n");
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, first.certPem));
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, second.certPem));
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, first.certPem));
  ASSERT_FALSE(ExpectUnknownServerKey("device.local", 8443));
  ASSERT_FALSE(ExpectUnknownServerKey("device.local", 8443));
  EXPECT_EQ(knownHosts(), "device.local:8443 SHA256:old " + one + " " + two + " *\n");
  EXPECT_EQ(RecordedServerKey("device.local", 8443), "SHA256:old");
  // Without a record: the imported key is the server's; nothing to keep after a deletion.
  ASSERT_FALSE(ExpectServerCertificate("device.local", 9443, first.certPem));
  ASSERT_FALSE(ExpectUnknownServerKey("other.local", 8443));
  EXPECT_EQ(knownHosts(), "device.local:8443 SHA256:old " + one + " " + two + " *\ndevice.local:9443 " + one + "\n");
  EXPECT_TRUE(ExpectServerCertificate("device.local", 8443, "not a certificate"));
}

TEST_F(TrustTest, RecordsAreKeptPerHostAndPort) {
  ASSERT_FALSE(RecordServerKey("127.0.0.1", 8443, "SHA256:aaa"));
  ASSERT_FALSE(RecordServerKey("::1", 8443, "SHA256:bbb"));
  ASSERT_FALSE(RecordServerKey("127.0.0.1", 9443, "SHA256:ccc"));
  ASSERT_FALSE(RecordServerKey("127.0.0.1", 8443, "SHA256:ddd"));
  EXPECT_EQ(RecordedServerKey("127.0.0.1", 8443), "SHA256:ddd");
  EXPECT_EQ(RecordedServerKey("::1", 8443), "SHA256:bbb");
  ASSERT_FALSE(ForgetServerKey("127.0.0.1", 9443));
  EXPECT_FALSE(RecordedServerKey("127.0.0.1", 9443));
  EXPECT_EQ(knownHosts(), "[::1]:8443 SHA256:bbb\n127.0.0.1:8443 SHA256:ddd\n");
  EXPECT_FALSE(CertificateKeyFingerprint("not a certificate").ok());
}

}  // namespace
}  // namespace zarn::net

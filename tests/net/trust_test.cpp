#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"
#include "net/http_client.hpp"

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

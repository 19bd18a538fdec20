#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/test_pki.hpp"
#include "fakes/wss_server.hpp"
#include "fixtures/wait.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"

namespace zarn::net {
namespace {

using fakes::Reply;

const std::string MUST_BE = "the known-hosts file must be a regular file of at most 16 MiB";

// What step says, run in a child process that a bound ends if it never returns (nullopt then).
std::optional<std::string> inChild(const std::function<std::string()>& step) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // A file read without end (a device) must not take the machine's memory before the bound.
    // The sanitizer's allocator maps far more than the cap, so there the time bound alone holds.
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit data{rlim_t{1} << 30, rlim_t{1} << 30};
    ::setrlimit(RLIMIT_DATA, &data);
#endif
    const std::string said = step();
    ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  int status = 0;
  const bool ended = pid > 0 && fixtures::WaitForChild(pid, status, std::chrono::seconds(60));
  std::string said;
  char buf[4096];
  for (ssize_t n; ended && (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (!ended) return std::nullopt;
  return said;
}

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
  // A WebSocket dial of the gateway at host, or the device's capability request.
  util::Error reach(bool webSocket, const std::string& host, const fakes::FakeServer* device) {
    if (webSocket) {
      WebSocketOptions options;
      options.url = "wss://" + host + "/ws";
      options.origin = "http://localhost/";
      auto ws = WebSocket::Dial(options);
      return ws ? util::Error() : ws.error();
    }
    auto resp = get(*device);
    return resp ? util::Error() : resp.error();
  }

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
      util::Error err = reach(webSocket, host, device.get());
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
// and any other key is refused. The "*" that older builds wrote names no key.
TEST_F(TrustTest, TheNextKeysOfARecord) {
  const std::string file = home.file(".zarnctl_known_hosts");
  struct Case {
    std::string record;  // for device.local:8443
    std::string presented;
    bool accepted;
    std::string after;  // the record afterwards
  };
  const std::vector<Case> cases = {
      {"SHA256:old SHA256:new", "SHA256:old", true, "SHA256:old SHA256:new"},
      {"SHA256:old SHA256:new", "SHA256:new", true, "SHA256:new"},
      {"SHA256:old SHA256:one SHA256:new", "SHA256:new", true, "SHA256:new"},
      {"SHA256:old SHA256:new", "SHA256:third", false, "SHA256:old SHA256:new"},
      {"SHA256:old *", "SHA256:old", true, "SHA256:old *"},
      {"SHA256:old *", "SHA256:new", false, "SHA256:old *"},
      {"SHA256:old SHA256:other *", "SHA256:new", false, "SHA256:old SHA256:other *"},
      {"SHA256:old * SHA256:new", "SHA256:new", true, "SHA256:new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " <- " + c.presented);
    fakes::WriteTestFile(file, "# devices\ndevice.local:8443 " + c.record + "\n10.0.0.7:8443 SHA256:other\n");
    testing::internal::CaptureStderr();
    auto checked = CheckServerKey("device.local", 8443, c.presented);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no key is recorded as a first use";
    EXPECT_EQ(checked.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(checked.error().Is<ServerKeyMismatchError>());
      EXPECT_NE(checked.error().Text().find(" (line 2); nothing was sent."), std::string::npos)
          << checked.error().Text();
    }
    EXPECT_EQ(knownHosts(), "# devices\ndevice.local:8443 " + c.after + "\n10.0.0.7:8443 SHA256:other\n");
  }

  // What the certificate commands write: the imported keys beside the recorded one, each once, and
  // an older build's "*" dropped on the way.
  auto first = fakes::MakeSelfSignedServerCert(certs.path(), "first");
  auto second = fakes::MakeSelfSignedServerCert(certs.path(), "second");
  const std::string one = *CertificateKeyFingerprint(first.certPem);
  const std::string two = *CertificateKeyFingerprint(second.certPem);
  fakes::WriteTestFile(file, "device.local:8443 SHA256:old *\n");
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, first.certPem));
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, second.certPem));
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, first.certPem));
  EXPECT_EQ(knownHosts(), "device.local:8443 SHA256:old " + one + " " + two + "\n");
  EXPECT_EQ(RecordedServerKey("device.local", 8443), "SHA256:old");
  // Without a record: the imported key is the server's.
  ASSERT_FALSE(ExpectServerCertificate("device.local", 9443, first.certPem));
  EXPECT_EQ(knownHosts(), "device.local:8443 SHA256:old " + one + " " + two + "\ndevice.local:9443 " + one + "\n");
  EXPECT_TRUE(ExpectServerCertificate("device.local", 8443, "not a certificate"));
}

// After the device removed its certificate: the removed certificate's key leaves the record (the
// pending next key, or else the key the removal's connection presented: the recorded key, or one
// the trust store vouched for, which a host without a line gets one for) and stays as deleted,
// told in one line; the key of the certificate in use is held next or takes the removed key's
// place, and a key that cannot be learned is told in one line naming the record's line. Other
// lines stay as they are.
TEST_F(TrustTest, ARemovedCertificatesKeyLeavesTheRecord) {
  const std::string file = home.file(".zarnctl_known_hosts");
  auto inUse = fakes::MakeSelfSignedServerCert(certs.path(), "in-use");
  const std::string use = *CertificateKeyFingerprint(inUse.certPem);
  const std::string learned = "The key that device.local:8443 presents next could not be learned: ";
  const std::string dropped = learned + "the deleted certificate's key was dropped from " + file + "; ";
  const std::string keyless =
      "every key will be refused until the device's next key is written after the host on line 2 there, which names "
      "no key now.";
  auto told = [&](const std::string& keys, const std::string& next) {
    return "The deleted certificate's key (" + keys +
           ") is refused from now on. The device must restart with its next key" +
           (next.empty() ? ", which was not learned," : " (" + next + ")") +
           " before it is reached again; do not remove line 2 of " + file + ", or the deleted key is trusted again.";
  };
  struct Case {
    std::string record;                  // for device.local:8443, past the host
    std::optional<std::string> certPem;  // what the device names as in use
    std::string after;                   // the line afterwards
    std::string removed;
    std::string notice;
    std::string presented = "";  // by the removal's connection; empty: not known
  };
  const std::vector<Case> cases = {
      {" SHA256:removed", inUse.certPem, " " + use + " deleted:SHA256:removed", told("SHA256:removed", use), ""},
      {" SHA256:old SHA256:removed", inUse.certPem, " SHA256:old " + use + " deleted:SHA256:removed",
       told("SHA256:removed", use), ""},
      {" SHA256:old SHA256:one SHA256:removed *", inUse.certPem,
       " SHA256:old " + use + " deleted:SHA256:one deleted:SHA256:removed", told("SHA256:one, SHA256:removed", use),
       ""},
      {" " + use + " SHA256:removed", inUse.certPem, " " + use + " deleted:SHA256:removed", told("SHA256:removed", use),
       ""},
      {" SHA256:removed", std::nullopt, " deleted:SHA256:removed", told("SHA256:removed", ""), dropped + keyless},
      {" SHA256:removed", "no certificate", " deleted:SHA256:removed", told("SHA256:removed", ""), dropped + keyless},
      {" SHA256:removed *", std::nullopt, " deleted:SHA256:removed", told("SHA256:removed", ""), dropped + keyless},
      {" SHA256:old SHA256:removed", std::nullopt, " SHA256:old deleted:SHA256:removed", told("SHA256:removed", ""),
       dropped + "a new key will be refused as differing from the one recorded there (line 2) until it is written in "
                 "that key's place."},
      // Keys deleted before stay refused; one that the device names as in use over the trusted
      // connection is its key again.
      {" SHA256:removed deleted:SHA256:earlier", inUse.certPem,
       " " + use + " deleted:SHA256:earlier deleted:SHA256:removed", told("SHA256:removed", use), ""},
      {" SHA256:removed deleted:" + use, inUse.certPem, " " + use + " deleted:SHA256:removed",
       told("SHA256:removed", use), ""},
      {"", std::nullopt, "", "",
       learned + "every key will be refused until the device's next key is written after the host on line 2 in " +
           file + ", which names no key now."},
      {"", inUse.certPem, " " + use, "", ""},
      // The key the removal's connection presented decides where no import is pending.
      {" SHA256:removed", inUse.certPem, " " + use + " deleted:SHA256:removed", told("SHA256:removed", use), "",
       "SHA256:removed"},
      {" SHA256:recorded", inUse.certPem, " SHA256:recorded " + use + " deleted:SHA256:vouched",
       told("SHA256:vouched", use), "", "SHA256:vouched"},
      {" deleted:SHA256:earlier", inUse.certPem, " " + use + " deleted:SHA256:earlier deleted:SHA256:vouched",
       told("SHA256:vouched", use), "", "SHA256:vouched"},
      {" SHA256:old SHA256:removed", inUse.certPem, " SHA256:old " + use + " deleted:SHA256:removed",
       told("SHA256:removed", use), "", "SHA256:old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + (c.certPem ? " <- " + c.certPem->substr(0, 20) : " <- nothing"));
    fakes::WriteTestFile(file, "# devices\ndevice.local:8443" + c.record + "\n10.0.0.7:8443 SHA256:other\n");
    auto marked = MarkRemovedCertificate("device.local", 8443, c.presented);
    ASSERT_TRUE(marked) << marked.error().Text();
    auto lines = HoldCertificateInUse("device.local", 8443, *marked, c.certPem);
    ASSERT_TRUE(lines) << lines.error().Text();
    EXPECT_EQ(lines->removed, c.removed);
    EXPECT_EQ(lines->notice, c.notice);
    EXPECT_EQ(knownHosts(), "# devices\ndevice.local:8443" + c.after + "\n10.0.0.7:8443 SHA256:other\n");
  }
  // A line that names no key refuses every key; an import on it makes its key the server's.
  fakes::WriteTestFile(file, "device.local:8443\n");
  auto checked = CheckServerKey("device.local", 8443, use);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().Is<ServerKeyMismatchError>());
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, inUse.certPem));
  EXPECT_EQ(knownHosts(), "device.local:8443 " + use + "\n");
  // Without a record and a presented key: nothing to drop, nothing to say.
  auto nothing = MarkRemovedCertificate("other.local", 8443, "");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  auto none = HoldCertificateInUse("other.local", 8443, *nothing, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->removed, "");
  EXPECT_EQ(none->notice, "");
  EXPECT_EQ(knownHosts(), "device.local:8443 " + use + "\n");
  // A key that the trust store vouched for, never recorded: a line of its own marks it.
  auto vouched = MarkRemovedCertificate("other.local", 8443, "SHA256:vouched");
  ASSERT_TRUE(vouched);
  EXPECT_EQ(*vouched, std::vector<std::string>{"SHA256:vouched"});
  EXPECT_EQ(knownHosts(), "device.local:8443 " + use + "\nother.local:8443 deleted:SHA256:vouched\n");
  auto held = HoldCertificateInUse("other.local", 8443, *vouched, inUse.certPem);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->notice, "");
  EXPECT_EQ(knownHosts(), "device.local:8443 " + use + "\nother.local:8443 " + use + " deleted:SHA256:vouched\n");
}

// A deleted certificate's key is refused as such, naming the key the record takes once the device
// restarts and asking to keep the line, whichever line of its host carries the mark; it stays
// refused when the device presents its next key, and only an import of that certificate again
// lifts it. The other keys of the line are judged as before, but the refusal of a line that
// carries marks asks for the device's key on it, never for the line's removal.
TEST_F(TrustTest, ADeletedKeyIsRefusedAsSuchUntilItIsImportedAgain) {
  const std::string file = home.file(".zarnctl_known_hosts");
  auto deletedCert = fakes::MakeSelfSignedServerCert(certs.path(), "deleted");
  const std::string gone = *CertificateKeyFingerprint(deletedCert.certPem);
  auto refusal = [&](const std::string& next, int line = 2) {
    return "the server key of device.local:8443 (" + gone +
           ") is that of the certificate you deleted; nothing was sent. The device must restart with its next key" +
           (next.empty() ? ", which was not learned," : " (" + next + ")") +
           " before it is reached again; do not remove line " + std::to_string(line) + " of " + file +
           ", or the deleted key is trusted again.";
  };
  auto differs = [&](bool keyless, int line = 2) {
    return "the server key of device.local:8443 (SHA256:third) differs from the one recorded in " + file + " (line " +
           std::to_string(line) +
           "); nothing was sent. If the device's certificate was replaced on purpose, write its key " +
           (keyless ? "after the host" : "in place of the recorded one") +
           " on that line and retry; do not remove the line, or the deleted key is trusted again.";
  };
  const std::string secondLine = "\ndevice.local:8443 deleted:" + gone;
  struct Case {
    std::string record;  // for device.local:8443, past the host
    std::string presented;
    std::string refused;  // empty: accepted
    std::string after;
  };
  const std::vector<Case> cases = {
      {" SHA256:next deleted:" + gone, gone, refusal("SHA256:next"), " SHA256:next deleted:" + gone},
      {" SHA256:old SHA256:next deleted:" + gone, gone, refusal("SHA256:next"),
       " SHA256:old SHA256:next deleted:" + gone},
      {" deleted:" + gone, gone, refusal(""), " deleted:" + gone},
      {" SHA256:next" + secondLine, gone, refusal("SHA256:next", 3), " SHA256:next" + secondLine},
      {" SHA256:next deleted:" + gone, "SHA256:next", "", " SHA256:next deleted:" + gone},
      {" SHA256:old SHA256:next deleted:" + gone, "SHA256:next", "", " SHA256:next deleted:" + gone},
      {" SHA256:next deleted:" + gone, "SHA256:third", differs(false), " SHA256:next deleted:" + gone},
      {" deleted:" + gone, "SHA256:third", differs(true), " deleted:" + gone},
      {" SHA256:next" + secondLine, "SHA256:third", differs(false), " SHA256:next" + secondLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " <- " + c.presented);
    fakes::WriteTestFile(file, "# devices\ndevice.local:8443" + c.record + "\n");
    auto checked = CheckServerKey("device.local", 8443, c.presented);
    EXPECT_EQ(checked.ok(), c.refused.empty());
    if (!checked.ok()) {
      EXPECT_TRUE(checked.error().Is<ServerKeyMismatchError>());
      EXPECT_EQ(checked.error().Text(), c.refused);
    }
    EXPECT_EQ(knownHosts(), "# devices\ndevice.local:8443" + c.after + "\n");
  }
  // The user imports the deleted certificate again: its key is held next, refused on no line.
  fakes::WriteTestFile(file,
                       "device.local:8443 SHA256:next deleted:SHA256:earlier deleted:" + gone + secondLine + "\n");
  ASSERT_FALSE(ExpectServerCertificate("device.local", 8443, deletedCert.certPem));
  EXPECT_EQ(knownHosts(), "device.local:8443 SHA256:next " + gone + " deleted:SHA256:earlier\n");
  auto checked = CheckServerKey("device.local", 8443, gone);
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  EXPECT_EQ(knownHosts(), "device.local:8443 " + gone + " deleted:SHA256:earlier\n");
}

// Lines written by hand that name a deleted key as recorded or next: the mark decides, over HTTPS
// too, where the recorded key is otherwise taken in the handshake without the file; nothing is
// sent, and the refusal names no deleted key as the one the device restarts with.
TEST_F(TrustTest, AKeyMarkedDeletedOnAnyLineOfItsHostIsRefused) {
  const std::string file = home.file(".zarnctl_known_hosts");
  auto cert = fakes::MakeSelfSignedServerCert(certs.path(), "deleted");
  const std::string gone = *CertificateKeyFingerprint(cert.certPem);
  auto server = fakes::FakeServer::Https(cert);
  server->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string record;
    int line;  // of the mark
  };
  const std::vector<Case> cases = {
      {host + " " + gone + " deleted:" + gone + "\n", 1},
      {host + " deleted:" + gone + " " + gone + "\n", 1},
      {host + " " + gone + "\n" + host + " deleted:" + gone + "\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    fakes::WriteTestFile(file, c.record);
    auto resp = get(*server);
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is<ServerKeyMismatchError>());
    EXPECT_EQ(resp.error().Text(),
              "Get \"https://" + host + "/api/platform/capability\": the server key of " + host + " (" + gone +
                  ") is that of the certificate you deleted; nothing was sent. The device must "
                  "restart with its next key, which was not learned, before it is reached again; "
                  "do not remove line " +
                  std::to_string(c.line) + " of " + file + ", or the deleted key is trusted again.");
    EXPECT_EQ(server->Requests().size(), 0u);
    EXPECT_EQ(knownHosts(), c.record);
  }
}

// The trust store vouches for any key of a CA-signed device, but not for one whose certificate the
// user deleted: over HTTPS and WebSocket alike, nothing is sent. Shown alone, no other connection
// is tried; shown behind another key, which the record refuses so that the trust store is asked on
// a second connection, it is refused there as such, whichever line of its host marks it.
TEST_F(TrustTest, ADeletedKeyIsRefusedWhereTheTrustStoreVouchesForIt) {
  const std::string file = home.file(".zarnctl_known_hosts");
  const std::string caKey = *CertificateKeyFingerprint(pki.server.certPem);
  const fakes::TestCert other = fakes::MakeSelfSignedServerCert(certs.path(), "other");
  SetTrustOptions({pki.ca.certPath, file});
  struct Case {
    const char* what;
    std::vector<fakes::TestCert> inTurn;  // what each connection is shown
    std::string record;                   // past "host:port ", with %s for the deleted key
    std::string next;                     // the key the refusal names
    int line;                             // of the mark
  };
  const std::vector<Case> cases = {
      {"alone", {pki.server}, "deleted:%s", "", 1},
      {"behind another key", {other, pki.server}, "deleted:%s", "", 1},
      {"behind another key, a next key named", {other, pki.server}, "SHA256:next deleted:%s", "SHA256:next", 1},
      {"behind another key, marked on a second line",
       {other, pki.server},
       "SHA256:next\n%h deleted:%s",
       "SHA256:next",
       2},
  };
  for (const bool webSocket : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(webSocket ? "wss: " : "https: ") + c.what);
      std::unique_ptr<fakes::FakeServer> device;
      std::unique_ptr<fakes::WssServer> gateway;
      long port = 0;
      if (webSocket) {
        gateway = std::make_unique<fakes::WssServer>(c.inTurn);
        port = gateway->port();
      } else {
        device = fakes::FakeServer::HttpsInTurn(c.inTurn);
        device->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
        port = device->port();
      }
      const std::string host = "127.0.0.1:" + std::to_string(port);
      std::string record = host + " " + c.record + "\n";
      record.replace(record.find("%s"), 2, caKey);
      if (const size_t at = record.find("%h"); at != std::string::npos) record.replace(at, 2, host);
      fakes::WriteTestFile(file, record);
      util::Error err = reach(webSocket, host, device.get());
      EXPECT_TRUE(err) << "accepted";
      EXPECT_TRUE(err.Is<DeletedServerKeyError>()) << err.Text();
      const std::string refusal = "the server key of " + host + " (" + caKey +
                                  ") is that of the certificate you deleted; nothing was sent. The device must "
                                  "restart with its next key" +
                                  (c.next.empty() ? ", which was not learned," : " (" + c.next + ")") +
                                  " before it is reached again; do not remove line " + std::to_string(c.line) + " of " +
                                  file + ", or the deleted key is trusted again.";
      EXPECT_EQ(err.Text(), webSocket ? refusal : "Get \"https://" + host + "/api/platform/capability\": " + refusal);
      if (webSocket) {
        ASSERT_TRUE(gateway->WaitForSessions(c.inTurn.size()));
        auto sessions = gateway->Sessions();
        EXPECT_EQ(sessions.size(), c.inTurn.size());
        for (const auto& session : sessions) EXPECT_TRUE(session.target.empty()) << "no upgrade is sent";
      } else {
        EXPECT_EQ(device->Requests().size(), 0u);
        EXPECT_EQ(device->Connections(), c.inTurn.size());
      }
      EXPECT_EQ(knownHosts(), record);
    }
  }
}

// Eight runs at once, each the first use of its own device, then each adding the key its device
// presents next, then half of them forgetting theirs: every change reaches the file.
TEST_F(TrustTest, RunsAtOnceKeepEveryRecord) {
  constexpr int RUNS = 8;
  auto next = fakes::MakeSelfSignedServerCert(certs.path(), "next");
  const std::string nextKey = *CertificateKeyFingerprint(next.certPem);
  auto host = [](int i) { return "device" + std::to_string(i) + ".local"; };
  auto atOnce = [&](const std::function<util::Error(int)>& step) {
    std::atomic<int> ready{0};
    std::vector<std::string> errors(RUNS);
    std::vector<std::thread> runs;
    for (int i = 0; i < RUNS; ++i) {
      runs.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < RUNS) std::this_thread::yield();
        if (util::Error err = step(i)) errors[i] = err.Text();
      });
    }
    for (auto& t : runs) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
  };
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(knownHosts());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  // Each round starts from an empty file; the loss is a matter of timing, so several rounds.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fakes::WriteTestFile(home.file(".zarnctl_known_hosts"), "");
    testing::internal::CaptureStderr();
    atOnce([&](int i) {
      auto checked = CheckServerKey(host(i), 8443, "SHA256:key" + std::to_string(i));
      return checked ? util::Error() : checked.error();
    });
    testing::internal::GetCapturedStderr();
    std::vector<std::string> want;
    for (int i = 0; i < RUNS; ++i) want.push_back(host(i) + ":8443 SHA256:key" + std::to_string(i));
    EXPECT_EQ(lines(), want);

    atOnce([&](int i) { return ExpectServerCertificate(host(i), 8443, next.certPem); });
    for (auto& w : want) w += " " + nextKey;
    EXPECT_EQ(lines(), want);

    atOnce([&](int i) { return i % 2 ? ForgetServerKey(host(i), 8443) : RecordServerKey(host(i), 8443, nextKey); });
    want.clear();
    for (int i = 0; i < RUNS; i += 2) want.push_back(host(i) + ":8443 " + nextKey);
    EXPECT_EQ(lines(), want);
  }
  EXPECT_FALSE(std::filesystem::exists(home.file(".zarnctl_known_hosts.lock"))) << "no lock is left behind";
}

// A known-hosts file that is a FIFO, a device or a file above 16 MiB is refused at once, naming
// it, by the check, by the changes and by a request to a device that is not CA-signed. Each is
// tried in a child process: a regression then fails at the bound instead of hanging the suite.
TEST_F(TrustTest, AKnownHostsFileThatIsNoSmallRegularFileIsRefusedAtOnce) {
  const std::string file = home.file(".zarnctl_known_hosts");
  const std::string fifo = certs.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto selfSigned = fakes::MakeSelfSignedServerCert(certs.path(), "device");
  auto device = fakes::FakeServer::Https(selfSigned);
  device->On("GET", "/api/platform/capability", Reply::Json(200, "{}"));
  const std::string notRegular = "read " + file + ": not a regular file; " + MUST_BE;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, notRegular},
      {"a link to a FIFO", [&] { std::filesystem::create_symlink(fifo, file); }, notRegular},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }, notRegular},
      {"above 16 MiB",
       [&] {
         fakes::WriteTestFile(file, "device.local:8443 SHA256:one\n");
         std::filesystem::resize_file(file, (16 << 20) + 1);
       },
       "read " + file + ": larger than 16 MiB; " + MUST_BE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.make();
    const std::vector<std::function<std::string()>> steps = {
        [] {
          auto checked = CheckServerKey("device.local", 8443, "SHA256:one");
          return checked ? std::string("accepted") : checked.error().Text();
        },
        [] { return RecordServerKey("device.local", 8443, "SHA256:one").Text(); },
        [] { return ForgetServerKey("device.local", 8443).Text(); },
        [&] {
          auto resp = get(*device);
          return resp ? std::string("accepted") : resp.error().Text();
        },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto said = inChild(steps[i]);
      ASSERT_TRUE(said) << "still waiting on the file";
      EXPECT_NE(said->find(c.error), std::string::npos) << *said;
    }
    EXPECT_EQ(device->Requests().size(), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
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

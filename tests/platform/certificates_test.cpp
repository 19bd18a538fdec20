// The certificate commands: the import form and its text-area result, the certificate in use and
// its removal, and the known-hosts record that follows the device's certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/base64.hpp"
#include "device/files_fixture.hpp"
#include "net/trust.hpp"
#include "platform_fixture.hpp"
#include "util/atomic_file.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::ReportHas;
using testing::RequestsTo;
using testing::RunCli;

const std::string IMPORT = "/admin/import/certificate/";
const std::string QUESTION =
    "Importing ssl certificate will restart application hosting server with new certificate. Do you want to "
    "proceed?[y/N]:";
const std::string MOVING = "Moving forward with execution of the command\n";
const std::string GOING = QUESTION + MOVING;

struct Files {
  fakes::TempDir dir;
  std::string cert = dir.file("server.crt");
  std::string key = dir.file("server.key");
  std::string certPem;
  explicit Files(const fakes::TestCert& source) : certPem(source.certPem) {
    fakes::WriteTestFile(cert, source.certPem);
    fakes::WriteTestFile(key, fakes::ReadTestFile(source.keyPath));
  }
  std::string fingerprint() const { return *net::CertificateKeyFingerprint(certPem); }
};

// A command to a server whose key the record (line 1 of file) refuses: status 255 naming that line
// (or the refusal given), no first-use record, and nothing reaches the server, the device token
// included.
void expectRefusedWithNothingSent(const DeviceEnv& env, const fakes::FakeServer& server, const std::string& file,
                                  const std::string& refusal = "") {
  ::testing::internal::CaptureStderr();
  Outcome o = RunCli(env, {"platform", "certificate", "get"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 255) << o.out << err;
  const std::string said = refusal.empty() ? "differs from the one recorded in " + file + " (line 1)" : refusal;
  EXPECT_NE(o.report.dump().find(said), std::string::npos) << o.report.dump();
  EXPECT_EQ(err.find("Recorded the key"), std::string::npos) << err;
  EXPECT_EQ(server.Requests().size(), 0u) << "nothing may reach a refused key";
}

std::string textArea(const std::string& json) { return "<html><body><textarea>" + json + "</textarea></body></html>"; }

// What the device must restart with once a certificate is deleted; next is empty when unknown.
std::string restartWith(const std::string& next, const std::string& file) {
  return "The device must restart with its next key" + (next.empty() ? ", which was not learned," : " (" + next + ")") +
         " before it is reached again; do not remove line 1 of " + file + ", or the deleted key is trusted again.";
}

// The deletion's line: the deleted key stays refused.
std::string deletedKeyLine(const std::string& key, const std::string& next, const std::string& file) {
  return "The deleted certificate's key (" + key + ") is refused from now on. " + restartWith(next, file) + "\n";
}

TEST(CertificateImport, TheFormItsAddressAndItsToken) {
  DeviceEnv env;
  Files f(env.pki().server);
  env.device().On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":200,"message":"imported","status":1})")));
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey);
    env.device().ClearRequests();
    std::vector<std::string> args = {"platform", "certificate", "set", f.cert};
    if (withKey) args.push_back(f.key);
    Outcome o = RunCli(env, args, "y\n");
    EXPECT_EQ(o.out, GOING + "Response from the server: imported\n");
    EXPECT_EQ(o.status, 0);
    auto reqs = env.device().Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.target, IMPORT);
    EXPECT_FALSE(r.HasHeader("X-Token-Id"));
    EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.Header("Content-Type");
    ASSERT_EQ(r.parts.size(), withKey ? 4u : 3u);
    EXPECT_EQ(r.parts[0].name, "content-type");
    EXPECT_EQ(r.parts[0].filename, "");
    EXPECT_EQ(r.parts[0].content, "multipart/form-data");
    EXPECT_EQ(r.parts[1].name, "X-Token-Id");
    EXPECT_EQ(r.parts[1].content, fakes::TEST_TOKEN);
    EXPECT_EQ(r.parts[2].name, "cert");
    EXPECT_EQ(r.parts[2].filename, "server.crt");
    EXPECT_EQ(r.parts[2].contentType, "application/octet-stream");
    EXPECT_EQ(r.parts[2].content, f.certPem);
    if (withKey) {
      EXPECT_EQ(r.parts[3].name, "key");
      EXPECT_EQ(r.parts[3].filename, "server.key");
      EXPECT_EQ(r.parts[3].contentType, "application/octet-stream");
      EXPECT_EQ(r.parts[3].content, fakes::ReadTestFile(f.key));
    }
  }
}

TEST(CertificateImport, OnlyYGoesOn) {
  DeviceEnv env;
  Files f(env.pki().server);
  env.device().On("POST", IMPORT, Reply::Text(200, "done"));
  struct Case {
    const char* input;
    bool goes;
  };
  const std::vector<Case> cases = {
      {"y\n", true}, {"Y\n", true}, {"  y more words\n", true}, {"yes\n", false}, {"n\n", false}, {"N\n", false},
      {"\n", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    env.device().ClearRequests();
    Outcome o = RunCli(env, {"platform", "certificate", "set", f.cert}, c.input);
    EXPECT_EQ(o.out,
              c.goes ? GOING + "Response from the server: done\n" : QUESTION + "Aborting execution of the command\n");
    // Declining is the user's choice, no failure.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(env.device().Requests().size(), c.goes ? 1u : 0u);
  }
}

TEST(CertificateImport, MissingOrOversizedFilesAreToldBeforeTheQuestion) {
  DeviceEnv env;
  Files f(env.pki().server);
  const std::string big = f.dir.file("big.crt");
  fakes::WriteTestFile(big, std::string(2 << 20, 'c'));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  const std::string nowhere = f.dir.file("none.crt");
  const std::vector<Case> cases = {
      {{nowhere}, "cert [" + nowhere + "] not found. Please check the path\n", "Certificate not found"},
      {{nowhere, f.dir.file("none.key")},
       "cert [" + nowhere + "] not found. Please check the path\n",
       "Certificate not found"},
      {{f.cert, nowhere}, "key [" + nowhere + "] not found. Please check the path\n", "Key not found"},
      {{big}, "cert [" + big + "] is larger than 1 MiB. Please check the path\n", "Certificate larger than 1 MiB"},
      {{big, nowhere}, "key [" + nowhere + "] not found. Please check the path\n", "Key not found"},
      {{f.cert, big}, "key [" + big + "] is larger than 1 MiB. Please check the path\n", "Key larger than 1 MiB"},
      // A folder exists but is no file for the form: told, nothing sent.
      {{f.dir.path()}, GOING + "Unable to write file to form\n", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"platform", "certificate", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = RunCli(env, args, "y\n");
    // The refusal line ends what is shown: the report's error.
    EXPECT_EQ(device::testing::Shown(o), c.out) << o.report.dump();
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(ReportHas(o.report, c.error)) << o.report.dump();
    EXPECT_TRUE(env.device().Requests().empty());
  }
}

TEST(CertificateImport, TheTextAreaResult) {
  DeviceEnv env;
  Files f(env.pki().server);
  env.device().On("POST", DeviceEnv::ApiPath("tokenservice"), Reply::Json(200, R"({"token":{"id":"t2"}})"));
  struct Case {
    std::string body;
    std::string out;  // after the question
    int status;
    size_t runs = 1;
  };
  // Nested 100,000 levels: refused whole, as any reply that deep is.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"<html>no area</html>", "Response from the server: <html>no area</html>\n", 0},
      {textArea(R"({"code":200,"message":"ok"})"), "Response from the server: ok\n", 0},
      {"<textarea>"
       R"({"code":200,"message":"first"})"
       "<textarea>second",
       "Response from the server: first\n", 0},
      {"<textarea>"
       R"({"code":200,"message":"open"})",
       "Response from the server: open\n", 0},
      {textArea(R"({"code":400,"message":"{\"description\":\"bad chain\"}"})"),
       "Error response from the server: bad chain\n", 1},
      {textArea(R"({"code":500,"message":"{}"})"), "Error response from the server: <nil>\n", 1},
      {textArea(R"({"code":400,"message":"plain words"})"), "Error processing command. Server returned  400\n", 1},
      {textArea(R"({"code":400,"message":"{\"description\":)" + deep + R"(}"})"),
       "Error processing command. Server returned  400\n", 1},
      {textArea(R"({"code":400,"message":"","more":)" + deep + "}"), "", 255},
      {textArea(R"({"code":404,"message":""})"), "Error. Resource not found!\n", 1},
      {textArea(R"({"code":302,"message":""})"), "Error processing command. Server returned:  302\n", 1},
      {textArea(R"({"code":401,"message":""})"), "", 1, 2},
      {textArea("garbage"), "", 255},
      {textArea(R"({"code":"200"})"), "", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 200));
    env.device().ClearRequests();
    env.device().On("POST", IMPORT, Reply::Text(200, c.body));
    Outcome o = RunCli(env, {"platform", "certificate", "set", f.cert}, "y\n");
    // The rerun gets the first run's answer: the question shows once.
    // A refusal line is the report's.
    if (c.status == 1 && !c.out.empty()) {
      device::testing::ExpectRefusedWith(o, c.out, GOING);
    } else {
      EXPECT_EQ(o.out, c.runs == 2 ? GOING + MOVING : GOING + c.out);
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(RequestsTo(env, "POST", IMPORT).size(), c.runs);
    if (c.runs == 2) {
      EXPECT_TRUE(ReportHas(o.report, "Could not complete your command : Cannot authenticate with Velk."))
          << o.report.dump();
    }
  }
  // Statuses other than 200 go to the device's error replies, as for every platform request.
  env.device().ClearRequests();
  env.device().On("POST", IMPORT, Reply::Json(404, R"({"description":"Not there"})"));
  Outcome o = RunCli(env, {"platform", "certificate", "set", f.cert}, "y\n");
  EXPECT_EQ(o.out, GOING);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(ReportHas(o.report, "Server returned 404. Error: Not there")) << o.report.dump();
  env.device().On("POST", IMPORT, Reply::Json(401, "{}"));
  o = RunCli(env, {"platform", "certificate", "set", f.cert}, "y\n");
  EXPECT_EQ(o.out, GOING + MOVING);
  EXPECT_EQ(RequestsTo(env, "POST", IMPORT).size(), 3u);
}

TEST(CertificateImport, TheDumpMasksTokenAndKey) {
  DeviceEnv env;
  Files f(env.pki().server);
  auto config = env.DefaultConfig();
  config.global.debug = true;
  env.WriteConfig(config);
  env.device().On("POST", IMPORT, Reply::Text(200, "done"));
  ::testing::internal::CaptureStderr();
  Outcome o = RunCli(env, {"platform", "certificate", "set", f.cert, f.key}, "y\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(err.find(IMPORT), std::string::npos) << err;
  EXPECT_NE(err.find("name=\"key\"; filename=\"server.key\""), std::string::npos) << err;
  EXPECT_EQ(err.find(fakes::TEST_TOKEN), std::string::npos) << err;
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos) << err;
}

// The record holds the imported key beside the old one after an import the device accepted. A
// deletion drops the removed certificate's key (the pending one, or the recorded one that the
// device presents when none was pending) and holds the key of the certificate the device names as
// in use; when that cannot be learned, one line says so.
TEST(CertificateImport, TheKnownHostsRecordFollowsTheDevice) {
  DeviceEnv env;
  fakes::TempDir other;
  Files f(fakes::MakeSelfSignedServerCert(other.path(), "imported"));
  const int port = env.device().port();
  const std::string file = env.home() + "/.zarnctl_known_hosts";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ASSERT_FALSE(net::RecordServerKey("127.0.0.1", port, "SHA256:old"));
  env.device().On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":200,"message":"ok"})")));
  Outcome o = RunCli(env, {"platform", "certificate", "set", f.cert, f.key}, "y\n");
  EXPECT_EQ(o.status, 0) << o.out;
  auto imported = net::CertificateKeyFingerprint(f.certPem);
  ASSERT_TRUE(imported);
  EXPECT_EQ(fakes::ReadTestFile(file), host + " SHA256:old " + *imported + "\n");

  // A refused import leaves the record alone.
  env.device().On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":400,"message":"no"})")));
  ASSERT_FALSE(net::RecordServerKey("127.0.0.1", port, "SHA256:old"));
  o = RunCli(env, {"platform", "certificate", "set", f.cert}, "y\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(fakes::ReadTestFile(file), host + " SHA256:old\n");

  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  const std::string deleted = "Successfully deleted the SSL/TLS Certificate being used by the platform.\n";
  const std::string dropped = "The key that " + host +
                              " presents next could not be learned: the deleted certificate's key was dropped from " +
                              file + "; ";
  const std::string keyless =
      dropped +
      "every key will be refused until the device's next key is written after the host on line 1 there, "
      "which names no key now.";
  const std::string kept = dropped +
                           "a new key will be refused as differing from the one recorded there (line 1) until it is "
                           "written in that key's place.";
  env.device().On("DELETE", path, Reply::Json(200, "{}"));
  const std::string presented = *net::CertificateKeyFingerprint(env.pki().server.certPem);
  struct Case {
    const char* what;
    std::string before;  // the record, past the host
    Reply certificate;   // the reply to the GET of the certificate in use
    std::vector<std::string> warnings;
    std::string record;
    std::string told;  // after the deletion's line
  };
  const std::vector<Case> cases = {
      {"named",
       " " + presented,
       Reply::Text(200, f.certPem),
       {},
       host + " " + *imported + " deleted:" + presented + "\n",
       deletedKeyLine(presented, *imported, file)},
      {"refused",
       " " + presented,
       Reply::Json(404, R"({"description":"none"})"),
       {keyless},
       host + " deleted:" + presented + "\n",
       deletedKeyLine(presented, "", file)},
      {"no PEM",
       " " + presented,
       Reply::Text(200, "PEM"),
       {keyless},
       host + " deleted:" + presented + "\n",
       deletedKeyLine(presented, "", file)},
      {"pending, named",
       " SHA256:old SHA256:pending",
       Reply::Text(200, f.certPem),
       {},
       host + " SHA256:old " + *imported + " deleted:SHA256:pending\n",
       deletedKeyLine("SHA256:pending", *imported, file)},
      {"pending, refused",
       " SHA256:old SHA256:pending",
       Reply::Json(404, "{}"),
       {kept},
       host + " SHA256:old deleted:SHA256:pending\n",
       deletedKeyLine("SHA256:pending", "", file)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::WriteTestFile(file, host + c.before + "\n");
    env.device().ClearRequests();
    env.device().On("GET", path, c.certificate);
    o = RunCli(env, {"platform", "certificate", "delete"});
    EXPECT_EQ(o.out, deleted + c.told);
    EXPECT_EQ(o.report["warnings"], c.warnings) << o.report.dump();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);
    EXPECT_EQ(RequestsTo(env, "DELETE", path).size(), 1u);
    EXPECT_EQ(RequestsTo(env, "GET", path).size(), 1u);
  }
}

// Neither a deletion whose next certificate could not be learned nor an import of a file that
// holds no PEM certificate (DER) lets a server with an unrelated key take the device's address
// later: it is refused, nothing reaches it, and the record stays as the command left it.
TEST(CertificateImport, AStrangerAtTheDevicesAddressIsRefusedLater) {
  DeviceEnv env;
  fakes::TempDir certs;
  const fakes::TestCert own = fakes::MakeSelfSignedServerCert(certs.path(), "own");
  const fakes::TestCert stranger = fakes::MakeSelfSignedServerCert(certs.path(), "stranger");
  Files imported(fakes::MakeSelfSignedServerCert(certs.path(), "imported"));
  std::string body = imported.certPem.substr(imported.certPem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  auto der = config::Base64Decode(body);
  ASSERT_TRUE(der) << der.error().Text();
  const std::string derFile = imported.dir.file("server.der");
  fakes::WriteTestFile(derFile, *der);

  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  const std::string file = env.home() + "/.zarnctl_known_hosts";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::vector<std::string> warnings;
    int status;
    size_t requests;
    std::string after;  // the record afterwards
  };
  std::unique_ptr<fakes::FakeServer> device = fakes::FakeServer::Https(own);
  const int port = device->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string record = host + " " + *net::CertificateKeyFingerprint(own.certPem) + "\n";
  const std::vector<Case> cases = {
      {"the deletion",
       {"platform", "certificate", "delete"},
       "",
       "Successfully deleted the SSL/TLS Certificate being used by the platform.\n" +
           deletedKeyLine(*net::CertificateKeyFingerprint(own.certPem), "", file),
       {"The key that " + host +
        " presents next could not be learned: the deleted certificate's key was dropped from " + file +
        "; every key will be refused until the device's next key is written after the host on line 1 there, which "
        "names no key now."},
       0,
       2,
       host + " deleted:" + *net::CertificateKeyFingerprint(own.certPem) + "\n"},
      {"the import of a DER file",
       {"platform", "certificate", "set", derFile},
       "y\n",
       "cert [" + derFile + "] holds no certificate in PEM format. Please check the file\n",
       {},
       1,
       0,
       record},
  };
  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = port;
  env.WriteConfig(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device.reset();
    device = fakes::FakeServer::Https(own, port);
    device->On("DELETE", path, Reply::Json(200, "{}"));
    device->On("GET", path, Reply::Text(200, "no certificate"));
    device->On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":200,"message":"ok"})")));
    fakes::WriteTestFile(file, record);
    Outcome o = RunCli(env, c.args, c.input);
    EXPECT_EQ(device::testing::Shown(o), c.out) << o.report.dump();
    EXPECT_EQ(o.report["warnings"], c.warnings) << o.report.dump();
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(device->Requests().size(), c.requests);
    EXPECT_EQ(fakes::ReadTestFile(file), c.after);

    // Another server at the device's address, later.
    device.reset();
    device = fakes::FakeServer::Https(stranger, port);
    device->On("GET", path, Reply::Text(200, "PEM"));
    expectRefusedWithNothingSent(env, *device, file);
    EXPECT_EQ(fakes::ReadTestFile(file), c.after);
  }
}

// The device keeps presenting its old certificate until it restarts its server: both keys are
// accepted meanwhile, and the first connection that presents the imported one drops the old. The
// deletion of the imported certificate drops its key at once, for the key of the certificate that
// the device names as in use.
TEST(CertificateImport, TheOldKeyIsAcceptedUntilTheDeviceShowsTheNextOne) {
  DeviceEnv env;
  fakes::TempDir certs;
  const fakes::TestCert old = fakes::MakeSelfSignedServerCert(certs.path(), "old");
  const fakes::TestCert own = fakes::MakeSelfSignedServerCert(certs.path(), "own");
  Files imported(fakes::MakeSelfSignedServerCert(certs.path(), "imported"));
  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  std::unique_ptr<fakes::FakeServer> device = fakes::FakeServer::Https(old);
  const int port = device->port();
  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = port;
  env.WriteConfig(config);
  auto key = [](const fakes::TestCert& c) { return *net::CertificateKeyFingerprint(c.certPem); };
  ASSERT_FALSE(net::RecordServerKey("127.0.0.1", port, key(old)));

  struct Step {
    const char* what;
    const fakes::TestCert* presented;
    std::vector<std::string> args;
    int status;
    std::string record;   // the known-hosts line after the command, past "host:port "
    size_t requests = 1;  // of an accepted key (the deletion asks for the certificate in use)
  };
  const std::vector<Step> steps = {
      {"the import",
       &old,
       {"platform", "certificate", "set", imported.cert, imported.key},
       0,
       key(old) + " " + imported.fingerprint()},
      {"before the restart", &old, {"platform", "certificate", "get"}, 0, key(old) + " " + imported.fingerprint()},
      {"after the restart", nullptr, {"platform", "certificate", "get"}, 0, imported.fingerprint()},
      {"the old key again", &old, {"platform", "certificate", "get"}, 255, imported.fingerprint()},
      {"the deletion",
       nullptr,
       {"platform", "certificate", "delete"},
       0,
       key(own) + " deleted:" + imported.fingerprint(),
       2},
      {"the removed key before the restart",
       nullptr,
       {"platform", "certificate", "get"},
       255,
       key(own) + " deleted:" + imported.fingerprint()},
      {"the device's own key",
       &own,
       {"platform", "certificate", "get"},
       0,
       key(own) + " deleted:" + imported.fingerprint()},
      {"the imported key again",
       nullptr,
       {"platform", "certificate", "get"},
       255,
       key(own) + " deleted:" + imported.fingerprint()},
  };
  const fakes::TestCert importedCert{imported.cert, imported.key, imported.certPem};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The device restarts its server with the certificate it presents from now on.
    const fakes::TestCert& presented = step.presented ? *step.presented : importedCert;
    device.reset();
    device = fakes::FakeServer::Https(presented, port);
    device->On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":200,"message":"ok"})")));
    // The certificate in use once the imported one is removed: the device's own.
    device->On("GET", path, Reply::Text(200, own.certPem));
    device->On("DELETE", path, Reply::Json(200, "{}"));
    ::testing::internal::CaptureStderr();
    Outcome o = RunCli(env, step.args, "y\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.status, step.status) << o.out << err;
    EXPECT_EQ(device->Requests().size(), step.status == 0 ? step.requests : 0u) << "a refused key gets nothing sent";
    EXPECT_EQ(fakes::ReadTestFile(env.home() + "/.zarnctl_known_hosts"),
              "127.0.0.1:" + std::to_string(port) + " " + step.record + "\n");
  }
}

// A certificate set and then deleted, whether the device presented it before the deletion or not,
// and whether the device named the certificate it uses next or not: a server at the device's
// address that holds the deleted certificate's key later is refused as such and gets nothing, the
// device token included; neither that refusal nor the deletion's line offers to trust the key
// again. The device's own key is accepted wherever the record still names a key.
TEST(CertificateDelete, TheDeletedKeyIsRefusedLater) {
  DeviceEnv env;
  fakes::TempDir certs;
  const fakes::TestCert own = fakes::MakeSelfSignedServerCert(certs.path(), "own");
  Files set(fakes::MakeSelfSignedServerCert(certs.path(), "set"));
  const fakes::TestCert setCert{set.cert, set.key, set.certPem};
  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  const std::string file = env.home() + "/.zarnctl_known_hosts";
  std::unique_ptr<fakes::FakeServer> device = fakes::FakeServer::Https(own);
  const int port = device->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = port;
  env.WriteConfig(config);
  const std::string ownRecord = host + " " + *net::CertificateKeyFingerprint(own.certPem) + "\n";
  // The server at the device's address from now on, and its reply to the GET of the certificate.
  auto serve = [&](const fakes::TestCert& presented, const Reply& inUse) {
    device.reset();
    device = fakes::FakeServer::Https(presented, port);
    device->On("POST", IMPORT, Reply::Text(200, textArea(R"({"code":200,"message":"ok"})")));
    device->On("DELETE", path, Reply::Json(200, "{}"));
    device->On("GET", path, inUse);
  };
  const std::string dropped = "The key that " + host +
                              " presents next could not be learned: the deleted certificate's key was dropped from " +
                              file + "; ";
  const std::string ownKey = *net::CertificateKeyFingerprint(own.certPem);
  const std::string marked = " deleted:" + set.fingerprint() + "\n";
  const std::string ownMarked = host + " " + ownKey + marked;
  struct Case {
    const char* what;
    bool presented;  // the device restarted with the set certificate before the deletion
    bool named;      // after the deletion the device names its own certificate as in use
    std::string record;
    std::vector<std::string> warnings;
    int ownStatus;     // of a later command to the device with its own key
    std::string next;  // the key the refusal of the deleted one names
  };
  const std::vector<Case> cases = {
      {"presented, next named", true, true, ownMarked, {}, 0, ownKey},
      {"deleted before it was presented, next named", false, true, ownMarked, {}, 0, ownKey},
      {"presented, next unknown",
       true,
       false,
       host + marked,
       {dropped + "every key will be refused until the device's next key is written after the host on line 1 there, "
                  "which names no key now."},
       255,
       ""},
      {"deleted before it was presented, next unknown",
       false,
       false,
       ownMarked,
       {dropped +
        "a new key will be refused as differing from the one recorded there (line 1) until it is written in that "
        "key's place."},
       0,
       ownKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::WriteTestFile(file, ownRecord);
    serve(own, Reply::Text(200, own.certPem));
    Outcome o = RunCli(env, {"platform", "certificate", "set", set.cert, set.key}, "y\n");
    ASSERT_EQ(o.status, 0) << o.out;
    if (c.presented) {
      serve(setCert, Reply::Text(200, set.certPem));
      o = RunCli(env, {"platform", "certificate", "get"});
      ASSERT_EQ(o.status, 0) << o.out;
      ASSERT_EQ(fakes::ReadTestFile(file), host + " " + set.fingerprint() + "\n");
    }
    serve(c.presented ? setCert : own, c.named ? Reply::Text(200, own.certPem) : Reply::Json(404, "{}"));
    o = RunCli(env, {"platform", "certificate", "delete"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "Successfully deleted the SSL/TLS Certificate being used by the platform.\n" +
                         deletedKeyLine(set.fingerprint(), c.named ? ownKey : "", file));
    EXPECT_EQ(o.report["warnings"], c.warnings) << o.report.dump();
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);

    serve(setCert, Reply::Text(200, set.certPem));
    const std::string refusal = "the server key of " + host + " (" + set.fingerprint() +
                                ") is that of the certificate you deleted; nothing was sent. " +
                                restartWith(c.next, file);
    expectRefusedWithNothingSent(env, *device, file, refusal);
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);

    serve(own, Reply::Text(200, own.certPem));
    o = RunCli(env, {"platform", "certificate", "get"});
    EXPECT_EQ(o.status, c.ownStatus) << o.out;
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);
  }
}

// A 401 on the lookup of the certificate in use goes to the dispatcher like any other: the rerun
// with the refreshed token asks for it alone (the certificate is not deleted again) and records
// its key. The deleted key is marked before that lookup, so that a lasting 401 ends the command
// with the key refused all the same: a server presenting it later gets nothing, no token request
// either.
TEST(CertificateDelete, AnUnauthorizedLookupOfTheNextKeyIsRerunWithoutDeletingAgain) {
  DeviceEnv env;
  fakes::TempDir certs;
  const fakes::TestCert own = fakes::MakeSelfSignedServerCert(certs.path(), "own");
  Files next(fakes::MakeSelfSignedServerCert(certs.path(), "next"));
  const std::string ownKey = *net::CertificateKeyFingerprint(own.certPem);
  std::unique_ptr<fakes::FakeServer> device = fakes::FakeServer::Https(own);
  const int port = device->port();
  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = port;
  const std::string file = env.home() + "/.zarnctl_known_hosts";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  const std::string tokenPath = DeviceEnv::ApiPath("tokenservice");
  const std::string deleted = "Successfully deleted the SSL/TLS Certificate being used by the platform.\n";
  auto serve = [&](const fakes::Route& certificate) {
    device.reset();
    device = fakes::FakeServer::Https(own, port);
    device->On("POST", tokenPath, Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    device->On("DELETE", path, Reply::Json(200, "{}"));
    device->On("GET", path, certificate);
  };
  struct Case {
    const char* what;
    fakes::Route certificate;
    int status;
    std::string out;
    std::string record;
    std::string next;  // the key that the later refusal names
  };
  const std::vector<Case> cases = {
      {"once", fakes::Sequence({Reply::Json(401, R"({"description":"expired"})"), Reply::Text(200, next.certPem)}), 0,
       deleted + deletedKeyLine(ownKey, next.fingerprint(), file),
       host + " " + next.fingerprint() + " deleted:" + ownKey + "\n", next.fingerprint()},
      {"lasting", fakes::Sequence({Reply::Json(401, R"({"description":"expired"})")}), 1, deleted,
       host + " deleted:" + ownKey + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.WriteConfig(config);
    fakes::WriteTestFile(file, host + " " + ownKey + "\n");
    serve(c.certificate);
    Outcome o = RunCli(env, {"platform", "certificate", "delete"});
    EXPECT_EQ(o.status, c.status) << o.report.dump();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.report["warnings"], std::vector<std::string>{}) << o.report.dump();
    if (c.status != 0) {
      EXPECT_TRUE(ReportHas(o.report, "Could not complete your command : Cannot authenticate with Velk."))
          << o.report.dump();
    }
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);
    EXPECT_EQ(device->Count("DELETE", path), 1u) << "the rerun deletes nothing";
    EXPECT_EQ(device->Count("POST", tokenPath), 1u);
    std::vector<fakes::RecordedRequest> gets;
    for (const auto& r : device->Requests()) {
      if (r.method == "GET") gets.push_back(r);
    }
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].Header("X-Token-Id"), "fresh");

    // A server presenting the deleted key at the device's address, later.
    serve(fakes::Sequence({Reply::Text(200, own.certPem)}));
    expectRefusedWithNothingSent(env, *device, file,
                                 "the server key of " + host + " (" + ownKey +
                                     ") is that of the certificate you deleted; nothing was sent. " +
                                     restartWith(c.next, file));
    EXPECT_EQ(fakes::ReadTestFile(file), c.record);
  }
}

// A device that the trust store vouched for, whose key was never recorded here (its certificate
// was imported from another machine): the deletion marks the key it presented, on a line of its
// own. The device presents that key until it restarts, so its next one is not learned, and one
// line says so; a server presenting the deleted key later is refused as such and gets nothing, the
// device token included.
TEST(CertificateDelete, AKeyThatOnlyTheTrustStoreVouchedForIsMarkedAsWell) {
  DeviceEnv env;
  const fakes::TestCert& vouched = env.pki().server;
  const std::string key = *net::CertificateKeyFingerprint(vouched.certPem);
  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  const std::string file = env.home() + "/.zarnctl_known_hosts";
  const int port = fakes::UnusedLoopbackPort();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto config = env.DefaultConfig();
  config.profiles["default"].host_port = port;
  env.WriteConfig(config);
  const std::string record = host + " deleted:" + key + "\n";

  auto device = fakes::FakeServer::Https(vouched, port);
  device->On("DELETE", path, Reply::Json(200, "{}"));
  Outcome o = RunCli(env, {"platform", "certificate", "delete"});
  EXPECT_EQ(o.status, 0) << o.report.dump();
  EXPECT_EQ(o.out, "Successfully deleted the SSL/TLS Certificate being used by the platform.\n" +
                       deletedKeyLine(key, "", file));
  EXPECT_EQ(o.report["warnings"],
            std::vector<std::string>{"The key that " + host +
                                     " presents next could not be learned: the deleted certificate's key was dropped "
                                     "from " +
                                     file +
                                     "; every key will be refused until the device's next key is written after the "
                                     "host on line 1 there, which names no key now."})
      << o.report.dump();
  EXPECT_EQ(fakes::ReadTestFile(file), record);
  EXPECT_EQ(device->Requests().size(), 1u) << "the lookup of the next key reaches no deleted key";

  // A server holding the deleted key at the device's address, later.
  device.reset();
  device = fakes::FakeServer::Https(vouched, port);
  expectRefusedWithNothingSent(env, *device, file,
                               "the server key of " + host + " (" + key +
                                   ") is that of the certificate you deleted; nothing was sent. " +
                                   restartWith("", file));
  EXPECT_EQ(fakes::ReadTestFile(file), record);
}

TEST(CertificateDelete, SendsTheAutorestartBody) {
  DeviceEnv env;
  const std::string path = DeviceEnv::ApiPath("platform/certificate");
  env.device().On("DELETE", path, Reply::Json(200, "{}"));
  env.device().On("GET", path, Reply::Json(404, "{}"));
  Outcome o = RunCli(env, {"platform", "certificate", "delete"});
  EXPECT_EQ(o.status, 0);
  auto reqs = RequestsTo(env, "DELETE", path);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"autorestart":"True"})");
  EXPECT_EQ(reqs[0].body.size(), 22u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  // The deletion marked the device's key: without that record the device is reached again.
  std::filesystem::remove(env.home() + "/.zarnctl_known_hosts");
  testing::ExpectErrorReplies(env, {"platform", "certificate", "delete"}, "DELETE", "platform/certificate");
}

TEST(CertificateGet, PrintedOrWrittenInPlace) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  env.device().On("GET", DeviceEnv::ApiPath("platform/certificate"), Reply::Text(200, pem));
  const std::string printed =
      "SSL/TLS Certificate that is being used by the device:\n------------------------\n" + pem + "\n";

  Outcome o = RunCli(env, {"platform", "certificate", "get"});
  EXPECT_EQ(o.out, printed);
  EXPECT_EQ(o.status, 0);

  // A link planted under the name is replaced, never written through.
  fakes::TempDir outside;
  fakes::WriteTestFile(outside.file("target"), "KEEP");
  std::filesystem::create_symlink(outside.file("target"), dir.file("device.crt"));
  o = RunCli(env, {"platform", "certificate", "get", "device.crt"});
  EXPECT_EQ(o.out, "Certificate is available at  device.crt\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("device.crt")));
  EXPECT_EQ(fakes::ReadTestFile(dir.file("device.crt")), pem);
  EXPECT_EQ(fakes::ReadTestFile(outside.file("target")), "KEEP");

  // A file under the name is replaced without widening its mode.
  ASSERT_EQ(::chmod(dir.file("device.crt").c_str(), 0600), 0);
  fakes::WriteTestFile(dir.file("device.crt"), "old");
  o = RunCli(env, {"platform", "certificate", "get", "device.crt"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(fakes::ReadTestFile(dir.file("device.crt")), pem);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("device.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that cannot be made: the certificate is printed instead, and the command fails.
  o = RunCli(env, {"platform", "certificate", "get", "no/such/dir/device.crt"});
  EXPECT_EQ(o.out, printed);
  EXPECT_EQ(o.errors, std::vector<std::string>{"Unable to create file  no/such/dir/device.crt"}) << o.report.dump();
  EXPECT_EQ(o.status, 1);
  testing::ExpectErrorReplies(env, {"platform", "certificate", "get"}, "GET", "platform/certificate");
}

}  // namespace
}  // namespace zarn::platform

// A run stopped while it holds the lock beside a file that commands rewrite (the known-hosts file,
// the configuration): a command that needs the lock waits a bounded time, then fails as a failed
// save does, naming the lock file; without a holder it goes on as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "device_fixture.hpp"
#include "fixtures/lock_holder.hpp"
#include "net/trust.hpp"
#include "util/file_lock.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RunCli;

// Shortened for the test; the production wait is util::LOCK_WAIT.
class HeldLock : public ::testing::Test {
 protected:
  void SetUp() override { util::SetLockWaitForTest(std::chrono::milliseconds(300)); }
  void TearDown() override { util::SetLockWaitForTest(std::chrono::milliseconds(0)); }
};

TEST_F(HeldLock, ACommandFailsAfterTheBoundNamingTheLock) {
  fakes::TempDir certs;
  const fakes::TestCert cert = fakes::MakeSelfSignedServerCert(certs.path(), "device");
  const std::string key = *net::CertificateKeyFingerprint(cert.certPem);
  struct Case {
    const char* what;
    bool firstUse;  // the device's key is not recorded yet; otherwise the API prefix is probed and saved
  };
  const std::vector<Case> cases = {{"the first use of a device", true}, {"the save of the probed prefix", false}};
  for (const Case& c : cases) {
    for (const bool held : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", held" : ", free"));
      DeviceEnv env;
      auto device = fakes::FakeServer::Https(cert);
      device->On("GET", DeviceEnv::ApiPath("tokenservice"), Reply::Status(401));
      device->On("GET", DeviceEnv::ApiPath("apps"), Reply::Json(200, "[]"));
      auto config = env.DefaultConfig();
      config.profiles["default"].host_port = device->port();
      if (!c.firstUse) config.profiles["default"].api_prefix.clear();
      env.WriteConfig(config);
      const std::string knownHosts = net::KnownHostsPath();
      if (!c.firstUse) {
        ASSERT_FALSE(net::RecordServerKey("127.0.0.1", device->port(), key));
      }
      const std::string before = fakes::ReadTestFile(env.ConfigPath());
      const std::string target = c.firstUse ? knownHosts : env.ConfigPath();

      std::optional<fixtures::LockHolder> holder;
      if (held) {
        holder.emplace(target);
        ASSERT_TRUE(holder->Held());
      }
      Outcome o = RunCli(env, {"application", "list"});
      holder.reset();
      if (!held) {
        EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
        EXPECT_EQ(device->Requests().size(), c.firstUse ? 1u : 2u);
        EXPECT_NE(fakes::ReadTestFile(c.firstUse ? knownHosts : env.ConfigPath()), c.firstUse ? "" : before);
        continue;
      }
      EXPECT_EQ(o.status, 255) << o.out;
      ASSERT_TRUE(o.report.is_object()) << o.out;
      EXPECT_FALSE(o.report["success"].get<bool>());
      const std::string cause = "lock " + target + ".lock: held by another run for more than 300 ms";
      EXPECT_NE(o.report.dump().find(cause), std::string::npos) << o.report.dump();
      // A first use sends nothing to a key it could not record; the probe went before the save.
      EXPECT_EQ(device->Requests().size(), c.firstUse ? 0u : 1u);
      EXPECT_EQ(fakes::ReadTestFile(env.ConfigPath()), before);
      if (c.firstUse) {
        EXPECT_FALSE(std::filesystem::exists(knownHosts));
      }
    }
  }
}

}  // namespace
}  // namespace zarn::device

// The file copy to the device: the copy service's key and user, scp's arguments and lines, the
// key file's lifetime, and one real copy through OpenSSH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "device/files_fixture.hpp"
#include "fakes/ssh_server.hpp"
#include "platform/file_copy.hpp"
#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::ReportHas;
using testing::RequestsTo;
using testing::RunCli;

const char* const KEY = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n";

// A folder put first on PATH for the test's life.
class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) : old_(getenv("PATH") ? getenv("PATH") : "") {
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void writeScript(const std::string& path, const std::string& text) {
  fakes::WriteTestFile(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// An scp that records its arguments, the key file's mode and content as it runs, and ends with
// the status in the file "status".
class FakeScp {
 public:
  FakeScp() : path_(bin_.path()) {
    writeScript(bin_.file("scp"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + bin_.file("args") +
                                      "\nstat -c %a pscp.pem > " + bin_.file("mode") + "\ncat pscp.pem > " +
                                      bin_.file("key") + "\nexit $(cat " + bin_.file("status") + ")\n");
    ExitWith(0);
  }
  void ExitWith(int status) const { fakes::WriteTestFile(bin_.file("status"), std::to_string(status)); }
  bool Ran() const { return std::filesystem::exists(bin_.file("args")); }
  std::vector<std::string> Args() const {
    std::istringstream in(fakes::ReadTestFile(bin_.file("args")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string Mode() const { return fakes::ReadTestFile(bin_.file("mode")); }
  std::string Key() const { return fakes::ReadTestFile(bin_.file("key")); }
  void Forget() const {
    std::filesystem::remove(bin_.file("args"));
    std::filesystem::remove(bin_.file("mode"));
  }

 private:
  fakes::TempDir bin_;
  PathFirst path_;
};

void useSshPort(const DeviceEnv& env, int64_t port) {
  auto config = env.DefaultConfig();
  config.profiles["default"].ssh_port = port;
  env.WriteConfig(config);
}

std::string access(const std::string& user) { return nlohmann::json{{"private_key", KEY}, {"user_name", user}}.dump(); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileCopy, RunsScpWithTheIssuedKeyAndUser) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  FakeScp scp;
  useSshPort(env, 2222);
  env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"), Reply::Json(200, access("root")));
  const std::string command = "scp -P 2222 -r -i pscp.pem -- app.tar root@127.0.0.1:/";

  Outcome o = RunCli(env, {"platform", "scp", "app.tar"});
  EXPECT_EQ(o.out, "Downloaded scp keys to pscp.pem\nRunning command : [" + command + "]\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(scp.Args(),
            (std::vector<std::string>{"-P", "2222", "-r", "-i", "pscp.pem", "--", "app.tar", "root@127.0.0.1:/"}));
  EXPECT_EQ(scp.Mode(), "600\n");
  EXPECT_EQ(scp.Key(), KEY);
  // The copy is done: the key goes.
  EXPECT_TRUE(dir.Names().empty());
  auto reqs = RequestsTo(env, "POST", DeviceEnv::ApiPath("platform/scpservice"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("X-Token-Id"), fakes::TEST_TOKEN);

  // A failing scp: the command to run by hand, the key kept for it, the exit status named.
  scp.ExitWith(1);
  o = RunCli(env, {"platform", "scp", "my dir"});
  const std::string dashed = "scp -P 2222 -r -i pscp.pem -- my dir root@127.0.0.1:/";
  EXPECT_EQ(o.out, "Downloaded scp keys to pscp.pem\nRunning command : [" + dashed + "]\n" + dashed + "\n");
  EXPECT_EQ(o.errors.empty() ? "" : o.errors[0], "Error running command automatically. Try running manually..")
      << o.report.dump();
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(ReportHas(o.report, "exit status 1")) << o.report.dump();
  EXPECT_EQ(fakes::ReadTestFile(dir.file("pscp.pem")), KEY);
  EXPECT_EQ(modeOf(dir.file("pscp.pem")), 0600u);
  dir.Clear();

  // No scp at all takes the same way out.
  {
    const std::string old = getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    o = RunCli(env, {"platform", "scp", "app.tar"});
    ::setenv("PATH", old.c_str(), 1);
  }
  EXPECT_EQ(o.out, "Downloaded scp keys to pscp.pem\nRunning command : [" + command + "]\n" + command + "\n");
  EXPECT_EQ(o.errors.empty() ? "" : o.errors[0], "Error running command automatically. Try running manually..")
      << o.report.dump();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(dir.Names(), std::set<std::string>{"pscp.pem"});
}

TEST(FileCopy, WithoutAnSshPortTheCommandIsPrinted) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  FakeScp scp;
  useSshPort(env, 0);
  env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"), Reply::Json(200, access("root")));
  Outcome o = RunCli(env, {"platform", "scp", "app.tar"});
  EXPECT_EQ(o.out,
            "Downloaded scp keys to pscp.pem\nThe device's SSH port is not configured! Cannot auto connect!Please "
            "run the below command : \nscp -P {SSH_PORT} -r -i pscp.pem -- app.tar root@127.0.0.1:/\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(scp.Ran());
  EXPECT_EQ(fakes::ReadTestFile(dir.file("pscp.pem")), KEY);
  EXPECT_EQ(modeOf(dir.file("pscp.pem")), 0600u);
}

// The key file replaces what has its name, a file open to others or a planted link alike.
TEST(FileCopy, TheKeyFileReplacesAFileOrALink) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  FakeScp scp;
  useSshPort(env, 2222);
  scp.ExitWith(1);
  env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"), Reply::Json(200, access("root")));
  fakes::TempDir outside;
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    dir.Clear();
    if (link) {
      fakes::WriteTestFile(outside.file("victim"), "KEEP");
      std::filesystem::create_symlink(outside.file("victim"), dir.file("pscp.pem"));
    } else {
      fakes::WriteTestFile(dir.file("pscp.pem"), "old key");
      ASSERT_EQ(::chmod(dir.file("pscp.pem").c_str(), 0644), 0);
    }
    Outcome o = RunCli(env, {"platform", "scp", "app.tar"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(scp.Mode(), "600\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("pscp.pem")));
    EXPECT_EQ(modeOf(dir.file("pscp.pem")), 0600u);
    EXPECT_EQ(fakes::ReadTestFile(dir.file("pscp.pem")), KEY);
    if (link) {
      EXPECT_EQ(fakes::ReadTestFile(outside.file("victim")), "KEEP");
    }
  }
}

TEST(FileCopy, ARefusedReplyWritesNoKeyAndRunsNothing) {
  DeviceEnv env;
  device::testing::InFreshDir dir;
  FakeScp scp;
  useSshPort(env, 2222);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {access("x@evil.host:"), 1, "x@evil.host:"},
      {access("-oProxyCommand=x"), 1, "-oProxyCommand=x"},
      {access(""), 1, "user"},
      {R"({"private_key":"k"})", 1, "user_name"},
      {R"({"private_key":1,"user_name":"root"})", 1, "private_key"},
      {"[]", 1, "private_key"},
      {"no json", 255, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"), Reply::Json(200, c.body));
    Outcome o = RunCli(env, {"platform", "scp", "app.tar"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, c.status);
    if (!c.error.empty()) {
      EXPECT_TRUE(ReportHas(o.report, c.error)) << o.report.dump();
    }
    EXPECT_TRUE(dir.Names().empty());
    EXPECT_FALSE(scp.Ran());
  }
  testing::ExpectErrorReplies(env, {"platform", "scp", "app.tar"}, "POST", "platform/scpservice");
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_FALSE(scp.Ran());
}

TEST(FileCopy, ArgumentsKeepPathsAndBracketAnIPv6Host) {
  struct Case {
    std::string path, host;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"app.tar", "10.0.0.1", "root@10.0.0.1:/"},
      {"-r", "device.local", "root@device.local:/"},
      {"a b", "fe80::1", "root@[fe80::1]:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ScpArguments(22, "k.pem", c.path, "root", c.host),
              (std::vector<std::string>{"scp", "-P", "22", "-r", "-i", "k.pem", "--", c.path, c.destination}));
  }
}

// A root-owned folder that sshd accepts as a chroot: not below a folder that others may write.
class ChrootFolder {
 public:
  ChrootFolder() {
    char tmpl[] = "/run/zarn-scp-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr && ::chmod(tmpl, 0755) == 0) path_ = tmpl;
  }
  ~ChrootFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileCopy, ARealCopyLandsInTheDevicesRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "sshd chroots only when run as root";
  ChrootFolder root;
  ASSERT_FALSE(root.path().empty());
  std::string why;
  auto sshd = fakes::SshServer::Start({.sftpChroot = root.path()}, &why);
  if (!sshd) GTEST_SKIP() << why;
  const std::string key = sshd->AuthorizeNewKey("ecdsa");
  ASSERT_FALSE(key.empty());

  DeviceEnv env;
  device::testing::InFreshDir dir;
  fakes::TempDir bin;
  fakes::WriteTestFile(bin.file("known_hosts"), sshd->KnownHostsLine() + "\n");
  fakes::WriteTestFile(bin.file("ssh_config"), "UserKnownHostsFile " + bin.file("known_hosts") +
                                                   "\nGlobalKnownHostsFile /dev/null\nStrictHostKeyChecking "
                                                   "yes\nBatchMode yes\nIdentitiesOnly yes\n");
  writeScript(bin.file("scp"), "#!/bin/sh\nexec /usr/bin/scp -F " + bin.file("ssh_config") + " \"$@\"\n");
  PathFirst path(bin.path());
  useSshPort(env, sshd->port());
  env.device().On("POST", DeviceEnv::ApiPath("platform/scpservice"),
                  Reply::Json(200, nlohmann::json{{"private_key", key}, {"user_name", sshd->user()}}.dump()));
  fakes::WriteTestFile(dir.file("app.tar"), "the package");

  Outcome o = RunCli(env, {"platform", "scp", "app.tar"});
  EXPECT_EQ(o.status, 0) << o.out << sshd->Log();
  EXPECT_EQ(fakes::ReadTestFile(root.path() + "/app.tar"), "the package");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"app.tar"});
}

}  // namespace
}  // namespace zarn::platform

// Console, session and exec: the requests, the replies without access, the key file, the hint,
// the system ssh (a fake first on the search path) and the built-in client against a real sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "device/console.hpp"
#include "device/ssh_access.hpp"
#include "device_fixture.hpp"
#include "fakes/ssh_server.hpp"
#include "files_fixture.hpp"
#include "net/ssh_loader.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;
using testing::Outcome;
using testing::Reply;
using testing::RunCli;

const char* const PEM = "-----BEGIN EC PRIVATE KEY-----\nnot a real key\n-----END EC PRIVATE KEY-----\n";
const char* const EMPTY = "Error processing command. Response from the server is empty\n";
const char* const FALLBACK =
    "Either SSH client does not exist or connection failed.\n"
    "Attempting to connect using native SSH implementation..., press Ctrl+C to exit\n";

std::string accessReply(const std::string& user, const std::string& key = PEM) {
  return nlohmann::json{{"private_key", key}, {"user_name", user}}.dump();
}

// A fake ssh first on the search path: it records its arguments, the key file's mode and text,
// and ends with the status written to its "code" file.
class FakeSsh {
 public:
  FakeSsh() : oldPath_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::mkdir(dir_.file("bin").c_str(), 0700);
    SetCode(0);
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_.file("args") + "\nstat -c %a \"$4\" > " +
                               dir_.file("mode") + "\ncat \"$4\" > " + dir_.file("key") + "\nexit $(cat " +
                               dir_.file("code") + ")\n";
    fakes::WriteTestFile(dir_.file("bin/ssh"), script);
    ::chmod(dir_.file("bin/ssh").c_str(), 0755);
    ::setenv("PATH", (dir_.file("bin") + ":" + oldPath_).c_str(), 1);
  }
  ~FakeSsh() { ::setenv("PATH", oldPath_.c_str(), 1); }
  void SetCode(int code) const { fakes::WriteTestFile(dir_.file("code"), std::to_string(code) + "\n"); }
  bool Ran() const { return std::filesystem::exists(dir_.file("args")); }
  std::string Args() const { return Ran() ? fakes::ReadTestFile(dir_.file("args")) : ""; }
  std::string KeyMode() const { return Ran() ? fakes::ReadTestFile(dir_.file("mode")) : ""; }
  std::string Key() const { return Ran() ? fakes::ReadTestFile(dir_.file("key")) : ""; }
  void Clear() const {
    for (const char* f : {"args", "mode", "key"}) std::filesystem::remove(dir_.file(f));
  }

 private:
  fakes::TempDir dir_;
  std::string oldPath_;
};

void setSshPort(DeviceEnv& env, int64_t port) {
  auto file = env.DefaultConfig();
  file.profiles["default"].ssh_port = port;
  env.WriteConfig(file);
}

TEST(Console, RunsSshWithAnOwnerOnlyKeyFileAndRemovesIt) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  setSshPort(env, 2222);
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply("appuser")));
  Outcome o = RunCli(env, {"application", "console", "a1"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "Console setup is complete..\nRunning command : [ssh -p 2222 -i a1.pem appuser@127.0.0.1]\n");
  EXPECT_EQ(ssh.Args(), "-p\n2222\n-i\na1.pem\nappuser@127.0.0.1\n");
  EXPECT_EQ(ssh.KeyMode(), "600\n");
  EXPECT_EQ(ssh.Key(), PEM);
  EXPECT_TRUE(dir.Names().empty()) << "the key file goes";

  // A link of that name is replaced, never written through.
  const std::string outside = env.home() + "/outside";
  fakes::WriteTestFile(outside, "kept");
  std::filesystem::create_symlink(outside, dir.file("a1.pem"));
  o = RunCli(env, {"application", "console", "a1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(fakes::ReadTestFile(outside), "kept");
  EXPECT_EQ(ssh.Key(), PEM);
  EXPECT_TRUE(dir.Names().empty());
}

TEST(Console, WithoutAnSshPortPrintsTheCommandAndKeepsTheKey) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply("appuser")));
  Outcome o = RunCli(env, {"application", "console", "a1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Console setup is complete..\n"
            "The device's SSH port is not configured! Cannot auto connect!Please run the below command : \n"
            "ssh -p {SSH_PORT} -i a1.pem appuser@127.0.0.1\n");
  EXPECT_FALSE(ssh.Ran());
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a1.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fakes::ReadTestFile(dir.file("a1.pem")), PEM);
}

// Through the dispatcher, so that words such as "-l" reach the handler as they are.
TEST(Console, RequestsOfEachCommand) {
  DeviceEnv env;
  testing::InFreshDir dir;
  env.device().On("GET", DeviceEnv::ApiPath("*"), Reply::Status(404));
  struct Case {
    std::string key;
    std::vector<std::string> args;
    std::string target;  // below the API prefix, as sent
    std::string notFound;
  };
  const std::vector<Case> cases = {
      {"application-console", {"a1"}, "apps/a1/console", "App a1"},
      {"application-session", {"a1"}, "apps/a1/session", "App a1"},
      {"service-console", {"s1"}, "service-bundles/s1/console", "Service s1"},
      {"application-console", {"my app"}, "apps/my%20app/console", "App my app"},
      {"application-exec", {"a1", "ls", "-l", "/tmp"}, "apps/a1/exec?cmd=ls%20-l%20/tmp", "App a1"},
      {"application-exec", {"a1", "echo", "a:b"}, "apps/a1/exec?cmd=echo%20a:b", "App a1"},
      {"application-exec", {"a1", "a&b"}, "apps/a1/exec?cmd=a%26b", "App a1"},
      {"application-exec", {"a1", "a+b"}, "apps/a1/exec?cmd=a%2Bb", "App a1"},
      {"application-exec", {"a1", "a;b", "why?", "50%"}, "apps/a1/exec?cmd=a%3Bb%20why%3F%2050%25", "App a1"},
      {"application-exec", {"a1", "~$,=@._-"}, "apps/a1/exec?cmd=~$,=@._-", "App a1"},
      {"application-exec", {"a1"}, "apps/a1/exec?cmd=", "App a1"},
      {"service-exec", {"s1", "x#y"}, "service-bundles/s1/exec?cmd=x%23y", "Service s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    env.device().ClearRequests();
    Outcome o = testing::RunKey(env, c.key, c.args);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.errors, std::vector<std::string>{"Error. " + c.notFound + " not found!"});
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(env.device().Requests().size(), 1u);
    EXPECT_EQ(env.device().Requests()[0].target, DeviceEnv::ApiPath(c.target));
    EXPECT_EQ(env.device().Requests()[0].Header("X-Token-Id"), fakes::TEST_TOKEN);
  }
  // The command line joins the words after the id.
  env.device().ClearRequests();
  Outcome o = RunCli(env, {"application", "exec", "a1", "echo", "a b"});
  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(env.device().Requests().size(), 1u);
  EXPECT_EQ(env.device().Requests()[0].target, DeviceEnv::ApiPath("apps/a1/exec?cmd=echo%20a%20b"));
}

TEST(Console, Statuses) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  setSshPort(env, 2222);
  testing::StatusTable(env, {.args = {"application", "console", "a1"},
                             .method = "GET",
                             .endpoint = "apps/a1/console",
                             .successes = {200},
                             .success = Reply::Json(200, accessReply("appuser")),
                             .successOut = "Console setup is complete..\nRunning command : [ssh -p 2222 -i a1.pem "
                                           "appuser@127.0.0.1]\n",
                             .notFound = "Error. App a1 not found!\n"});
  EXPECT_TRUE(dir.Names().empty());
}

// Replies that give no usable access: nothing is written and nothing runs.
TEST(Console, RepliesWithoutUsableAccessWriteAndRunNothing) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  setSshPort(env, 2222);
  struct Case {
    const char* name;
    bool exec;
    std::string body;
  };
  auto withId = [](const nlohmann::json& id) {
    return nlohmann::json{{"private_key", PEM}, {"user_name", "u"}, {"id", id}}.dump();
  };
  const std::vector<Case> cases = {
      {"null", false, "null"},
      {"an array", false, "[1]"},
      {"no user name", false, R"({"private_key":"k"})"},
      {"no key", false, R"({"user_name":"u"})"},
      {"a number as user name", false, R"({"private_key":"k","user_name":7})"},
      {"an option as user name", false, accessReply("-oProxyCommand=touch x")},
      {"a blank in the user name", false, accessReply("a b")},
      {"a semicolon in the user name", false, accessReply("a;b")},
      {"an at sign in the user name", false, accessReply("a@b")},
      {"an empty user name", false, accessReply("")},
      {"a non-ASCII user name", false, accessReply("b\xc3\xa9")},
      {"exec without id", true, accessReply("u")},
      {"exec id empty", true, withId("")},
      {"exec id ending in a slash", true, withId("runs/")},
      {"exec id dot-dot", true, withId("runs/..")},
      {"exec id dot", true, withId(".")},
      {"exec id a number", true, withId(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssh.Clear();
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/*"), Reply::Json(200, c.body));
    Outcome o =
        c.exec ? RunCli(env, {"application", "exec", "a1", "ls"}) : RunCli(env, {"application", "console", "a1"});
    testing::ExpectRefusedWith(o, EMPTY);
    EXPECT_EQ(o.status, 1);
    EXPECT_FALSE(ssh.Ran());
    EXPECT_TRUE(dir.Names().empty());
  }

  // An empty body is no JSON at all.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, ""));
  Outcome o = RunCli(env, {"application", "console", "a1"});
  EXPECT_EQ(o.status, 255);
  EXPECT_FALSE(ssh.Ran());

  // The exec key file is named after the last component of the reply's id.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/exec"), Reply::Json(200, withId("runs/e7")));
  o = RunCli(env, {"application", "exec", "a1", "ls"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Console setup is complete..\nRunning command : [ssh -p 2222 -i a1_e7.pem u@127.0.0.1]\n");
  EXPECT_EQ(ssh.KeyMode(), "600\n");
  EXPECT_TRUE(dir.Names().empty());
}

// An id that would put the key file elsewhere: no key is written (not even the one a missing SSH
// port would keep) and nothing runs. An id whose parts climb is refused as an id, before any
// request.
TEST(Console, AnIdThatNamesAKeyFileOutsideTheCurrentFolderWritesNoKey) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.file("outside").c_str(), 0700), 0);
  auto saved = util::WorkingDir::Save();
  ASSERT_TRUE(saved.ok());
  ASSERT_FALSE(saved->Change(dir.file("work")));
  const std::string reply = nlohmann::json{{"private_key", PEM}, {"user_name", "u"}, {"id", "runs/e7"}}.dump();
  env.device().On("GET", DeviceEnv::ApiPath("*"), Reply::Json(200, reply));
  struct Case {
    std::vector<std::string> args;
    std::string keyFile;  // empty: the id is refused
  };
  const std::vector<Case> cases = {
      {{"application", "console", "../outside/victim"}, ""},
      {{"application", "session", "../outside/victim"}, ""},
      {{"service", "console", dir.file("outside/victim")}, dir.file("outside/victim.pem")},
      {{"application", "exec", "../outside/victim", "ls"}, ""},
      {{"service", "exec", "../outside/victim"}, ""},
      {{"application", "console", "outside/victim"}, "outside/victim.pem"},
      {{"service", "exec", "outside/victim"}, "outside/victim_e7.pem"},
  };
  for (int64_t port : {0, 2222}) {
    setSshPort(env, port);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[1] + " " + c.args[2] + ", port " + std::to_string(port));
      ssh.Clear();
      env.device().ClearRequests();
      Outcome o = RunCli(env, c.args);
      EXPECT_EQ(o.status, 1) << o.out;
      EXPECT_EQ(o.out, "");
      if (c.keyFile.empty()) {
        testing::ExpectRefusedWith(o,
                                   "Refused the id or name \"../outside/victim\": the request would reach another "
                                   "resource than the one named");
        EXPECT_TRUE(env.device().Requests().empty());
      } else {
        EXPECT_TRUE(testing::ReportHas(o.report, "Refused the file name \"" + c.keyFile +
                                                     "\": it is no plain name of a file in the current folder"))
            << o.report.dump();
      }
      EXPECT_FALSE(ssh.Ran());
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("outside")));
      EXPECT_TRUE(std::filesystem::is_empty(dir.file("work")));
    }
  }
}

TEST(LoginName, OnlyPlainNamesAreUsable) {
  for (const char* name : {"appuser", "a.b_c-d", "A9", "x-"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(UsableLoginName(name));
  }
  for (const char* name : {"", "-x", "-oProxyCommand=touch x", "a b", "a;b", "a@b", "a/b", "a\nb", "a$b", "\xc3\xa9"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(UsableLoginName(name));
  }
}

// After ssh fails, the built-in client: here it finds no library, or no server.
TEST(Console, AFailedSshFallsBackToTheBuiltInClient) {
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  setSshPort(env, 1);  // nothing listens there
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply("appuser")));
  const std::string head = "Console setup is complete..\nRunning command : [ssh -p 1 -i a1.pem appuser@127.0.0.1]\n" +
                           std::string(FALLBACK) + "\nConnecting to appuser@127.0.0.1:1 using pem file a1.pem\n";
  for (int code : {1, 255}) {
    SCOPED_TRACE(code);
    ssh.SetCode(code);
    Outcome o = RunCli(env, {"application", "console", "a1"});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, head);
    EXPECT_TRUE(testing::ReportHas(o.report, "cannot connect to 127.0.0.1:1")) << o.report.dump();
    EXPECT_TRUE(dir.Names().empty());
  }

  net::SetSshLibraryForTest("libzarn-test-missing-ssh.so.4");
  Outcome o = RunCli(env, {"application", "console", "a1"});
  net::SetSshLibraryForTest(net::SSH_LIBRARY);
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.out, head);
  EXPECT_TRUE(testing::ReportHas(o.report,
                                 "cannot load libzarn-test-missing-ssh.so.4, the SSH library (install "
                                 "libssh-4)"))
      << o.report.dump();
  EXPECT_TRUE(dir.Names().empty());
}

// The built-in client against a real server; after the trust answer, its input ends the shell (the
// session lasts until the shell ends).
class BuiltInClient : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd = fakes::SshServer::Start({}, &why);
    if (!sshd) GTEST_SKIP() << why;
    ssh.SetCode(1);
    setSshPort(env, sshd->port());
  }
  Outcome console(const std::string& keyType, const std::string& input) {
    const std::string pem = sshd->AuthorizeNewKey(keyType);
    EXPECT_FALSE(pem.empty());
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply(sshd->user(), pem)));
    return RunCli(env, {"application", "console", "a1"}, input);
  }
  std::string knownHosts() const { return env.home() + "/.ssh/known_hosts"; }

  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  std::unique_ptr<fakes::SshServer> sshd;
};

TEST_F(BuiltInClient, AnUnknownHostIsRecordedOnlyOnYes) {
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd->port());
  Outcome o = console("ecdsa", "no\n");
  EXPECT_EQ(o.status, 1) << o.out << sshd->Log();
  EXPECT_NE(
      o.out.find("The host " + name + " is not known yet; its ecdsa-sha2-nistp256 key has the fingerprint SHA256:"),
      std::string::npos)
      << o.out;
  EXPECT_EQ(o.errors, std::vector<std::string>{"The host " + name + " was not trusted: no session was opened."})
      << o.out;
  EXPECT_FALSE(std::filesystem::exists(knownHosts()));
  EXPECT_TRUE(dir.Names().empty());

  o = console("ecdsa", "yes\nexit\n");
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump() << sshd->Log();
  EXPECT_EQ(fakes::ReadTestFile(knownHosts()), sshd->KnownHostsLine() + "\n");
  EXPECT_TRUE(dir.Names().empty());

  // Known now: no question.
  o = console("ecdsa", "exit\n");
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  EXPECT_EQ(o.out.find("is not known yet"), std::string::npos) << o.out;
  EXPECT_EQ(fakes::ReadTestFile(knownHosts()), sshd->KnownHostsLine() + "\n");
}

// A key the file does not take: no trust question, nothing sent, the file as it was.
TEST_F(BuiltInClient, AChangedOrRevokedHostKeyEndsThroughCheck) {
  ::mkdir((env.home() + "/.ssh").c_str(), 0700);
  const std::string listed = sshd->KnownHostsLine();
  const std::string key = listed.substr(listed.find(' ') + 1);  // its type and base64 form
  struct Case {
    const char* name;
    std::string file;
    std::string why;  // in the report
  };
  const std::vector<Case> cases = {
      {"changed", "# a comment\n@cert-authority * ssh-ed25519 AAAA\n" + sshd->ChangedKnownHostsLine() + "\n",
       "is not the one " + knownHosts() + " lists for it"},
      {"revoked, also listed", "# a comment\n" + listed + "\n@revoked " + listed + "\n",
       "is marked @revoked on line 3 of " + knownHosts()},
      {"revoked for every host", "@revoked * " + key + "\n", "is marked @revoked on line 1 of " + knownHosts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::WriteTestFile(knownHosts(), c.file);
    Outcome o = console("ecdsa", "yes\n");
    EXPECT_EQ(o.status, 255) << o.out;
    EXPECT_EQ(o.out.find("is not known yet"), std::string::npos) << o.out;
    EXPECT_TRUE(testing::ReportHas(o.report, c.why)) << o.report.dump();
    EXPECT_EQ(fakes::ReadTestFile(knownHosts()), c.file);
    EXPECT_TRUE(dir.Names().empty());
  }
  EXPECT_EQ(sshd->Log().find("userauth-request"), std::string::npos) << "a key was offered";
}

// The server keeps OpenSSH's defaults, which take RSA signatures with SHA-2 only.
TEST_F(BuiltInClient, EveryKeyTypeLogsInToConsoleSessionAndExec) {
  ::mkdir((env.home() + "/.ssh").c_str(), 0700);
  fakes::WriteTestFile(knownHosts(), sshd->KnownHostsLine() + "\n");
  struct Command {
    std::vector<std::string> args;
    std::string route;  // below the API prefix
    std::string stem;   // of the key file
  };
  const std::vector<Command> commands = {
      {{"application", "console", "a1"}, "apps/a1/console", "a1"},
      {{"application", "session", "a1"}, "apps/a1/session", "a1"},
      {{"application", "exec", "a1", "ls"}, "apps/a1/exec", "a1_e7"},
  };
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(type) + " " + c.route);
      const std::string pem = sshd->AuthorizeNewKey(type);
      ASSERT_FALSE(pem.empty());
      nlohmann::json reply{{"private_key", pem}, {"user_name", sshd->user()}, {"id", "runs/e7"}};
      env.device().On("GET", DeviceEnv::ApiPath(c.route), Reply::Json(200, reply.dump()));
      Outcome o = RunCli(env, c.args, "exit\n");
      EXPECT_EQ(o.status, 0) << o.out << o.report.dump() << sshd->Log();
      EXPECT_NE(o.out.find(std::string(FALLBACK) + "\nConnecting to " + sshd->user() +
                           "@127.0.0.1:" + std::to_string(sshd->port()) + " using pem file " + c.stem + ".pem\n"),
                std::string::npos)
          << o.out;
      EXPECT_TRUE(o.errors.empty()) << o.report.dump();
      EXPECT_TRUE(dir.Names().empty());
    }
  }
  // A key that is no key is an unexpected failure (255), and goes.
  env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply(sshd->user())));
  Outcome o = RunCli(env, {"application", "console", "a1"});
  EXPECT_EQ(o.status, 255) << o.out;
  EXPECT_TRUE(testing::ReportHas(o.report, "authentication as " + sshd->user() + " failed")) << o.report.dump();
  EXPECT_TRUE(dir.Names().empty());
}

// A server whose host key is RSA: recorded and then known under the key's type, "ssh-rsa".
TEST(BuiltInClientRsaHost, AnRsaHostKeyIsRecordedAndKnown) {
  std::string why;
  auto sshd = fakes::SshServer::Start({.hostKeyType = "rsa"}, &why);
  if (!sshd) GTEST_SKIP() << why;
  DeviceEnv env;
  testing::InFreshDir dir;
  FakeSsh ssh;
  ssh.SetCode(1);
  setSshPort(env, sshd->port());
  const std::string knownHosts = env.home() + "/.ssh/known_hosts";
  for (const std::string input : {"yes\nexit\n", "exit\n"}) {
    SCOPED_TRACE(input);
    const std::string pem = sshd->AuthorizeNewKey("rsa");
    env.device().On("GET", DeviceEnv::ApiPath("apps/a1/console"), Reply::Json(200, accessReply(sshd->user(), pem)));
    Outcome o = RunCli(env, {"application", "console", "a1"}, input);
    EXPECT_EQ(o.status, 0) << o.out << o.report.dump() << sshd->Log();
    EXPECT_EQ(o.out.find("is not known yet; its ssh-rsa key") != std::string::npos, input.rfind("yes", 0) == 0)
        << o.out;
    EXPECT_EQ(fakes::ReadTestFile(knownHosts), sshd->KnownHostsLine() + "\n");
  }
}

}  // namespace
}  // namespace zarn::device

// The configuration commands run as a user would run them: the real executable, HOME and
// TMPDIR in a fresh folder, answers through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "../../config/config_fixture.hpp"
#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "util/process.hpp"

namespace zarn::config {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempHomeTest;
using testing::VALID_CONFIG;
using testing::writeFile;
namespace fs = std::filesystem;

struct ExeRun {
  // The exit code, or 128 plus the signal number if the child was killed; it stays -1 when the
  // pipes could not be created.
  int status = -1;
  std::string out;
  long maxRssKiB = 0;
};

// Runs the executable with `args`, writing `input` to its standard input; fileSizeLimit, when
// not 0, is the child's RLIMIT_FSIZE.
ExeRun runExe(const std::vector<std::string>& args, const std::string& input, rlim_t fileSizeLimit = 0) {
  // One pipe feeds the child's input, the other collects its output; standard error is not
  // redirected, so it is missing from ExeRun::out. Both sides must close the ends they do not use:
  // a write end of `in` left open in the child would hide the end of its own input, and a write
  // end of `out` left open in the parent would keep the read loop from ending.
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set between fork and exec, so the limit binds only the child; resource limits survive execv.
    if (fileSizeLimit != 0) {
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = fileSizeLimit;
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string exe = ZARN_EXE;
    argv.push_back(exe.data());
    // execv wants mutable char pointers, so they point into this local copy. The copy is complete
    // before the first pointer is taken, because a growing vector could move its strings.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Small answers fit the pipe buffer, so writing everything first cannot block.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // The child's input is closed by now, so a question beyond the given answers meets end of file
  // instead of waiting.
  ExeRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Reaped only after the output is drained: a child blocked on a full pipe would not exit, and
  // waiting for it first would hang both.
  int status = 0;
  // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would cover earlier runs as
  // well.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // An exit with 255 gives 255; death by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

class CliConfigTest : public TempHomeTest {
 protected:
  // The base fixture runs first. A skip raised in SetUp also keeps the test body from running, so
  // a build without the executable does not report failures.
  void SetUp() override {
    TempHomeTest::SetUp();
    if (!fs::exists(ZARN_EXE)) GTEST_SKIP() << "no executable at " << ZARN_EXE;
  }
  // Reads the file back with the library's own decoder, so each use also checks that the
  // executable left a decodable file. A failure is recorded and a default ConfigFile returned.
  ConfigFile onDisk() {
    auto decoded = DecodeConfig(readFile(configPath()));
    EXPECT_TRUE(decoded.ok()) << decoded.error().Text();
    return decoded.ok() ? *decoded : ConfigFile{};
  }
};

// Printed before the save is attempted, so it also appears in the expected output of saves that
// fail.
const std::string SAVING = "Saving current configuration\n";
// What VALID_CONFIG's default profile looks like when shown. Key and token appear only as present
// or absent, while the file holds their values. Comparisons are exact, so the blank after
// "Certificate:" counts.
const std::string SHOW_DEFAULT =
    "Profile Name :  default\n"
    "\tHost IP:  192.0.2.1\n"
    "\tHost Port:  8443\n"
    "\tAuth Keys:  present\n"
    "\tAuth Token:  present\n"
    "\tApi Prefix:  /zarn/api/v2/hosting/\n"
    "\tURL Scheme:  https\n"
    "\tRSA Key:  \n"
    "\tCertificate: \n";
const std::string SHOW_LAB =
    "Profile Name :  lab\n"
    "\tHost IP:  fe80::1\n"
    "\tHost Port:  8080\n"
    "\tAuth Keys:  absent\n"
    "\tAuth Token:  absent\n"
    "\tApi Prefix:  /api/v1/\n"
    "\tURL Scheme:  http\n"
    "\tRSA Key:  \n"
    "\tCertificate: \n";

TEST_F(CliConfigTest, FirstRunFromAPipeThenTheCommand) {
  // Twelve answers for twelve questions. The empty fourth line takes the default port 8443, and
  // the six empty lines after the password take the defaults from the repository path to the
  // certificate.
  ExeRun r = runExe({"profiles", "show"}, "Jo Doe\nhttps://jo.example\n192.0.2.1\n\nadmin\ns3cr:et\n\n\n\n\n\n\n");
  EXPECT_EQ(r.status, 0);
  // Piped answers are not echoed, so the prompts run together on one line. "Password for admin"
  // already uses the answer given just before it. The requested show follows the setup in the same
  // run, and a newly made profile has no token yet, hence the replacement in SHOW_DEFAULT.
  EXPECT_EQ(r.out, "Config file not found :  " + configPath().string() +
                       "\n"
                       "Creating one time configuration..\n"
                       "Your / your organization's name : "
                       "Your / your organization's URL : "
                       "Your Zarn platform's IP address[127.0.0.1] : "
                       "Your Zarn platform's port number[8443] : "
                       "Authorized user name[root] : "
                       "Password for admin : "
                       "Local repository path on Zarn platform[/software/downloads]: "
                       "URL Scheme (http/https) [https]: "
                       "API Prefix[/zarn/api/v2/hosting/]: "
                       "Your Zarn platform's SSH Port[2222]: "
                       "Your RSA key, for signing packages, in PEM format[]: "
                       "Your x.509 certificate in PEM format[]: "
                       "Activating Profile  default\n" +
                       SAVING + "Active Profile :  default\n" +
                       std::regex_replace(SHOW_DEFAULT, std::regex("\tAuth Token:  present"), "\tAuth Token:  absent"));
  EXPECT_EQ(modeOf(configPath()), 0600u);
  // The same user:password form as root:pw in the create case below, here with a password that
  // contains a colon itself.
  EXPECT_EQ(onDisk().profiles.at("default").auth_keys, "YWNbgD74egTzeohqjJ==");
}

TEST_F(CliConfigTest, InvalidFileIsBackedUpAndTheCommandRuns) {
  std::string v11 = VALID_CONFIG;
  // The search includes the quotes, which makes five characters. If the fixture no longer held
  // "1.0", find would return npos and replace would throw, so the test could not go on with an
  // unchanged file.
  v11.replace(v11.find("\"1.0\""), 5, "\"1.1\"");
  writeFile(configPath(), v11);
  ExeRun r = runExe({"profiles", "show"}, "");
  EXPECT_EQ(r.status, 0);
  // Must be an assertion that stops the test: the next line dereferences a directory iterator,
  // which needs at least one entry. The backup's name is not known beforehand, so it is taken from
  // the folder.
  ASSERT_EQ(backupCount(), 1);
  fs::path backup = fs::directory_iterator(tmp_)->path();
  EXPECT_EQ(r.out,
            "Your config data appears to be invalid!\n"
            "Resetting your config data. Issue the command again to recreate config\n"
            "Current config backed up at  " +
                backup.string() +
                "\n"
                "Active Profile :  default\n" +
                SHOW_DEFAULT);
  EXPECT_EQ(modeOf(backup), 0600u);
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(CliConfigTest, AFailedBackupFailsTheCommandAndKeepsTheFile) {
  std::string v11 = VALID_CONFIG;
  v11.replace(v11.find("\"1.0\""), 5, "\"1.1\"");
  writeFile(configPath(), v11);
  fs::remove_all(tmp_);  // nowhere to put the backup
  ExeRun r = runExe({"profiles", "show"}, "");
  // Restored before the checks, so the second half and the fixture find the folder again.
  fs::create_directories(tmp_);
  // A failed backup gives 1, unlike the 255 expected when the configuration cannot be read or
  // saved.
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 looks only at the start, so this is a prefix test; the system's reason
  // after the colon is left open.
  EXPECT_EQ(r.out.rfind("Your config data appears to be invalid!\nUnable to back up the config file : ", 0), 0u)
      << r.out;
  EXPECT_EQ(readFile(configPath()), v11);

  // A reset whose backup fails is refused the same way.
  writeFile(configPath(), VALID_CONFIG);
  fs::remove_all(tmp_);
  r = runExe({"profiles", "reset"}, "Y\n");
  fs::create_directories(tmp_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Continue (y/N) ? : Unable to back up the config file : "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Config data deleted."), std::string::npos) << r.out;
  EXPECT_EQ(readFile(configPath()), VALID_CONFIG);
}

TEST_F(CliConfigTest, ConfigurationCommands) {
  std::string codes;
  {
    // ordered_json keeps the order of the error table. Plain json would sort the keys as text,
    // putting "10" before "9", and the output is compared byte for byte.
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto& [code, text] : logging::ErrorCodeToDesc()) table[std::to_string(code)] = text;
    codes = table.dump() + "\n";
  }
  const std::string dockerPrompts =
      "Enter the URI for the Docker daemon to use[unix:///var/run/docker.sock]: "
      "Enter the API version that the target daemon is running[v1.22]: ";
  const std::string portalPrompts =
      "Enter the Vund portal IP address[127.0.0.1] : "
      "Enter the Vund portal port[443] : "
      "Enter vund portal API prefix[/api/v1/vundportal/] : "
      "Enter the url scheme for the vund portal [https] :  ";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string want;
    // Looks at the file after the run; null where the output is all there is to check.
    std::function<void(const ConfigFile&)> check;
    int status = 0;  // a refused request fails the command, after the same output and save
  };
  // Refused requests still announce and make a save, so their checks confirm that the content is
  // unchanged. "yes" does not confirm a reset, whereas the later tests confirm with "Y". docker
  // init saves once before its prompts and once after them; vundportal init shows both saves after
  // its prompts.
  const std::vector<Case> cases = {
      {{"profiles", "show"}, "", "Active Profile :  default\n" + SHOW_DEFAULT, nullptr},
      {{"profiles", "list"}, "", "Active Profile :  default\n" + SHOW_DEFAULT + SHOW_LAB, nullptr},
      {{"profiles", "activate", "lab"},
       "",
       "Active Profile :  default\nActivating Profile  lab\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_EQ(c.global.active, "lab"); }},
      {{"profiles", "activate", "nope"},
       "",
       "Active Profile :  default\nProfile nope not found!\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_EQ(c.global.active, "default"); },
       1},
      {{"profiles", "delete", "default"},
       "",
       "Active Profile :  default\nCannot delete the default profile\n"
       "If you want startover, use the 'reset' command instead\n" +
           SAVING,
       [](const ConfigFile& c) { EXPECT_EQ(c.profiles.size(), 2u); },
       1},
      {{"profiles", "delete", "nope"},
       "",
       "Active Profile :  default\nProfile nope not found!\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_EQ(c.profiles.size(), 2u); },
       1},
      {{"profiles", "delete", "lab"},
       "",
       "Active Profile :  default\nDeleting profile  lab\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_EQ(c.profiles.count("lab"), 0u); }},
      {{"profiles", "create"},
       "edge\n10.9.9.9\n\n\npw\n\n\n\n\n\n\n",
       "Active Profile :  default\nEnter a name for this profile : "
       "Your Zarn platform's IP address[127.0.0.1] : "
       "Your Zarn platform's port number[8443] : "
       "Authorized user name[root] : "
       "Password for root : "
       "Local repository path on Zarn platform[/software/downloads]: "
       "URL Scheme (http/https) [https]: "
       "API Prefix[/zarn/api/v2/hosting/]: "
       "Your Zarn platform's SSH Port[2222]: "
       "Your RSA key, for signing packages, in PEM format[]: "
       "Your x.509 certificate in PEM format[]: "
       "Activating Profile  edge\n" +
           SAVING,
       [](const ConfigFile& c) {
         // Creating a profile also makes it the active one.
         EXPECT_EQ(c.global.active, "edge");
         EXPECT_EQ(c.profiles.at("edge").host_ip, "10.9.9.9");
         EXPECT_EQ(c.profiles.at("edge").auth_keys, "cm9vdDpwdw==");  // root:pw
       }},
      {{"profiles", "reset"},
       "yes\n",
       "Active Profile :  default\nYour current config details will be lost. Continue (y/N) ? : "
       "Aborting reset operation.\n",
       nullptr},
      {{"debug", "on"},
       "",
       "Setting zarnctl debug to  true\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_TRUE(c.global.debug); }},
      {{"debug", "off"},
       "",
       "Setting zarnctl debug to  false\n" + SAVING,
       [](const ConfigFile& c) { EXPECT_FALSE(c.global.debug); }},
      {{"errorcodes"}, "", codes, nullptr},
      {{"docker", "init"},
       "\n\n",
       SAVING + dockerPrompts + SAVING,
       [](const ConfigFile& c) {
         // Both answers were empty lines, so the bracketed defaults of the prompts are what gets
         // stored.
         EXPECT_EQ(c.global.dockerconfig.server_uri, "unix:///var/run/docker.sock");
         EXPECT_EQ(c.global.dockerconfig.api_version, "v1.22");
       }},
      {{"vundportal", "init"},
       "10.0.0.5\n\n\nhttp\n",
       portalPrompts + SAVING + SAVING,
       [](const ConfigFile& c) {
         const auto& v = c.global.vundportalprofile;
         EXPECT_EQ(v.vundpip, "10.0.0.5");
         EXPECT_EQ(v.vundpport, "443");
         EXPECT_EQ(v.vundpapiprefix, "/api/v1/vundportal/");
         EXPECT_EQ(v.vundpurlscheme, "http");
         // No prompt asks for this field, so it must stay empty.
         EXPECT_EQ(v.vundpaccesskeyid, "");
       }},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    // Written anew for each case, since the one before may have changed the active profile or
    // deleted lab.
    writeFile(configPath(), VALID_CONFIG);
    ExeRun r = runExe(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.want);
    if (c.check) c.check(onDisk());
  }
}

TEST_F(CliConfigTest, ResetMovesTheFileAndTheNextRunStartsOver) {
  writeFile(configPath(), VALID_CONFIG);
  ExeRun r = runExe({"profiles", "reset"}, "Y\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(backupCount(), 1);
  fs::path backup = fs::directory_iterator(tmp_)->path();
  EXPECT_EQ(r.out,
            "Active Profile :  default\nYour current config details will be lost. Continue (y/N) ? : "
            "Current config backed up at  " +
                backup.string() + "\nConfig data deleted.\n");
  EXPECT_FALSE(fs::exists(configPath()));
  // The backup is the original text byte for byte, not a newly encoded configuration.
  EXPECT_EQ(readFile(backup), VALID_CONFIG);

  r = runExe({"debug", "on"}, "");  // no answers: the first run cannot read a password
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Config file not found :  "), std::string::npos) << r.out;
  // A setup that breaks off halfway must not leave a partial configuration, or the next run would
  // no longer start with the questions.
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(CliConfigTest, UnreadableFileEndsWith255BeforeTheCommand) {
  std::string badPort = VALID_CONFIG;
  // "host_port: 8443" is 15 characters long; the new value still parses as a number, but not as an
  // integer.
  badPort.replace(badPort.find("host_port: 8443"), 15, "host_port: 84.3");
  // One byte over the bound, refused before it is parsed.
  std::string tooLarge = VALID_CONFIG + std::string("padding: ");
  // The x's fill the text up to exactly CONFIG_MAX_BYTES and the newline adds the one byte too
  // many. The subtraction is unsigned, so the text so far must be shorter than the bound.
  tooLarge += std::string(CONFIG_MAX_BYTES - tooLarge.size(), 'x') + "\n";
  struct Case {
    std::string name, content, message;
  };
  const std::vector<Case> cases = {
      {"non-integer port", badPort, "cannot unmarshal `84.3` into an integer"},
      {"above 1 MiB", tooLarge, ": the configuration file is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(configPath(), c.content);
    ExeRun r = runExe({"debug", "on"}, "");
    EXPECT_EQ(r.status, 255);
    // Failure messages are cut to 200 characters to keep them short if the output is large.
    EXPECT_EQ(r.out.rfind("Error processing command : ", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out.substr(0, 200);
    EXPECT_EQ(r.out.find("Setting zarnctl debug"), std::string::npos) << r.out.substr(0, 200);
    // Unlike a file with the wrong version, an unreadable one stays in place and is not reset.
    EXPECT_EQ(readFile(configPath()), c.content);
  }
}

// A save that fails (a folder where it takes its lock) ends a direct action or a hook with 255 and
// the failure's line, the file as it was.
TEST_F(CliConfigTest, AFailedSaveEndsTheCommandWith255) {
  // The lock lies beside the configuration in HOME. Opening a folder for writing fails with "Is a
  // directory", which works as a fault even when the tests run as root.
  const fs::path lock = home_ / ".zarnctlcfg.yaml.lock";
  const std::string line = "Error processing command :  lock " + lock.string() + ": Is a directory\n";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"debug", "on"}, "Setting zarnctl debug to  true\n" + SAVING + line},
      {{"profiles", "activate", "lab"}, "Active Profile :  default\nActivating Profile  lab\n" + SAVING + line},
      {{"profiles", "activate", "nope"}, "Active Profile :  default\nProfile nope not found!\n" + SAVING + line},
      {{"docker", "init"}, SAVING + line},  // the group's hook saves the defaults first
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    writeFile(configPath(), VALID_CONFIG);
    // From the second case on the folder already exists, which create_directory accepts without an
    // error.
    fs::create_directory(lock);
    ExeRun r = runExe(c.args, "");
    // The failed save outranks the refusal: activating "nope" gives 1 when the save works, but 255
    // here.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(readFile(configPath()), VALID_CONFIG);
  }
}

// A FIFO (or a folder) in the configuration's place is refused before it is opened for reading,
// which would wait for a writer for good: status 255 at once, and the FIFO stays as it was.
TEST_F(CliConfigTest, AConfigurationThatIsNoRegularFileIsRefused) {
  // Lies outside HOME as the target of the link case, so that removing the configuration path
  // between cases does not touch it.
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    // An ASSERT inside such a lambda returns only from the lambda, not from the test.
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0); }},
      {"link to a FIFO", [&] { fs::create_symlink(fifo, configPath()); }},
      {"folder", [&] { fs::create_directory(configPath()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not what it points to, and accepts a path that does not exist yet.
    fs::remove_all(configPath());
    c.prepare();
    util::ProcessOptions o;
    // RunProcess is told HOME and TMPDIR explicitly, so the child works in this test's folders.
    o.env = {{"HOME", home_.string()}, {"TMPDIR", tmp_.string()}};
    // The bound only keeps a hanging run from hanging the suite.
    auto run = util::RunProcess({"timeout", "-s", "KILL", "20", ZARN_EXE, "profiles", "list"}, o);
    ASSERT_TRUE(run.ok()) << run.error().Text();
    EXPECT_EQ(run->exitCode, 255) << run->out << run->err;
    EXPECT_EQ(run->out, "Error processing command :  open " + configPath().string() +
                            ": the configuration file is not a regular file\n");
    EXPECT_EQ(backupCount(), 0);
    // is_regular_file follows links, so this also fails if a configuration had been written behind
    // the link.
    EXPECT_FALSE(fs::is_regular_file(configPath()));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Sixteen runs of "profiles create" at once, each answering from its own pipe: every profile
// reaches the file, which stays valid and private, and no lock file is left beside it.
TEST_F(CliConfigTest, ConcurrentProfileCreationsKeepEveryProfile) {
  writeFile(configPath(), VALID_CONFIG);
  constexpr int RUNS = 16;
  struct Run {
    pid_t pid = -1;
    int in = -1, out = -1;
  };
  std::vector<Run> runs(RUNS);
  // Arguments and environment are prepared before the forks, so the children only call dup2,
  // execve and _exit and allocate nothing. The strings must outlive the loop because argv and envp
  // point into them.
  std::string exe = ZARN_EXE, profiles = "profiles", create = "create";
  char* argv[] = {exe.data(), profiles.data(), create.data(), nullptr};
  const std::string homeVar = "HOME=" + home_.string(), tmpVar = "TMPDIR=" + tmp_.string();
  char* envp[] = {const_cast<char*>(homeVar.c_str()), const_cast<char*>(tmpVar.c_str()), nullptr};
  for (Run& r : runs) {
    int in[2], out[2];
    // Later children inherit the pipe ends the parent still holds for earlier ones. Without
    // close-on-exec they would keep those write ends open, and an earlier run would not see the
    // end of its input. dup2 clears the flag on descriptors 0 and 1, so each child keeps its own
    // pair.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    r.pid = ::fork();
    ASSERT_GE(r.pid, 0);
    if (r.pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    r.in = in[1];
    r.out = out[0];
  }
  // Every run waits at its first question; the answers go out together, so the saves meet.
  for (int i = 0; i < RUNS; ++i) {
    const std::string answers =
        "p" + std::to_string(i) + "\n192.0.2." + std::to_string(i) + "\n\nadmin\npw\n\n\n\n\n\n\n";
    EXPECT_EQ(::write(runs[i].in, answers.data(), answers.size()), ssize_t(answers.size()));
    ::close(runs[i].in);
  }
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(runs[i].out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(runs[i].out);
    int status = 0;
    ASSERT_EQ(::waitpid(runs[i].pid, &status, 0), runs[i].pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << out;
    EXPECT_NE(out.find("Activating Profile  p" + std::to_string(i) + "\n"), std::string::npos) << out;
  }
  ConfigFile file = onDisk();
  // Sixteen new profiles plus default and lab make 18. A run that saved the copy it had read at
  // its start would drop the profiles saved meanwhile.
  EXPECT_EQ(file.profiles.size(), size_t(RUNS + 2));
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    auto it = file.profiles.find("p" + std::to_string(i));
    ASSERT_NE(it, file.profiles.end());
    EXPECT_EQ(it->second.host_ip, "192.0.2." + std::to_string(i));
  }
  EXPECT_EQ(file.profiles.at("default").auth_token, "tok-123456");
  // Which run saves last is not fixed, so any of the new names is accepted.
  EXPECT_EQ(file.global.active.rfind("p", 0), 0u) << file.global.active;
  EXPECT_EQ(modeOf(configPath()), 0600u);
  // A leftover lock or temporary file would show up here as a second entry.
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename(), ".zarnctlcfg.yaml") << "left behind: " << e.path();
  }
}

// A configuration reached through a link: the backup copies the content, the link stays, and
// the next first run writes through it again.
TEST_F(CliConfigTest, BackupThroughASymlinkKeepsTheLink) {
  std::string v11 = VALID_CONFIG;
  v11.replace(v11.find("\"1.0\""), 5, "\"1.1\"");
  struct Case {
    std::string name, content;
    std::vector<std::string> args;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"invalid version", v11, {"profiles", "show"}, ""},
      {"reset", VALID_CONFIG, {"profiles", "reset"}, "Y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the backup folder, so that the count of one holds for each case by itself.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    fs::remove(configPath());
    fs::path real = root_ / "dotfiles" / "zarn.yaml";
    fs::create_directories(real.parent_path());
    writeFile(real, c.content);
    // A relative target is resolved from the link's own folder, so it reaches root_/dotfiles only
    // because home_ lies directly under root_.
    fs::create_symlink("../dotfiles/zarn.yaml", configPath());

    ExeRun r = runExe(c.args, c.input);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(backupCount(), 1);
    fs::path backup = fs::directory_iterator(tmp_)->path();
    EXPECT_FALSE(fs::is_symlink(backup));
    EXPECT_EQ(readFile(backup), c.content);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_NE(r.out.find("Current config backed up at  " + backup.string() + "\n"), std::string::npos) << r.out;
    // The link must survive although the next run reports the configuration as not found: a link
    // whose target is gone counts as a first run.
    ASSERT_TRUE(fs::is_symlink(configPath()));
    EXPECT_EQ(fs::read_symlink(configPath()), "../dotfiles/zarn.yaml");

    r = runExe({"profiles", "show"}, "Jo\nhttps://jo.example\n192.0.2.1\n\nadmin\npw\n\n\n\n\n\n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Config file not found :  "), std::string::npos) << r.out;
    // A save that renamed its new file over the configuration path itself would replace the link
    // with a regular file and fail here.
    ASSERT_TRUE(fs::is_symlink(configPath()));
    EXPECT_EQ(onDisk().profiles.at("default").host_ip, "192.0.2.1");
    EXPECT_EQ(modeOf(real), 0600u);
  }
}

// Past the file-size limit the save is an ordinary write failure: 255, the file as it was, and
// no temporary file beside it.
TEST_F(CliConfigTest, SaveOverTheFileSizeLimitLeavesNoTemporaryFile) {
  std::string big = VALID_CONFIG;
  // 200 << 10 is 204800 characters: more than the 65536-byte limit given to the child below, yet
  // under the 1 MiB reading bound, so the file loads and only the save fails.
  big.replace(big.find("name: Jo Doe"), 12, "name: " + std::string(200 << 10, 'x'));
  writeFile(configPath(), big);
  ExeRun r = runExe({"debug", "on"}, "", 64 << 10);
  // By default a write past the limit raises SIGXFSZ and kills the process, which runExe would
  // report as 128 plus the signal number. 255 shows that the executable got an ordinary error and
  // could remove its temporary file.
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Error processing command : "), std::string::npos) << r.out;
  EXPECT_EQ(readFile(configPath()), big);
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename(), ".zarnctlcfg.yaml") << "left behind: " << e.path();
  }
}

}  // namespace
}  // namespace zarn::config

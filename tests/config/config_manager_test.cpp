/*
 * Runs ConfigManager against real files in a temporary home and checks its printed text, its data
 * in memory and what it leaves on disk. A typical test puts a file in place with load, edits the
 * data directly or calls a setter, and reads the file back through onDisk, which does not use the
 * manager. Dialogs are answered through feed, one line per question, so the order of the answers
 * must match the order of the prompts. Later tests let two runs meet on one file, through a second
 * manager or a held lock.
 */
#include "config/config_manager.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_fixture.hpp"
#include "fixtures/wait.hpp"
#include "logging/outcome.hpp"

namespace zarn::config {
namespace {

using testing::EnvVar;
using testing::modeOf;
using testing::readFile;
using testing::TempHomeTest;
using testing::VALID_CONFIG;
using testing::writeFile;
namespace fs = std::filesystem;

// Runs f and returns what it wrote to standard output. GoogleTest allows one stdout capture at a
// time, so f must not call captured or quiet itself.
template <class F>
std::string captured(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The error that f returns; what it prints is discarded.
template <class F>
util::Error quiet(F&& f) {
  // Passed out by reference, because captured returns the output and not the result of f.
  util::Error err;
  captured([&] { err = f(); });
  return err;
}

// Folds a failure into the text, so a comparison prints the error instead of dereferencing a
// failed result.
std::string textOf(const util::Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().Text(); }

// Adds a manager to the temporary home. cfg is built with the fixture but reads nothing until load
// or Init is called.
class ConfigManagerTest : public TempHomeTest {
 protected:
  // Loads VALID_CONFIG (or `content`) through Init, discarding what Init prints.
  void load(const std::string& content = VALID_CONFIG) {
    writeFile(configPath(), content);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means success throughout
    // these tests. Loops call load once per row to put the file back and initialise the same cfg
    // again.
    util::Error err = quiet([&] { return cfg.Init(); });
    EXPECT_FALSE(err) << err.Text();
  }
  // Decodes the stored file on its own, so a change that was made in memory but not saved does not
  // show here.
  ConfigFile onDisk() {
    auto decoded = DecodeConfig(readFile(configPath()));
    EXPECT_TRUE(decoded.ok()) << decoded.error().Text();
    return decoded.ok() ? *decoded : ConfigFile{};
  }

  ConfigManager cfg;
};

// Answers the whole first-run dialog with a mix of given, empty and unusable input, then compares
// the prompts, the stored file and the credentials read back.
TEST_F(ConfigManagerTest, FirstRunAsksInOrderAndWritesAPrivateFile) {
  writeFile(home_ / "cert.pem", "CERT");
  // A path with detours through .. and a single dot. The profile must store it in its plain form,
  // checked below.
  const std::string certAnswer = (tmp_ / ".." / "home" / "." / "cert.pem").string();
  // Unusable answers do not repeat the question for the ports: abc gives 8443 and 0 gives 2222. A
  // missing key file is different, as it asks again until an empty line skips it.
  feed(
      "Jo Doe & Co  Ltd\n"
      "https://jo.example trailing words\n"
      "\n"     // address: default
      "abc\n"  // port: not a number
      "admin\n"
      "p@ss: word\n"  // the whole line is the password
      "\n\n\n"        // repository, scheme, prefix: defaults
      "0\n"           // ssh port 0: default
      "missing.pem\n"
      "\n"  // give up on the key
      + certAnswer + "\n");
  std::string out = captured([&] { EXPECT_FALSE(cfg.Init()); });

  const std::string path = configPath().string();
  // The prompts run together because fed answers are not echoed, so no line break comes between
  // them. The password prompt names the user that was just entered.
  EXPECT_EQ(out, "Config file not found :  " + path +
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
                     "Unable to find the rsa key file. Please re-enter: or skip by pressing return:\n"
                     "Your x.509 certificate in PEM format[]: "
                     "Activating Profile  default\n"
                     "Saving current configuration\n");
  // The file holds credentials, so only its owner may read it.
  EXPECT_EQ(modeOf(configPath()), 0600u);

  ConfigFile file = onDisk();
  EXPECT_EQ(file.global.version, "1.0");
  EXPECT_EQ(file.global.active, "default");
  EXPECT_FALSE(file.global.debug);
  EXPECT_TRUE(file.global.vundportalprofile == VundPortalData{});
  EXPECT_TRUE(file.global.dockerconfig == DockerData{});
  // The name keeps its inner blanks, even the double one, while the link ends at the first blank.
  EXPECT_EQ(file.author.name, "Jo Doe & Co  Ltd");
  EXPECT_EQ(file.author.link, "https://jo.example");
  ASSERT_EQ(file.profiles.size(), 1u);
  const ProfileData& p = file.profiles.at("default");
  EXPECT_EQ(p.host_ip, "127.0.0.1");
  EXPECT_EQ(p.host_port, 8443);
  EXPECT_EQ(p.auth_keys, "YWYliP13eUWiafdfp36nQY==");  // admin:p@ss: word
  EXPECT_EQ(p.local_repo, "/software/downloads");
  EXPECT_EQ(p.url_scheme, "https");
  EXPECT_EQ(p.api_prefix, "/zarn/api/v2/hosting/");
  EXPECT_EQ(p.ssh_port, 2222);
  EXPECT_EQ(p.rsa_key, "");
  EXPECT_EQ(p.certificate, (home_ / "cert.pem").string());
  EXPECT_EQ(p.auth_token, "");
  EXPECT_EQ(textOf(cfg.GetUserName()), "admin");
  // Colons and blanks in the password survive, since the user name ends at the first colon.
  EXPECT_EQ(textOf(cfg.GetPassword()), "p@ss: word");
}

// The input covers name, link, two empty answers and the user name, and then ends.
TEST_F(ConfigManagerTest, FirstRunReturnsTheFailedPasswordRead) {
  feed("Jo\nurl\n\n\nadmin\n");  // input ends at the password
  util::Error err = quiet([&] { return cfg.Init(); });
  EXPECT_TRUE(err);
  // StepRefused marks a failure after which a command may still go on. This one must not be of
  // that kind, since there is no usable configuration.
  EXPECT_FALSE(err.Is<logging::StepRefused>()) << "the command cannot run on";
  // Nothing is stored from a dialog that was cut short.
  EXPECT_FALSE(fs::exists(configPath()));
}

// A file that decodes but fails validation is moved to the temporary folder, and Init still
// succeeds with the data it has read.
TEST_F(ConfigManagerTest, InvalidFileIsBackedUpPrivatelyAndTheCommandGoesOn) {
  std::string v11 = VALID_CONFIG;
  // The five characters replaced are 1.0 with its two quote marks.
  v11.replace(v11.find("\"1.0\""), 5, "\"1.1\"");
  std::string noDefault = VALID_CONFIG;
  noDefault.replace(noDefault.find("  default:\n"), 11, "  other:\n");
  // The active name is changed along with the profile, so that GetIP still finds an address in the
  // renamed profile.
  noDefault.replace(noDefault.find("active: default"), 15, "active: other");
  const std::vector<std::pair<const char*, std::string>> cases = {{"version 1.1", v11},
                                                                  {"no default profile", noDefault}};
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Removes the backup of the previous row, so the count below covers this row alone.
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove(e.path());
    writeFile(configPath(), content, 0644);
    ConfigManager m;
    std::string out = captured([&] { EXPECT_FALSE(m.Init()); });

    // ASSERT is needed here, because the next line dereferences the first directory entry, which
    // must exist.
    ASSERT_EQ(backupCount(), 1);
    fs::path backup = fs::directory_iterator(tmp_)->path();
    EXPECT_TRUE(std::regex_match(backup.filename().string(), std::regex("zarnctl[0-9]+"))) << backup;
    EXPECT_EQ(out,
              "Your config data appears to be invalid!\n"
              "Resetting your config data. Issue the command again to recreate config\n"
              "Current config backed up at  " +
                  backup.string() + "\n");
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_EQ(readFile(backup), content);
    // The file was written with 0644, so this shows that the backup tightens the mode instead of
    // keeping it.
    EXPECT_EQ(modeOf(backup), 0600u);
    // The loaded data stays in use, and a later save writes it back.
    EXPECT_EQ(m.GetIP(), "192.0.2.1");
    EXPECT_EQ(m.Data().profiles.count("lab"), 1u);
    captured([&] { EXPECT_FALSE(m.SetAuthToken("fresh")); });
    // The active name is default in the first row and other in the second. The save also has to
    // create the file again, as the backup took it away.
    EXPECT_EQ(onDisk().profiles.at(m.GetCurrentProfileName()).auth_token, "fresh");
  }
}

// A rename cannot cross file systems, so a backup to another one has to copy the content and then
// remove the source.
TEST_F(ConfigManagerTest, BackupAcrossFileSystemsCopiesThenRemoves) {
  struct stat homeStat {
  }, shmStat{};
  // Comparing device numbers tells whether /dev/shm really is another file system; without one the
  // test would not reach the copying path.
  if (::stat("/dev/shm", &shmStat) != 0 || ::stat(home_.c_str(), &homeStat) != 0 || shmStat.st_dev == homeStat.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  std::string dir = "/dev/shm/zarn-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // Covers the fixture's TMPDIR until the end of this test, then puts it back before TearDown
  // runs.
  EnvVar tmp("TMPDIR", dir);
  writeFile(configPath(), VALID_CONFIG, 0640);
  auto backup = BackupConfigFile(configPath().string());
  ASSERT_TRUE(backup.ok()) << backup.error().Text();
  EXPECT_EQ(fs::path(*backup).parent_path(), fs::path(dir));
  EXPECT_EQ(readFile(*backup), VALID_CONFIG);
  // The source has 0640, so the copy must not take over its mode.
  EXPECT_EQ(modeOf(*backup), 0600u);
  EXPECT_FALSE(fs::exists(configPath()));
  // This folder lies outside root_, so TearDown does not remove it.
  fs::remove_all(dir);
}

TEST_F(ConfigManagerTest, FailedBackupLeavesTheFileInPlace) {
  // A folder that does not exist makes the backup fail for root as well, whom permission bits
  // would not stop.
  EnvVar tmp("TMPDIR", (root_ / "no-such-folder").string());
  std::string v11 = VALID_CONFIG;
  v11.replace(v11.find("\"1.0\""), 5, "\"1.1\"");
  writeFile(configPath(), v11);
  util::Error err;
  std::string out = captured([&] { err = cfg.Init(); });
  // Only the beginning is compared, since the rest of the line carries the reason of the failure.
  EXPECT_EQ(out.rfind("Your config data appears to be invalid!\nUnable to back up the config file : ", 0), 0u) << out;
  // The command runs on the loaded data, and fails at its end.
  EXPECT_TRUE(err.Is<logging::StepRefused>()) << err.Text();
  // The manager keeps the error, so it can be asked for after the command has run.
  EXPECT_EQ(cfg.InitFailure().Text(), err.Text());
  EXPECT_EQ(cfg.GetIP(), "192.0.2.1");
  EXPECT_EQ(out.find("Current config backed up at"), std::string::npos) << out;
  EXPECT_EQ(readFile(configPath()), v11);

  feed("Y\n");
  out = captured([&] { err = cfg.Reset(); });
  EXPECT_EQ(out.find("Config data deleted."), std::string::npos) << out;
  // Init gave a StepRefused for the failed backup, but Reset must give a plain Refused: backing up
  // is the whole point of this command. The file stays, because it may be deleted only once a
  // backup exists.
  EXPECT_TRUE(err.Is<logging::Refused>() && !err.Is<logging::StepRefused>()) << err.Text();
  EXPECT_EQ(readFile(configPath()), v11);
}

TEST_F(ConfigManagerTest, ValidFileLoadsWithoutOutputOrRewrite) {
  writeFile(configPath(), VALID_CONFIG, 0644);
  std::string out = captured([&] { EXPECT_FALSE(cfg.Init()); });
  EXPECT_EQ(out, "");
  // A silent rewrite would show in the bytes: profiles are written in flow style, while this file
  // has them in block style.
  EXPECT_EQ(readFile(configPath()), VALID_CONFIG);
  EXPECT_EQ(cfg.GetCurrentProfileName(), "default");
  EXPECT_EQ(cfg.GetAuthToken(), "tok-123456");
}

// Contrast with an invalid but decodable file: here there is no data to go on with, so Init fails
// in a way that stops the command.
TEST_F(ConfigManagerTest, UnreadableOrUndecodableFileFailsInit) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"non-integer port",
       [&] {
         std::string bad = VALID_CONFIG;
         // The 15 characters are the key, the blank and the four digits. The search hits the
         // default profile, as the other one has port 8080.
         bad.replace(bad.find("host_port: 8443"), 15, "host_port: 84x3");
         writeFile(configPath(), bad);
       }},
      {"a folder in its place", [&] { fs::create_directory(configPath()); }},
  };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    // remove_all also clears a folder, whichever kind of entry a row left at this path.
    fs::remove_all(configPath());
    prepare();
    ConfigManager m;
    util::Error err = quiet([&] { return m.Init(); });
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.Is<logging::StepRefused>()) << "the command cannot run on";
  }
}

TEST(ConfigPath, HomeFallsBackToThePasswordDatabase) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because getpwuid returns static storage that a later call may overwrite.
  const std::string pwHome = pw->pw_dir;
  // An empty HOME counts as unset and falls back to the password database. A trailing slash, or
  // the root folder itself, must not lead to a double slash.
  const std::vector<std::tuple<const char*, std::optional<std::string>, std::string>> cases = {
      {"plain", std::string("/home/jo"), "/home/jo/.zarnctlcfg.yaml"},
      {"trailing slash", std::string("/home/jo/"), "/home/jo/.zarnctlcfg.yaml"},
      {"root folder", std::string("/"), "/.zarnctlcfg.yaml"},
      {"unset", std::nullopt, pwHome + "/.zarnctlcfg.yaml"},
      {"empty", std::string(""), pwHome + "/.zarnctlcfg.yaml"},
  };
  for (const auto& [name, home, want] : cases) {
    SCOPED_TRACE(name);
    EnvVar var("HOME", home);
    EXPECT_EQ(DefaultConfigPath(), want);
  }
}

// The mode is loosened after loading, so 0600 afterwards comes from the save and not from the
// earlier file.
TEST_F(ConfigManagerTest, SaveReplacesTheFileWithAPrivateOne) {
  load();
  ::chmod(configPath().c_str(), 0644);
  captured([&] { EXPECT_FALSE(cfg.SetDebug(true)); });
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_TRUE(onDisk().global.debug);
  // Temporary or lock files made next to the target while saving must be gone, so one name
  // remains.
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename(), ".zarnctlcfg.yaml") << "left behind: " << e.path();
  }
}

// Makes the write fail partway and checks that the old content survives. Writing straight into the
// existing file would have cut it short.
TEST_F(ConfigManagerTest, FailedWriteKeepsThePreviousFile) {
  load();
  const std::string before = readFile(configPath());
  // Enough data that the write cannot fit under the file-size limit set below.
  cfg.Data().author.name = std::string(1 << 20, 'x');
  // Runs in the child process. An error turns into exit code 1, which the parent expects; a save
  // that went through would give 0.
  auto saveUnderLimit = [&] {
    // As the executable does at start, so that the write fails instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    // 4096 bytes against an author name of 1 << 20, that is 1048576 characters, so the limit is
    // hit inside the data.
    lim.rlim_cur = lim.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return quiet([&] { return cfg.Save(); });
  };
  // In a child: the limit would stay on the test process.
  EXPECT_EXIT(std::_Exit(saveUnderLimit() ? 1 : 0), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readFile(configPath()), before);
  // The partly written temporary file has to be removed on failure too.
  for (const auto& e : fs::directory_iterator(home_)) {
    EXPECT_EQ(e.path().filename(), ".zarnctlcfg.yaml") << "left behind: " << e.path();
  }
}

TEST_F(ConfigManagerTest, SavingThroughASymlinkKeepsTheLink) {
  // Lies outside the home folder, so the link crosses folders.
  fs::path real = root_ / "dotfiles" / "zarn.yaml";
  fs::create_directories(real.parent_path());
  writeFile(real, VALID_CONFIG);
  fs::create_symlink(real, configPath());
  captured([&] { EXPECT_FALSE(cfg.Init()); });
  captured([&] { EXPECT_FALSE(cfg.SetDebug(true)); });
  // Renaming a new file onto the link's path would replace the link, so a save has to work on the
  // file behind it.
  EXPECT_TRUE(fs::is_symlink(configPath()));
  EXPECT_TRUE(onDisk().global.debug);
}

TEST_F(ConfigManagerTest, CreateProfileReplacesAnExistingOneEntirely) {
  load();
  // These two values are not asked for in the dialog. If the new profile were laid over the old
  // one, they would remain and be used with another host.
  cfg.Data().profiles["lab"].auth_token = "old-token";
  cfg.Data().profiles["lab"].middleware.mw_access_token = "old-gw";
  // Order of the answers: name, address, port, user, password, repository, scheme, prefix, ssh
  // port, then empty lines for key and certificate. Only the first word of the name counts, so
  // this is the existing lab.
  feed("lab extra\n10.1.1.1\n9443\nops\npw\n/repo\nhttp\n/p/\n22\n\n\n");
  std::string out = captured([&] { EXPECT_FALSE(cfg.CreateProfile()); });
  EXPECT_EQ(out.rfind("Enter a name for this profile : Your Zarn platform's IP address", 0), 0u) << out;
  EXPECT_NE(out.find("Password for ops : "), std::string::npos);
  // No saving line follows the activation, unlike in the first-run dialog: saving is left to the
  // caller.
  EXPECT_TRUE(out.ends_with("Activating Profile  lab\n")) << out;
  const ProfileData& p = cfg.Data().profiles.at("lab");
  EXPECT_EQ(p.host_ip, "10.1.1.1");
  EXPECT_EQ(p.host_port, 9443);
  EXPECT_EQ(p.ssh_port, 22);
  EXPECT_EQ(p.url_scheme, "http");
  EXPECT_EQ(p.api_prefix, "/p/");
  EXPECT_EQ(p.local_repo, "/repo");
  EXPECT_EQ(p.auth_token, "");
  EXPECT_TRUE(p.middleware == Middleware{});
  EXPECT_EQ(cfg.GetCurrentProfileName(), "lab");
}

// The rows build on each other: nope is tried while lab is active and must leave it so.
TEST_F(ConfigManagerTest, ActivateProfile) {
  load();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"lab", "Activating Profile  lab\n", "lab"},
      {"nope", "Profile nope not found!\n", "lab"},
      {"default", "Activating Profile  default\n", "default"},
  };
  for (const auto& [name, want, active] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(captured([&] { cfg.ActivateProfile(name); }), want);
    EXPECT_EQ(cfg.GetCurrentProfileName(), active);
  }
}

TEST_F(ConfigManagerTest, DeleteProfile) {
  const std::string refused =
      "Cannot delete the default profile\n"
      "If you want startover, use the 'reset' command instead\n";
  struct Case {
    std::string name, activeBefore, want;
    bool removed;
  };
  // mydefaults is refused although it is only similar to the default profile's name. nope is tried
  // with lab active, which shows that a failed deletion leaves the active name alone.
  const std::vector<Case> cases = {
      {"default", "default", refused, false},
      {"mydefaults", "default", refused, false},
      {"nope", "lab", "Profile nope not found!\n", false},
      {"lab", "lab", "Deleting profile  lab\n", true},
      {"lab", "default", "Deleting profile  lab\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " with " + c.activeBefore + " active");
    ConfigManager m;
    writeFile(configPath(), VALID_CONFIG);
    captured([&] { EXPECT_FALSE(m.Init()); });
    // operator[] creates an empty profile, so the refusal of this name cannot come from its being
    // absent.
    m.Data().profiles["mydefaults"];
    m.Data().global.active = c.activeBefore;
    const size_t before = m.Data().profiles.size();
    util::Error err;
    EXPECT_EQ(captured([&] { err = m.DeleteProfile(c.name); }), c.want);
    // A refusal has to reach the caller as an error besides the printed text, both for a protected
    // name and for an unknown one.
    EXPECT_EQ(err.Is<logging::Refused>(), !c.removed);
    EXPECT_EQ(m.Data().profiles.size(), c.removed ? before - 1 : before);
    if (c.removed) {
      EXPECT_EQ(m.Data().profiles.count(c.name), 0u);
    }
    // After a removal default is active, whether or not the deleted profile was the active one.
    EXPECT_EQ(m.GetCurrentProfileName(), c.removed ? "default" : c.activeBefore);
  }
}

// Only a single y in either case confirms. The word yes and an empty line both abort, and aborting
// is not an error.
TEST_F(ConfigManagerTest, ResetBacksUpOnlyOnYes) {
  const std::vector<std::tuple<std::string, bool>> cases = {
      {"Y", true}, {"y", true}, {"yes", false}, {"", false}, {"n", false}};
  for (const auto& [answer, resets] : cases) {
    SCOPED_TRACE("answer '" + answer + "'");
    for (const auto& e : fs::directory_iterator(tmp_)) fs::remove(e.path());
    ConfigManager m;
    writeFile(configPath(), VALID_CONFIG, 0644);
    // Init has to come before feed: it reads a valid file without asking, so the answer is left
    // for Reset.
    captured([&] { EXPECT_FALSE(m.Init()); });
    feed(answer + "\n");
    util::Error err;
    std::string out = captured([&] { err = m.Reset(); });
    EXPECT_FALSE(err) << err.Text();
    const std::string prompt = "Your current config details will be lost. Continue (y/N) ? : ";
    if (!resets) {
      EXPECT_EQ(out, prompt + "Aborting reset operation.\n");
      EXPECT_EQ(readFile(configPath()), VALID_CONFIG);
      EXPECT_EQ(backupCount(), 0);
      continue;
    }
    // The iterator below may be dereferenced only if a backup exists.
    ASSERT_EQ(backupCount(), 1);
    fs::path backup = fs::directory_iterator(tmp_)->path();
    EXPECT_EQ(out, prompt + "Current config backed up at  " + backup.string() + "\nConfig data deleted.\n");
    EXPECT_FALSE(fs::exists(configPath()));
    EXPECT_EQ(readFile(backup), VALID_CONFIG);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_EQ(m.GetIP(), "192.0.2.1");  // memory untouched
  }
}

TEST_F(ConfigManagerTest, PrintProfileNeverShowsSecrets) {
  load();
  // Has an address and nothing else, which gives the absent lines checked further down.
  cfg.Data().profiles["bare"].host_ip = "h";
  std::string out = captured([&] { cfg.PrintProfile("default"); });
  // The keys and the token are reduced to present or absent. The blanks after each label are part
  // of the expected text, two in most lines and one after Certificate.
  EXPECT_EQ(out,
            "Profile Name :  default\n"
            "\tHost IP:  192.0.2.1\n"
            "\tHost Port:  8443\n"
            "\tAuth Keys:  present\n"
            "\tAuth Token:  present\n"
            "\tApi Prefix:  /zarn/api/v2/hosting/\n"
            "\tURL Scheme:  https\n"
            "\tRSA Key:  \n"
            "\tCertificate: \n");
  EXPECT_EQ(captured([&] { cfg.PrintProfile("nope"); }), "");

  std::string all = captured([&] { cfg.PrintProfiles(); });
  // Looks for the stored keys, the token and a piece of the clear password, so a decoded form
  // would be noticed too.
  for (const char* secret : {"YWNbgD74egTzeohqjJ==", "tok-123456", "s3cr"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(all.find("Profile Name :  bare\n\tHost IP:  h\n\tHost Port:  0\n"
                     "\tAuth Keys:  absent\n\tAuth Token:  absent\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Profile Name :  lab\n\tHost IP:  fe80::1\n"), std::string::npos);
}

TEST_F(ConfigManagerTest, DebugSwitchIsSaved) {
  load();
  // The loaded file has debug off, so going through true and then false makes each call a real
  // change.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    std::string out = captured([&] { EXPECT_FALSE(cfg.SetDebug(on)); });
    EXPECT_EQ(out,
              std::string("Setting zarnctl debug to  ") + (on ? "true" : "false") + "\nSaving current configuration\n");
    // Compares the file and the memory separately, since either could be updated without the
    // other.
    EXPECT_EQ(onDisk().global.debug, on);
    EXPECT_EQ(cfg.GetDebug(), on);
  }
}

TEST_F(ConfigManagerTest, ErrorCodesAreOneCompactLineInCodeOrder) {
  load();
  std::string out = captured([&] { cfg.GetErrorCodeToDescr(); });
  ASSERT_TRUE(out.ends_with("\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.rfind("{\"1021\":\"", 0), 0u) << out;
  EXPECT_NE(out.find(",\"9001\":\""), std::string::npos) << out;
  // ordered_json keeps the members in the order of the text. The plain json type sorts its keys
  // and would hide a wrong order.
  auto table = nlohmann::ordered_json::parse(out);
  ASSERT_EQ(table.size(), 23u);
  int64_t previous = 0;
  for (const auto& [code, description] : table.items()) {
    // Codes are compared as numbers and must strictly rise, so a repeated code fails as well.
    // stoll throws if a key does not start with a number.
    EXPECT_GT(std::stoll(code), previous);
    previous = std::stoll(code);
    EXPECT_TRUE(description.is_string());
  }
  EXPECT_EQ(previous, 9001);
}

// With true the check asks nothing and fills each empty field by itself. The version it fills in
// is 1.22, without the v that the dialog's default carries.
TEST_F(ConfigManagerTest, SilentDockerCheckFillsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    DockerData before, after;
    bool saves;
  };
  const std::vector<Case> cases = {
      {"both missing", {"", ""}, {"unix:///var/run/docker.sock", "1.22"}, true},
      {"address kept", {"tcp://10.0.0.2:2375", ""}, {"tcp://10.0.0.2:2375", "1.22"}, true},
      {"version kept", {"", "v1.30"}, {"unix:///var/run/docker.sock", "v1.30"}, true},
      {"complete", {"tcp://h:1", "1.40"}, {"tcp://h:1", "1.40"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the file and cfg back to empty docker settings, so no row sees what an earlier one
    // saved.
    load();
    cfg.Data().global.dockerconfig = c.before;
    std::string out = captured([&] { EXPECT_FALSE(cfg.CheckDockerConfig(true)); });
    // The complete row must print nothing, because nothing was changed and so nothing is saved.
    EXPECT_EQ(out, c.saves ? "Saving current configuration\n" : "");
    EXPECT_TRUE(cfg.GetDockerConfig() == c.after);
    // In the complete row the settings exist in memory only, so the file still has the empty
    // section that load wrote.
    EXPECT_TRUE(onDisk().global.dockerconfig == (c.saves ? c.after : DockerData{}));
  }
}

TEST_F(ConfigManagerTest, DockerInitAsksAndTakesDefaults) {
  const std::string prompts =
      "Enter the URI for the Docker daemon to use[unix:///var/run/docker.sock]: "
      "Enter the API version that the target daemon is running[v1.22]: ";
  struct Case {
    const char* name;
    std::string answers;
    // Chooses between the check that asks for missing settings and the dialog called directly.
    // Both end in the same prompts, but the check prints a line of its own first.
    bool viaCheck;
    DockerData want;
  };
  const std::vector<Case> cases = {
      {"empty answers", "\n\n", false, {"unix:///var/run/docker.sock", "v1.22"}},
      {"given answers", "tcp://h:2375 x\n1.41\n", false, {"tcp://h:2375", "1.41"}},
      {"asking check", "\n\n", true, {"unix:///var/run/docker.sock", "v1.22"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    feed(c.answers);
    std::string out = captured([&] {
      if (c.viaCheck)
        EXPECT_FALSE(cfg.CheckDockerConfig(false));
      else
        cfg.InitializeDockerClientCfg();
    });
    EXPECT_EQ(out, (c.viaCheck ? "Docker client settings are incomplete. Initializing Settings.\n" : "") + prompts);
    EXPECT_TRUE(cfg.GetDockerConfig() == c.want);
    EXPECT_TRUE(onDisk().global.dockerconfig == DockerData{});  // the caller saves
  }
}

// A missing address, port or prefix starts the portal dialog, and its four answers replace the old
// ones. The last two fields are not asked for and must pass through unchanged.
TEST_F(ConfigManagerTest, PortalInitAsksFourAnswersAndSaves) {
  const std::string prompts =
      "Enter the Vund portal IP address[127.0.0.1] : "
      "Enter the Vund portal port[443] : "
      "Enter vund portal API prefix[/api/v1/vundportal/] : "
      "Enter the url scheme for the vund portal [https] :  ";
  struct Case {
    const char* name;
    VundPortalData before;
    std::string answers;
    std::string wantOut;
    VundPortalData want;
  };
  const VundPortalData keys{"", "", "", "", "AKIDEXAMPLE000000000", "secret"};
  const std::vector<Case> cases = {
      {"port missing asks",
       {"10.0.0.5", "", "/api/", "https", "AKIDEXAMPLE000000000", "secret"},
       "\n8080\n\nhttp\n",
       "Vund portal profile details incomplete. Initialise Vund Portal\n" + prompts + "Saving current configuration\n",
       {"127.0.0.1", "8080", "/api/v1/vundportal/", "http", "AKIDEXAMPLE000000000", "secret"}},
      {"empty section, all defaults",
       keys,
       "\n\n\n\n",
       "Vund portal profile details incomplete. Initialise Vund Portal\n" + prompts + "Saving current configuration\n",
       {"127.0.0.1", "443", "/api/v1/vundportal/", "https", "AKIDEXAMPLE000000000", "secret"}},
      {"complete without scheme", {"h", "1", "/p/", "", "", ""}, "", "", {"h", "1", "/p/", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    cfg.Data().global.vundportalprofile = c.before;
    feed(c.answers);
    EXPECT_EQ(captured([&] { EXPECT_FALSE(cfg.CheckVundPortalProfile()); }), c.wantOut);
    EXPECT_TRUE(cfg.GetVundPortalProfile() == c.want);
    // An empty expected output marks the row that saves nothing, where the file keeps the empty
    // section from load.
    if (!c.wantOut.empty()) {
      EXPECT_TRUE(onDisk().global.vundportalprofile == c.want);
    }
  }

  load();
  // Called directly, the dialog asks without first checking for completeness, and so prints no
  // line about missing details.
  feed("portal.example\n\n\n\n");
  EXPECT_EQ(captured([&] { EXPECT_FALSE(cfg.VundportalInit()); }), prompts + "Saving current configuration\n");
  EXPECT_EQ(onDisk().global.vundportalprofile.vundpip, "portal.example");
}

TEST_F(ConfigManagerTest, AddressesOfDeviceGatewayAndPortal) {
  load();
  struct Case {
    const char* name;
    std::string host, scheme;
    int64_t port;
    std::string url;
  };
  // An IPv6 address needs square brackets, since its own colons could not be told from the one
  // before the port. An empty scheme gives https.
  const std::vector<Case> cases = {
      {"ipv4, empty scheme", "192.0.2.1", "", 8443, "https://192.0.2.1:8443"},
      {"ipv6, http", "fe80::1", "http", 8080, "http://[fe80::1]:8080"},
      {"host name", "device.local", "https", 443, "https://device.local:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // default is the active profile of the loaded file, and the address getters read the active
    // one.
    ProfileData& p = cfg.Data().profiles["default"];
    p.host_ip = c.host;
    p.url_scheme = c.scheme;
    p.host_port = c.port;
    EXPECT_EQ(cfg.GetURL(), c.url);
    EXPECT_EQ(cfg.GetURLScheme(), c.scheme.empty() ? "https" : c.scheme);
  }

  // Filled in the order address, port, path, scheme, token. The token must not turn up in the
  // address.
  cfg.Data().profiles["default"].middleware = {"fd00::7", "9443", "/nbi/", "https", "gw"};
  EXPECT_EQ(cfg.GetMiddlewareUrl(), "https://[fd00::7]:9443/nbi/");
  // The same settings with an IPv4 address, which gets no brackets.
  cfg.Data().profiles["default"].middleware.mw_ip = "10.0.0.7";
  EXPECT_EQ(cfg.GetMiddlewareUrl(), "https://10.0.0.7:9443/nbi/");

  // Each row gives the portal settings, the address of the bundle list and the bare address that
  // ends at the port. The list address is the bare one plus the prefix plus service_bundles/.
  const std::vector<std::tuple<VundPortalData, std::string, std::string>> portals = {
      {{"portal.example", "443", "/api/v1/vundportal/", "https", "", ""},
       "https://portal.example:443/api/v1/vundportal/service_bundles/",
       "https://portal.example:443"},
      {{"2001:db8::5", "8080", "/v/", "http", "", ""},
       "http://[2001:db8::5]:8080/v/service_bundles/",
       "http://[2001:db8::5]:8080"},
      {{"p", "1", "/v/", "", "", ""}, "https://p:1/v/service_bundles/", "https://p:1"},
  };
  for (const auto& [portal, list, root] : portals) {
    SCOPED_TRACE(portal.vundpip);
    cfg.Data().global.vundportalprofile = portal;
    EXPECT_EQ(cfg.GetQuarnetVundPortal(), list);
    EXPECT_EQ(cfg.GetQuarnetVundPortalIp(), root);
  }
}

TEST_F(ConfigManagerTest, EndpointNamesFollowTheApiPrefix) {
  load();
  // Only the exact prefix /api/v1/ selects connectors. Without its last slash it gives apps, like
  // the longer prefix and the empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/", "connectors"}, {"/api/v1", "apps"}, {"/zarn/api/v2/hosting/", "apps"}, {"", "apps"}};
  for (const auto& [prefix, apps] : cases) {
    SCOPED_TRACE(prefix);
    cfg.Data().profiles["default"].api_prefix = prefix;
    EXPECT_EQ(cfg.GetAppsEndpointName(), apps);
  }
  // The last row left the prefix empty, and these names are read with that setting.
  EXPECT_EQ(cfg.GetServicesEndpointName(), "service-bundles");
  EXPECT_EQ(cfg.GetServicesFlatListEndpointName(), "services");
  EXPECT_EQ(cfg.GetCartridgesEndpointName(), "cartridges");
  EXPECT_EQ(cfg.GetLayersEndpointName(), "layer_reg");
  EXPECT_EQ(cfg.GetDockerOptionsEndpointName(), "platform/runtime_options");
}

TEST_F(ConfigManagerTest, CredentialsSplitAtTheFirstColon) {
  load();
  // Without a colon the whole text is the user name and the password is empty. Empty keys give two
  // empty texts and no error.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"YWNbgD74egTzeohqjJ==", "admin", "s3cr:et"},  // admin:s3cr:et
      {"YWRtaW4=", "admin", ""},                     // admin
      {"OnB3", "", "pw"},                            // :pw
      {"", "", ""},
  };
  for (const auto& [keys, user, password] : cases) {
    SCOPED_TRACE(keys);
    cfg.Data().profiles["default"].auth_keys = keys;
    EXPECT_EQ(textOf(cfg.GetUserName()), user);
    EXPECT_EQ(textOf(cfg.GetPassword()), password);
  }
  // The three rows lack the padding, have it in the middle, or contain a character outside the
  // base64 alphabet. Both getters must then fail instead of returning the part that could be
  // decoded.
  for (const char* bad : {"YWRtaW4", "YW=taW4=", "YWRt!W4="}) {
    SCOPED_TRACE(bad);
    cfg.Data().profiles["default"].auth_keys = bad;
    EXPECT_FALSE(cfg.GetUserName().ok());
    EXPECT_FALSE(cfg.GetPassword().ok());
  }
}

TEST_F(ConfigManagerTest, MissingActiveProfileReadsEmptyAndSettersCreateIt) {
  load();
  // No profile has this name, as may happen when a file is edited by hand.
  cfg.Data().global.active = "ghost";
  EXPECT_EQ(cfg.GetIP(), "");
  EXPECT_EQ(cfg.GetPort(), 0);
  EXPECT_EQ(cfg.GetAuthToken(), "");
  // Follows from the defaults: an empty scheme becomes https, the address is empty and the port is
  // 0.
  EXPECT_EQ(cfg.GetURL(), "https://:0");
  // A getter using operator[] on the map would insert the profile, and the next save would store
  // it.
  EXPECT_EQ(cfg.Data().profiles.count("ghost"), 0u);  // reading added nothing

  captured([&] { EXPECT_FALSE(cfg.SetAuthToken("t-1")); });
  ConfigFile file = onDisk();
  ASSERT_EQ(file.profiles.count("ghost"), 1u);
  // The profile made by the setter holds the token and is otherwise at its defaults.
  ProfileData want;
  want.auth_token = "t-1";
  EXPECT_TRUE(file.profiles.at("ghost") == want);
}

// Each setter writes the file itself, so three calls give three saving lines and no separate Save
// is needed.
TEST_F(ConfigManagerTest, SettersSaveAtOnce) {
  load();
  std::string out = captured([&] {
    EXPECT_FALSE(cfg.SetAuthToken("new-token"));
    EXPECT_FALSE(cfg.SetAPIPrefix("/api/v1/"));
    EXPECT_FALSE(cfg.SetMiddleware({"m", "1", "/b/", "http", "gw-token"}));
  });
  EXPECT_EQ(out,
            "Saving current configuration\nSaving current configuration\n"
            "Saving current configuration\n");
  // Held as a copy, because onDisk returns a temporary whose profiles are gone after this
  // statement.
  const ProfileData p = onDisk().profiles.at("default");
  EXPECT_EQ(p.auth_token, "new-token");
  EXPECT_EQ(p.api_prefix, "/api/v1/");
  EXPECT_EQ(p.middleware.mw_access_token, "gw-token");
}

// With an override set, switching profiles affects this run alone: getters and setters use lab,
// while the file keeps default as its active name.
TEST_F(ConfigManagerTest, OverrideIsNeverWrittenAsActive) {
  load();
  cfg.SetActiveOverride(cfg.GetCurrentProfileName());
  EXPECT_EQ(captured([&] { cfg.ActivateProfile("lab"); }), "Activating Profile  lab\n");
  captured([&] { EXPECT_FALSE(cfg.SetAuthToken("lab-token")); });
  EXPECT_EQ(cfg.GetCurrentProfileName(), "lab");
  ConfigFile file = onDisk();
  EXPECT_EQ(file.global.active, "default");
  // The token went to the profile in use and not to the one the file names as active.
  EXPECT_EQ(file.profiles.at("lab").auth_token, "lab-token");
  EXPECT_EQ(file.profiles.at("default").auth_token, "tok-123456");

  // Without the override the next save writes the name now in memory, which the earlier activation
  // had set to lab.
  cfg.SetActiveOverride(std::nullopt);
  captured([&] { EXPECT_FALSE(cfg.Save()); });
  EXPECT_EQ(onDisk().global.active, "lab");
}

TEST_F(ConfigManagerTest, ExtraKeysLoadAndAreDroppedOnSave) {
  // Appended at the top level. The decoder skips the key, so the data in memory has no trace of it
  // to write back.
  load(std::string(VALID_CONFIG) + "future: {a: 1}\n");
  EXPECT_EQ(cfg.GetIP(), "192.0.2.1");
  captured([&] { EXPECT_FALSE(cfg.Save()); });
  EXPECT_EQ(readFile(configPath()).find("future"), std::string::npos);
}

// Two runs read the same file; the one that saves last keeps what the first saved meanwhile.
TEST_F(ConfigManagerTest, SaveKeepsWhatAnotherRunSavedMeanwhile) {
  load();
  ConfigManager other;
  // Both managers have now read the same file. This one saves first, so cfg holds outdated data
  // when its turn comes.
  captured([&] { EXPECT_FALSE(other.Init()); });
  other.Data().profiles["x"].host_ip = "192.0.2.9";
  captured([&] { EXPECT_FALSE(other.SetDebug(true)); });
  captured([&] { EXPECT_FALSE(cfg.SetAuthToken("new-token")); });
  ConfigFile file = onDisk();
  // cfg has never seen x in memory, so it survives only if the save reads the file again and
  // merges.
  EXPECT_EQ(file.profiles.at("x").host_ip, "192.0.2.9");
  EXPECT_TRUE(file.global.debug);
  EXPECT_EQ(file.profiles.at("default").auth_token, "new-token");
  EXPECT_EQ(file.profiles.at("lab"), cfg.Data().profiles.at("lab"));
  // What it wrote itself counts as read: saving again does not take x away.
  captured([&] { EXPECT_FALSE(cfg.Save()); });
  EXPECT_EQ(onDisk().profiles.count("x"), 1u);
}

// While another run holds the lock beside the file, a save waits (within its bound), then reads
// the file again and leaves no lock file behind.
TEST_F(ConfigManagerTest, ASaveWaitsForTheLock) {
  load();
  const fs::path lockPath = home_ / ".zarnctlcfg.yaml.lock";
  // flock belongs to the open file, not to the process. A separate open of the same name by the
  // manager is therefore blocked, even in this process.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  cfg.Data().global.debug = true;
  // These two are read while the thread runs and so are atomic. saveFailure is not, and may be
  // read only after join.
  std::atomic<bool> done{false};
  std::atomic<pid_t> saverTid{0};
  // Starts as an error, so that the final check cannot pass without a result from Save.
  util::Error saveFailure = util::Error::New("not saved");
  ::testing::internal::CaptureStdout();
  std::thread saver([&] {
    saverTid = ::gettid();
    saveFailure = cfg.Save();
    done = true;
  });
  // Until the saving thread sleeps between its tries of the held lock (or ends, which it must not).
  EXPECT_TRUE(fixtures::WaitUntil([&] {
    // done ends the wait early if the save returns at once, and the check after it then fails. A
    // thread id of 0 means the thread has not started, so there is nothing to look at yet. The
    // sleep call is the sign that the lock was found held.
    return done || (saverTid != 0 && fixtures::BlockedSyscall(::getpid(), saverTid).number == SYS_clock_nanosleep);
  })) << "the save never waited for the lock";
  EXPECT_FALSE(done);
  // Written meanwhile by the lock's holder: the save keeps it.
  std::string other = VALID_CONFIG;
  // The holder changes the author while the waiting save changes debug, so the merged file has to
  // show both. It is written before the descriptor is closed, as closing it releases the lock.
  other.replace(other.find("name: Jo Doe"), 12, "name: Al Roe");
  writeFile(configPath(), other);
  ::close(fd);
  saver.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(saveFailure) << saveFailure.Text();
  ConfigFile file = onDisk();
  EXPECT_TRUE(file.global.debug);
  EXPECT_EQ(file.author.name, "Al Roe");
  // symlink_status does not follow links, so a link left at this name would count as existing even
  // without a target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lockPath)));
}

// Only a regular file is locked: whatever else stands at the lock's name fails the save without
// waiting, and the file stays as it was.
TEST_F(ConfigManagerTest, ALockNameThatIsNoRegularFileFailsTheSave) {
  const fs::path lockPath = home_ / ".zarnctlcfg.yaml.lock";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(root_ / "elsewhere", lockPath); }},
  };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    // Clears what the previous row left at the lock's name. The new obstacle is set up after load,
    // so that it is the save that meets it.
    fs::remove(lockPath);
    load();
    prepare();
    EXPECT_TRUE(quiet([&] { return cfg.SetDebug(true); }));
    EXPECT_EQ(readFile(configPath()), VALID_CONFIG);
    // Opening the lock through the link with creation allowed would make this target file, so its
    // absence shows that the link was not followed.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  }
}

}  // namespace
}  // namespace zarn::config

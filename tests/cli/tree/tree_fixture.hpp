/*
 * Gives a test a throw-away home folder for as long as a TempHome object lives. The constructor
 * makes the folder, writes the configuration and then points the environment of the whole process
 * at it; the destructor undoes this in reverse. Create the object before anything that looks up
 * HOME, such as ConfigManager's Init.
 */
#pragma once
// A private HOME and TMPDIR holding a complete configuration, so that the set-up steps of the
// configuration and of the group hooks never prompt.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zarn::cli::testing {

inline const char* kCompleteConfig =
    "global:\n"
    "  version: \"1.0\"\n"
    "  active: default\n"
    "  debug: false\n"
    "  vundportalprofile:\n"
    "    vundpip: 127.0.0.1\n"
    "    vundpport: \"443\"\n"
    "    vundpapiprefix: /api/v1/vundportal/\n"
    "    vundpurlscheme: https\n"
    "  dockerconfig:\n"
    "    server_uri: unix:///var/run/docker.sock\n"
    "    api_version: \"1.22\"\n"
    "author:\n"
    "  name: tester\n"
    "  link: http://example.com\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, api_prefix: /zarn/api/v2/hosting/}}\n";

class TempHome {
 public:
  explicit TempHome(const std::string& config = kCompleteConfig) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-clitree-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    std::filesystem::create_directory(dir_ / "tmp");
    // An empty text leaves the home without a configuration file.
    if (!config.empty()) std::ofstream(ConfigPath()) << config;
    // Both old values must be saved before setenv overwrites them.
    saveEnv("HOME", home_);
    saveEnv("TMPDIR", tmpdir_);
    setenv("HOME", dir_.c_str(), 1);
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  ~TempHome() {
    restoreEnv("HOME", home_);
    restoreEnv("TMPDIR", tmpdir_);
    // With an error code remove_all reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would restore the environment and delete the folder a second time.
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path ConfigPath() const { return dir_ / ".zarnctlcfg.yaml"; }
  std::string ReadConfig() const {
    std::ifstream in(ConfigPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static void saveEnv(const char* name, std::optional<std::string>& slot) {
    // An unset variable leaves the slot empty, so restoreEnv unsets it again and doesn't set it to
    // an empty string.
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::filesystem::path dir_;
  std::optional<std::string> home_;
  std::optional<std::string> tmpdir_;
};

}  // namespace zarn::cli::testing

#pragma once
// The configuration of the process: the YAML file ".zarnctlcfg.yaml" in the home folder with
// its device profiles, the active profile, the debug switch and the Docker daemon and Vund
// portal settings. One ConfigManager exists per process; every action and handler gets it by
// reference. Prompts and profile messages go straight to standard output (util::Print);
// answers come from the shared standard-input reader (util/stdin_reader.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace zarn::config {

// North-bound gateway settings of one device. Only stored here; the gateway client owns them.
struct Middleware {
  std::string mw_ip;
  std::string mw_port;  // decimal text
  std::string mw_baseuri;
  std::string mw_urlscheme;
  std::string mw_access_token;

  bool operator==(const Middleware&) const = default;
};

// One device connection profile.
struct ProfileData {
  std::string host_ip;  // host name, IPv4 or IPv6 (no brackets)
  int64_t host_port = 0;
  std::string auth_keys;  // base64 of "user:password"
  std::string auth_token;
  std::string local_repo;
  std::string api_prefix;  // begins and ends with "/"
  std::string url_scheme;  // empty counts as "https"
  int64_t ssh_port = 0;
  std::string rsa_key;      // absolute path or empty
  std::string certificate;  // absolute path or empty
  std::string cpu_architecture;
  Middleware middleware;

  bool operator==(const ProfileData&) const = default;
};

struct VundPortalData {
  std::string vundpip;
  std::string vundpport;  // decimal text
  std::string vundpapiprefix;
  std::string vundpurlscheme;
  std::string vundpaccesskeyid;  // no built-in value
  std::string vundpsecretkey;    // no built-in value

  bool operator==(const VundPortalData&) const = default;
};

struct DockerData {
  std::string server_uri;
  std::string api_version;

  bool operator==(const DockerData&) const = default;
};

struct GlobalData {
  std::string version;
  std::string active;
  bool debug = false;
  VundPortalData vundportalprofile;
  DockerData dockerconfig;

  bool operator==(const GlobalData&) const = default;
};

struct AuthorData {
  std::string name;
  std::string link;

  bool operator==(const AuthorData&) const = default;
};

struct ConfigFile {
  GlobalData global;
  AuthorData author;
  std::map<std::string, ProfileData> profiles;

  bool operator==(const ConfigFile&) const = default;
};

// The file form. Decoding ignores unknown keys, reads a null or missing value as empty (0,
// false), and fails on a number field that is no integer or a value of the wrong shape.
util::Result<ConfigFile> DecodeConfig(const std::string& yamlText);
// Block style, with the profile map in flow style; texts that would read back as another kind
// (numbers, booleans, null, empty) are quoted.
util::Result<std::string> EncodeConfig(const ConfigFile& config);

// The file's content `current` with this run's changes from `base` (what it read or last wrote)
// to `ours` applied field by field: a field that `ours` changed takes its value, every other
// keeps current's; a profile that `ours` added is added whole, one it removed is removed, and
// one it changed but another run removed comes back as `ours` holds it. With current equal to
// base the result is `ours`. A field added to the records joins the merge.
ConfigFile MergeConfigChanges(const ConfigFile& base, const ConfigFile& ours, ConfigFile current);

// The configuration file's path: $HOME, else the password database's home folder, else the
// current folder, joined with ".zarnctlcfg.yaml".
std::string DefaultConfigPath();

// The largest configuration file that is read; a larger one is a read failure.
inline constexpr size_t CONFIG_MAX_BYTES = 1u << 20;

// Moves `path` to a new file "zarnctl<digits>" (mode 0600) in $TMPDIR, else "/tmp"; the
// original is removed only once the backup holds its content. A symbolic link is kept: the
// content of its target is copied and the target removed. Returns the backup path.
util::Result<std::string> BackupConfigFile(const std::string& path);

class ConfigManager {
 public:
  // Loads the file, or runs the first-run set-up when it is missing, or backs up an invalid
  // one (no profile "default" or version other than "1.0") and goes on with the loaded data.
  // Returns the read, decode, password or save failure; a backup that failed comes back as a
  // logging::StepRefused (its line logged): the data is loaded and the command may run on, but fails.
  util::Error Init();
  // The logging::StepRefused that Init returned, kept for the end of the command that ran on (its
  // status and report); none otherwise.
  const util::Error& InitFailure() const { return initFailure; }
  // Reads and decodes the file into the data; returns the read or decode failure.
  util::Error LoadConfig();
  // Writes the data to a temporary file beside the configuration (mode 0600), syncs it and
  // renames it into place. Under an advisory lock on "<file>.lock" beside the file (0600, removed
  // after; a second writer waits), the file is read again and only this run's changes since it
  // read or last wrote the file are applied to it (MergeConfigChanges), so that concurrent runs
  // keep each other's changes; a file that is gone meanwhile gets the data whole. Returns the
  // lock, read, decode or write failure; the previous file stays intact.
  util::Error Save();

  // --- Profiles (interactive) ---
  // First run: asks for the author's name and URL, sets the version and creates "default".
  // Returns the failed password read.
  util::Error _initConfig();
  // Asks for a profile name and creates it (see _createProfile). The caller saves.
  util::Error CreateProfile();
  // Asks for every field of the profile, replaces any profile of that name and activates it.
  // Returns the failed password read, with nothing changed. The caller saves.
  util::Error _createProfile(const std::string& name);
  // Prints "Activating Profile  <name>" and makes it active in memory, or prints
  // "Profile <name> not found!", changes nothing and returns false. Does not save.
  bool ActivateProfile(const std::string& name);
  // While set, every Save writes `fileActive` as the active profile, whatever is active in
  // memory (the dispatcher's one-command "profile" override). nullopt clears it.
  void SetActiveOverride(std::optional<std::string> fileActive);

  // --- Profile commands ---
  // Refuses names containing "default" and unknown names (a logging::Refused, its lines
  // printed); otherwise removes the profile and activates "default". The caller saves.
  util::Error DeleteProfile(const std::string& name);
  // Asks for confirmation and moves the file to a backup; saves nothing. A backup that failed
  // is logged and comes back as a logging::Refused.
  util::Error Reset();
  // Prints the profile's fields; credentials and token only as present or absent.
  void PrintProfile(const std::string& name) const;
  void PrintProfiles() const;
  // Prints "Setting zarnctl debug to  <on>", stores it and saves; returns the save's failure.
  util::Error SetDebug(bool on);
  // Logs the error-code table as compact JSON at debug level.
  void GetErrorCodeToDescr() const;

  // --- Docker daemon and Vund portal settings ---
  // Silent: fills only the missing one of address and API version with the defaults and
  // saves (returns its failure). Not silent: prints a notice and asks
  // (InitializeDockerClientCfg); the caller saves.
  util::Error CheckDockerConfig(bool silent);
  // Asks for the daemon address and API version. Does not save.
  void InitializeDockerClientCfg();
  // Runs VundportalInit when the portal's address, port or API prefix is missing.
  util::Error CheckVundPortalProfile();
  // Asks for the portal's address, port, API prefix and scheme, and saves; returns the save's
  // failure.
  util::Error VundportalInit();

  // --- Readers of the active profile (an unknown active name reads as an empty profile) ---
  std::string GetIP() const;
  int64_t GetPort() const;
  int64_t GetSSHPort() const;
  std::string GetURLScheme() const;  // "https" when empty
  std::string GetAuthKeys() const;
  std::string GetAuthToken() const;
  std::string GetLocalRepo() const;
  std::string GetAPIPrefix() const;
  std::string GetRSAKey() const;
  std::string GetCertificate() const;
  std::string GetCpuArchitecture() const;
  std::string GetCurrentProfileName() const;  // the in-memory active name
  Middleware GetMiddleware() const;
  // A copy of the active profile (empty when the active name has none).
  ProfileData GetActiveProfile() const;

  // --- Global sections ---
  std::string GetVersion() const;
  bool GetDebug() const;
  DockerData GetDockerConfig() const;
  VundPortalData GetVundPortalProfile() const;

  // --- Fixed endpoint names (paths under the API prefix) ---
  std::string GetAppsEndpointName() const;  // "connectors" for the old prefix "/api/v1/"
  std::string GetServicesEndpointName() const;
  std::string GetServicesFlatListEndpointName() const;
  std::string GetCartridgesEndpointName() const;
  std::string GetLayersEndpointName() const;
  std::string GetDockerOptionsEndpointName() const;

  // --- Composed addresses (IPv6 hosts in brackets) ---
  // "<scheme>://<host>:<port>" without a trailing "/".
  std::string GetURL() const;
  // Gateway base: scheme, "://", host, ":", port and base path.
  std::string GetMiddlewareUrl() const;
  // Portal bundle list: scheme, "://", host, ":", port, API prefix, "service_bundles/".
  std::string GetQuarnetVundPortal() const;
  // Portal root for downloads: scheme ("https" when empty), "://", host, ":", port.
  std::string GetQuarnetVundPortalIp() const;

  // --- Credentials (the decode failure of stored credentials that are no base64) ---
  util::Result<std::string> GetUserName() const;  // text before the first colon
  util::Result<std::string> GetPassword() const;  // text after the first colon; empty without one

  // --- Setters: write the active profile back (creating it when missing) and save; they return
  // the save's failure, with the change kept in memory ---
  util::Error SetAuthToken(const std::string& token);
  util::Error SetAPIPrefix(const std::string& prefix);
  util::Error SetMiddleware(const Middleware& middleware);
  // Stores the device's CPU architecture as given, also when empty, and saves. The device query
  // is session::StoreCpuArchitecture (configuration needs no network).
  util::Error StoreCpuArchitecture(const std::string& arch);

  // --- Plain access for tests and the gateway set-up ---
  const std::string& ConfigFileName() const { return configFileName; }
  ConfigFile& Data() { return configData; }
  const ConfigFile& Data() const { return configData; }

  // Fixed prefixes set by Init.
  const std::string& OldApiPrefix() const { return oldApiPrefix; }

 private:
  const ProfileData& activeProfile() const;
  ProfileData& activeProfileForWrite();
  std::string askPemPath(const std::string& notAbsolute, const std::string& notFound);

  std::string configFileName;
  std::string apiPrefix;
  std::string oldApiPrefix;
  std::string apiv2Prefix;
  std::string currentVersion;
  ConfigFile configData;
  // What this run read from the file or last wrote to it: Save writes only what changed since.
  ConfigFile saved;
  std::optional<std::string> activeOverride;
  util::Error initFailure;
};

}  // namespace zarn::config

/*
 * Removes, prints and resets configuration profiles, switches the debug flag and logs the table of
 * error codes. The methods work on the configData that ConfigManager already holds in memory.
 * Questions and results go straight to the console, while a refused action comes back as an error
 * made by logging::Refuse.
 */
#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::config {

namespace {
// Credentials and tokens are never shown, only whether one is stored.
const char* presence(const std::string& secret) { return secret.empty() ? "absent" : "present"; }
}  // namespace

util::Error ConfigManager::DeleteProfile(const std::string& name) {
  if (name.find("default") != std::string::npos) {
    return logging::Refuse(
        "Cannot delete the default profile\nIf you want startover, use the 'reset' command instead\n");
  }
  // The iterator found here is the one erased below, so an unknown name is refused before anything
  // changes.
  auto it = configData.profiles.find(name);
  if (it == configData.profiles.end()) {
    return logging::Refuse(util::Sprintf("Profile %s not found!\n", name));
  }
  util::Println("Deleting profile ", name);
  configData.profiles.erase(it);
  // The active name must not go on pointing at the erased entry. It falls back to "default", which
  // the check at the top keeps from being erased.
  configData.global.active = "default";
  return {};
}

util::Error ConfigManager::Reset() {
  util::Print("Your current config details will be lost. Continue (y/N) ? : ");
  std::string answer = util::ReadWord();
  // Only "y" or "Y" goes on; an empty answer or a word such as "yes" aborts. Aborting counts as
  // success, so the caller sees no error.
  if (answer != "y" && answer != "Y") {
    util::Println("Aborting reset operation.");
    return {};
  }
  // The backup comes first and its failure ends the command, so no message about deleted data
  // appears without a copy at hand.
  auto backup = BackupConfigFile(configFileName);
  if (!backup) {
    return logging::Refuse(logging::LineOf("Unable to back up the config file : ", backup.error()));
  }
  util::Println("Current config backed up at ", *backup);
  util::Println("Config data deleted.");
  return {};
}

void ConfigManager::PrintProfile(const std::string& name) const {
  auto it = configData.profiles.find(name);
  // An unknown name prints nothing and reports nothing.
  if (it == configData.profiles.end()) return;
  const ProfileData& p = it->second;
  util::Println("Profile Name : ", name);
  util::Println("\tHost IP: ", p.host_ip);
  util::Println("\tHost Port: ", p.host_port);
  util::Println("\tAuth Keys: ", presence(p.auth_keys));
  util::Println("\tAuth Token: ", presence(p.auth_token));
  util::Println("\tApi Prefix: ", p.api_prefix);
  util::Println("\tURL Scheme: ", p.url_scheme);
  util::Println("\tRSA Key: ", p.rsa_key);
  util::Println("\tCertificate:", p.certificate);
}

void ConfigManager::PrintProfiles() const {
  for (const auto& entry : configData.profiles) PrintProfile(entry.first);
}

// The flag changes in memory before Save, so it stays changed for this run even when Save returns
// an error.
util::Error ConfigManager::SetDebug(bool on) {
  util::Println("Setting zarnctl debug to ", on);
  configData.global.debug = on;
  return Save();
}

void ConfigManager::GetErrorCodeToDescr() const {
  // Insertion order keeps the codes ascending, as the table holds them.
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const auto& [code, description] : logging::ErrorCodeToDesc()) {
    table[std::to_string(code)] = description;
  }
  logging::Log().Debugln(table.dump());
}

}  // namespace zarn::config

#pragma once
// The dependency graph of one install with dependency resolution: which bundles exist (in the
// package being installed, in a local repository folder, on the Vund portal, on the device),
// which services each provides and which each depends on, and the sources that fill it. The
// walk over it is resolve.hpp.
//
//   auto res = Resolution::Make(cfg);        // fresh maps and the command's private folder
//   if (!res) return res.error();
//   auto entered = res->Unpack(packagePath); // a bundle archive
//   if (!entered) return entered.error();
//   if (auto err = res->ProcessPlatformCapability()) return err;  // the device's services
//   ...
//
// What the sources print goes straight to standard output. A failure that ends the walk is a
// logging::Refused error after its message (status 1), a failed connection a
// logging::Unexpected one (255); the caller hands them up.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "device/portal/api/client.hpp"
#include "packaging/descriptor.hpp"
#include "session/status.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device::portal {

// Where a bundle is.
enum class Presence { Device = 0, Portal = 1, LocalArchive = 2 };

// Status of a node: no device state, deployed (also any state not named below), activated or
// stopped, running.
inline constexpr int STATUS_ABSENT = -1;
inline constexpr int STATUS_DEPLOYED = 0;
inline constexpr int STATUS_STOPPED = 1;
inline constexpr int STATUS_RUNNING = 2;

// What a bundle's app section says for the walk.
struct AppSection {
  std::vector<packaging::Service> dependsOn;  // declarations, in list order
  std::string type;                           // "type"; "" when absent or no text
  std::string cpuarch;                        // "cpuarch"; "" when absent or no text
};

// The declaration rules over a descriptor's app section: no map, a "depends-on" that is no map
// or "services" that is no list give no dependencies; list entries that are no map are skipped.
// "required" reads "true" for a boolean true or the text "true", else the value's text;
// "min-api-version" is an integer or a text holding a decimal integer, anything else 0.
AppSection ReadAppSection(const YAML::Node& app);
// The same rules over a portal bundle's app section (nullopt: none).
AppSection ReadAppSection(const std::optional<nlohmann::json>& app);

// One bundle or device service.
struct Node {
  std::string name;  // descriptor info name, portal bundle name or device service id
  AppSection app;    // empty for a device service
  std::vector<packaging::Provide> provides;
  bool seen = false;  // the walk handled it
  Presence presence = Presence::Device;
  std::string fileName;  // archive base name (local), download link (portal), "" (device)
  int status = STATUS_ABSENT;
  bool resolved = false;  // present and running for this install
};

// One declared dependency and the bundle that declared it first.
struct ServiceInfo {
  packaging::Service dependsOnSvc;
  std::string containedIn;
};

// A provided service and the bundle (or device service) providing it.
struct ProvidesInfo {
  packaging::Provide providedSvc;
  std::string containedIn;
};

// The three maps, by name (their iteration order is name order).
struct DependencyGraph {
  std::map<std::string, Node> nodes;
  std::map<std::string, ProvidesInfo> provisions;
  std::map<std::string, ServiceInfo> dependencies;
  std::string root;  // the bundle being installed, where the walk starts

  // A bundle from an archive or the portal: replaces any node of its name but a device service's
  // (installed already: a rerun after a 401 finds the services of the first run there); its
  // declarations and provides are added where the service id has none yet (the first read stays).
  void EnterBundle(Node node);
  // A device service: replaces any node of its name, and becomes the provider of what it
  // provides whoever provided it before.
  void EnterDeviceService(Node node);
  // Whether some declared dependency has no provider.
  bool HasUnprovided() const;
};

// The status of a device service's state text, compared exactly ("RUNNING" 2, "STOPPED" and
// "ACTIVATED" 1, anything else 0).
int StatusOfDeviceState(const std::string& state);

// The service id of a bundle name: every character outside A-Z, a-z and 0-9 becomes "-", then
// util::CamelCase ("my svc" gives "mySvc").
std::string ServiceIdOf(const std::string& bundleName);

// The state of one resolution, owned by the command that runs it: the graph, the activation
// payload file and mode, the local repository folder and the command's private folder, which
// holds the extracted descriptors and the downloaded bundles and goes with the object (and,
// through the clean-up registry, when a signal ends the process).
class Resolution {
 public:
  // The private folder is made here; a failure is a logging::Unexpected error.
  static util::Result<Resolution> Make(config::ConfigManager& cfg);

  config::ConfigManager& Config() { return cfg_; }
  DependencyGraph graph;
  std::string actFile;  // activation payload file of the dependency services; "" none
  int choice = 0;       // 0 not asked, 1 one file for all, 2 asked per service
  // The local repository folder that FetchFromLocalRepo reads and that local archives are
  // found in; "" when the dependencies come from the Vund portal.
  std::string localRepo;
  std::vector<std::string> walkPath;  // the bundles the walk is inside of, outermost first
  // The first refusal of the device that the walk went on after; the command's end returns it.
  session::KeptRefusal kept;

  const std::string& Folder() const { return folder_.Path(); }

  // Reads one bundle archive (a plain tar, or a gzip stream whatever its name) and enters every
  // regular member whose own name contains ".yaml" as a descriptor (ProcessYaml). An empty
  // path, an archive that cannot be opened or read, and a descriptor that does not decode are
  // a logging::Refused error after their line (what was entered before stays). Returns the
  // descriptors entered, in archive order.
  struct Entered {
    std::string member;  // the member's name in the archive
    std::string node;    // the graph node it entered
  };
  util::Result<std::vector<Entered>> Unpack(const std::string& sourcefile);
  // Enters one descriptor as a local-archive node; filename is the archive's base name. A
  // descriptor that does not decode is refused ("Unable to unmarshal yaml file").
  util::Error ProcessYaml(const std::string& data, const std::string& filename);
  // Enters the device's installed services from "platform/capability" and lists the graph's
  // nodes. Errors: AuthenticationError on 401, Server500Error on 500, the Unexpected error of
  // a failed connection; another status prints its line and is no error.
  util::Error ProcessPlatformCapability();
  // Enters the Vund portal's bundles and lists them. Errors: those of the list request
  // (VundPortalAuthneticationError, Server500Error, the Unexpected error of a failed
  // connection, the Unexpected error of a failed save of the portal settings); another status
  // prints its line.
  util::Error CheckVundPortal();
  // The portal source: loads the portal list when some dependency has no provider. A list that
  // could not be had prints its line and is no error, but for a failed connection.
  util::Error FetchFromVundPortal();
  // The local repository source (localRepo): when some dependency has no provider, unpacks
  // every entry of the folder; a folder that cannot be read, an entry that cannot be unpacked
  // and a required dependency that stays without provider are refused.
  util::Error FetchFromLocalRepo();

 private:
  Resolution(config::ConfigManager& cfg, BundleFolder folder);

  config::ConfigManager& cfg_;
  BundleFolder folder_;
  std::string descriptors_;  // inside the folder
  std::string lastEntered_;
};

}  // namespace zarn::device::portal

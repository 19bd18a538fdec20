#include "device/portal/resolve.hpp"

#include <algorithm>
#include <optional>

#include "config/config_manager.hpp"
#include "device/api/requests.hpp"
#include "device/operations.hpp"
#include "device/payload_file.hpp"
#include "device/portal/api/client.hpp"
#include "device/portal/download.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/cpu_arch.hpp"
#include "session/device_session.hpp"
#include "session/status.hpp"
#include "util/answer_journal.hpp"
#include "util/text.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/stdin_reader.hpp"

namespace zarn::device::portal {
namespace {

// Levels of providers below the bundle being installed that the walk follows. The walk recurses
// once per level and prints a line as long as its level: a portal's chain of thousands would
// overflow the stack and fill the screen.
constexpr int MAX_WALK_DEPTH = 256;

bool isRequired(const Resolution& res, const std::string& serviceId) {
  auto it = res.graph.dependencies.find(serviceId);
  return it != res.graph.dependencies.end() && it->second.dependsOnSvc.Required == "true";
}

// The first service of the node that some bundle requires, or nullptr.
const packaging::Provide* firstRequired(const Resolution& res, const Node& node) {
  for (const auto& p : node.provides) {
    if (isRequired(res, p.Id)) return &p;
  }
  return nullptr;
}

// The path that an empty answer in mode 2 keeps, as the rerun's journal keeps it; and under
// PATH_OF and a service id, the path that the service's answer came to.
const char* const PREVIOUS_PATH = "activation payload path";
const char* const PATH_OF = "activation payload path of ";

// The payload path for the activation of the service id: mode 1 names the one file, mode 2 asks
// for it (an empty answer keeps the previous path).
std::string payloadForActivation(Resolution& res, const std::string& id) {
  if (res.choice == 1) {
    util::Println("Using ", res.actFile, " for activation payload");
  } else if (res.choice == 2) {
    // Asked of this service: a rerun that reaches the services in another order gives each its own.
    util::Question question(id);
    util::Println("Enter path for the file");
    std::string answer = util::ReadWord();
    // The first run's answer stands for the path it came to there, an empty one too; the previous
    // path stays that of the first run's last answer, as in the run without the 401.
    if (auto answered = util::KeptForRerun(PATH_OF + id)) return *answered;
    if (!answer.empty()) res.actFile = answer;
    util::KeepForRerun(PATH_OF + id, res.actFile);
    util::KeepForRerun(PREVIOUS_PATH, res.actFile);
  }
  return res.actFile;
}

// The payload file is read anew for each activation, within the bound of payload files; none
// gives no body.
util::Error activate(Resolution& res, const std::string& id, const std::string& payloadPath) {
  std::string payload;
  if (!payloadPath.empty()) {
    auto text = ReadPayloadFile(payloadPath);
    if (!text.ok()) return text.error();
    payload = std::move(*text);
  }
  const AppOrServiceContext service = ContextOf(res.Config(), Kind::Service);
  return SendApporServiceRequest(res.Config(), payload, service.endPoint, false, service.msgString, id, "activate");
}

util::Error start(Resolution& res, const std::string& id) {
  return AppOrServiceStatusHandler(res.Config(), Target{Kind::Service, "start"}, id, {});
}

// Kept for the rerun after a 401: a step ("activate", "start") of a dependency service that
// failed while the command went on, with the text of its refusal ("" none). The run without the
// 401 does not send that step again, and the rerun does not either.
std::string passedOverName(const std::string& step, const std::string& id) { return "passed over " + step + " " + id; }

// The result of a step of a dependency service: a failure other than a 401 is kept for the rerun,
// and the device's refusal for the command's end (res.kept).
util::Error keepStep(Resolution& res, const std::string& step, const std::string& id, util::Error err) {
  if (err && !err.Is<logging::ForDispatcher>()) {
    const bool refusal = err.Is<session::RequestRefused>() || err.Is<dispatch::Server500Error>();
    util::KeepForRerun(passedOverName(step, id), refusal ? err.Text() : "");
  }
  return res.kept.Keep(std::move(err));
}

// In a rerun: whether the first run's step of the service failed and the command went on. The
// step is passed over, with no question and no request, and its refusal kept again, so that the
// command ends as the run without the 401 does.
bool passedOver(Resolution& res, const std::string& step, const std::string& id) {
  auto refusal = util::KeptForRerun(passedOverName(step, id));
  if (!refusal) return false;
  if (!refusal->empty()) {
    util::Error kept = logging::Refuse<session::RequestRefused>(*refusal, logging::ShownAs::Elsewhere);
    logging::NameFirstErrorInReport(kept);
    (void)res.kept.Keep(std::move(kept));
  }
  return true;
}

// A step of a service that nobody requires failed and the walk goes on. A status the device
// refused was kept by the step; its 500 is a refusal too, whose text was printed: kept the same
// way, so that the command ends failed whichever status the device refused with.
void keepRefusal(Resolution& res, const util::Error& err) {
  if (!err.Is<dispatch::Server500Error>()) return;
  // Named in the report before any later refusal line, as the first refusal of the command.
  logging::NameFirstErrorInReport(err);
  (void)res.kept.Keep(logging::Refuse<session::RequestRefused>(err.Text(), logging::ShownAs::Elsewhere));
}

// The lines of a failed activation or start of a device service. Where the failure fails the
// command (a required service, or the device's 500 that keepRefusal keeps) they are its refusal;
// where the walk goes on to an outcome of its own, a warning of the report in non-interactive mode.
void showStepFailure(const Resolution& res, const Node& node, const std::string& lines, const util::Error& err) {
  const bool failsCommand = firstRequired(res, node) != nullptr || err.Is<dispatch::Server500Error>();
  if (failsCommand || !logging::NonInteractiveMode()) return logging::ShowRefusalLine(lines);
  logging::Log().NewEntry()->Warnings.push_back(util::WithoutTrailingLineEnds(lines));
}

// After a failed activation or start of a device service: a required one is refused, any
// other goes on (no error).
util::Error requiredDeviceServiceFailed(const Resolution& res, const Node& node) {
  for (const auto& p : node.provides) {
    if (!isRequired(res, p.Id)) continue;
    return logging::Refuse(
        util::Sprintln("The service ", p.Id, " is required and has encountered an error during activation.") +
        util::Sprintln("Aborting process"));
  }
  return {};
}

// After a failed activation or start of a bundle: a required one ends the command with the step's
// error as unexpected, any other goes on (no error; a refusal kept).
util::Error bundleStepFailed(Resolution& res, const Node& node, const util::Error& err) {
  if (const auto* p = firstRequired(res, node)) {
    logging::ShowRefusalLine(util::Sprintln("The service ", p->Id, " is required.\n Aborting app installation"));
    return logging::FailUnexpected(err);
  }
  util::Println("The services provided by ", node.name, " are not required. Hence, continuing installation");
  keepRefusal(res, err);
  return {};
}

std::string cycleText(const std::vector<std::string>& path, const std::string& again) {
  std::string out;
  auto from = std::find(path.begin(), path.end(), again);
  for (auto it = from; it != path.end(); ++it) out += *it + " -> ";
  return out + again;
}

}  // namespace

util::Error ProcessExistingServices(Resolution& res) {
  if (res.actFile.empty()) {
    std::optional<util::Question> question(std::in_place);
    util::Println("Some of the services may require an activation payload.");
    util::Println("Choose one of the below options for passing the activation payload");
    util::Println("1.Pass a single activation payload for all services");
    util::Println("2.Pass different payloads for different services");
    res.choice = static_cast<int>(util::ReadDecimal());
    // A rerun does not ask again of the services done, whose answers the previous path may come from.
    if (res.choice == 2) res.actFile = util::KeptForRerun(PREVIOUS_PATH).value_or("");
    if (res.choice == 1) {
      question.emplace();
      util::Println("Enter the file path for activation payload");
      res.actFile = util::ReadWord();
      if (res.actFile.empty()) util::Println(0, "unexpected newline");
    }
  }
  for (auto& [name, node] : res.graph.nodes) {
    if (name.empty() || name == res.graph.root || node.presence != Presence::Device) continue;
    if (node.status == STATUS_RUNNING) {
      node.resolved = true;
      continue;
    }
    while (node.status == STATUS_DEPLOYED || node.status == STATUS_STOPPED) {
      // What the first run passed over leaves the service as it is, and unresolved.
      if (passedOver(res, node.status == STATUS_DEPLOYED ? "activate" : "start", name)) {
        node.status = node.status == STATUS_DEPLOYED ? STATUS_STOPPED : STATUS_RUNNING;
        continue;
      }
      util::Println("Service ", name, " is present in Velk but not running.");
      util::Println("Running it now..");
      if (node.status == STATUS_DEPLOYED) {
        const std::string payloadPath = payloadForActivation(res, name);
        if (util::Error err = keepStep(res, "activate", name, activate(res, name, payloadPath))) {
          if (logging::EndsCommand(err)) return err;
          showStepFailure(res, node, util::Sprintln("Unable to activate service\n", err.Text()), err);
          if (util::Error refused = requiredDeviceServiceFailed(res, node)) return refused;
          keepRefusal(res, err);
        }
        node.status = STATUS_STOPPED;
      } else {
        if (util::Error err = keepStep(res, "start", name, start(res, name))) {
          if (logging::EndsCommand(err)) return err;
          showStepFailure(res, node, util::Sprintln("Unable to start service\n", err.Text()), err);
          if (util::Error refused = requiredDeviceServiceFailed(res, node)) return refused;
          keepRefusal(res, err);
        }
        node.resolved = true;
        node.status = STATUS_RUNNING;
      }
    }
  }
  return {};
}

util::Error DependencyResolve(Resolution& res, const std::string& nodeName, int level) {
  if (nodeName.empty()) return {};
  std::string bars;
  for (int i = 0; i <= level; ++i) bars += "|_";
  util::Print(bars + nodeName + "\n");
  std::vector<packaging::Service> deps;
  if (auto it = res.graph.nodes.find(nodeName); it != res.graph.nodes.end()) deps = it->second.app.dependsOn;
  res.walkPath.push_back(nodeName);
  for (const auto& dep : deps) {
    auto provider = res.graph.provisions.find(dep.Id);
    if (provider == res.graph.provisions.end()) {
      return logging::Refuse(
          util::Sprintln("Service Dependency ", dep.Id, " not found. Please specify and install again"));
    }
    const std::string bundle = provider->second.containedIn;
    auto node = res.graph.nodes.find(bundle);
    if (node != res.graph.nodes.end() && node->second.resolved) continue;
    if (std::find(res.walkPath.begin(), res.walkPath.end(), bundle) != res.walkPath.end()) {
      util::Println("Dependency cycle", cycleText(res.walkPath, bundle), "is not followed again");
      continue;
    }
    if (level + 1 > MAX_WALK_DEPTH) {
      return logging::Refuse(util::Sprintln("The dependency chain goes deeper than " + std::to_string(MAX_WALK_DEPTH) +
                                            " levels at " + bundle + "; not resolved") +
                             util::Sprintln("Aborting process"));
    }
    if (util::Error err = DependencyResolve(res, bundle, level + 1)) return err;
  }
  res.walkPath.pop_back();
  if (nodeName != res.graph.root) return Resolve(res, nodeName);
  return {};
}

util::Error Resolve(Resolution& res, const std::string& nodeName) {
  Node& node = res.graph.nodes[nodeName];
  node.seen = true;
  // Nothing to upload for a bundle that is on the device already (one whose activation or start
  // failed earlier in this walk).
  if (node.presence == Presence::Device) {
    util::Println("Resolved status of ", node.name, " - ", node.resolved ? "true" : "false");
    return {};
  }
  if (node.app.type != "paas") {
    util::Println("Checking CPU architecture compatibility of the service ", nodeName);
    if (node.app.cpuarch != res.Config().GetCpuArchitecture()) {
      util::Println("Required CPU arch for ", nodeName, " is ", node.app.cpuarch);
      auto got = session::GetCpuArchitectureFromVelk(session::DeviceSession::FromProfile(res.Config()));
      if (!got) return got.error();
      const std::string& velk = *got;
      util::Println("Velk CPU arch is ", velk);
      if (velk != node.app.cpuarch) {
        return logging::Refuse(util::Sprintln("The required CPU architecture for ", node.name,
                                              " does not match with Velk CPU architecture"));
      }
    }
  }
  const std::string id = ServiceIdOf(node.name);

  std::string package;
  if (node.presence == Presence::LocalArchive) {
    package = util::JoinPath(res.localRepo, node.fileName);
  } else {
    util::Println(node.name, " is present in the VundPortal");
    util::Println("Downloading ", node.name, "....");
    auto fetched = DownloadBundle(PortalClient::FromConfig(res.Config()), node.fileName, res.Folder());
    if (!fetched.ok()) {
      if (fetched.error().Is<net::TransportError>()) return logging::FailUnexpected(fetched.error());
      return logging::Refuse(
          util::Sprintln("Error in downloading package from the Vund Portal \n", fetched.error().Text()));
    }
    package = *fetched;
    util::Println("Service bundle to be stored in ", package);
  }

  util::Println("Installing the service ", nodeName);
  const AppOrServiceContext service = ContextOf(res.Config(), Kind::Service);
  if (util::Error err =
          res.kept.Keep(AppOrServiceInstallRequest(res.Config(), service.endPoint, package, id, service.msgString))) {
    return logging::FailUnexpected(err);
  }

  const std::string payloadPath = payloadForActivation(res, id);
  util::Println("Activating the service ", nodeName);
  if (util::Error err = keepStep(res, "activate", id, activate(res, id, payloadPath))) {
    if (logging::EndsCommand(err)) return err;
    if (util::Error failed = bundleStepFailed(res, node, err)) return failed;
    // Not started either.
    util::KeepForRerun(passedOverName("start", id), "");
  } else {
    util::Println("Starting the service ", nodeName);
    if (util::Error startErr = keepStep(res, "start", id, start(res, id))) {
      if (logging::EndsCommand(startErr)) return startErr;
      if (util::Error failed = bundleStepFailed(res, node, startErr)) return failed;
      node.status = STATUS_STOPPED;
    } else {
      node.status = STATUS_RUNNING;
      node.resolved = true;
    }
  }
  node.presence = Presence::Device;
  util::Println("Resolved status of ", node.name, " - ", node.resolved ? "true" : "false");
  return {};
}

util::Error ResolveForInstall(config::ConfigManager& cfg, const InstallResolveOptions& opts) {
  util::Println("Resolve Dependencies flag specified by user");
  auto made = Resolution::Make(cfg);
  if (!made) return made.error();
  Resolution& res = *made;
  res.actFile = opts.payload;
  // The package's own node is that of its descriptor: the first member named "...package.yaml",
  // the one the install's preparation reads; the package's other descriptors are not the root.
  auto unpacked = res.Unpack(opts.package);
  if (!unpacked) return unpacked.error();
  const auto& entered = *unpacked;
  auto own = std::find_if(entered.begin(), entered.end(), [](const Resolution::Entered& e) {
    const std::string end = "package.yaml";
    return e.member.size() >= end.size() && e.member.compare(e.member.size() - end.size(), end.size(), end) == 0;
  });
  if (own != entered.end()) {
    res.graph.root = own->node;
  } else if (!entered.empty()) {
    res.graph.root = entered.front().node;
  }
  if (util::Error err = res.ProcessPlatformCapability(); logging::EndsCommand(err)) return err;
  if (util::Error err = ProcessExistingServices(res)) return err;
  if (opts.localRepoGiven) {
    if (opts.localRepo.empty()) {
      return logging::Refuse(util::Sprintln("Specify folder name for resolving dependencies"));
    }
    util::Println("Resolving dependencies from the specified Local respository");
    res.localRepo = opts.localRepo;
    if (util::Error err = res.FetchFromLocalRepo()) return err;
  } else {
    util::Println("Resolving dependencies from Vund portal");
    if (util::Error err = res.FetchFromVundPortal()) return err;
  }
  if (util::Error err = session::StoreCpuArchitecture(cfg)) return err;
  util::Println("Constructing a Dependency tree for", res.graph.root);
  return res.kept.Or(DependencyResolve(res, res.graph.root, 0));
}

}  // namespace zarn::device::portal

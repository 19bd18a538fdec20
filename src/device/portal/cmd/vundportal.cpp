/*
 * Lists, describes and installs the service bundles of the Vund portal. The list and info commands
 * share one request helper, which turns a failure into the error the command returns, and both
 * print from its reply. The install command instead loads the portal list into a dependency graph,
 * may walk the declared dependencies against the device, and only then downloads the bundle and
 * uploads it. The handler table at the end fills the argument structs from the command line and
 * states what each command needs.
 */
#include "device/portal/cmd/vundportal.hpp"

#include "device/api/requests.hpp"
#include "device/operations.hpp"
#include "device/portal/api/client.hpp"
#include "device/portal/download.hpp"
#include "device/portal/graph.hpp"
#include "device/portal/resolve.hpp"
#include "dispatch/keys.hpp"
#include "session/status.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "util/format.hpp"

namespace zarn::device::portal {
namespace {

// The list request as both commands send it: the bundles of a successful reply, or the error to
// return (for a reply status that is no success, its line printed and its refusal).
util::Result<ListReply> listBundles(const PortalClient& client) {
  auto list = client.ListServiceBundles();
  if (!list.ok()) {
    // A failed connection is wrapped as unexpected; the other errors pass unwrapped, so their type
    // still reaches the caller.
    if (list.error().Is<net::TransportError>()) return logging::FailUnexpected(list.error());
    return list.error();
  }
  if (!list->success()) {
    net::Response reply;
    // Only the status is carried over, so HandleReplyStatus works from a reply without body or
    // headers.
    reply.status = list->status;
    return session::HandleReplyStatus(reply, {});
  }
  return list;
}

}  // namespace

util::Error VundPortalServiceList(const config::ConfigManager& cfg) {
  auto client = PortalClient::FromConfig(cfg);
  // Printed before the request, so the address is shown even when the list cannot be had.
  util::Println("Url is ", client.ListURL());
  auto list = listBundles(client);
  if (!list.ok()) return list.error();
  util::Println("The following services are present in the vund portal");
  for (const auto& bundle : list->bundles) {
    util::Println(bundle.name);
    if (!bundle.metadata.provides) continue;
    for (const auto& p : *bundle.metadata.provides) util::Println("\t", p.id, " - ", p.version);
  }
  return {};
}

util::Error VundPortalServiceInfo(const config::ConfigManager& cfg, const ServiceInfoArgs& args) {
  auto client = PortalClient::FromConfig(cfg);
  auto list = listBundles(client);
  if (!list.ok()) return list.error();
  bool found = false;
  // The loop does not stop at a match: two bundles of the same name give two JSON texts, and the
  // refusal below comes only when none matched.
  for (const auto& bundle : list->bundles) {
    if (bundle.name != args.name) continue;
    found = true;
    auto text = BundleInfoJson(bundle);
    if (!text.ok()) return text.error();
    util::Println(*text);
  }
  if (!found) {
    return logging::Refuse(util::Sprintln("Service ", args.name, " cannot be found in the vund portal!"));
  }
  return {};
}

util::Error VundPortalServiceInstall(config::ConfigManager& cfg, const ServiceInstallArgs& args) {
  auto made = Resolution::Make(cfg);
  if (!made) return made.error();
  Resolution& res = *made;
  // A refused list leaves the graph without portal bundles: the name is not found below.
  if (util::Error err = res.CheckVundPortal(); logging::EndsCommand(err)) return err;
  auto it = res.graph.nodes.find(args.name);
  if (it == res.graph.nodes.end()) {
    return logging::Refuse(util::Sprintln("Service ", args.name, " cannot be found in the vund portal!"));
  }
  // The device's node of the same name may replace it in the graph; the portal's bundle is the
  // one installed.
  const Node bundle = it->second;
  // ProcessPlatformCapability leaves the root out of its listing, so the root has to be set before
  // that call; DependencyResolve starts from it too.
  res.graph.root = bundle.name;
  if (!bundle.app.dependsOn.empty()) {
    res.actFile = args.payload;
    if (args.resolveDependencies) {
      // The device's services go in after the portal's bundles, so they take over as providers of
      // what both offer before the walk begins.
      util::Error err = res.ProcessPlatformCapability();
      if (logging::EndsCommand(err)) return err;
      if (util::Error failed = ProcessExistingServices(res)) return failed;
      if (util::Error failed = DependencyResolve(res, res.graph.root, 0)) return failed;
    }
  }
  const std::string id = ServiceIdOf(bundle.name);
  // The copy's fileName is the portal's download link; a device node entered under this name would
  // have an empty one.
  auto package = DownloadBundle(PortalClient::FromConfig(cfg), bundle.fileName, res.Folder());
  if (!package) return logging::FailUnexpected(package.error());
  const AppOrServiceContext service = ContextOf(cfg, Kind::Service);
  if (util::Error err = AppOrServiceInstallRequest(cfg, service.endPoint, *package, id, service.msgString)) {
    return logging::FailUnexpected(err);
  }
  return res.kept.Or({});
}

}  // namespace zarn::device::portal

namespace zarn::device::portal {

dispatch::HandlerTable VundportalRows() {
  return {
      {dispatch::keys::VUNDPORTAL_SERVICE_LIST,
       [](dispatch::CommandContext&, config::ConfigManager& cfg) { return VundPortalServiceList(cfg); },
       dispatch::Needs::NoDevice},
      {dispatch::keys::VUNDPORTAL_SERVICE_INFO,
       [](dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
         ServiceInfoArgs args;
         // A missing name stays empty and goes through the same lookup, which refuses it unless a
         // bundle has an empty name.
         if (!ctx.Args().empty()) args.name = ctx.Args()[0];
         return VundPortalServiceInfo(cfg, args);
       },
       dispatch::Needs::NoDevice},
      {dispatch::keys::VUNDPORTAL_SERVICE_INSTALL,
       [](dispatch::CommandContext& ctx, config::ConfigManager& cfg) {
         ServiceInstallArgs args;
         if (!ctx.Args().empty()) args.name = ctx.Args()[0];
         args.payload = ctx.String("service-activation-payload");
         args.resolveDependencies = ctx.Bool("resolve-dependencies");
         return VundPortalServiceInstall(cfg, args);
       },
       dispatch::Needs::ApiPrefix},
  };
}

}  // namespace zarn::device::portal

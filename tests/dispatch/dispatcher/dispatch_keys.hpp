/*
 * Holds one fixed list of dispatch keys that tests can compare handler registrations with. The
 * list is built at the first call of its one function, and later calls hand out the same vector by
 * reference. A key is one flat string, such as application-logs-tail, so a comparison has to match
 * the whole of it. The header includes only the standard library and takes nothing from the
 * program's own key lists, so a key that is added, renamed or removed there has to be changed here
 * by hand.
 */
#pragma once
// Every dispatch key of the command map: 152 that commands form and 8 that only the map holds.
// Work that registers handlers checks its keys against this list.
#include <string>
#include <vector>

namespace zarn::testing_keys {

// Being inline, the function may be defined in every source file that includes the header, and the
// program still has one static vector. The reference stays valid until static objects are
// destroyed at the program's end, and its const keeps one test from changing the list for the
// next. The keys come in the order written, which is not sorted: showguide is first and
// layer-delete-all last. A caller that searches often or looks for duplicates does better to copy
// them into a set.
inline const std::vector<std::string>& AllDispatchKeys() {
  // A static inside a function is initialised at the first call, so even a static initialiser in
  // another source file that calls this gets the full list. The vector accepts a key written
  // twice, so its size is the number of distinct keys only while each is written once. Hyphens
  // join the parts of a key, but application-local_install and plt-device-get_config also hold an
  // underscore, and the two characters are not interchangeable.
  static const std::vector<std::string> keys = {
      "showguide", "application-list", "service-list", "application-install", "service-install",
      "application-local_install", "application-run", "service-run", "application-uninstall",
      "service-uninstall", "application-upgrade", "service-upgrade", "application-start", "application-stop",
      "application-restart", "application-status", "application-activate", "application-deactivate",
      "service-start", "service-stop", "service-restart", "service-status", "service-activate",
      "service-deactivate", "application-info", "service-info", "application-getconfig", "service-getconfig",
      "application-setconfig", "service-setconfig", "application-console", "application-session",
      "service-console", "application-exec", "service-exec", "application-metrics", "service-metrics",
      "application-logs-info", "service-logs-info", "application-logs-download", "service-logs-download",
      "application-logs-tail", "service-logs-tail", "application-logs-delete", "service-logs-delete",
      "application-logs-purge", "service-logs-purge", "application-datamount-download",
      "service-datamount-download", "application-appdata-view", "service-appdata-view",
      "application-appdata-upload", "service-appdata-upload", "application-appdata-delete",
      "service-appdata-delete", "service-ospolicy-create", "service-ospolicy-delete",
      "service-ospolicy-list", "application-cores-download", "service-cores-download",
      "application-cores-list", "service-cores-list", "package", "plt-capability", "plt-reset", "plt-events",
      "plt-errors-list", "plt-errors-forward", "plt-errors-detail", "plt-errors-filter-critical",
      "plt-errors-filter-error", "plt-errors-filter-warning", "plt-errors-filter-keyword",
      "plt-errors-statistics", "plt-info", "plt-health", "plt-scp", "plt-diagnostics", "plt-logs-download",
      "plt-logs-getlevel", "plt-logs-setlevel", "plt-network-getconfig", "plt-network-setconfig",
      "plt-network-getmacregistry", "plt-network-getportregistry", "plt-network-getdefaultnetwork",
      "plt-network-setdefaultnetwork", "plt-network-list", "plt-network-info", "plt-network-bridge-list",
      "plt-network-bridge-info", "plt-network-bridge-create", "plt-network-bridge-edit",
      "plt-network-bridge-delete", "plt-cert-set", "plt-cert-get", "plt-cert-delete", "plt-device-list",
      "plt-device-get_config", "plt-sign-pkg-enable", "plt-sign-pkg-disable", "plt-sign-pkg-get",
      "plt-sign-pkg-ta-set", "plt-sign-pkg-ta-get", "plt-sign-pkg-ta-delete", "plt-ts-list", "plt-ts-create",
      "plt-ts-delete", "plt-ts-download", "plt-core-list", "plt-core-delete", "plt-core-download",
      "plt-rsmgr-profiles", "plt-rsmgr-allocations", "plt-ac-getconfig", "plt-ac-setconfig",
      "plt-ac-db-getdb", "plt-velkmetrics", "plt-docker-opts", "cartridge-list", "cartridge-install",
      "cartridge-uninstall", "cartridge-upgrade", "cartridge-info", "vundportal-service-list",
      "vundportal-service-install", "vundportal-service-info", "service-infrastructure-metrics",
      "service-infrastructure-provisioning-dataschemas-create",
      "service-infrastructure-provisioning-devicetypes-create",
      "service-infrastructure-provisioning-devices-create",
      "service-infrastructure-messaging-topics-publish-create",
      "service-infrastructure-provisioning-dataschemas-info",
      "service-infrastructure-provisioning-devicetypes-info",
      "service-infrastructure-provisioning-devices-info",
      "service-infrastructure-provisioning-dataschemas-delete",
      "service-infrastructure-provisioning-devicetypes-delete",
      "service-infrastructure-provisioning-devices-delete", "service-infrastructure-messaging-topics-delete",
      "service-infrastructure-provisioning-dataschemas-update",
      "service-infrastructure-provisioning-devicetypes-update",
      "service-infrastructure-messaging-topics-create",
      "service-infrastructure-messaging-websocket-subscribe",
      "service-infrastructure-messaging-websocket-publish", "service-infrastructure-logservice", "vm-parse",
      "vm-package", "docker-package", "docker-sign", "layer-list", "layer-add", "layer-delete",
      "application-reinstall", "application-download", "service-reinstall", "service-download",
      "service-infrastructure-provisioning-devices-update", "service-infrastructure-logger-get-level",
      "service-infrastructure-logger-set-level", "layer-delete-all",
  };
  return keys;
}

}  // namespace zarn::testing_keys

/*
 * Holds the texts that tie a command to its handler: the Dispatcher takes the key from the
 * command's context and looks it up in the command map by its exact text. The constants form two
 * groups, those that commands dispatch to and those that only the map holds, and the arrays TREE
 * and MAP_ONLY repeat the groups with 152 and 8 entries. A new key needs its constant, an entry in
 * one array with that array's size raised, and a handler row. A key without a row still compiles;
 * the Dispatcher then answers it with "Cannot process command : ".
 */
#pragma once
// Every dispatch key of the command map, each written once. The command tree's dispatching rows
// and the subsystems' handler rows both name these constants, so a key found by grep leads to
// its row in the tree and its handler.
#include <array>

namespace zarn::dispatch::keys {

// The constants are const char*, so == between two of them compares addresses. The map's keys and
// CommandContext::Name() are std::string, and a comparison with one of those compares the text.
inline constexpr const char* SHOWGUIDE = "showguide";
// The application and the service key of one action differ in the first word alone. A handler that
// serves both need not take the kind from this text: Bind stores it in the row, so a row's key and
// its bound parameter have to agree.
inline constexpr const char* APPLICATION_LIST = "application-list";
inline constexpr const char* SERVICE_LIST = "service-list";
// A run's memory of finished steps uses bare words such as "install" and "activate", not these
// keys, so the one cannot stand in for the other.
inline constexpr const char* APPLICATION_INSTALL = "application-install";
inline constexpr const char* SERVICE_INSTALL = "service-install";
// The underscore is part of the key: "application-local-install" would be another text and find no
// row. The constant's name does not show the difference, since it has an underscore in either
// case. No service constant goes with this one.
inline constexpr const char* APPLICATION_LOCAL_INSTALL = "application-local_install";
// After a refreshed token the handler runs again under the same key, and the Dispatcher calls the
// copy it took from the row rather than looking the key up a second time.
inline constexpr const char* APPLICATION_RUN = "application-run";
inline constexpr const char* SERVICE_RUN = "service-run";
inline constexpr const char* APPLICATION_UNINSTALL = "application-uninstall";
inline constexpr const char* SERVICE_UNINSTALL = "service-uninstall";
// Each key needs a text of its own. RegisterTable keeps the first row when a key comes twice, so a
// text repeated by mistake would drop the later handler without a message.
inline constexpr const char* APPLICATION_UPGRADE = "application-upgrade";
inline constexpr const char* SERVICE_UPGRADE = "service-upgrade";
// These keys go by kind, six for applications and then the same six for services, where the
// neighbouring ones mostly alternate. TREE follows the order of the constants, so the two lists
// can be compared entry by entry.
inline constexpr const char* APPLICATION_START = "application-start";
inline constexpr const char* APPLICATION_STOP = "application-stop";
inline constexpr const char* APPLICATION_RESTART = "application-restart";
inline constexpr const char* APPLICATION_STATUS = "application-status";
inline constexpr const char* APPLICATION_ACTIVATE = "application-activate";
inline constexpr const char* APPLICATION_DEACTIVATE = "application-deactivate";
inline constexpr const char* SERVICE_START = "service-start";
inline constexpr const char* SERVICE_STOP = "service-stop";
inline constexpr const char* SERVICE_RESTART = "service-restart";
inline constexpr const char* SERVICE_STATUS = "service-status";
inline constexpr const char* SERVICE_ACTIVATE = "service-activate";
inline constexpr const char* SERVICE_DEACTIVATE = "service-deactivate";
// The order here serves the reader only: the map is a std::map and sorts its rows by the key's
// text.
inline constexpr const char* APPLICATION_INFO = "application-info";
inline constexpr const char* SERVICE_INFO = "service-info";
// "getconfig" and "setconfig" are single words here, unlike "get_config" in PLT_DEVICE_GET_CONFIG.
inline constexpr const char* APPLICATION_GETCONFIG = "application-getconfig";
inline constexpr const char* SERVICE_GETCONFIG = "service-getconfig";
inline constexpr const char* APPLICATION_SETCONFIG = "application-setconfig";
inline constexpr const char* SERVICE_SETCONFIG = "service-setconfig";
inline constexpr const char* APPLICATION_CONSOLE = "application-console";
// There is no service twin. Code that swaps the first word of a key to reach the other kind would
// form "service-session" here, which neither array holds.
inline constexpr const char* APPLICATION_SESSION = "application-session";
inline constexpr const char* SERVICE_CONSOLE = "service-console";
inline constexpr const char* APPLICATION_EXEC = "application-exec";
inline constexpr const char* SERVICE_EXEC = "service-exec";
inline constexpr const char* APPLICATION_METRICS = "application-metrics";
inline constexpr const char* SERVICE_METRICS = "service-metrics";
// Longer keys are not nested under shorter ones: "application-logs-info" is found whole or not at
// all, and a missing row does not fall back to "application-info".
inline constexpr const char* APPLICATION_LOGS_INFO = "application-logs-info";
inline constexpr const char* SERVICE_LOGS_INFO = "service-logs-info";
inline constexpr const char* APPLICATION_LOGS_DOWNLOAD = "application-logs-download";
inline constexpr const char* SERVICE_LOGS_DOWNLOAD = "service-logs-download";
inline constexpr const char* APPLICATION_LOGS_TAIL = "application-logs-tail";
inline constexpr const char* SERVICE_LOGS_TAIL = "service-logs-tail";
// delete and purge are separate keys for each kind, so they take four rows; nothing here makes one
// an alias of the other.
inline constexpr const char* APPLICATION_LOGS_DELETE = "application-logs-delete";
inline constexpr const char* SERVICE_LOGS_DELETE = "service-logs-delete";
inline constexpr const char* APPLICATION_LOGS_PURGE = "application-logs-purge";
inline constexpr const char* SERVICE_LOGS_PURGE = "service-logs-purge";
inline constexpr const char* APPLICATION_DATAMOUNT_DOWNLOAD = "application-datamount-download";
inline constexpr const char* SERVICE_DATAMOUNT_DOWNLOAD = "service-datamount-download";
// appdata has view, upload and delete but no download, while datamount has download alone, so the
// actions of one family cannot be assumed for the other.
inline constexpr const char* APPLICATION_APPDATA_VIEW = "application-appdata-view";
inline constexpr const char* SERVICE_APPDATA_VIEW = "service-appdata-view";
inline constexpr const char* APPLICATION_APPDATA_UPLOAD = "application-appdata-upload";
inline constexpr const char* SERVICE_APPDATA_UPLOAD = "service-appdata-upload";
inline constexpr const char* APPLICATION_APPDATA_DELETE = "application-appdata-delete";
inline constexpr const char* SERVICE_APPDATA_DELETE = "service-appdata-delete";
// The ospolicy keys exist for services alone; an application twin would need its own constants,
// TREE entries and rows.
inline constexpr const char* SERVICE_OSPOLICY_CREATE = "service-ospolicy-create";
inline constexpr const char* SERVICE_OSPOLICY_DELETE = "service-ospolicy-delete";
inline constexpr const char* SERVICE_OSPOLICY_LIST = "service-ospolicy-list";
// "cores" is plural in these keys and singular in "plt-core-list", so replacing the first word
// does not lead from one family to the other.
inline constexpr const char* APPLICATION_CORES_DOWNLOAD = "application-cores-download";
inline constexpr const char* SERVICE_CORES_DOWNLOAD = "service-cores-download";
inline constexpr const char* APPLICATION_CORES_LIST = "application-cores-list";
inline constexpr const char* SERVICE_CORES_LIST = "service-cores-list";
// A key without a hyphen, like "showguide": code that splits a key at its first hyphen has to
// allow for none. "vm-package" and "docker-package" are keys of their own, not forms of this one.
inline constexpr const char* PACKAGE = "package";
// Keys that begin with "plt-" have from two words, as here, to five, as in "plt-sign-pkg-ta-set",
// so a word's position does not tell whether it is the action.
inline constexpr const char* PLT_CAPABILITY = "plt-capability";
inline constexpr const char* PLT_RESET = "plt-reset";
inline constexpr const char* PLT_EVENTS = "plt-events";
inline constexpr const char* PLT_ERRORS_LIST = "plt-errors-list";
inline constexpr const char* PLT_ERRORS_FORWARD = "plt-errors-forward";
inline constexpr const char* PLT_ERRORS_DETAIL = "plt-errors-detail";
// The word after "filter" belongs to the key and is not an argument: each of the four filters
// needs its own row, and a fifth would need a new constant too.
inline constexpr const char* PLT_ERRORS_FILTER_CRITICAL = "plt-errors-filter-critical";
inline constexpr const char* PLT_ERRORS_FILTER_ERROR = "plt-errors-filter-error";
inline constexpr const char* PLT_ERRORS_FILTER_WARNING = "plt-errors-filter-warning";
inline constexpr const char* PLT_ERRORS_FILTER_KEYWORD = "plt-errors-filter-keyword";
inline constexpr const char* PLT_ERRORS_STATISTICS = "plt-errors-statistics";
inline constexpr const char* PLT_INFO = "plt-info";
inline constexpr const char* PLT_HEALTH = "plt-health";
inline constexpr const char* PLT_SCP = "plt-scp";
inline constexpr const char* PLT_DIAGNOSTICS = "plt-diagnostics";
inline constexpr const char* PLT_LOGS_DOWNLOAD = "plt-logs-download";
// "getlevel" is one word here, but "get-level" in SERVICE_INFRASTRUCTURE_LOGGER_GET_LEVEL. The
// spelling has to be taken from the constant, not from a similar key.
inline constexpr const char* PLT_LOGS_GETLEVEL = "plt-logs-getlevel";
inline constexpr const char* PLT_LOGS_SETLEVEL = "plt-logs-setlevel";
inline constexpr const char* PLT_NETWORK_GETCONFIG = "plt-network-getconfig";
inline constexpr const char* PLT_NETWORK_SETCONFIG = "plt-network-setconfig";
inline constexpr const char* PLT_NETWORK_GETMACREGISTRY = "plt-network-getmacregistry";
inline constexpr const char* PLT_NETWORK_GETPORTREGISTRY = "plt-network-getportregistry";
inline constexpr const char* PLT_NETWORK_GETDEFAULTNETWORK = "plt-network-getdefaultnetwork";
inline constexpr const char* PLT_NETWORK_SETDEFAULTNETWORK = "plt-network-setdefaultnetwork";
inline constexpr const char* PLT_NETWORK_LIST = "plt-network-list";
inline constexpr const char* PLT_NETWORK_INFO = "plt-network-info";
// Bridges have create, edit and delete keys, which "plt-network-" has no counterpart for without
// the word "bridge". The changing action is "edit" here and "update" in the provisioning keys.
inline constexpr const char* PLT_NETWORK_BRIDGE_LIST = "plt-network-bridge-list";
inline constexpr const char* PLT_NETWORK_BRIDGE_INFO = "plt-network-bridge-info";
inline constexpr const char* PLT_NETWORK_BRIDGE_CREATE = "plt-network-bridge-create";
inline constexpr const char* PLT_NETWORK_BRIDGE_EDIT = "plt-network-bridge-edit";
inline constexpr const char* PLT_NETWORK_BRIDGE_DELETE = "plt-network-bridge-delete";
inline constexpr const char* PLT_CERT_SET = "plt-cert-set";
inline constexpr const char* PLT_CERT_GET = "plt-cert-get";
inline constexpr const char* PLT_CERT_DELETE = "plt-cert-delete";
inline constexpr const char* PLT_DEVICE_LIST = "plt-device-list";
// Besides "application-local_install" this is the only key with an underscore in its text.
inline constexpr const char* PLT_DEVICE_GET_CONFIG = "plt-device-get_config";
inline constexpr const char* PLT_SIGN_PKG_ENABLE = "plt-sign-pkg-enable";
inline constexpr const char* PLT_SIGN_PKG_DISABLE = "plt-sign-pkg-disable";
inline constexpr const char* PLT_SIGN_PKG_GET = "plt-sign-pkg-get";
// With "ta" the actions are set, get and delete; without it they are enable, disable and get.
// "plt-sign-pkg-get" and "plt-sign-pkg-ta-get" are easily mixed up, and a row that names the wrong
// constant still compiles.
inline constexpr const char* PLT_SIGN_PKG_TA_SET = "plt-sign-pkg-ta-set";
inline constexpr const char* PLT_SIGN_PKG_TA_GET = "plt-sign-pkg-ta-get";
inline constexpr const char* PLT_SIGN_PKG_TA_DELETE = "plt-sign-pkg-ta-delete";
inline constexpr const char* PLT_TS_LIST = "plt-ts-list";
inline constexpr const char* PLT_TS_CREATE = "plt-ts-create";
inline constexpr const char* PLT_TS_DELETE = "plt-ts-delete";
inline constexpr const char* PLT_TS_DOWNLOAD = "plt-ts-download";
inline constexpr const char* PLT_CORE_LIST = "plt-core-list";
// The "plt-core-" keys include a delete, which the application and service "cores" keys lack.
inline constexpr const char* PLT_CORE_DELETE = "plt-core-delete";
inline constexpr const char* PLT_CORE_DOWNLOAD = "plt-core-download";
inline constexpr const char* PLT_RSMGR_PROFILES = "plt-rsmgr-profiles";
inline constexpr const char* PLT_RSMGR_ALLOCATIONS = "plt-rsmgr-allocations";
inline constexpr const char* PLT_AC_GETCONFIG = "plt-ac-getconfig";
inline constexpr const char* PLT_AC_SETCONFIG = "plt-ac-setconfig";
inline constexpr const char* PLT_AC_DB_GETDB = "plt-ac-db-getdb";
inline constexpr const char* PLT_VELKMETRICS = "plt-velkmetrics";
inline constexpr const char* PLT_DOCKER_OPTS = "plt-docker-opts";
// The cartridge keys share list, install, uninstall, upgrade and info with the application keys
// but have no run, start or stop.
inline constexpr const char* CARTRIDGE_LIST = "cartridge-list";
inline constexpr const char* CARTRIDGE_INSTALL = "cartridge-install";
inline constexpr const char* CARTRIDGE_UNINSTALL = "cartridge-uninstall";
inline constexpr const char* CARTRIDGE_UPGRADE = "cartridge-upgrade";
inline constexpr const char* CARTRIDGE_INFO = "cartridge-info";
// "service" is the second word here, so a test for the prefix "service-" passes over these keys,
// though it does match the "service-infrastructure-" keys below.
inline constexpr const char* VUNDPORTAL_SERVICE_LIST = "vundportal-service-list";
inline constexpr const char* VUNDPORTAL_SERVICE_INSTALL = "vundportal-service-install";
inline constexpr const char* VUNDPORTAL_SERVICE_INFO = "vundportal-service-info";
inline constexpr const char* SERVICE_INFRASTRUCTURE_METRICS = "service-infrastructure-metrics";
// The provisioning keys put the action last, after the thing it acts on, and are grouped by
// action: create, info, delete, then update.
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_CREATE =
    "service-infrastructure-provisioning-dataschemas-create";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_CREATE =
    "service-infrastructure-provisioning-devicetypes-create";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_CREATE =
    "service-infrastructure-provisioning-devices-create";
// This key ends in "publish-create" and is distinct from both
// "service-infrastructure-messaging-topics-create" and
// "service-infrastructure-messaging-websocket-publish", each of which has its own constant below.
inline constexpr const char* SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_PUBLISH_CREATE =
    "service-infrastructure-messaging-topics-publish-create";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_INFO =
    "service-infrastructure-provisioning-dataschemas-info";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_INFO =
    "service-infrastructure-provisioning-devicetypes-info";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_INFO =
    "service-infrastructure-provisioning-devices-info";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_DELETE =
    "service-infrastructure-provisioning-dataschemas-delete";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_DELETE =
    "service-infrastructure-provisioning-devicetypes-delete";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_DELETE =
    "service-infrastructure-provisioning-devices-delete";
inline constexpr const char* SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_DELETE =
    "service-infrastructure-messaging-topics-delete";
// Only data schemas and device types have an update key in this group; the one for devices stands
// among the keys that only the map holds.
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_UPDATE =
    "service-infrastructure-provisioning-dataschemas-update";
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_UPDATE =
    "service-infrastructure-provisioning-devicetypes-update";
inline constexpr const char* SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE =
    "service-infrastructure-messaging-topics-create";
inline constexpr const char* SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_SUBSCRIBE =
    "service-infrastructure-messaging-websocket-subscribe";
inline constexpr const char* SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_PUBLISH =
    "service-infrastructure-messaging-websocket-publish";
inline constexpr const char* SERVICE_INFRASTRUCTURE_LOGSERVICE = "service-infrastructure-logservice";
inline constexpr const char* VM_PARSE = "vm-parse";
inline constexpr const char* VM_PACKAGE = "vm-package";
inline constexpr const char* DOCKER_PACKAGE = "docker-package";
inline constexpr const char* DOCKER_SIGN = "docker-sign";
inline constexpr const char* LAYER_LIST = "layer-list";
inline constexpr const char* LAYER_ADD = "layer-add";
// The last constant of the first group. TREE's size of 152 has to grow with every key added above:
// with more entries than its size the array does not compile, and with fewer the rest are null
// pointers, which must not be turned into a std::string.
inline constexpr const char* LAYER_DELETE = "layer-delete";

// Keys that no command of the tree forms: handlers run them for other commands.
inline constexpr const char* APPLICATION_REINSTALL = "application-reinstall";
// The split into two groups does not affect the lookup, which finds any key that has a row. A key
// that a command of the tree comes to use moves from MAP_ONLY to TREE, and both sizes change.
inline constexpr const char* APPLICATION_DOWNLOAD = "application-download";
inline constexpr const char* SERVICE_REINSTALL = "service-reinstall";
inline constexpr const char* SERVICE_DOWNLOAD = "service-download";
// With this key devices have the same four provisioning actions as data schemas and device types,
// but the update is listed in MAP_ONLY instead of TREE.
inline constexpr const char* SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_UPDATE =
    "service-infrastructure-provisioning-devices-update";
// "logger" here and "logservice" in the first group are different words and different keys;
// neither is a prefix of the other.
inline constexpr const char* SERVICE_INFRASTRUCTURE_LOGGER_GET_LEVEL = "service-infrastructure-logger-get-level";
inline constexpr const char* SERVICE_INFRASTRUCTURE_LOGGER_SET_LEVEL = "service-infrastructure-logger-set-level";
// "layer-delete" is the beginning of this key. The exact lookup keeps the two apart, but a prefix
// test would take one for the other. MAP_ONLY's size of 8 counts this group, so it changes with
// every constant added or removed here.
inline constexpr const char* LAYER_DELETE_ALL = "layer-delete-all";

// The keys that commands of the tree dispatch to.
inline constexpr std::array<const char*, 152> TREE = {
    SHOWGUIDE,
    APPLICATION_LIST,
    SERVICE_LIST,
    APPLICATION_INSTALL,
    SERVICE_INSTALL,
    APPLICATION_LOCAL_INSTALL,
    APPLICATION_RUN,
    SERVICE_RUN,
    APPLICATION_UNINSTALL,
    SERVICE_UNINSTALL,
    APPLICATION_UPGRADE,
    SERVICE_UPGRADE,
    APPLICATION_START,
    APPLICATION_STOP,
    APPLICATION_RESTART,
    APPLICATION_STATUS,
    APPLICATION_ACTIVATE,
    APPLICATION_DEACTIVATE,
    SERVICE_START,
    SERVICE_STOP,
    SERVICE_RESTART,
    SERVICE_STATUS,
    SERVICE_ACTIVATE,
    SERVICE_DEACTIVATE,
    APPLICATION_INFO,
    SERVICE_INFO,
    APPLICATION_GETCONFIG,
    SERVICE_GETCONFIG,
    APPLICATION_SETCONFIG,
    SERVICE_SETCONFIG,
    APPLICATION_CONSOLE,
    APPLICATION_SESSION,
    SERVICE_CONSOLE,
    APPLICATION_EXEC,
    SERVICE_EXEC,
    APPLICATION_METRICS,
    SERVICE_METRICS,
    APPLICATION_LOGS_INFO,
    SERVICE_LOGS_INFO,
    APPLICATION_LOGS_DOWNLOAD,
    SERVICE_LOGS_DOWNLOAD,
    APPLICATION_LOGS_TAIL,
    SERVICE_LOGS_TAIL,
    APPLICATION_LOGS_DELETE,
    SERVICE_LOGS_DELETE,
    APPLICATION_LOGS_PURGE,
    SERVICE_LOGS_PURGE,
    APPLICATION_DATAMOUNT_DOWNLOAD,
    SERVICE_DATAMOUNT_DOWNLOAD,
    APPLICATION_APPDATA_VIEW,
    SERVICE_APPDATA_VIEW,
    APPLICATION_APPDATA_UPLOAD,
    SERVICE_APPDATA_UPLOAD,
    APPLICATION_APPDATA_DELETE,
    SERVICE_APPDATA_DELETE,
    SERVICE_OSPOLICY_CREATE,
    SERVICE_OSPOLICY_DELETE,
    SERVICE_OSPOLICY_LIST,
    APPLICATION_CORES_DOWNLOAD,
    SERVICE_CORES_DOWNLOAD,
    APPLICATION_CORES_LIST,
    SERVICE_CORES_LIST,
    PACKAGE,
    PLT_CAPABILITY,
    PLT_RESET,
    PLT_EVENTS,
    PLT_ERRORS_LIST,
    PLT_ERRORS_FORWARD,
    PLT_ERRORS_DETAIL,
    PLT_ERRORS_FILTER_CRITICAL,
    PLT_ERRORS_FILTER_ERROR,
    PLT_ERRORS_FILTER_WARNING,
    PLT_ERRORS_FILTER_KEYWORD,
    PLT_ERRORS_STATISTICS,
    PLT_INFO,
    PLT_HEALTH,
    PLT_SCP,
    PLT_DIAGNOSTICS,
    PLT_LOGS_DOWNLOAD,
    PLT_LOGS_GETLEVEL,
    PLT_LOGS_SETLEVEL,
    PLT_NETWORK_GETCONFIG,
    PLT_NETWORK_SETCONFIG,
    PLT_NETWORK_GETMACREGISTRY,
    PLT_NETWORK_GETPORTREGISTRY,
    PLT_NETWORK_GETDEFAULTNETWORK,
    PLT_NETWORK_SETDEFAULTNETWORK,
    PLT_NETWORK_LIST,
    PLT_NETWORK_INFO,
    PLT_NETWORK_BRIDGE_LIST,
    PLT_NETWORK_BRIDGE_INFO,
    PLT_NETWORK_BRIDGE_CREATE,
    PLT_NETWORK_BRIDGE_EDIT,
    PLT_NETWORK_BRIDGE_DELETE,
    PLT_CERT_SET,
    PLT_CERT_GET,
    PLT_CERT_DELETE,
    PLT_DEVICE_LIST,
    PLT_DEVICE_GET_CONFIG,
    PLT_SIGN_PKG_ENABLE,
    PLT_SIGN_PKG_DISABLE,
    PLT_SIGN_PKG_GET,
    PLT_SIGN_PKG_TA_SET,
    PLT_SIGN_PKG_TA_GET,
    PLT_SIGN_PKG_TA_DELETE,
    PLT_TS_LIST,
    PLT_TS_CREATE,
    PLT_TS_DELETE,
    PLT_TS_DOWNLOAD,
    PLT_CORE_LIST,
    PLT_CORE_DELETE,
    PLT_CORE_DOWNLOAD,
    PLT_RSMGR_PROFILES,
    PLT_RSMGR_ALLOCATIONS,
    PLT_AC_GETCONFIG,
    PLT_AC_SETCONFIG,
    PLT_AC_DB_GETDB,
    PLT_VELKMETRICS,
    PLT_DOCKER_OPTS,
    CARTRIDGE_LIST,
    CARTRIDGE_INSTALL,
    CARTRIDGE_UNINSTALL,
    CARTRIDGE_UPGRADE,
    CARTRIDGE_INFO,
    VUNDPORTAL_SERVICE_LIST,
    VUNDPORTAL_SERVICE_INSTALL,
    VUNDPORTAL_SERVICE_INFO,
    SERVICE_INFRASTRUCTURE_METRICS,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_CREATE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_CREATE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_CREATE,
    SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_PUBLISH_CREATE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_INFO,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_INFO,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_INFO,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_DELETE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_DELETE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_DELETE,
    SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_DELETE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DATASCHEMAS_UPDATE,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICETYPES_UPDATE,
    SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE,
    SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_SUBSCRIBE,
    SERVICE_INFRASTRUCTURE_MESSAGING_WEBSOCKET_PUBLISH,
    SERVICE_INFRASTRUCTURE_LOGSERVICE,
    VM_PARSE,
    VM_PACKAGE,
    DOCKER_PACKAGE,
    DOCKER_SIGN,
    LAYER_LIST,
    LAYER_ADD,
    LAYER_DELETE,
};
// The keys that only the command map holds.
inline constexpr std::array<const char*, 8> MAP_ONLY = {
    APPLICATION_REINSTALL,
    APPLICATION_DOWNLOAD,
    SERVICE_REINSTALL,
    SERVICE_DOWNLOAD,
    SERVICE_INFRASTRUCTURE_PROVISIONING_DEVICES_UPDATE,
    SERVICE_INFRASTRUCTURE_LOGGER_GET_LEVEL,
    SERVICE_INFRASTRUCTURE_LOGGER_SET_LEVEL,
    LAYER_DELETE_ALL,
};

}  // namespace zarn::dispatch::keys

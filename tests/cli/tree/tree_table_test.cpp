// The whole tree: every command is reachable by its names and its aliases, and every
// dispatching command forms the key of its row.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tree/tree.hpp"
#include "config/config_manager.hpp"
#include "tree_fixture.hpp"

namespace zarn::cli {
namespace {

// One command without subcommands, written three ways. The shape test compares path and key with
// the tree, and the run test feeds path and aliasPath to the parser. The fields are read as C
// strings, so none may be null.
struct Row {
  const char* path;
  // A level without an alias repeats its name: "application cores list" becomes "app cores li",
  // since cores has none.
  const char* aliasPath;  // the same command through every alias on the way
  // This has to be written out because it doesn't always follow from the path. "service
  // objectstore policy create" has the key service-ospolicy-create, platform commands start with
  // plt, and "messaging topics publish" ends in publish-create.
  const char* key;        // empty for a direct action
};

// The rows must stand in the order in which Walk meets the commands: depth first, each level in
// its listing order. A new command therefore goes in at its own place, not at the end, and the
// totals in the shape test change with it: 164 rows, 152 keys and, for a new group, 44 groups.
const std::vector<Row>& rows() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid and later calls cost nothing.
  static const std::vector<Row> r = {
      {"debug on", "dbg on", ""},
      {"debug off", "dbg off", ""},
      {"errorcodes", "err", ""},
      {"showguide", "guide", "showguide"},
      {"application list", "app li", "application-list"},
      {"application run", "app r", "application-run"},
      {"application install", "app in", "application-install"},
      {"application local_install", "app lin", "application-local_install"},
      {"application start", "app sta", "application-start"},
      {"application stop", "app stp", "application-stop"},
      {"application restart", "app rs", "application-restart"},
      {"application status", "app sts", "application-status"},
      {"application info", "app inf", "application-info"},
      {"application activate", "app act", "application-activate"},
      {"application deactivate", "app deact", "application-deactivate"},
      {"application uninstall", "app unin", "application-uninstall"},
      {"application upgrade", "app upgr", "application-upgrade"},
      {"application getconfig", "app getconf", "application-getconfig"},
      {"application setconfig", "app setconf", "application-setconfig"},
      {"application logs info", "app lgs inf", "application-logs-info"},
      {"application logs tail", "app lgs tllg", "application-logs-tail"},
      {"application logs download", "app lgs dwnld", "application-logs-download"},
      {"application logs delete", "app lgs del", "application-logs-delete"},
      {"application logs purge", "app lgs prg", "application-logs-purge"},
      {"application cores download", "app cores dwnld", "application-cores-download"},
      {"application cores list", "app cores li", "application-cores-list"},
      {"application datamount download", "app dm dnld", "application-datamount-download"},
      {"application appdata view", "app appdata vi", "application-appdata-view"},
      {"application appdata upload", "app appdata upload", "application-appdata-upload"},
      {"application appdata delete", "app appdata del", "application-appdata-delete"},
      {"application console", "app con", "application-console"},
      {"application session", "app s", "application-session"},
      {"application exec", "app ex", "application-exec"},
      {"application metrics", "app met", "application-metrics"},
      {"service list", "svc li", "service-list"},
      {"service run", "svc r", "service-run"},
      {"service install", "svc in", "service-install"},
      {"service start", "svc sta", "service-start"},
      {"service stop", "svc stp", "service-stop"},
      {"service restart", "svc rs", "service-restart"},
      {"service status", "svc sts", "service-status"},
      {"service info", "svc inf", "service-info"},
      {"service activate", "svc act", "service-activate"},
      {"service deactivate", "svc deact", "service-deactivate"},
      {"service uninstall", "svc unin", "service-uninstall"},
      {"service upgrade", "svc upgr", "service-upgrade"},
      {"service getconfig", "svc getconf", "service-getconfig"},
      {"service setconfig", "svc setconf", "service-setconfig"},
      {"service infrastructure nbi init", "svc infra nbi in", ""},
      {"service infrastructure metrics", "svc infra met", "service-infrastructure-metrics"},
      {"service infrastructure provisioning dataschemas create", "svc infra prov ds cr",
       "service-infrastructure-provisioning-dataschemas-create"},
      {"service infrastructure provisioning dataschemas info", "svc infra prov ds inf",
       "service-infrastructure-provisioning-dataschemas-info"},
      {"service infrastructure provisioning dataschemas delete", "svc infra prov ds del",
       "service-infrastructure-provisioning-dataschemas-delete"},
      {"service infrastructure provisioning dataschemas update", "svc infra prov ds up",
       "service-infrastructure-provisioning-dataschemas-update"},
      {"service infrastructure provisioning devicetypes create", "svc infra prov dt cr",
       "service-infrastructure-provisioning-devicetypes-create"},
      {"service infrastructure provisioning devicetypes info", "svc infra prov dt inf",
       "service-infrastructure-provisioning-devicetypes-info"},
      {"service infrastructure provisioning devicetypes update", "svc infra prov dt up",
       "service-infrastructure-provisioning-devicetypes-update"},
      {"service infrastructure provisioning devicetypes delete", "svc infra prov dt del",
       "service-infrastructure-provisioning-devicetypes-delete"},
      {"service infrastructure provisioning devices create", "svc infra prov dev cr",
       "service-infrastructure-provisioning-devices-create"},
      {"service infrastructure provisioning devices info", "svc infra prov dev inf",
       "service-infrastructure-provisioning-devices-info"},
      {"service infrastructure provisioning devices delete", "svc infra prov dev del",
       "service-infrastructure-provisioning-devices-delete"},
      {"service infrastructure messaging topics create", "svc infra msg top cr",
       "service-infrastructure-messaging-topics-create"},
      {"service infrastructure messaging topics delete", "svc infra msg top del",
       "service-infrastructure-messaging-topics-delete"},
      {"service infrastructure messaging topics publish", "svc infra msg top pub",
       "service-infrastructure-messaging-topics-publish-create"},
      {"service infrastructure messaging websocket subscribe", "svc infra msg ws sub",
       "service-infrastructure-messaging-websocket-subscribe"},
      {"service infrastructure messaging websocket publish", "svc infra msg ws pub",
       "service-infrastructure-messaging-websocket-publish"},
      {"service infrastructure logservice", "svc infra logservice", "service-infrastructure-logservice"},
      {"service logs info", "svc lgs inf", "service-logs-info"},
      {"service logs tail", "svc lgs tllg", "service-logs-tail"},
      {"service logs download", "svc lgs dwnld", "service-logs-download"},
      {"service logs delete", "svc lgs del", "service-logs-delete"},
      {"service logs purge", "svc lgs prg", "service-logs-purge"},
      {"service cores download", "svc cores dwnld", "service-cores-download"},
      {"service cores list", "svc cores li", "service-cores-list"},
      {"service objectstore policy create", "svc obj p c", "service-ospolicy-create"},
      {"service objectstore policy delete", "svc obj p del", "service-ospolicy-delete"},
      {"service objectstore policy list", "svc obj p li", "service-ospolicy-list"},
      {"service datamount download", "svc dm dnld", "service-datamount-download"},
      {"service appdata view", "svc appdata vi", "service-appdata-view"},
      {"service appdata upload", "svc appdata upload", "service-appdata-upload"},
      {"service appdata delete", "svc appdata del", "service-appdata-delete"},
      {"service console", "svc con", "service-console"},
      {"service exec", "svc ex", "service-exec"},
      {"service metrics", "svc met", "service-metrics"},
      {"package", "pkg", "package"},
      {"platform resourcemanager profiles", "plt rsmgr rp", "plt-rsmgr-profiles"},
      {"platform resourcemanager allocations", "plt rsmgr alc", "plt-rsmgr-allocations"},
      {"platform docker-opts", "plt d", "plt-docker-opts"},
      {"platform autoconfigcli db getdb", "plt ac db gdb", "plt-ac-db-getdb"},
      {"platform autoconfigcli getconfig", "plt ac gc", "plt-ac-getconfig"},
      {"platform autoconfigcli setconfig", "plt ac sc", "plt-ac-setconfig"},
      {"platform tech-support list", "plt ts li", "plt-ts-list"},
      {"platform tech-support create", "plt ts c", "plt-ts-create"},
      {"platform tech-support delete", "plt ts d", "plt-ts-delete"},
      {"platform tech-support download", "plt ts dnld", "plt-ts-download"},
      {"platform certificate get", "plt cert g", "plt-cert-get"},
      {"platform certificate set", "plt cert s", "plt-cert-set"},
      {"platform certificate delete", "plt cert d", "plt-cert-delete"},
      {"platform signedpackages enable", "plt signpkg e", "plt-sign-pkg-enable"},
      {"platform signedpackages disable", "plt signpkg d", "plt-sign-pkg-disable"},
      {"platform signedpackages get", "plt signpkg g", "plt-sign-pkg-get"},
      {"platform signedpackages trustanchor get", "plt signpkg ta g", "plt-sign-pkg-ta-get"},
      {"platform signedpackages trustanchor set", "plt signpkg ta s", "plt-sign-pkg-ta-set"},
      {"platform signedpackages trustanchor delete", "plt signpkg ta d", "plt-sign-pkg-ta-delete"},
      {"platform device list", "plt dvc li", "plt-device-list"},
      {"platform device get_config", "plt dvc getcfg", "plt-device-get_config"},
      {"platform network list", "plt nw li", "plt-network-list"},
      {"platform network info", "plt nw inf", "plt-network-info"},
      {"platform network getconfig", "plt nw gconf", "plt-network-getconfig"},
      {"platform network setconfig", "plt nw sconf", "plt-network-setconfig"},
      {"platform network getmacregistry", "plt nw macreg", "plt-network-getmacregistry"},
      {"platform network getportregistry", "plt nw portreg", "plt-network-getportregistry"},
      {"platform network getdefaultnetwork", "plt nw gdn", "plt-network-getdefaultnetwork"},
      {"platform network setdefaultnetwork", "plt nw sdn", "plt-network-setdefaultnetwork"},
      {"platform network bridge list", "plt nw br li", "plt-network-bridge-list"},
      {"platform network bridge info", "plt nw br inf", "plt-network-bridge-info"},
      {"platform network bridge create", "plt nw br c", "plt-network-bridge-create"},
      {"platform network bridge edit", "plt nw br ed", "plt-network-bridge-edit"},
      {"platform network bridge delete", "plt nw br d", "plt-network-bridge-delete"},
      {"platform core list", "plt core li", "plt-core-list"},
      {"platform core delete", "plt core d", "plt-core-delete"},
      {"platform core download", "plt core dnld", "plt-core-download"},
      {"platform logs download", "plt logs dwnld", "plt-logs-download"},
      {"platform logs getlevel", "plt logs gl", "plt-logs-getlevel"},
      {"platform logs setlevel", "plt logs sl", "plt-logs-setlevel"},
      {"platform diagnostics", "plt diag", "plt-diagnostics"},
      {"platform capability", "plt cap", "plt-capability"},
      {"platform velkmetrics", "plt velkmet", "plt-velkmetrics"},
      {"platform reset", "plt rset", "plt-reset"},
      {"platform events", "plt ev", "plt-events"},
      {"platform errors list", "plt err li", "plt-errors-list"},
      {"platform errors forward", "plt err fwd", "plt-errors-forward"},
      {"platform errors detail", "plt err d", "plt-errors-detail"},
      {"platform errors filter critical", "plt err flt cr", "plt-errors-filter-critical"},
      {"platform errors filter error", "plt err flt err", "plt-errors-filter-error"},
      {"platform errors filter warning", "plt err flt warn", "plt-errors-filter-warning"},
      {"platform errors filter keyword", "plt err flt key", "plt-errors-filter-keyword"},
      {"platform errors statistics", "plt err stat", "plt-errors-statistics"},
      {"platform health", "plt hlt", "plt-health"},
      {"platform info", "plt inf", "plt-info"},
      {"platform scp", "plt scp", "plt-scp"},
      {"cartridge list", "cr li", "cartridge-list"},
      {"cartridge install", "cr in", "cartridge-install"},
      {"cartridge uninstall", "cr unin", "cartridge-uninstall"},
      {"cartridge upgrade", "cr upgr", "cartridge-upgrade"},
      {"cartridge info", "cr inf", "cartridge-info"},
      {"vundportal init", "vundp in", ""},
      {"vundportal service install", "vundp svc in", "vundportal-service-install"},
      {"vundportal service list", "vundp svc li", "vundportal-service-list"},
      {"vundportal service info", "vundp svc inf", "vundportal-service-info"},
      {"profiles list", "pr l", ""},
      {"profiles show", "pr s", ""},
      {"profiles create", "pr c", ""},
      {"profiles activate", "pr a", ""},
      {"profiles delete", "pr d", ""},
      {"profiles reset", "pr rs", ""},
      {"vm package", "vm pkg", "vm-package"},
      {"vm parse", "vm prs", "vm-parse"},
      {"docker package", "dkr pkg", "docker-package"},
      {"docker init", "dkr in", ""},
      {"docker sign", "dkr s", "docker-sign"},
      {"layer list", "lr l", "layer-list"},
      {"layer add", "lr a", "layer-add"},
      {"layer delete", "lr d", "layer-delete"},
  };
  return r;
}

// Splits a path at white space, so "plt nw br li" gives four words. Repeated blanks add no empty
// words, and an empty path gives an empty vector.
std::vector<std::string> words(const std::string& path) {
  std::istringstream in(path);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Flattens the command tree into a list that can be compared with the table row by row. Groups are
// only counted; commands without subcommands are kept with their full path.
struct Walk {
  int groups = 0;
  // The pointers refer to commands inside the walked tree and own nothing, so that tree must
  // outlive the Walk and must not be changed in the meantime.
  std::vector<std::pair<std::string, const Command*>> leaves;
  // Works depth first and passes the path so far down to each level. For debug it counts one group
  // and then adds "debug on" and "debug off" before it moves on to errorcodes, which makes these
  // three the leaves 0, 1 and 2.
  void visit(const std::vector<Command>& level, const std::string& path) {
    for (const auto& c : level) {
      // The top level starts with an empty path, so the first name gets no leading blank. Further
      // down, "application logs" and info make "application logs info", the form that the table
      // uses.
      std::string p = path.empty() ? c.name : path + " " + c.name;
      // What counts as a leaf is decided by the subcommands alone, not by whether an action is
      // set. The test checks the action separately.
      if (c.Subcommands().empty()) {
        leaves.emplace_back(p, &c);
      } else {
        ++groups;
        visit(c.Subcommands(), p);
      }
    }
  }
};

// Compares the tree with the table without parsing a command line: each action is called directly,
// which tests how the key is formed apart from how names and aliases are found.
TEST(CommandTree, ShapeAndKeysMatchTheTable) {
  std::string dispatched;
  tree::Bindings b;
  // Bindings carries no configuration in this test, so only actions that go straight to dispatch
  // can be called.
  b.dispatch = [&](Context& ctx) {
    dispatched = ctx.commandName;
    return 0;
  };
  // Must stay in scope to the end of the test, since the leaves point into it.
  const std::vector<Command> top = tree::TopLevelCommands(b);
  Walk walk;
  walk.visit(top, "");
  // A wrong group count doesn't stop the test, as nothing below is indexed by it.
  EXPECT_EQ(walk.groups, 44);
  // Both sizes are asserted because the loop uses one index for the two lists. With fewer leaves
  // than rows, walk.leaves[i] would read past the end.
  ASSERT_EQ(walk.leaves.size(), 164u);
  ASSERT_EQ(rows().size(), 164u);

  // Collects the keys seen in the table; a set drops duplicates, so two rows with the same key
  // would make the final count too small.
  std::set<std::string> keys;
  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    SCOPED_TRACE(row.path);
    // Leaves come in listing order, so the table also pins the order of every level.
    EXPECT_EQ(walk.leaves[i].first, row.path);
    const Command& c = *walk.leaves[i].second;
    // Checked for direct actions too, before they are skipped, so every leaf of the tree must have
    // something to run.
    ASSERT_TRUE(static_cast<bool>(c.action));
    if (*row.key == '\0') continue;  // direct actions need a configuration; run below
    // Without this, a command that never dispatched would be compared with the key of the previous
    // row.
    dispatched.clear();
    // The test puts no name into this context, so the key that the dispatch function reads must
    // have been set by the action itself.
    Context ctx;
    EXPECT_EQ(c.action(ctx), 0);
    EXPECT_EQ(dispatched, row.key);
    keys.insert(row.key);
  }
  // 12 of the 164 rows have an empty key: debug on and off, errorcodes, three init commands and
  // six under profiles. That leaves 152, so the count holds only if no two dispatching commands
  // share a key.
  EXPECT_EQ(keys.size(), 152u);
}

// Sends complete command lines through the application, so names, aliases, group hooks and
// argument checks all take part. It needs the private home and a loaded configuration, because the
// hooks work on cfg.
TEST(CommandTree, EveryDispatchingCommandRunsByNameAndByAlias) {
  testing::TempHome home;
  config::ConfigManager cfg;
  ASSERT_FALSE(cfg.Init());
  // Complete gateway settings and a token: the gateway set-up asks no device.
  ASSERT_FALSE(cfg.SetMiddleware({"127.0.0.1", "40001", "/api/v1/mw/", "https", "token"}));
  std::string dispatched;
  std::vector<std::string> args;
  tree::Bindings b;
  b.cfg = &cfg;
  b.dispatch = [&](Context& ctx) {
    dispatched = ctx.commandName;
    // Copied out of the context so that the arguments can be compared after Run has returned.
    args = ctx.args;
    return 0;
  };
  // The same app handles every command line of the test, so a run that left something behind in
  // the tree could show up as a failure in a later row.
  App app = tree::MakeApp(b);
  std::ostringstream out;
  app.writer = &out;

  for (const Row& row : rows()) {
    // Rows without a key never reach the dispatch function, so there would be nothing to compare.
    if (*row.key == '\0') continue;
    // Each row is run twice, first by its names and then by its aliases: 152 rows make 304 runs.
    // Both must end in the same key, so "platform network bridge list" and "plt nw br li" both
    // give plt-network-bridge-list.
    for (const char* path : {row.path, row.aliasPath}) {
      SCOPED_TRACE(path);
      std::vector<std::string> argv = {"zarnctl"};
      // The words become separate arguments, as a shell would pass them. For "plt nw br li" argv
      // ends up with eight entries: the program name, four words and the three arguments added
      // next.
      for (auto& w : words(path)) argv.push_back(w);
      // Enough positional arguments for the longest specification.
      for (const char* a : {"a1", "a2", "a3"}) argv.push_back(a);
      // This is what shows that the handler ran in this round, since args keeps its value from the
      // run before.
      dispatched.clear();
      // Emptied so that the message of a failed status check shows the output of this command line
      // alone.
      out.str("");
      // The 0 comes from the dispatch function. A usage error, such as a wrong number of
      // arguments, would give another status.
      EXPECT_EQ(app.Run(argv), 0) << out.str();
      EXPECT_EQ(dispatched, row.key);
      // No word of the path may be left among the arguments, and none of the three may be lost.
      // The extra parentheses keep the macro from splitting the braced list at its commas.
      EXPECT_EQ(args, (std::vector<std::string>{"a1", "a2", "a3"}));
    }
  }
}

}  // namespace
}  // namespace zarn::cli

/*
 * Checks the key lists in two ways: by counting and sampling the distinct keys, and by running the
 * command tree to see which keys it really forms. The second check swaps the dispatcher for a
 * lambda that notes ctx.commandName, so no handler runs, and then compares the notes with
 * keys::TREE in both directions.
 */
#include "dispatch/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/tree/tree.hpp"

namespace zarn::dispatch {
namespace {

TEST(DispatchKeys, OneHundredSixtyDistinctKeys) {
  std::set<std::string> unique(keys::TREE.begin(), keys::TREE.end());
  unique.insert(keys::MAP_ONLY.begin(), keys::MAP_ONLY.end());
  // The set swallows duplicates, so a key repeated within a list or shared by both makes the size
  // fall below 160.
  EXPECT_EQ(unique.size(), 160u);
  for (const char* k :
       {"application-reinstall", "service-download", "layer-delete-all",
        "service-infrastructure-provisioning-devices-update", "service-infrastructure-messaging-topics-publish-create",
        "application-local_install", "plt-device-get_config"}) {
    EXPECT_TRUE(unique.count(k)) << k;
  }
}

// Walks the command tree and runs every dispatching action with a recorder in place of the
// dispatcher: the keys that commands dispatch are exactly keys::TREE, each from one command.
TEST(DispatchKeys, CommandTreeFormsTheListedKeys) {
  // Full paths of the commands whose actions do not dispatch. The walk skips them, since calling
  // their actions would do the real work.
  const std::set<std::string> direct = {"debug on",        "debug off",         "errorcodes",
                                        "profiles create", "profiles activate", "profiles delete",
                                        "profiles reset",  "profiles show",     "profiles list",
                                        "docker init",     "vundportal init",   "service infrastructure nbi init"};
  std::vector<std::string> formed;
  cli::tree::Bindings b;
  b.dispatch = [&](cli::Context& ctx) {
    formed.push_back(ctx.commandName);
    return 0;
  };
  std::function<void(const std::vector<cli::Command>&, const std::string&)> walk =
      [&](const std::vector<cli::Command>& cmds, const std::string& parent) {
        for (const auto& c : cmds) {
          std::string path = parent.empty() ? c.name : parent + " " + c.name;
          if (!c.Subcommands().empty()) {
            // Only leaves are run: a command with subcommands is descended into, and an action of
            // its own is not called.
            walk(c.Subcommands(), path);
          } else if (c.action && !direct.count(path)) {
            cli::Context ctx;
            ctx.command = &c;
            c.action(ctx);
          }
        }
      };
  walk(cli::tree::TopLevelCommands(b), "");

  const std::set<std::string> treeKeys(keys::TREE.begin(), keys::TREE.end());
  std::set<std::string> got;
  // insert gives false in second for a key already seen, which is how two commands with one key
  // show up.
  for (const auto& k : formed) EXPECT_TRUE(got.insert(k).second) << "two commands dispatch to " << k;
  for (const auto& k : got) EXPECT_TRUE(treeKeys.count(k)) << "the tree forms an unknown key " << k;
  for (const auto& k : treeKeys) EXPECT_TRUE(got.count(k)) << "no command forms the key " << k;
}

}  // namespace
}  // namespace zarn::dispatch

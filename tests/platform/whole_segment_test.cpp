// Every command that puts a user's id or name into a device or gateway path, given a value that
// would be a whole segment of ".", ".." or nothing, or whose parts between "/" or "\" hold "." or
// "..": resolved or dropped on the way (by a device or proxy that decodes "%2F" before it routes,
// or reads "\" as "/", too), the request would reach another resource, so nothing is sent and the
// command fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_fixture.hpp"
#include "platform_fixture.hpp"

namespace zarn::platform {
namespace {

using testing::GatewayEnv;
using testing::Outcome;
using testing::Reply;

struct Row {
  std::vector<std::string> args;  // "{v}" is the value, "{file}" a JSON file
  std::string key{};              // instead of the command line: a key that no command forms
  // Whether the run with an acceptable value reaches a request that names it (a run whose other
  // input the device must accept first does not).
  bool reaches = true;
  // The value names a local file too: one that holds "/" is refused before the request.
  bool namesALocalFile = false;
  // The value is optional and an empty one stands for none (a list, or the question before the
  // delete of every unused layer): it goes into no path.
  bool emptyIsNone = false;
  // An empty value is refused by the command's own check, with its own line.
  bool emptyRefusedBefore = false;
  // A line goes out before the refusal: the payload file read, or the address.
  bool printsFirst = false;
};

std::vector<std::string> fill(const std::vector<std::string>& args, const std::string& value, const std::string& file) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a == "{v}" ? value : a == "{file}" ? file : a);
  return out;
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
  return out;
}

std::vector<Row> rowsOfTheAppOrServiceGroup(const std::string& group) {
  std::vector<Row> rows;
  for (const char* verb :
       {"start", "stop", "restart", "status", "info", "activate", "deactivate", "uninstall", "getconfig", "console"}) {
    rows.push_back({{group, verb, "{v}"}});
  }
  const std::vector<std::vector<std::string>> more = {
      {group, "upgrade", "{v}", "{file}"},
      {group, "setconfig", "{v}", "{file}"},
      {group, "logs", "info", "{v}"},
      {group, "logs", "tail", "{v}", "app.log", "5"},
      {group, "logs", "download", "{v}", "app.log"},
      {group, "logs", "delete", "{v}", "app.log"},
      {group, "logs", "purge", "{v}"},
      {group, "cores", "list", "{v}"},
      {group, "cores", "download", "{v}", "core.1"},
      {group, "appdata", "view", "{v}", "logs"},
      {group, "appdata", "upload", "{v}", "{file}", "in/x.json"},
      {group, "appdata", "delete", "{v}", "logs/x"},
      {group, "exec", "{v}", "ls"},
  };
  for (const auto& args : more) rows.push_back({args});
  // The download's file name "a/..b-datamount.tar.gz" is refused before the request.
  rows.push_back({.args = {group, "datamount", "download", "{v}"}, .namesALocalFile = true});
  return rows;
}

TEST(WholeSegmentValues, AreRefusedBeforeAnyRequestByEveryCommandThatPutsThemInAPath) {
  GatewayEnv g;
  const std::string file = g.env().home() + "/payload.json";
  fakes::WriteTestFile(file, "{\"name\":\"n\"}");

  std::vector<Row> rows = rowsOfTheAppOrServiceGroup("application");
  for (auto& r : rowsOfTheAppOrServiceGroup("service")) rows.push_back(std::move(r));
  const std::vector<Row> others = {
      {{"application", "session", "{v}"}},
      {{"application", "run", "{v}", "{file}"}},
      // Installed first, the bundle is refused by the device before the id is used in a path.
      {.args = {"service", "run", "{v}", "{file}"}, .reaches = false},
      {.args = {"{v}", "{file}"}, .key = "application-download"},
      {.args = {"{v}", "{file}"}, .key = "service-download"},
      {.args = {"{v}", "{file}"}, .key = "application-reinstall"},
      {.args = {"{v}", "{file}"}, .key = "service-reinstall"},
      {{"cartridge", "uninstall", "{v}"}},
      {{"cartridge", "upgrade", "{v}", "{file}"}},
      {{"cartridge", "info", "{v}"}},
      {.args = {"layer", "delete", "{v}"}, .emptyIsNone = true},
      {{"platform", "network", "info", "{v}"}},
      {{"platform", "network", "bridge", "info", "{v}"}},
      {.args = {"platform", "network", "bridge", "edit", "{v}", "{file}"}, .printsFirst = true},
      {{"platform", "network", "bridge", "delete", "{v}"}},
      {.args = {"platform", "errors", "detail", "{v}"}, .emptyRefusedBefore = true},
      {.args = {"platform", "velkmetrics", "{v}"}, .emptyIsNone = true},
      {.args = {"platform", "device", "list", "{v}"}, .emptyIsNone = true},
      {.args = {"service", "infrastructure", "metrics", "{v}"}, .printsFirst = true},
      {{"service", "infrastructure", "messaging", "topics", "create", "{v}"}},
      {{"service", "infrastructure", "messaging", "topics", "delete", "{v}"}},
      {{"service", "infrastructure", "messaging", "websocket", "subscribe", "{v}"}},
      {{"service", "infrastructure", "provisioning", "dataschemas", "info", "{v}"}},
      {{"service", "infrastructure", "provisioning", "dataschemas", "update", "{v}", "{}"}},
      {.args = {"{v}"}, .key = "service-infrastructure-provisioning-dataschemas-delete"},
      {{"service", "infrastructure", "provisioning", "devicetypes", "info", "{v}"}},
      {{"service", "infrastructure", "provisioning", "devicetypes", "update", "{v}", "{}"}},
      {{"service", "infrastructure", "provisioning", "devicetypes", "delete", "{v}"}},
      {{"service", "infrastructure", "provisioning", "devices", "info", "{v}"}},
      {.args = {"{v}", "{}"}, .key = "service-infrastructure-provisioning-devices-update"},
      {{"service", "infrastructure", "provisioning", "devices", "delete", "{v}"}},
      {{"service", "objectstore", "policy", "delete", "{v}"}},
      {{"service", "infrastructure", "logservice", "--service", "{v}"}},
      {{"service", "infrastructure", "logservice", "--service", "s", "--module", "{v}", "--level", "debug"}},
      {.args = {"{v}", "m"}, .key = "service-infrastructure-logger-get-level"},
      {.args = {"s", "{v}"}, .key = "service-infrastructure-logger-get-level"},
      {.args = {"{v}", "m", "debug"}, .key = "service-infrastructure-logger-set-level"},
      {.args = {"s", "{v}", "debug"}, .key = "service-infrastructure-logger-set-level"},
  };
  rows.insert(rows.end(), others.begin(), others.end());

  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) g.device().On(method, "*", Reply::Json(404, "{}"));
  g.OnAny(Reply::Json(404, "{}"));
  // Interactive runs print the refusal line; non-interactive ones put it into the report alone.
  for (const bool interactive : {true, false}) {
    g.SetInteractive(interactive);
    for (const auto& row : rows) {
      for (const std::string value :
           {".", "..", "", "zz/../a1", "a/.", "./a", "zz\\..\\a1", "..\\a", "a\\.", "a/..b", "a\\..b"}) {
        const std::vector<std::string> args = fill(row.args, value, file);
        SCOPED_TRACE((interactive ? "interactive " : "") + (row.key.empty() ? "" : row.key + " ") + joined(args));
        g.env().WriteConfig(g.Config());
        g.device().ClearRequests();
        g.gateway().ClearRequests();
        Outcome o = row.key.empty() ? g.Run(args) : g.RunKey(row.key, args);
        const std::string line =
            "Refused the id or name \"" + value + "\": the request would reach another resource than the one named\n";
        auto sent = g.device().Requests();
        for (const auto& r : g.gateway().Requests()) sent.push_back(r);
        if (value == "a/..b" || value == "a\\..b") {
          // Its parts climb nowhere: one segment, escaped, the device or gateway receives it as a name.
          EXPECT_EQ(o.out.find("Refused the id or name"), std::string::npos) << o.out;
          const std::string escaped = value == "a/..b" ? "/a%2F..b" : "/a%5C..b";
          bool named = false;
          for (const auto& r : sent) named = named || r.target.find(escaped) != std::string::npos;
          EXPECT_EQ(named, row.reaches && !(row.namesALocalFile && value.find('/') != std::string::npos)) << o.out;
          continue;
        }
        if (value.empty() && row.emptyIsNone) {
          EXPECT_EQ(o.out.find("Refused the id or name"), std::string::npos) << o.out;
          continue;
        }
        if (!(value.empty() && row.emptyRefusedBefore)) {
          if (interactive) {
            // Nothing asked or printed before, except the lines that tell what the command reads or where it goes
            // (and the dispatcher's debug lines).
            const std::string out = testing::WithoutDispatcherLines(o.out);
            if (row.printsFirst) {
              EXPECT_TRUE(out.size() > line.size() && out.ends_with(line)) << out;
            } else {
              EXPECT_EQ(out, line);
            }
          } else {
            EXPECT_EQ(o.out.find("Refused the id or name"), std::string::npos) << o.out;
            if (!row.printsFirst) {
              EXPECT_EQ(o.out, "");
            }
            EXPECT_EQ(o.errors, std::vector<std::string>{line.substr(0, line.size() - 1)}) << o.report.dump();
          }
        }
        EXPECT_EQ(o.status, 1) << o.out;
        if (!interactive) {
          ASSERT_TRUE(o.report.is_object()) << o.out;
          EXPECT_FALSE(o.report["success"].get<bool>());
        }
        for (const auto& r : sent) ADD_FAILURE() << "sent " << r.method << " " << r.target;
      }
    }
  }
  g.SetInteractive(false);
}

}  // namespace
}  // namespace zarn::platform

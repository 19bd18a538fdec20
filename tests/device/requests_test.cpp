// The request layer: endpoint and noun of a kind, the targets of the rows, the activation
// payload, the decoding of replies.
#include "device/api/requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>

#include "device/handlers.hpp"
#include "dispatch/command_map.hpp"

#include "device_fixture.hpp"

namespace zarn::device {
namespace {

using testing::DeviceEnv;

// The application endpoint hangs on the configured prefix while the service endpoint stays the
// same: under "/api/v1/" applications live at "connectors", otherwise at "apps". The last row
// lacks the trailing slash, so it no longer matches and falls to "apps".
TEST(AppOrServiceContext, EndpointAndNounOfKindsAndPrefixes) {
  struct Case {
    Kind kind;
    const char* prefix;
    const char* endPoint;
    const char* noun;
  };
  const std::vector<Case> cases = {
      {Kind::Service, "/api/v1/", "service-bundles", "Service"},
      {Kind::Service, "/zarn/api/v2/hosting/", "service-bundles", "Service"},
      {Kind::Application, "/api/v1/", "connectors", "App"},
      {Kind::Application, "/zarn/api/v2/hosting/", "apps", "App"},
      {Kind::Application, "/api/v1", "apps", "App"},  // compared byte for byte
  };
  DeviceEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noun) + " under " + c.prefix);
    // ContextOf reads the prefix from the loaded configuration, so each case has to write its file
    // before loading it.
    auto file = env.DefaultConfig();
    file.profiles["default"].api_prefix = c.prefix;
    env.WriteConfig(file);
    auto cfg = env.LoadConfig();
    auto got = ContextOf(*cfg, c.kind);
    EXPECT_EQ(got.endPoint, c.endPoint);
    EXPECT_EQ(got.msgString, c.noun);
  }
}

// The rows are the rule written out: an "application-" key addresses applications, a "service-"
// key services, and a state or console command sends the key's words after that group word.
TEST(AppOrServiceRows, EveryRowBindsWhatItsKeyNames) {
  // Collects the keys of rows that bind a Target, so that the closing loop can tell whether that
  // branch ran at all.
  std::set<std::string> targets;
  for (const auto& row : Handlers()) {
    SCOPED_TRACE(row.key);
    const std::string_view key = row.key;
    std::optional<Kind> named;
    std::string_view rest;
    // Splits the key into group and remainder: "application-activate" sets named to
    // Kind::Application and rest to "activate". A key with neither prefix leaves named empty.
    for (auto [word, kind] : {std::pair{std::string_view("application-"), Kind::Application},
                              std::pair{std::string_view("service-"), Kind::Service}}) {
      if (key.starts_with(word)) {
        named = kind;
        rest = key.substr(word.size());
      }
    }
    // A null pointer here means that the handler binds no parameter of that type, which lets one
    // row be asked for both.
    const Kind* kind = dispatch::BoundParam<Kind>(row.handler);
    const Target* target = dispatch::BoundParam<Target>(row.handler);
    if (!named) {
      EXPECT_TRUE(kind == nullptr && target == nullptr) << "a row outside the two groups binds a kind";
      continue;
    }
    // Comparing the two booleans with != demands exactly one binding; both or neither fails. It
    // has to be an ASSERT, because the else branch below dereferences target without another
    // check.
    ASSERT_TRUE((kind != nullptr) != (target != nullptr)) << "the row binds no kind or target";
    if (kind) {
      EXPECT_EQ(*kind, *named);
    } else {
      EXPECT_EQ(target->kind, *named);
      EXPECT_EQ(target->action, rest);
      targets.insert(row.key);
    }
  }
  // The state and console rows of both groups were among them.
  for (const char* key : {"application-session", "application-activate", "service-stop", "service-console"}) {
    EXPECT_EQ(targets.count(key), 1u) << key;
  }
}

// With empty options the payload comes back byte for byte, whitespace and key order included. With
// options it is parsed and written anew, compact and with sorted keys, unless startup is present
// as something other than an object or null.
TEST(ActivationPayload, MergeOfRuntimeOptions) {
  struct Case {
    const char* name;
    std::string payload;
    std::string options;
    std::string want;
  };
  // Existing options come first and the new ones follow after one space: "-p 80:80" and "--rm"
  // give "-p 80:80 --rm". The integer 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // a detour through floating point would change its last digit.
  const std::vector<Case> cases = {
      {"no options: the bytes unchanged", "{ \"b\" : 1,\n \"a\": 2 }\n", "", "{ \"b\" : 1,\n \"a\": 2 }\n"},
      {"empty payload", "", "--rm", R"({"startup":{"runtime_options":"--rm"}})"},
      {"resources and options, keys sorted", R"({"resources":{"memory":64,"cpu":100},"name":"x"})",
       "--cap-drop setfcap --rm",
       R"({"name":"x","resources":{"cpu":100,"memory":64},"startup":{"runtime_options":"--cap-drop setfcap --rm"}})"},
      {"existing options are extended", R"({"startup":{"runtime_options":"-p 80:80","x":true}})", "--rm",
       R"({"startup":{"runtime_options":"-p 80:80 --rm","x":true}})"},
      {"empty existing options", R"({"startup":{"runtime_options":""}})", "--rm",
       R"({"startup":{"runtime_options":"--rm"}})"},
      {"options that are no text count as empty", R"({"startup":{"runtime_options":5}})", "--rm",
       R"({"startup":{"runtime_options":"--rm"}})"},
      {"null startup", R"({"startup":null})", "--rm", R"({"startup":{"runtime_options":"--rm"}})"},
      {"startup that is no object: unchanged", R"({"startup":[1], "z":1})", "--rm", R"({"startup":[1], "z":1})"},
      {"large integers keep their digits", R"({"n":9007199254740993,"f":1.5})", "--rm",
       R"({"f":1.5,"n":9007199254740993,"startup":{"runtime_options":"--rm"}})"},
      {"text is escaped as JSON", R"({"t":"a<b"})", "--rm", R"({"startup":{"runtime_options":"--rm"},"t":"a\u003cb"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = updateActivationPayload(c.payload, c.options);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A payload whose top level is an array, or that is cut short, is an error once there are
  // options to merge.
  EXPECT_FALSE(updateActivationPayload("[1]", "--rm").ok());
  EXPECT_FALSE(updateActivationPayload("{", "--rm").ok());
}

// The disable flag only stops "--rm" from being appended; it does not strip one the caller passed.
// The search is for a substring, so "--rmi-like" already counts as holding it and gets nothing
// added.
TEST(ActivationPayload, RuntimeOptions) {
  struct Case {
    const char* dockerOpts;
    bool disable;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", false, "--rm"},     {"--cap-drop setfcap", false, "--cap-drop setfcap --rm"},
      {"--rm", false, "--rm"}, {"--rmi-like", false, "--rmi-like"},  // "--rm" inside a longer option counts
      {"", true, ""},          {"-p 80:80", true, "-p 80:80"},
      {"--rm", true, "--rm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dockerOpts) + (c.disable ? " disabled" : ""));
    // The log is shared across cases, so it is cleared first; otherwise a warning from an earlier
    // case could be read as this one's.
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
    EXPECT_EQ(ActivationRuntimeOptions(c.dockerOpts, c.disable), c.want);
    const auto& warnings = logging::Log().NewEntry()->Warnings;
    // The emptiness test must come first, since most cases log no warning and index 0 would not
    // exist.
    const bool warned =
        !warnings.empty() &&
        warnings[0] == "WARNING --rm is part of runtime options and it will auto delete container instance";
    EXPECT_EQ(warned, c.disable && std::string(c.dockerOpts) == "--rm");
    // The EXPECTs above do not leave the function on failure, so the mode is restored even after a
    // failed case.
    logging::SetNonInteractiveMode(false);
  }
  // Leaves no warning of the last case behind for tests that run later in the same process.
  logging::ResetLog();
}

TEST(Replies, ListsOfAnotherShapeAreErrorsBeforeAnythingIsPrinted) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    bool decodeError;  // no JSON array at all: such a reply ends the command as unexpected
    size_t entries;
  };
  // A null reply counts as an empty list, and unknown fields such as "x" are ignored. One bad
  // element refuses the whole list, even when a good one precedes it.
  const std::vector<Case> cases = {
      {"null", "null", true, false, 0},
      {"empty", "[]", true, false, 0},
      {"two", R"([{"id":"a","state":"RUNNING"},{"id":"b","state":"STOPPED","x":1}])", true, false, 2},
      {"object", R"({"id":"a"})", false, true, 0},
      {"no JSON", "<html>", false, true, 0},
      {"element no object", R"([{"id":"a","state":"RUNNING"},3])", false, false, 0},
      {"id no text", R"([{"id":7,"state":"RUNNING"}])", false, false, 0},
      {"state missing", R"([{"id":"a"}])", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeInstalledList(c.body);
    EXPECT_EQ(got.ok(), c.ok) << got.error().Text();
    // Accepted replies are checked here too and must not report a DecodeError.
    EXPECT_EQ(got.error().Is<DecodeError>(), c.decodeError) << got.error().Text();
    if (got) {
      EXPECT_EQ(got->size(), c.entries);
    }
  }
}

TEST(Replies, MetricsOfAnotherShapeAreErrors) {
  // The current value may be a number or text, so the sample mixes both.
  const std::string good = R"({"host_id":"h1","resource_usage":[{"app_id":"a","app_status":"RUNNING",
      "memory":{"unit":"KB","current":2097152},"cpu":{"unit":"%","current":"12"},
      "network":{"unit":"B","current":262144},"disk":{"unit":"MB","current":0.5}}]})";
  auto ok = DecodeMetrics(good);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  ASSERT_EQ(ok->usage.size(), 1u);
  std::vector<std::string> shown;
  for (const auto& m : ok->usage[0].metrics) shown.push_back(m.name + "=" + m.current);
  // Text is passed through, while numbers are formatted: 2097152 turns into exponent form, 262144
  // stays plain. Comparing whole vectors also fixes the order of the metrics.
  EXPECT_EQ(shown, (std::vector<std::string>{"memory=2.097152e+06", "cpu=12", "network=262144", "disk=0.5"}));

  struct Case {
    const char* name;
    const char* body;
    bool decodeError;
  };
  // A body that is no JSON object is a DecodeError; an object with wrong contents fails with a
  // different error, which callers can tell apart.
  const std::vector<Case> bad = {
      {"no JSON", "oops", true},
      {"an array", "[]", true},
      {"no resource_usage", R"({"host_id":"h"})", false},
      {"a record that is no object", R"({"host_id":"h","resource_usage":[1]})", false},
      {"a metric missing", R"({"host_id":"h","resource_usage":[{"app_id":"a","app_status":"s",
          "memory":{"unit":"KB","current":1},"cpu":{"unit":"%","current":1},"network":{"unit":"B","current":1}}]})",
       false},
      {"current neither number nor text", R"({"host_id":"h","resource_usage":[{"app_id":"a","app_status":"s",
          "memory":{"unit":"KB","current":null},"cpu":{"unit":"%","current":1},"network":{"unit":"B","current":1},
          "disk":{"unit":"B","current":1}}]})",
       false},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = DecodeMetrics(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Is<DecodeError>(), c.decodeError) << got.error().Text();
  }
  // An empty resource_usage array is valid, unlike a missing one, which is refused above.
  auto empty = DecodeMetrics(R"({"resource_usage":[]})");
  ASSERT_TRUE(empty.ok()) << "an empty usage needs no host id";
  EXPECT_TRUE(empty->usage.empty());
}

}  // namespace
}  // namespace zarn::device

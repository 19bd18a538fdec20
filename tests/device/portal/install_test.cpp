// vundportal service install against the fake device and portal: the resolution walk (what the
// device is asked, in order), its payload modes and stops, and the install of the bundle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_fixture.hpp"
#include "device/portal/resolve_env.hpp"
#include "device/remembering_device.hpp"
#include "fakes/test_pki.hpp"

namespace zarn::device::portal {
namespace {

using fakes::Reply;

// The constructor is implicit so that a case can write {"s1"} for an optional dependency and
// {"s9", true} for a required one. The id names a service, not the bundle that provides it; the
// walk has to find the provider.
struct Dep {
  Dep(std::string i, bool r = false) : id(std::move(i)), required(r) {}  // NOLINT: cases list bare ids
  std::string id;
  bool required;
};

// deps are the services the bundle needs and provides those it offers, so {"p1", {{"s2"}}, {"s1"}}
// needs s2 and offers s1. An empty cpuarch means that the portal's entry has no such field.
struct Bundle {
  Bundle(std::string n, std::vector<Dep> d, std::vector<std::string> p, std::string t = "paas", std::string c = "")
      : name(std::move(n)), deps(std::move(d)), provides(std::move(p)), type(std::move(t)), cpuarch(std::move(c)) {}
  std::string name;
  std::vector<Dep> deps;
  std::vector<std::string> provides;
  std::string type;
  std::string cpuarch;
};

// The bundle's download link: its name with blanks as "-".
std::string linkOf(std::string name) {
  // The name is taken by value because it is changed in place: "my svc" becomes
  // "/bundles/my-svc.tar". The list and the served path both come from here, so they agree.
  std::replace(name.begin(), name.end(), ' ', '-');
  return "/bundles/" + name + ".tar";
}

// Builds the bundle's entry in the portal's list. cpuarch and depends-on are left out when they
// are empty, so such bundles look like ones whose descriptor never had the section. required is a
// JSON boolean here, not text.
nlohmann::json bundleJson(const Bundle& b) {
  nlohmann::json services = nlohmann::json::array();
  for (const auto& d : b.deps) services.push_back({{"id", d.id}, {"required", d.required}});
  nlohmann::json app = {{"type", b.type}};
  if (!b.cpuarch.empty()) app["cpuarch"] = b.cpuarch;
  if (!b.deps.empty()) app["depends-on"] = {{"services", services}};
  // Made as an array from the start: a default nlohmann value is null, and a bundle that provides
  // nothing would then be listed with null in place of [].
  nlohmann::json provides = nlohmann::json::array();
  for (const auto& p : b.provides) provides.push_back({{"id", p}, {"api-version", 1}, {"version", "1.0"}});
  return {{"_links", {{"package", linkOf(b.name)}}},
          {"id", "id-" + b.name},
          {"metadata", {{"app", app}, {"service-bundle", {{"provides", provides}}}}},
          {"name", b.name}};
}

// Serves the bundles in the list and each one's file ("bundle <name>").
void servePortal(ResolveEnv& env, const std::vector<Bundle>& bundles) {
  // The file's content names its bundle, and the upload events show it after the id. "upload p2
  // bundle p2" thus proves both the id that was sent and that the right file was downloaded for
  // it.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& b : bundles) {
    list.push_back(bundleJson(b));
    env.PortalBundle(linkOf(b.name), Reply::Text(200, "bundle " + b.name));
  }
  env.PortalList(list.dump());
}

// Runs the whole command through the CLI with extra after the three command words. input is what
// the command reads as answers, and a case that expects no question can leave it empty.
testing::Outcome install(ResolveEnv& env, std::vector<std::string> extra, const std::string& input = "") {
  std::vector<std::string> args = {"vundportal", "service", "install"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testing::RunCli(env.env(), args, input);
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The events are compared in full, so an extra request fails a case as much as a missing one. A
// provider is uploaded, activated and started before the bundle that needs it, while the named
// bundle itself is just uploaded. The blank that ends "activate p2 " stands before an empty body.
TEST(VundPortalServiceInstall, WalksTheDependenciesBeforeTheBundle) {
  const Bundle P1{"p1", {}, {"s1"}};
  const Bundle P2{"p2", {}, {"s2"}};
  // One service for each state the install tells apart. DEPLOYED is activated and started, STOPPED
  // is just started, RUNNING is left alone. dev2 is started although root does not depend on its
  // d2, so the device's services are brought up whether needed or not.
  const std::string DEVICE = R"({"compute_nodes": [{"installed_services": [
      {"id": "dev1", "status": "DEPLOYED", "provides": [{"id": "d1"}]},
      {"id": "dev2", "status": "STOPPED", "provides": [{"id": "d2"}]},
      {"id": "dev3", "status": "RUNNING", "provides": [{"id": "d3"}]}]}]})";
  struct Case {
    const char* name;
    std::vector<Bundle> bundles;
    std::string capability = R"({"compute_nodes": []})";
    std::vector<std::string> args = {"--rd", "root"};
    std::string input = "\n";
    std::vector<std::string> events;
    std::string walk;  // the tree lines in order
    std::string line;  // printed too
  };
  // In the cycle case root needs p1, p1 needs p2, and p2 needs both p1 and root, which are still
  // open on the path. Both back edges are reported and not entered, so p2 is installed first and
  // the tree has one line for each bundle. In the device case d1 and d3 get no tree line, as the
  // device already provides them.
  const std::vector<Case> cases = {
      {"two providers, in declaration order",
       {{"root", {{"s2"}, {"s1"}}, {}}, P1, P2},
       {},
       {"--rd", "root"},
       "\n",
       {"capability", "upload p2 bundle p2", "activate p2 ", "start p2", "upload p1 bundle p1", "activate p1 ",
        "start p1", "upload root bundle root"},
       "|_root\n|_|_p2\n|_|_p1\n",
       ""},
      {"a nested provider first",
       {{"root", {{"s1"}}, {}}, {"p1", {{"s2"}}, {"s1"}}, P2},
       {},
       {"--rd", "root"},
       "\n",
       {"capability", "upload p2 bundle p2", "activate p2 ", "start p2", "upload p1 bundle p1", "activate p1 ",
        "start p1", "upload root bundle root"},
       "|_root\n|_|_p1\n|_|_|_p2\n",
       ""},
      {"a cycle is not entered again",
       {{"root", {{"s1"}}, {"s0"}}, {"p1", {{"s2"}}, {"s1"}}, {"p2", {{"s1"}, {"s0"}}, {"s2"}}},
       {},
       {"--rd", "root"},
       "\n",
       {"capability", "upload p2 bundle p2", "activate p2 ", "start p2", "upload p1 bundle p1", "activate p1 ",
        "start p1", "upload root bundle root"},
       "|_root\n|_|_p1\n|_|_|_p2\n",
       "Dependency cycle p1 -> p2 -> p1 is not followed again\nDependency cycle root -> p1 -> p2 -> root is not "
       "followed again\n"},
      {"device services brought up, a running provider neither walked nor installed",
       {{"root", {{"d1"}, {"d3"}, {"s1"}}, {}}, P1},
       DEVICE,
       {"--rd", "root"},
       "\n",
       {"capability", "activate dev1 ", "start dev1", "start dev2", "upload p1 bundle p1", "activate p1 ", "start p1",
        "upload root bundle root"},
       "|_root\n|_|_p1\n",
       ""},
      {"without --rd nothing is asked of the device before the upload",
       {{"root", {{"s1"}}, {}}, P1},
       DEVICE,
       {"root"},
       "",
       {"upload root bundle root"},
       "",
       ""},
      {"without dependencies nothing is asked either",
       {{"root", {}, {}}, P1},
       DEVICE,
       {"--rd", "root"},
       "",
       {"upload root bundle root"},
       "",
       ""},
      {"a bundle name becomes a camel-case id",
       {{"my svc", {}, {}}},
       {},
       {"--rd", "my svc"},
       "",
       {"upload mySvc bundle my svc"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    servePortal(env, c.bundles);
    env.Capability(c.capability);
    // The "\n" in the cases that walk is an empty answer to the payload question and leads to
    // activations without a body.
    auto o = install(env, c.args, c.input);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(env.Events(), c.events) << o.out;
    std::string walk;
    // Collects the tree lines out of the full output. "|_" counts at the start of a line; anywhere
    // else it is stepped over. After a match the search goes on from the line's end, so the
    // repeated "|_" of a deeper line such as "|_|_p2" does not count again.
    for (size_t at = 0; (at = o.out.find("|_", at)) != std::string::npos;) {
      if (at == 0 || o.out[at - 1] == '\n') {
        size_t end = o.out.find('\n', at);
        walk += o.out.substr(at, end - at + 1);
        at = end;
      } else {
        at += 2;
      }
    }
    EXPECT_EQ(walk, c.walk) << o.out;
    // A refusal line is the report's error, after what was printed.
    EXPECT_TRUE(has(device::testing::Shown(o), c.line)) << o.out;
    // The downloaded bundles must be gone from TMPDIR when the command has ended.
    EXPECT_TRUE(env.TmpEntries().empty());
  }
}

TEST(VundPortalServiceInstall, PayloadModes) {
  const std::vector<Bundle> bundles = {{"root", {{"s1"}, {"s2"}}, {}}, {"p1", {}, {"s1"}}, {"p2", {}, {"s2"}}};
  // A DEPLOYED service has to be activated, so the payload applies to the device's own services as
  // well as to the bundles. dev1 comes first and takes the first answer in mode 2.
  const std::string DEVICE = R"({"compute_nodes": [{"installed_services": [
      {"id": "dev1", "status": "DEPLOYED"}]}]})";
  struct Case {
    const char* name;
    bool option;        // "-p" names file a
    std::string input;  // %a and %b: the two payload files
    std::vector<std::string> events;
    bool menu;
  };
  // In mode 2 the input reads: the mode, then %a for dev1, %b for p1 and an empty line for p2,
  // which therefore gets %b's body again. In mode 1 a single path serves the three activations.
  // "none" is no number, counts as 0 and sends empty bodies.
  const std::vector<Case> cases = {
      {"0: the option's file, no menu",
       true,
       "",
       {"capability", "activate dev1 {\"a\":1}", "start dev1", "upload p1 bundle p1", "activate p1 {\"a\":1}",
        "start p1", "upload p2 bundle p2", "activate p2 {\"a\":1}", "start p2", "upload root bundle root"},
       false},
      {"0: an answer that is no number sends no payload",
       false,
       "none\n",
       {"capability", "activate dev1 ", "start dev1", "upload p1 bundle p1", "activate p1 ", "start p1",
        "upload p2 bundle p2", "activate p2 ", "start p2", "upload root bundle root"},
       true},
      {"1: one file for all",
       false,
       "1\n%b\n",
       {"capability", "activate dev1 {\"b\":2}", "start dev1", "upload p1 bundle p1", "activate p1 {\"b\":2}",
        "start p1", "upload p2 bundle p2", "activate p2 {\"b\":2}", "start p2", "upload root bundle root"},
       true},
      {"2: asked before each activation, an empty answer keeps the last",
       false,
       "2\n%a\n%b\n\n",
       {"capability", "activate dev1 {\"a\":1}", "start dev1", "upload p1 bundle p1", "activate p1 {\"b\":2}",
        "start p1", "upload p2 bundle p2", "activate p2 {\"b\":2}", "start p2", "upload root bundle root"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    const std::string a = env.env().home() + "/a.json", b = env.env().home() + "/b.json";
    fakes::WriteTestFile(a, R"({"a":1})");
    fakes::WriteTestFile(b, R"({"b":2})");
    servePortal(env, bundles);
    env.Capability(DEVICE);
    std::string input = c.input;
    // Puts the real paths in for the placeholders, which the table cannot know because the home
    // directory is made for each case. The 2 is the length of a placeholder. The loop ends because
    // the inserted path holds none.
    for (auto [from, to] : {std::pair{"%a", a}, std::pair{"%b", b}}) {
      for (size_t p; (p = input.find(from)) != std::string::npos;) input.replace(p, 2, to);
    }
    std::vector<std::string> args = {"--rd", "root"};
    if (c.option) args.insert(args.begin(), {"-p", a});
    auto o = install(env, args, input);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(env.Events(), c.events) << o.out;
    // With -p the menu must not appear: the input is empty then, and the question would have no
    // answer.
    EXPECT_EQ(has(o.out, "Choose one of the below options for passing the activation payload\n"), c.menu);
  }
}

// The payload questions answered from a pipe and one activation or start refused with 401: the
// rerun finds the services of the first run on the device, asks nothing again, and activates each
// with the body it gets without the 401. A service that nobody requires and whose activation failed
// is passed over by the rerun too, which ends as the run without the 401 (refused: none) does.
TEST(VundPortalServiceInstall, TheRerunGivesEachServiceThePayloadAnsweredForIt) {
  struct Case {
    std::string refused;
    std::string input;   // %a and %b: the two payload files
    std::string p1, p2;  // the bodies of their activations ("": none sent)
    // A third service p3 that root requires, and p1 required by nobody, whose activation fails:
    // answered 500 once (failing) or given a path of no file.
    bool passedOver = false;
    std::string failing = {};
    std::string p3 = {};
    int status = 0;
  };
  std::vector<Case> cases;
  // The loops build 18 cases: 2 here, 4 with an empty or missing last answer, and 12 in which p1
  // is passed over.
  for (const char* refused : {"activate p1", "activate p2"}) cases.push_back({refused, "2\n%a\n%b\n", "a", "b"});
  // An empty answer, or the end of the answers, keeps the path answered for p1.
  for (const char* refused : {"activate p2", "start p1"}) {
    for (const char* input : {"2\n%a\n\n", "2\n%a\n"}) cases.push_back({refused, input, "a", "a"});
  }
  // The empty entry runs without a 401 and sets what the other three must arrive at. In the first
  // row p1 gets a and is answered 500, p2 gets b, and p3's empty answer keeps b. In the second p1
  // has no earlier path to keep, so its body is empty. In the third the path names no file: no
  // activation is sent for p1, and the status is 0 where the device's refusal gives 1.
  for (const char* refused : {"", "activate p3", "start p2", "upload root"}) {
    cases.push_back({refused, "2\n%a\n%b\n\n", "a", "b", true, "activate p1", "b", 1});
    cases.push_back({refused, "2\n\n%b\n\n", "", "b", true, "activate p1", "b", 1});
    cases.push_back({refused, "2\n/nonexistent.json\n%b\n\n", "", "b", true, "", "b", 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + (c.refused.empty() ? " without a 401" : " with " + c.refused + " refused once") +
                 (c.failing.empty() ? "" : ", " + c.failing + " failing once"));
    ResolveEnv env;
    env.WriteConfig();
    std::vector<std::string> ids = {"p1", "p2"};
    if (c.passedOver) ids.push_back("p3");
    std::vector<Bundle> bundles = {{"root", {}, {}}};
    for (const auto& id : ids) {
      const std::string service = "s" + id.substr(1);
      // Bundle p1 provides s1, p2 provides s2, and root needs them in the order of ids, which is
      // also the order in which the answers are used up. Everything is required except p1 when it
      // is to be passed over. front() is taken anew on each turn because the push_back below may
      // move the bundles.
      bundles.front().deps.push_back({service, !(c.passedOver && id == "p1")});
      bundles.push_back({id, {}, {service}});
    }
    servePortal(env, bundles);
    testing::RememberingDevice device(env.device(), c.refused);
    if (!c.failing.empty()) device.Fails(c.failing, 1);
    // The device is told the same pairing of bundle and service as the portal's list, p1 with s1
    // and so on.
    for (const auto& id : ids) device.Provides(id, "s" + id.substr(1));
    // The table's short names stand for whole bodies, and "" for an activation without one. at()
    // throws on a name that is not listed here, so a mistyped case cannot pass as an empty body.
    const std::map<std::string, std::string> bodies = {{"", ""}, {"a", R"({"a":1})"}, {"b", R"({"b":2})"}};
    const std::string a = env.env().home() + "/a.json", b = env.env().home() + "/b.json";
    fakes::WriteTestFile(a, bodies.at("a"));
    fakes::WriteTestFile(b, bodies.at("b"));
    std::string input = c.input;
    for (auto [from, to] : {std::pair{"%a", a}, std::pair{"%b", b}}) {
      for (size_t p; (p = input.find(from)) != std::string::npos;) input.replace(p, 2, to);
    }

    // One call is enough, since the command runs itself again after the 401. The rerun has just
    // the input left over from the first run, so asking again would find the wrong answers or
    // none.
    auto o = install(env, {"--rd", "root"}, input);

    EXPECT_EQ(o.status, c.status) << o.out << o.report.dump();
    std::vector<std::string> taken;
    std::map<std::string, std::string> activated;
    // Builds what the device should have accepted over both runs: upload, activate and start for
    // each id in order, with root's upload last. A passed-over p1 keeps its upload alone.
    for (const auto& id : ids) {
      taken.push_back("upload " + id);
      // Nothing of p1 is taken when it is passed over, and its activation is tried once if at all.
      if (!(c.passedOver && id == "p1")) taken.insert(taken.end(), {"activate " + id, "start " + id});
      const std::string& body = id == "p1" ? c.p1 : id == "p2" ? c.p2 : c.p3;
      // activated holds what was sent, not what succeeded: p1 is in it when the device answered
      // 500, and left out when its path named no file and nothing was sent.
      if (!(c.passedOver && id == "p1" && c.failing.empty())) activated[id] = bodies.at(body);
    }
    taken.push_back("upload root");
    EXPECT_EQ(device.Taken(), taken) << o.out;
    EXPECT_EQ(env.LastActivations(), activated) << o.out;
    if (c.passedOver) {
      // p1 was uploaded and not activated, so it has to stay DEPLOYED. The count covers both runs,
      // so a second try in the rerun would make it 2.
      EXPECT_EQ(device.StateOf("p1"), "DEPLOYED") << o.out;
      const auto events = env.Events();
      EXPECT_EQ(std::count(events.begin(), events.end(), "activate p1 " + bodies.at(c.p1)), c.failing.empty() ? 0 : 1)
          << o.out;
    }
    // One question for each service and none repeated, whichever request was refused.
    EXPECT_EQ(Occurrences(o.out, "Enter path for the file\n"), ids.size()) << o.out;
  }
}

TEST(VundPortalServiceInstall, StopsOfTheWalk) {
  struct Case {
    const char* name;
    std::vector<Bundle> bundles;
    std::string storedCpu = "x86_64";
    std::string deviceCpu = "x86_64";
    std::vector<std::pair<std::string, std::string>> failing{};
    int status;
    std::vector<std::string> events;
    std::string line;  // printed
  };
  // A missing provider is noticed when the walk reaches it, so p1 is already installed and root is
  // not uploaded. A failure stops the walk with 255 if the service is required; otherwise the walk
  // goes on, yet the command still ends with 1. In the case with p2, p1 shows up again in the tree
  // below p2 but is not uploaded a second time.
  const std::vector<Case> cases = {
      {"a missing required provider, after the earlier installs",
       {{"root", {{"s1"}, {"s9", true}}, {}}, {"p1", {}, {"s1"}}},
       "x86_64",
       "x86_64",
       {},
       1,
       {"capability", "upload p1 bundle p1", "activate p1 ", "start p1"},
       "Service Dependency  s9  not found. Please specify and install again\n"},
      {"a required bundle's failed activation",
       {{"root", {{"s1", true}}, {}}, {"p1", {}, {"s1"}}},
       "x86_64",
       "x86_64",
       {{"activate", "p1"}},
       255,
       {"capability", "upload p1 bundle p1", "activate p1 "},
       "The service  s1  is required.\n Aborting app installation\n"},
      // The device's refusal fails the command, which goes on to its end.
      {"a failed start that nobody requires goes on",
       {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}}},
       "x86_64",
       "x86_64",
       {{"start", "p1"}},
       1,
       {"capability", "upload p1 bundle p1", "activate p1 ", "start p1", "upload root bundle root"},
       "The services provided by  p1  are not required. Hence, continuing installation\n"},
      {"a provider whose activation failed is not uploaded again for a second bundle",
       {{"root", {{"s1"}, {"s2"}}, {}}, {"p1", {}, {"s1"}}, {"p2", {{"s1"}}, {"s2"}}},
       "x86_64",
       "x86_64",
       {{"activate", "p1"}},
       1,
       {"capability", "upload p1 bundle p1", "activate p1 ", "upload p2 bundle p2", "activate p2 ", "start p2",
        "upload root bundle root"},
       "|_|_p2\n|_|_|_p1\nResolved status of  p1  -  false\np2  is present"},
      {"a CPU architecture that matches neither",
       {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}, "docker", "arm64"}},
       "x86_64",
       "x86_64",
       {},
       1,
       {"capability", "sysinfo"},
       "The required CPU architecture for  p1  does not match with Velk CPU architecture\n"},
      {"the device's answer equal to the bundle's",
       {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}, "docker", "arm64"}},
       "",
       "arm64",
       {},
       0,
       {"capability", "sysinfo", "upload p1 bundle p1", "activate p1 ", "start p1", "upload root bundle root"},
       "Velk CPU arch is  arm64\n"},
      {"the stored architecture equal to the bundle's",
       {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}, "docker", "arm64"}},
       "arm64",
       "x86_64",
       {},
       0,
       {"capability", "upload p1 bundle p1", "activate p1 ", "start p1", "upload root bundle root"},
       "Checking CPU architecture compatibility of the service  p1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    // The stored architecture is compared first. If it equals the bundle's arm64, no sysinfo
    // request is made; if it is empty or x86_64, the device is asked, and its answer decides
    // between installing and stopping with 1. Bundles without a cpuarch cause no sysinfo event.
    env.StoredCpu(c.storedCpu);
    env.WriteConfig();
    servePortal(env, c.bundles);
    for (const auto& [action, id] : c.failing) env.Fail(action, id);
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    Reply::Json(200, R"({"cpu": {"cpu_arch": ")" + c.deviceCpu + R"("}})"));
    auto o = install(env, {"--rd", "root"}, "\n");
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(env.Events(), c.events) << o.out;
    // A refusal line is the report's error, after what was printed.
    EXPECT_TRUE(has(device::testing::Shown(o), c.line)) << o.out;
    // Holds for the runs that stop halfway too: a bundle downloaded before the stop must not stay
    // behind.
    EXPECT_TRUE(env.TmpEntries().empty());
  }
}

// A portal whose bundles depend on each other in a chain of 100,000: the walk stops at its bound
// before it installs anything, with a line naming where, and its tree stays short.
TEST(VundPortalServiceInstall, AChainDeeperThanTheBoundIsRefusedBeforeAnyInstall) {
  constexpr int CHAIN = 100000;
  ResolveEnv env;
  env.WriteConfig();
  // Written as text: a list of this size through nlohmann would cost the test more than the tool.
  std::string list = "[";
  // Bundle b0 needs s1, which b1 provides, and so on; the last one, b99999, needs nothing and ends
  // the chain.
  for (int i = 0; i < CHAIN; ++i) {
    const std::string n = std::to_string(i), next = std::to_string(i + 1);
    if (i > 0) list += ",";
    list +=
        R"({"name":"b)" + n + R"(","_links":{"package":"/bundles/b)" + n + R"(.tar"},"metadata":{"app":{"type":"paas")";
    if (i + 1 < CHAIN) list += R"(,"depends-on":{"services":[{"id":"s)" + next + R"(","required":true}]})";
    list += R"(},"service-bundle":{"provides":[{"id":"s)" + n + R"("}]}}})";
  }
  env.PortalList(list + "]");
  const std::string payload = env.env().home() + "/pl.json";
  fakes::WriteTestFile(payload, "{}");

  // The payload comes from the option, so no question is asked and no input is needed.
  auto o = install(env, {"--rd", "-p", payload, "b0"});

  EXPECT_EQ(o.status, 1);
  // The capability request is the single event, so the bound is met while the chain is followed
  // down and before the deepest provider is installed.
  EXPECT_EQ(env.Events(), std::vector<std::string>{"capability"}) << "nothing installed";
  EXPECT_TRUE(has(device::testing::Shown(o),
                  "The dependency chain goes deeper than 256 levels at b257; not resolved\nAborting process\n"))
      << o.out.substr(o.out.size() - std::min<size_t>(o.out.size(), 2000));
  size_t treeLines = 0, longest = 0;
  // Jumping to the line's end counts a tree line once, however many "|_" it starts with.
  for (size_t at = 0; (at = o.out.find("|_", at)) != std::string::npos;) {
    const size_t end = o.out.find('\n', at);
    ++treeLines;
    longest = std::max(longest, end - at);
    at = end;
  }
  // b0 is the bundle itself and b1 to b256 are the 256 levels below it. b257 would be the next and
  // is the one the message names.
  EXPECT_EQ(treeLines, 257u) << "the bundle and 256 levels below it";
  // A line has one "|_" for each level and one for the bundle, so b256's takes 257 * 2 + 4 = 518
  // characters.
  EXPECT_LT(longest, 600u);
  // The limit is 4 MiB. It has to leave room for the portal's listing with its 100,000 names; the
  // tree adds less than 257 * 600 bytes. Printed without a bound, the tree would grow with the
  // square of the chain's length.
  EXPECT_LT(o.out.size(), size_t{4} << 20) << "the portal's list and a bounded tree";
  EXPECT_FALSE(o.report["success"].get<bool>());
  EXPECT_TRUE(env.TmpEntries().empty());
}

TEST(VundPortalServiceInstall, ARefusedTokenAtTheCapabilityStepRunsTheCommandOnceMore) {
  ResolveEnv env;
  env.WriteConfig();
  servePortal(env, {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}}});
  // The first request gets the 401 and the second the list with dev running, so the rerun succeeds
  // and leaves dev alone.
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"),
                  fakes::Sequence({Reply::Status(401), Reply::Json(200, R"({"compute_nodes": [
                      {"installed_services": [{"id": "dev", "status": "RUNNING"}]}]})")}));
  auto o = install(env, {"--rd", "root"}, "\n");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(env.Events(), (std::vector<std::string>{"capability", "capability", "upload p1 bundle p1", "activate p1 ",
                                                    "start p1", "upload root bundle root"}));
  EXPECT_TRUE(has(o.out, "Existing services in Velk are - \n0 .  dev\n")) << o.out;
  // Two fetches of the portal's list show that the rerun starts from the beginning and not at the
  // capability step.
  EXPECT_EQ(env.portal().Count("GET", LIST_PATH), 2u);
}

TEST(VundPortalServiceInstall, DownloadsAndNamesThatFail) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Reply rootReply;
    Reply providerReply;
    int status;
    std::vector<std::string> events;
    std::string line;
  };
  // The same 404 gives 255 when the named bundle fails and 1 when a provider fails during the
  // walk. In the second case root's own answer is good, yet root is not uploaded. The name is
  // compared with its letter case, so ROOT ends before any request reaches the device's event
  // list.
  const std::vector<Case> cases = {
      {"a 404 download of the bundle uploads nothing",
       {"root"},
       Reply::Json(404, R"({"message":"gone"})"),
       Reply::Text(200, "p1"),
       255,
       {},
       "Error processing command. Server returned  404\n"},
      {"a 404 download of a provider ends the walk with 1",
       {"--rd", "root"},
       Reply::Text(200, "root"),
       Reply::Json(404, R"({"message":"gone"})"),
       1,
       {"capability"},
       "Error in downloading package from the Vund Portal \n"},
      {"a name in other letter case is not found",
       {"ROOT"},
       Reply::Text(200, "root"),
       Reply::Text(200, "p1"),
       1,
       {},
       "Service  ROOT  cannot be found in the vund portal!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    // A bundle of the same name planted in TMPDIR is neither uploaded nor touched.
    fakes::WriteTestFile(env.tmpDir() + "/root.tar", "planted");
    // servePortal sets good answers for both files, so the case's own replies have to be set after
    // it to take their place.
    servePortal(env, {{"root", {{"s1"}}, {}}, {"p1", {}, {"s1"}}});
    env.PortalBundle("/bundles/root.tar", c.rootReply);
    env.PortalBundle("/bundles/p1.tar", c.providerReply);
    auto o = install(env, c.args, "\n");
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(env.Events(), c.events) << o.out;
    // A refusal line is the report's error, after what was printed.
    EXPECT_TRUE(has(device::testing::Shown(o), c.line)) << o.out;
    // The exact set demands two things: the planted file is still there, and no download was left
    // beside it.
    EXPECT_EQ(env.TmpEntries(), std::set<std::string>{"root.tar"});
    EXPECT_EQ(support::ReadFile(env.tmpDir() + "/root.tar"), "planted");
  }
}

TEST(VundPortalServiceInstall, ABundleLinkThatIsNoPathIsNotFetched) {
  ResolveEnv env;
  env.WriteConfig();
  // Appended to a base of scheme and host, this link would turn the portal's host into the user
  // part of the URL and make what follows the @ the host. The command ends with 255 and uploads
  // nothing.
  env.PortalList(R"([{"name": "root", "_links": {"package": "@127.0.0.1:1/x.tar"}}])");
  auto o = install(env, {"root"});
  EXPECT_EQ(o.status, 255) << o.out;
  EXPECT_TRUE(env.Events().empty());
}

}  // namespace
}  // namespace zarn::device::portal

/*
 * Checks the package descriptor schemas, one JSON file per version, against the rules each version
 * is meant to have. One test reads the files as plain JSON and checks their naming and references;
 * the others compile them through schemaFor, which keeps the compiled schemas for the whole run.
 * The table test builds YAML descriptors from the text fragments and helpers below, converts them
 * to JSON and validates each against the versions listed as accepting or refusing it. The last
 * test puts a time limit on matching a very long start-up target.
 */
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packaging/jsonschema/validator.hpp"
#include "packaging/yaml_read.hpp"

namespace {

using nlohmann::json;
using zarn::packaging::jsonschema::Schema;

// The versions are text because 2.1 and 2.10 would be the same number. The file checks loop over
// this list, so a new schema file is covered there only once its version is added; the table of
// edge cases names its versions itself.
const std::vector<std::string> VERSIONS = {"1.0", "2.0", "2.1", "2.2", "2.3",  "2.4", "2.5",
                                           "2.6", "2.7", "2.8", "2.9", "2.10", "2.11"};

// ZARN_SOURCE_DIR has to be defined by the build. A file that cannot be opened gives an empty
// string and no error here; it then fails where the text is parsed or compiled.
std::string schemaText(const std::string& version) {
  std::ifstream in(std::string(ZARN_SOURCE_DIR) + "/src/schemas/assets/package_schemas/schema_" + version + ".json");
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Compiles a version on first use and shares the result between tests. Returns null when compiling
// fails, after recording the failure with its reason, so callers check the pointer.
std::shared_ptr<const Schema> schemaFor(const std::string& version) {
  static std::map<std::string, std::shared_ptr<const Schema>> cache;
  // The lookup inserts a null entry for a new version, and the reference lets the code below fill
  // it in place. After a failed compile the entry stays null, so the next call tries again and
  // reports again.
  auto& s = cache[version];
  if (!s) {
    auto compiled = Schema::CompileText(schemaText(version));
    if (!compiled)
      ADD_FAILURE() << version << ": " << compiled.error().Text();
    else
      s = *compiled;
  }
  return s;
}

// Walks the whole document depth first and appends each $ref string to out, duplicates included. A
// member named $ref whose value is not a string is not taken as a reference, but the walk still
// goes into it. Strings, numbers and other plain values end the recursion.
void collectRefs(const json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref" && v.is_string()) out.push_back(v.get<std::string>());
      collectRefs(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) collectRefs(v, out);
  }
}

TEST(SchemaFiles, DeclareDraft4AndNameTheirDefinitionsByVersion) {
  for (const auto& v : VERSIONS) {
    SCOPED_TRACE(v);
    json doc = json::parse(schemaText(v));
    EXPECT_EQ(doc["$schema"], "http://json-schema.org/draft-04/schema#");
    EXPECT_EQ(doc["description"], "Schema for Zarn application descriptor - version " + v);
    // For "2.10" this gives "descriptorschema_2_10.". The closing dot matters: without it the
    // prefix for 2.1 would also accept names that belong to 2.10 or 2.11.
    std::string prefix = "descriptorschema_" + v.substr(0, v.find('.')) + "_" + v.substr(v.find('.') + 1) + ".";
    ASSERT_TRUE(doc["definitions"].is_object());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the name
    // begins with the prefix.
    for (const auto& [name, sub] : doc["definitions"].items()) EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    std::vector<std::string> refs;
    collectRefs(doc, refs);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(refs.empty());
    for (const auto& r : refs) {
      // This must hold before the next line cuts the text: "#/definitions/" is 14 characters long,
      // so substr(14) leaves the bare definition name. It also keeps a reference from pointing
      // into another version's definitions.
      ASSERT_EQ(r.rfind("#/definitions/" + prefix, 0), 0u) << r;
      EXPECT_TRUE(doc["definitions"].contains(r.substr(14))) << r;
    }
    EXPECT_EQ(doc["additionalProperties"], false);
    // The checks above treat the file as plain JSON; this one makes sure that it also compiles as
    // a schema.
    EXPECT_NE(schemaFor(v), nullptr);
  }
}

// Wraps an app mapping in a complete descriptor. The app text is placed on one line, so it has to
// be a closed flow mapping, while extra holds further top-level members and starts on a line of
// its own. The version written is 2.0 whichever schema the text is later checked against; cases
// that need another one spell out the whole descriptor.
std::string descriptor(const std::string& app, const std::string& extra = "") {
  return "descriptor-schema-version: \"2.0\"\ninfo: {name: demo, version: \"1.0\"}\napp: " + app + "\n" + extra;
}

// This mapping is closed. A case that adds a member to it first cuts off the last brace.
const std::string DOCKER = "{type: docker, cpuarch: x86_64, startup: {rootfs: r.tar, target: /bin/sh}}";
const std::string DOCKER_IMAGE =
    "{type: docker, cpuarch: x86_64, startup: {image-name: img, tag: latest, "
    "target: [/bin/sh, -c, run]}}";
// The outer brace is left open so that members can be added; lxcWith and dependsOn close it, and a
// case that adds nothing appends "}" itself. PAAS and VM below are open in the same way.
const std::string LXC =
    "{type: lxc, cpuarch: x86_64, kernel-version: \"4.4\", startup: {rootfs: r.img, target: /sbin/init}";
const std::string LXC_NO_KERNEL = "{type: lxc, cpuarch: x86_64, startup: {rootfs: r.img, target: /sbin/init}}";
const std::string PAAS = "{type: paas, startup: {runtime: generic-linux, target: bin/run}";
const std::string VM = "{type: vm, cpuarch: x86_64, startup: {rootfs: r.img, kernel: vmlinuz}";
// Two braces are open here, startup and the app itself, so a case can still add to startup. The
// plain disks case appends "}}"; the cdrom case adds its member first and then closes both.
const std::string VM_DISKS = "{type: vm, cpuarch: x86_64, startup: {disks: [{file: a.qcow2, target-dev: hda}]";
// Ends with a newline and stands at top level, so it is passed as the extra part of descriptor and
// not inside the app mapping.
const std::string BUNDLE = "service-bundle: {provides: [{id: svc, api-version: 1, version: \"1\"}]}\n";

// Adds members to the open LXC mapping and closes it. Most rows about a single new member are
// built with this, so that the rest of the descriptor stays the same and the member decides the
// outcome.
std::string lxcWith(const std::string& members) { return LXC + ", " + members + "}"; }
// Puts the ports mapping on a single network interface. The resources also carry a profile, since
// resources without one are refused, as a case below shows, and would hide the result for the
// ports.
std::string lxcPorts(const std::string& ports) {
  return lxcWith("resources: {profile: p, network: [{interface-name: eth0, ports: " + ports + "}]}");
}
// Gives the smallest app of a type around one target, so that the target alone decides. A type
// other than paas or lxc gives the docker form. The target goes inside double quotes, so a quote
// or backslash in it would have to be escaped for YAML.
std::string withTarget(const std::string& type, const std::string& target) {
  if (type == "paas") return "{type: paas, startup: {runtime: generic-linux, target: \"" + target + "\"}}";
  if (type == "lxc")
    return "{type: lxc, cpuarch: x86, kernel-version: k, startup: {rootfs: r, target: \"" + target + "\"}}";
  return "{type: docker, cpuarch: x86, startup: {rootfs: r, target: \"" + target + "\"}}";
}
// Needs an app text whose outer brace is still open, such as PAAS, LXC or VM, and closes it after
// the dependencies.
std::string dependsOn(const std::string& app, const std::string& deps) { return app + ", depends-on: " + deps + "}"; }

TEST(SchemaVersions, EdgeCases) {
  // The two lists hold the schema versions that must accept or refuse the same text. A version in
  // neither list is not checked for that case, and either list may be empty.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
  };
  const std::string SERVICES_ONLY = "{services: [{id: a, label: b}]}";
  // Many rows pair neighbouring versions to pin down where a rule changed: cpu-core is refused by
  // 2.2 and accepted by 2.3. A rule can also change more than once, as with the service bundle,
  // which 2.1 and 2.3 accept but 2.2 refuses. When a version is added, the rows to extend are
  // those whose rule it keeps or changes.
  std::vector<Case> cases = {
      {"docker with rootfs and target", descriptor(DOCKER), {"2.2", "2.5", "2.10", "2.11"}, {"2.0", "2.1"}},
      {"docker with image-name, tag and a target list", descriptor(DOCKER_IMAGE), {"2.2", "2.9"}, {"2.0", "2.1"}},
      {"service bundle", descriptor(PAAS + "}", BUNDLE), {"2.0", "2.1", "2.3", "2.6", "2.7", "2.11"}, {"2.2"}},
      {"lxc without kernel-version", descriptor(LXC_NO_KERNEL), {"2.11"}, {"2.0", "2.9", "2.10"}},
      {"lxc with kernel-version", descriptor(LXC + "}"), {"2.0", "2.10", "2.11"}, {}},
      {"first tcp port an integer, the second a text",
       descriptor(lxcPorts("{tcp: [8080, x]}")),
       {"2.0", "2.1", "2.2"},
       {}},
      {"first tcp port a text", descriptor(lxcPorts("{tcp: [\"8080\"]}")), {"2.1", "2.2"}, {"2.0"}},
      {"first tcp port a ports object",
       descriptor(lxcPorts("{tcp: [{port: \"80\", description: web}]}")),
       {"2.2", "2.10"},
       {"2.0", "2.1"}},
      {"ports object without lists", descriptor(lxcPorts("{}")), {"2.2"}, {"2.0", "2.1"}},
      {"depends-on with only services, paas",
       descriptor(dependsOn(PAAS, SERVICES_ONLY)),
       {"2.1", "2.4"},
       {"2.5", "2.10"}},
      {"depends-on with only services, lxc", descriptor(dependsOn(LXC, SERVICES_ONLY)), {"2.4"}, {"2.5", "2.9"}},
      {"depends-on with only services, vm", descriptor(dependsOn(VM, SERVICES_ONLY)), {"2.4"}, {"2.5"}},
      {"depends-on with only services, docker",
       descriptor(dependsOn(DOCKER.substr(0, DOCKER.size() - 1), SERVICES_ONLY)),
       {"2.4"},
       {"2.5"}},
      {"depends-on with services and cartridges, paas",
       descriptor(dependsOn(PAAS, "{services: [{id: a}], cartridges: [{id: c, version: 1}]}")),
       {"2.5", "2.10"},
       {}},
      {"depends-on packages",
       descriptor(dependsOn(LXC, "{packages: [{name: p, version: \"1\", services: [{id: a}]}]}")),
       {"2.5", "2.11"},
       {"2.4"}},
      {"depends-on service without label",
       descriptor(dependsOn(LXC, "{services: [{id: a}]}")),
       {"2.0"},
       {"2.1", "2.4"}},
      {"generic-linux runtime with a runtime-version",
       descriptor("{type: paas, startup: {runtime: generic-linux, runtime-version: 1, target: bin/run}}"),
       {},
       {"2.0", "2.3", "2.10"}},
      {"another runtime with a runtime-version",
       descriptor("{type: paas, startup: {runtime: python, runtime-version: 3.6, target: app/main.py, "
                  "runtime-options: {classpath: x, other: y}}}"),
       {"2.0", "2.10"},
       {}},
      {"another runtime without runtime-version",
       descriptor("{type: paas, startup: {runtime: python, target: app.py}}"),
       {},
       {"2.3"}},
      {"lxc target from the root", descriptor(withTarget("lxc", "/bin/app")), {"2.0", "2.10"}, {}},
      {"docker target from the root", descriptor(withTarget("docker", "/bin/app")), {"2.2", "2.10"}, {}},
      {"paas target from the root", descriptor(withTarget("paas", "/bin/app")), {}, {"2.0", "2.10"}},
      {"lxc target with two slashes", descriptor(withTarget("lxc", "bin//app")), {}, {"2.0", "2.10"}},
      {"paas target with two slashes", descriptor(withTarget("paas", "bin//app")), {}, {"2.10"}},
      {"lxc target of one character", descriptor(withTarget("lxc", "a")), {}, {"2.0", "2.10"}},
      {"paas target of one character", descriptor(withTarget("paas", "a")), {}, {"2.10"}},
      {"paas target with a slash after the first letter", descriptor(withTarget("paas", "a/b")), {}, {"2.10"}},
      {"vm with rootfs and kernel", descriptor(VM + "}"), {"2.0", "2.1", "2.11"}, {}},
      {"vm with disks", descriptor(VM_DISKS + "}}"), {"2.1", "2.11"}, {"2.0"}},
      {"vm with a cdrom",
       descriptor(VM_DISKS + ", cdrom: {file: c.iso, target-dev: hdc}}}"),
       {"2.10", "2.11"},
       {"2.9"}},
      {"docker os-mode",
       descriptor("{type: docker, cpuarch: x, startup: {rootfs: r, target: tx/y, os-mode: true}}"),
       {"2.5"},
       {"2.4"}},
      {"docker workdir, user, group, args",
       descriptor("{type: docker, cpuarch: x, startup: {rootfs: r, target: tx/y, workdir: /w, user: 1000, "
                  "group: staff, args: [a, b]}}"),
       {"2.7", "2.11"},
       {"2.6"}},
      {"docker accessmode",
       descriptor("{type: docker, cpuarch: x, startup: {rootfs: r, target: tx/y, "
                  "accessmode: readonly, users: multiple}}"),
       {"2.9", "2.10"},
       {"2.8"}},
      {"docker accessmode of another value",
       descriptor("{type: docker, cpuarch: x, startup: {rootfs: r, target: tx/y, accessmode: sometimes}}"),
       {},
       {"2.9"}},
      {"cpu-core", descriptor(lxcWith("cpu-core: \"2\"")), {"2.3"}, {"2.2"}},
      {"monitor", descriptor(lxcWith("monitor: {script: check.sh, period_seconds: 5}")), {"2.6"}, {"2.5"}},
      {"system-capabilities", descriptor(lxcWith("system-capabilities: {anything: 1}")), {"2.7"}, {"2.6"}},
      {"post_upgrade", descriptor(lxcWith("post_upgrade: {post_script: p.sh}")), {"2.8"}, {"2.7"}},
      {"rescue",
       descriptor(lxcWith("rescue: {remove_on_rescue: a, active_app_callback_on_reset: b, "
                          "callback_timeout: 30}")),
       {"2.9"},
       {"2.8"}},
      {"rescue with a text timeout",
       descriptor(lxcWith("rescue: {remove_on_rescue: a, "
                          "active_app_callback_on_reset: b, callback_timeout: \"30\"}")),
       {},
       {"2.9"}},
      {"resources of 2.1",
       descriptor(lxcWith("resources: {profile: p, graphics: {vnc: true}, device-info: [udi], "
                          "broker: [Broker], oauth: [OauthClient]}")),
       {"2.1"},
       {"2.0"}},
      {"broker of another value", descriptor(lxcWith("resources: {profile: p, broker: [Other]}")), {}, {"2.1"}},
      {"resources of 2.2",
       descriptor(lxcWith("resources: {profile: p, vcpu: 2, cpu-topology: {sockets-per-core: 1, "
                          "cores: \"2\"}, chardev: [{dev: d, type: t}], platform-env: [A]}")),
       {"2.2"},
       {"2.1"}},
      {"resources of 2.5",
       descriptor(lxcWith("resources: {profile: p, rootfs_size: 10, rootfs_expanded_size: \"20\", "
                          "datastore: true, visualization: false}")),
       {"2.5"},
       {"2.4"}},
      {"filesystem",
       descriptor(lxcWith("resources: {profile: p, filesystem: [{fstype: ext4, driver: {name: n}, "
                          "source: {usage: 1}}]}")),
       {"2.6"},
       {"2.5"}},
      {"resources of 2.7",
       descriptor(lxcWith("resources: {profile: p, host_mounts: [{target_mount: /m}], "
                          "access-control: {type: oauth2, role: [OauthValidator]}, privileged: true}")),
       {"2.7"},
       {"2.6"}},
      {"resources of 2.9",
       descriptor(lxcWith("resources: {profile: p, ramfs: {size: 1M}, container-size: 5, "
                          "persistent_data_target: /d}")),
       {"2.9"},
       {"2.8"}},
      {"resources of 2.11",
       descriptor(lxcWith("resources: {profile: p, copy-from-host: {parent-dirname: a}, "
                          "extended-resources: true}")),
       {"2.11"},
       {"2.10"}},
      {"resources without profile", descriptor(lxcWith("resources: {cpu: 100}")), {}, {"2.0", "2.11"}},
      {"devices of 2.4, 2.5 and 2.10",
       descriptor(lxcWith("resources: {profile: p, devices: [{type: usb, label: l, function: f, mandatory: true}]}")),
       {"2.4"},
       {"2.3"}},
      {"device vendorID",
       descriptor(lxcWith("resources: {profile: p, devices: [{type: usb, label: l, vendorID: v}]}")),
       {"2.5"},
       {"2.4"}},
      {"device alias",
       descriptor(lxcWith("resources: {profile: p, devices: [{type: usb, label: l, alias: a}]}")),
       {"2.10"},
       {"2.9"}},
      {"interface of 2.8",
       descriptor(lxcWith("resources: {profile: p, network: [{interface-name: e, hint: h, "
                          "type: east-west}]}")),
       {"2.8"},
       {"2.7"}},
      {"interface of 2.10",
       descriptor(lxcWith("resources: {profile: p, network: [{interface-name: e, mirroring: true, "
                          "mac_forward_enable_mask: 3}]}")),
       {"2.10"},
       {"2.9"}},
      {"port mapping",
       descriptor(PAAS + "}",
                  "service-bundle: {provides: [{id: s, api-version: 1, version: \"1\", "
                  "port-mapping: [\"web:tcp:8080-8090\"]}]}\n"),
       {"2.1", "2.3", "2.10"},
       {"2.0"}},
      {"port mapping of another form",
       descriptor(PAAS + "}",
                  "service-bundle: {provides: [{id: s, api-version: 1, "
                  "version: \"1\", port-mapping: [\"web:sctp:1\"]}]}\n"),
       {},
       {"2.3"}},
      {"security schemas",
       descriptor(PAAS + "}", "service-bundle: {provides: [], security-schemas: [{type: oauth2}]}\n"),
       {"2.7"},
       {"2.6"}},
      {"unquoted version number",
       "descriptor-schema-version: 2.10\ninfo: {name: n, version: \"1\"}\napp: " + DOCKER,
       {"2.10"},
       {}},
      {"unknown top-level member", descriptor(DOCKER, "colour: red\n"), {}, {"2.2", "2.11"}},
      {"info without version", "descriptor-schema-version: \"2.2\"\ninfo: {name: n}\napp: " + DOCKER, {}, {"2.2"}},
      {"info with a number as version",
       "descriptor-schema-version: \"2.2\"\ninfo: {name: n, version: 1.0}\napp: " + DOCKER,
       {},
       {"2.2"}},
      {"older layout",
       "manifest-version: 1.0\ninfo: {name: n, version: \"1\"}\napp: {apptype: vm, memory: 5}\n",
       {"1.0"},
       {"2.0"}},
      {"older layout of another type",
       "manifest-version: \"1\"\ninfo: {name: n, version: \"1\"}\napp: {apptype: lxc}\n",
       {},
       {"1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = zarn::packaging::YamlToJson(c.yaml);
    // A slip in the hand-built YAML, such as a missing brace, stops here and prints the text, so
    // it is not mistaken for a refusal by the schema. This matters most for rows that expect one.
    ASSERT_TRUE(doc.ok()) << doc.error().Text() << "\n" << c.yaml;
    // The first round takes the accepting versions and the second the refusing ones, so want is
    // also the expected emptiness of the error list.
    for (bool want : {true, false}) {
      for (const auto& v : want ? c.valid : c.invalid) {
        SCOPED_TRACE("version " + v);
        auto schema = schemaFor(v);
        ASSERT_NE(schema, nullptr);
        auto errors = schema->Validate(*doc);
        // A run that was given up is not a refusal: without this check, a row that expects errors
        // could not tell the two apart.
        ASSERT_TRUE(errors.ok()) << errors.error().Text();
        // Collects place and reason of each error, so that an unexpected refusal explains itself.
        // When a refusal was expected but did not come, this text is empty.
        std::string why;
        for (const auto& e : *errors) why += e.Context() + " - " + e.description + "\n";
        EXPECT_EQ(errors->empty(), want) << why;
      }
    }
  }
}

// The start-up target patterns backtrack without end in a backtracking engine on this input.
TEST(SchemaVersions, PathologicalTargetIsCheckedInLinearTime) {
  // Fetched before the clock starts, so the time limit below covers validation and not the
  // compiling of the schema.
  auto schema = schemaFor("2.10");
  ASSERT_NE(schema, nullptr);
  std::string target = "a" + std::string(200000, 'b');
  // Both inputs share the 200001 leading characters and differ only at the end, so the matcher has
  // to read the whole text before it can decide. "//" must be refused and "/c" accepted, which
  // shows that the speed does not come from giving one fixed answer.
  for (const auto& [suffix, valid] : std::vector<std::pair<std::string, bool>>{{"//", false}, {"/c", true}}) {
    SCOPED_TRACE(suffix);
    json doc = json::parse(R"({"descriptor-schema-version": "2.10", "info": {"name": "n", "version": "1"},
      "app": {"type": "paas", "startup": {"runtime": "generic-linux", "target": ""}}})");
    // The long target is set after parsing, in place of the empty one, so the rest of the document
    // stays short and readable.
    doc["app"]["startup"]["target"] = target + suffix;
    auto start = std::chrono::steady_clock::now();
    auto errors = schema->Validate(doc);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(errors.ok());
    EXPECT_EQ(errors->empty(), valid);
    // The limit is generous for a single pass over some 200000 characters, but far too small for a
    // match whose time grows with the square of the length or worse. The clock is a steady one, so
    // a change of system time cannot distort the result.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
}

}  // namespace

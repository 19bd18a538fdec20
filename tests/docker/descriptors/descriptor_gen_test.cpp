/*
 * Checks the road from a Docker image to the files of a package: the image's inspect record, the
 * labels and a project's package.yaml go in, and a descriptor, package.yaml and .package.metadata
 * come out. Most tests share a fixture in which a fake daemon serves a chosen record and a
 * temporary project is the current directory. They then call either the generator alone or
 * LoadCommandDescriptor, which picks between reading and generating. The table-driven tests reuse
 * one project directory, so each round has to put its own package.yaml and record in place before
 * it generates. Startup quoting and the choice of a schema version are tested without the fixture.
 */
#include "docker/descriptors/descriptor_gen.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "config/config_manager.hpp"
#include "docker/descriptors/fstype.hpp"
#include "fakes/device_env.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "logging/outcome.hpp"
#include "packaging/yaml_read.hpp"
#include "support/golden.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

using fakes::DaemonReply;
using nlohmann::json;

// Each value exercises one conversion: OPTS holds a second equals sign that must survive the
// split, User carries a group after the colon, and the two exposed ports use different protocols.
// WebExampleEndToEnd compares the result member by member, so a change here also changes its
// expectations and golden files.
const json WEB_INSPECT = json::parse(R"({
  "RepoTags": ["web:1.2"],
  "Architecture": "amd64",
  "Config": {
    "Entrypoint": ["python", "app.py"],
    "Cmd": ["--port", "80"],
    "Env": ["A=1", "OPTS=-Dx=y"],
    "User": "app:staff",
    "WorkingDir": "/srv",
    "ExposedPorts": {"80/tcp": {}, "53/udp": {}}
  }
})");

// A project directory as the current directory, a fake daemon and a client of it.
class DescriptorGenTest : public ::testing::Test {
 protected:
  // The old working directory is saved before the change because the code under test and the
  // unlink calls use the relative name package.yaml. A failed ASSERT here makes GoogleTest skip
  // the test body, so no test goes on with a null client or outside its project.
  void SetUp() override {
    auto wd = util::WorkingDir::Save();
    ASSERT_TRUE(wd.ok());
    wd_ = std::move(*wd);
    ASSERT_FALSE(wd_.Change(project_.path()));
    daemon_ = fakes::FakeDaemon::Start();
    auto cli = DockerClient::New(daemon_->uri());
    ASSERT_TRUE(cli.ok()) << cli.error().Text();
    client_ = *cli;
  }

  // The wildcard answers for whatever image name a test asks about, so the record need not match
  // the name. Loops call this once per case and rely on the latest record being the one served.
  void inspect(const json& record) { daemon_->On("GET", "/images/*", DaemonReply::Json(200, record.dump())); }
  // A braced list of pairs that each start with a string becomes a JSON object in nlohmann::json,
  // while a list of plain strings becomes an array. The default tag equals the default image of
  // generate(); an empty array stands for an untagged image.
  json withConfig(const json& config, json tags = json::array({"app:1"})) {
    return {{"RepoTags", tags}, {"Architecture", "amd64"}, {"Config", config}};
  }
  void writeProject(const std::string& name, const std::string& content) {
    fakes::WriteTestFile(project_.file(name), content);
  }
  // Calls the generator directly, without the choice that LoadCommandDescriptor makes between
  // reading and generating. package.yaml is named as the file to merge, and its absence is no
  // error.
  util::Result<CommandDescriptor> generate(const std::string& image = "app:1") {
    return GenerateDockerYaml(labels_, client_.get(), image, "package.yaml");
  }
  // Comparing as JSON makes the order of mapping keys irrelevant. A failed conversion is recorded
  // without ending the test and yields a null value; ASSERT cannot be used here because it needs a
  // function returning void.
  static json app(const CommandDescriptor& d) {
    auto j = packaging::YamlNodeToJson(d.desc->App);
    EXPECT_TRUE(j.ok()) << j.error().Text();
    return j.ok() ? *j : json();
  }

  // Members are destroyed in reverse order, so the fixture drops its client before the daemon
  // stops, and wd_ goes before the project directory does. Keep this order when adding members.
  fakes::TempDir project_;
  util::WorkingDir wd_;
  std::unique_ptr<fakes::FakeDaemon> daemon_;
  std::shared_ptr<DockerClient> client_;
  std::string labels_;  // the "labels" option
};

TEST(QuoteStartupEntryTest, Escapes) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The explicit length is what carries an embedded NUL into the string, since a plain literal
  // would end there. Literals are split before a "b" because that letter is a hex digit and would
  // otherwise be read as part of the \x escape.
  std::vector<Case> cases = {
      {"plain", "python", R"("python")"},
      {"ASCII space and punctuation", "a b=c;d", R"("a b=c;d")"},
      {"tab and new line", "a\tb\nc", R"("a\tb\nc")"},
      {"the other control escapes", "\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"double quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"other ASCII controls", std::string("\x01\x1b\x7f", 3), R"("\x01\x1b\x7f")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"letters beyond ASCII stay", "caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},
      {"soft hyphen is a format character", "\xc2\xad", R"("\u00ad")"},
      {"invalid UTF-8 bytes",
       "a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable above U+FFFF", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"unprintable above U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(QuoteStartupEntry(c.in), c.out);
  }
  // The runtime-options query differs for DEL alone.
  EXPECT_EQ(QuoteStartupEntry(std::string("\x01\x7f\t\xff", 4), DeleteEscape::Unicode), R"("\x01\u007f\t\xff")");
}

// Runs the steps in the order they depend on each other: load the descriptor, settle the file
// system type, set the root file system, then write the files. All of them work on the same
// CommandDescriptor.
TEST_F(DescriptorGenTest, WebExampleEndToEnd) {
  inspect(WEB_INSPECT);
  fakes::DeviceEnv env;
  auto cfg = env.LoadConfig();
  fixtures::LogCapture log;
  CommandDescriptor d;

  // The two flags are skipValidation and merge. The returned util::Error is true when there is an
  // error, so ASSERT_FALSE means success. With no package.yaml in the project, this call has to
  // generate the descriptor.
  ASSERT_FALSE(LoadCommandDescriptor(d, labels_, client_.get(), "web:1.2", false, false));
  ASSERT_TRUE(d.desc);
  EXPECT_TRUE(log.has("Warning: package.yaml not present in project folder. Will attempt to generate one."));
  EXPECT_EQ(d.desc->Info.Name, "web");
  EXPECT_EQ(d.desc->Info.Version, "1.2");
  // Generation leaves the version empty unless package.yaml or a label gives one;
  // GeneratePackageMetadata fills it in later.
  EXPECT_EQ(d.desc->DescriptorSchemaVersion, "");
  // amd64 is translated to x86_64, and OPTS is split at its first equals sign only, leaving -Dx=y
  // as the value. The image names neither a profile nor an interface, so c1.large and eth0 are the
  // generator's defaults. No type member is present yet, as it is settled after loading.
  EXPECT_EQ(app(d), json::parse(R"({
    "cpuarch": "x86_64",
    "env": {"A": "1", "OPTS": "-Dx=y"},
    "startup": {"target": ["python", "app.py"], "args": ["--port", "80"], "user": "app", "group": "staff",
                "workdir": "/srv"},
    "resources": {"profile": "c1.large", "network": [{"interface-name": "eth0", "ports": {"tcp": ["80"], "udp": ["53"]}}]}
  })"));

  auto type = GetPackageFstype(FstypeTar(), *cfg, d);
  ASSERT_TRUE(type.ok()) << type.error().Text();
  // As the packaging command does before it: the root file system it is going to write.
  ASSERT_TRUE(d.desc->SetAppText({"startup", "rootfs"}, "rootfs.tar"));
  ASSERT_FALSE(GeneratePackageMetadata(d, "rootfs.tar", "web:1.2", false));
  EXPECT_TRUE(log.success()) << log.all();
  support::ExpectGolden(support::ReadFile(project_.file("package.yaml")), "docker/web_package.yaml");
  support::ExpectGolden(support::ReadFile(project_.file(".package.metadata")), "docker/web_package.metadata");

  struct stat st {};
  ASSERT_EQ(::stat(project_.file("package.yaml").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to zero and put back at once. The
  // expected mode is 0744 less the masked bits: a mask of 022 leaves 0744, and one of 077 leaves
  // 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0744u & ~mask);
  // One inspection has to serve loading, the type choice and the metadata step together.
  EXPECT_EQ(daemon_->Count("GET", "/images/web:1.2/json"), 1u);

  // The first descriptor of the command stays: nothing is asked again.
  ASSERT_FALSE(LoadCommandDescriptor(d, labels_, client_.get(), "other:1", false, true));
  EXPECT_EQ(d.desc->Info.Name, "web");
  EXPECT_EQ(daemon_->Requests().size(), 1u);
}

// Entrypoint becomes target and Cmd becomes args, with exceptions: a shell-form Entrypoint drops
// Cmd, a missing or empty Entrypoint moves Cmd into target, and with neither the target is
// /bin/sh. Values from labels replace those of the image.
TEST_F(DescriptorGenTest, StartupLists) {
  struct Case {
    const char* what;
    json config;
    std::string option;
    std::string packageYaml;  // merged under the image when not empty
    json startup;             // the expected "startup" members (others ignored)
  };
  // Image entries are quoted and then lose only the outer quotes, so say "hi" ends up as say
  // \"hi\" with its backslashes. A list from a label skips this: ["a"] gives an entry whose quotes
  // are part of the text, whereas the single label value "b" comes out as a bare b.
  std::vector<Case> cases = {
      {"shell form ignores Cmd",
       {{"Entrypoint", {"/bin/sh", "-c", "run"}}, {"Cmd", {"x"}}},
       "",
       "",
       {{"target", {"/bin/sh", "-c", "run"}}, {"args", nullptr}}},
      {"no Entrypoint, no Cmd", json::object(), "", "", {{"target", {"/bin/sh"}}, {"args", nullptr}}},
      {"Cmd alone",
       {{"Cmd", {"nginx", "-g", "daemon off;"}}},
       "",
       "",
       {{"target", {"nginx", "-g", "daemon off;"}}, {"args", nullptr}}},
      {"empty Entrypoint list", {{"Entrypoint", json::array()}, {"Cmd", {"run"}}}, "", "", {{"target", {"run"}}}},
      {"inner quotes keep their backslash",
       {{"Entrypoint", {"echo", "say \"hi\"", "a\tb"}}},
       "",
       "",
       {{"target", {"echo", "say \\\"hi\\\"", "a\\tb"}}}},
      {"#(nop) entries dropped",
       {{"Entrypoint", {"#(nop) ADD file", "run"}}, {"Cmd", {"#(nop) CMD"}}},
       "",
       "",
       {{"target", {"run"}}, {"args", nullptr}}},
      {"an entry already quoted is taken unchanged",
       {{"Entrypoint", {"\"x y\"", "\"a\\\"b\""}}},
       "",
       "",
       {{"target", {"x y", "a\\\"b"}}}},
      {"lxc: one text",
       {{"Entrypoint", {"/bin/sh", "-c", "run.sh"}}},
       "type:lxc",
       "",
       {{"target", "/bin/sh -c run.sh"}}},
      {"a label list passes unchanged",
       {{"Entrypoint", {"run"}}, {"Cmd", {"x"}}},
       "startup.target:[\"a\"],startup.args:\"b\"",
       "",
       {{"target", {"\"a\""}}, {"args", "b"}}},
      {"lxc with a label target list",
       {{"Entrypoint", {"run"}}, {"Labels", {{"quarnet.startup.target", "[a,b]"}, {"quarnet.type", "lxc"}}}},
       "",
       "",
       {{"target", {"a", "b"}}}},
      {"args of package.yaml stay without a Cmd",
       {{"Entrypoint", {"run"}}},
       "",
       "app: {startup: {args: [\"-v\"], target: old}}",
       {{"target", {"run"}}, {"args", {"-v"}}}},
      {"user alone", {{"User", "1000"}}, "", "", {{"user", "1000"}, {"group", nullptr}}},
      {"user:group:rest", {{"User", "a:b:c"}}, "", "", {{"user", "a"}, {"group", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("package.yaml");
    // The file is removed at the start of every round and written only when the case has content,
    // so a package.yaml from the previous case cannot be merged into this one.
    if (!c.packageYaml.empty()) writeProject("package.yaml", c.packageYaml);
    inspect(withConfig(c.config));
    labels_ = c.option;
    fixtures::LogCapture log;
    auto got = generate();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    json startup = app(*got)["startup"];
    for (const auto& [key, want] : c.startup.items()) {
      // A null in the table means that the member must be absent, which is different from leaving
      // it out of the table, where it is not checked at all.
      if (want.is_null()) {
        EXPECT_FALSE(startup.contains(key)) << key << ": " << startup.dump();
      } else {
        // On a non-const JSON object, operator[] inserts null for a missing key, so an absent
        // member shows up as an ordinary mismatch.
        EXPECT_EQ(startup[key], want) << key;
      }
    }
  }
}

// The labels option beats package.yaml, which beats the image's first tag, which beats the image
// argument; without a tag the version is latest. Name and version are settled separately, so a
// package.yaml with only a name still takes 1.2 from the tag. A colon starts a tag only after the
// last slash: registry:5000/app has none, and registry:5000/app:1.0 has 1.0.
TEST_F(DescriptorGenTest, NameAndVersion) {
  struct Case {
    const char* what;
    json tags;
    std::string image;
    std::string packageYaml;
    std::string option;
    std::string name, version;
  };
  std::vector<Case> cases = {
      {"untagged image", json::array(), "alpine", "", "", "alpine", "latest"},
      {"untagged image with a tag given", json::array(), "alpine:3.9", "", "", "alpine", "3.9"},
      {"first tag wins", {"web:1.2", "web:latest"}, "sha256:abc", "", "", "web", "1.2"},
      {"registry with a port", {"registry:5000/app:1.0"}, "registry:5000/app:1.0", "", "", "registry:5000/app", "1.0"},
      {"registry with a port, no tag", json::array(), "registry:5000/app", "", "", "registry:5000/app", "latest"},
      {"package.yaml name stays", {"web:1.2"}, "web:1.2", "info: {name: mine}\napp: {}", "", "mine", "1.2"},
      {"labels option overrides",
       {"web:1.2"},
       "web:1.2",
       "info: {name: mine}\napp: {}",
       "info.name:x,info.version:9",
       "x",
       "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("package.yaml");
    if (!c.packageYaml.empty()) writeProject("package.yaml", c.packageYaml);
    inspect(withConfig(json::object(), c.tags));
    labels_ = c.option;
    auto got = generate(c.image);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->desc->Info.Name, c.name);
    EXPECT_EQ(got->desc->Info.Version, c.version);
  }
}

// Loading cannot flatten the target here, because the type is only learned from the device
// afterwards. GetPackageFstype therefore joins the list with spaces, and it must leave a target
// set by a label as a list even when the entries are the same.
TEST_F(DescriptorGenTest, OnlyTheGeneratedTargetIsFlattenedForLxc) {
  fakes::DeviceEnv env;
  // lxc is the only type this device reports as supported. Together with the empty Fstype() passed
  // below, that leads to an app type of lxc and an ext4 root file system.
  env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"),
                  fakes::Reply::Json(200, R"({"compute_nodes":[{"supported_app_types":["lxc"]}]})"));
  auto cfg = env.LoadConfig();
  struct Case {
    const char* what;
    json labels;
    json target;
  };
  std::vector<Case> cases = {
      {"built from the image", json::object(), "/bin/sh -c run.sh"},
      {"set by a label", {{"quarnet.startup.target", "[/bin/sh,-c,run.sh]"}}, {"/bin/sh", "-c", "run.sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inspect(withConfig({{"Entrypoint", {"/bin/sh", "-c", "run.sh"}}, {"Labels", c.labels}}));
    fixtures::LogCapture log;
    CommandDescriptor d;
    ASSERT_FALSE(LoadCommandDescriptor(d, labels_, client_.get(), "app:1", false, false));
    auto type = GetPackageFstype(Fstype(), *cfg, d);
    ASSERT_TRUE(type.ok()) << type.error().Text();
    EXPECT_EQ(*type, FstypeExt4());
    EXPECT_EQ(app(d)["type"], "lxc");
    EXPECT_EQ(app(d)["startup"]["target"], c.target);
  }
}

// No client is passed, so the image configuration has to come from the archive itself. The colon
// in img:v1.tar is deliberate: split like an image name it would give img and v1.tar, but an
// archive keeps its whole path as the name and latest as the version.
TEST_F(DescriptorGenTest, SavedArchiveWithoutTagsIsNamedByItsPath) {
  fixtures::SavedImage img = fixtures::BuildSavedImage({fixtures::Step("ADD x")}, {});
  // A saved image keeps its settings under a lower-case config key, unlike the Config of an
  // inspect record.
  img.config["config"] = {{"Cmd", {"run"}}};
  std::string archive = project_.file("img:v1.tar");
  ASSERT_TRUE(img.write(archive));
  auto got = GenerateDockerYaml("", nullptr, archive, "package.yaml");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->desc->Info.Name, archive);
  EXPECT_EQ(got->desc->Info.Version, "latest");
  EXPECT_EQ(daemon_->Requests().size(), 0u);
}

// The image overrides cpuarch and env entries of the same name, while the profile, the other env
// entries and the info members of package.yaml stay. Image ports go to eth0 only, so eth1 keeps
// its single port.
TEST_F(DescriptorGenTest, MergeWithPackageYaml) {
  writeProject("package.yaml", R"(descriptor-schema-version: "2.7"
info: {name: mine, version: "3"}
app:
  type: docker
  cpuarch: x86_64
  env: {KEEP: k, A: old}
  resources:
    profile: c1.small
    network:
      - interface-name: eth0
        ports: {tcp: [80, "81", "443"], udp: "5353"}
      - interface-name: eth1
        ports: {tcp: ["9"]}
)");
  // NOEQUALS has no equals sign and is left out, while B=x=y is split at the first one. Port 443
  // is already listed in package.yaml and must not appear twice, and the single udp text 5353 has
  // to become a list before 53 can be added.
  json config = {{"Env", {"A=1", "NOEQUALS", "B=x=y"}},
                 {"ExposedPorts",
                  {{"80/tcp", json::object()},
                   {"443/tcp", json::object()},
                   {"53/udp", json::object()},
                   {"7/sctp", json::object()},
                   {"bad", json::object()}}}};
  inspect({{"RepoTags", {"web:1.2"}}, {"Architecture", "arm64"}, {"Config", config}});
  fixtures::LogCapture log;
  auto got = generate("web:1.2");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  json a = app(*got);
  EXPECT_EQ(a["cpuarch"], "arm64");
  EXPECT_EQ(a["env"], json::parse(R"({"KEEP": "k", "A": "1", "B": "x=y"})"));
  EXPECT_EQ(a["resources"]["profile"], "c1.small");
  // Ports are texts: the integer 80 is not the image's "80"; first-seen order, descriptor first.
  EXPECT_EQ(a["resources"]["network"][0]["ports"],
            json::parse(R"({"tcp": [80, "81", "443", "80"], "udp": ["5353", "53"]})"));
  EXPECT_EQ(a["resources"]["network"][1]["ports"], json::parse(R"({"tcp": ["9"]})"));
  EXPECT_EQ(got->desc->Info.Name, "mine");
  EXPECT_EQ(got->desc->DescriptorSchemaVersion, "2.7");
  // The unknown protocol and the port without a protocol are only logged. Generation has already
  // succeeded by this point, in contrast to the malformed descriptors in ErrorsEndTheGeneration.
  EXPECT_TRUE(log.has("Unsupported protocol.sctp")) << log.all();
  EXPECT_TRUE(log.has("Malformed pair for exposed port.bad")) << log.all();
}

TEST_F(DescriptorGenTest, LabelsAndSchemaVersion) {
  // After the quarnet. prefix, the dots of a label form a path, and a number in it is a list
  // index: network.0.interface-name builds a list holding one mapping. Paths starting with info or
  // descriptor-schema-version land beside app, the others below it.
  json config = {{"Labels",
                  {{"quarnet.resources.network.0.interface-name", "eth1"},
                   {"quarnet.descriptor-schema-version", "2.5"},
                   {"quarnet.info.description", "from label"}}},
                 {"ExposedPorts", {{"80/tcp", json::object()}}}};
  inspect(withConfig(config));
  auto got = generate();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // A network from a label: no default interface, so no ports merged either.
  EXPECT_EQ(app(*got)["resources"]["network"], json::parse(R"([{"interface-name": "eth1"}])"));
  EXPECT_EQ(got->desc->DescriptorSchemaVersion, "2.5");
  EXPECT_EQ(got->desc->Info.Description, "from label");
}

TEST_F(DescriptorGenTest, ErrorsEndTheGeneration) {
  struct Case {
    const char* what;
    std::string packageYaml;
    json config;
    std::string error;  // empty: any text
  };
  // Port entries are checked only when the image exposes ports, so the port cases need this record
  // to reach their error. Having both protocols lets one record serve the tcp and the udp cases.
  json port = {{"ExposedPorts", {{"80/tcp", json::object()}, {"53/udp", json::object()}}}};
  // The interface has to be called eth0, because image ports are merged into that entry; under
  // another name the faulty ports would not be looked at.
  auto eth0 = [](const std::string& ports) {
    return "app: {resources: {network: [{interface-name: eth0, ports: " + ports + "}]}}";
  };
  // An unquoted 80 is a YAML integer and is refused as the whole value of tcp, although an integer
  // inside a list is accepted. In the label walk, startup.x already holds 1, so nothing can be
  // placed below it. The huge index has to fail instead of producing a list of that length.
  std::vector<Case> cases = {
      {"resources no mapping", "app: {resources: [1]}", json::object(), "Invalid resources label in Dockerfile"},
      {"network no list", "app: {resources: {network: {a: 1}}}", port, "Invalid Network label in Dockerfile"},
      {"network entry a text", "app: {resources: {network: [eth0]}}", port,
       "Unable to retrieve network information from the labels in Dockerfile"},
      {"interface name a list", "app: {resources: {network: [{interface-name: [eth0]}]}}", port, ""},
      {"ports no mapping", "app: {resources: {network: [{interface-name: eth0, ports: [80]}]}}", port,
       "Unable to retrieve ports from Docker labels"},
      {"tcp a mapping", eth0("{tcp: {a: 1}}"), port,
       "Port entries for tcp should either be a single port string or an array []"},
      {"tcp an integer", eth0("{tcp: 80}"), port,
       "Port entries for tcp should either be a single port string or an array []"},
      {"tcp text not a number", eth0("{tcp: http}"), port, "Invalid TCP port number in Dockerfile"},
      {"udp a mapping", eth0("{udp: {a: 1}}"), port,
       "Port entries for udp should either be a single port string or an array [] of ports"},
      {"udp text not a number", eth0("{udp: dns}"), port, "Invalid UDP port number in Dockerfile"},
      {"app no mapping", "app: [1]", json::object(), ""},
      {"startup no mapping", "app: {startup: run}", json::object(), ""},
      {"label walk through a text", "app: {startup: {x: 1}}", {{"Labels", {{"quarnet.startup.x.y", "1"}}}}, ""},
      {"label index above 1023", "", {{"Labels", {{"quarnet.x.999999999999", "1"}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink("package.yaml");
    if (!c.packageYaml.empty()) writeProject("package.yaml", c.packageYaml);
    inspect(withConfig(c.config));
    fixtures::LogCapture log;
    auto got = generate();
    ASSERT_FALSE(got.ok());
    if (!c.error.empty()) {
      // The text is compared in full, so rewording a message in the generator breaks its case
      // here.
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      EXPECT_NE(got.error().Text(), "");
    }
  }
  // Only untouched ports are accepted as they are: without image ports nothing is checked.
  writeProject("package.yaml", eth0("{tcp: {a: 1}}"));
  inspect(withConfig(json::object()));
  EXPECT_TRUE(generate().ok());
}

TEST_F(DescriptorGenTest, InspectionFailures) {
  fixtures::LogCapture log;
  daemon_->On("GET", "/images/*", DaemonReply::Json(404, R"({"message":"No such image: nope:1"})"));
  auto got = generate("nope:1");
  ASSERT_FALSE(got.ok());
  // The daemon's own message becomes the error text unchanged, while the image name and the client
  // are recorded as context of the log entry.
  EXPECT_EQ(got.error().Text(), "No such image: nope:1");
  auto entry = logging::Log().NewEntry();
  ASSERT_EQ(entry->Details.size(), 1u);
  EXPECT_EQ(entry->Details[0]->Code, logging::ErrorDescToCode("DockerClientError"));
  EXPECT_EQ(entry->Details[0]->Context["Docker image"], "nope:1");
  EXPECT_TRUE(entry->Details[0]->Context.contains("docker client"));

  // A successful reply is not enough: this record has tags but neither Architecture nor Config,
  // and generation must fail.
  daemon_->On("GET", "/images/*", DaemonReply::Json(200, R"({"RepoTags":["a:1"]})"));
  EXPECT_FALSE(generate("a:1").ok());

  CommandDescriptor d;
  EXPECT_TRUE(LoadCommandDescriptor(d, "", nullptr, "", true, false));
  EXPECT_FALSE(d.desc);
}

// Refusals come back as logging::Refused errors, which give the command status 1.
TEST_F(DescriptorGenTest, RefusedPaths) {
  struct Case {
    const char* what;
    std::string packageYaml;
    json config;
    bool merge;
  };
  std::vector<Case> cases = {
      {"env no mapping", "app: {env: [A=1]}", {{"Env", {"A=1"}}}, true},
      {"unparsable package.yaml while merging", "app: [unclosed", json::object(), true},
      {"unparsable package.yaml when loading", "app: [unclosed", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeProject("package.yaml", c.packageYaml);
    inspect(withConfig(c.config));
    fixtures::LogCapture log;
    CommandDescriptor d;
    // Validation is skipped on purpose, so that the refusal comes from reading or merging the file
    // and not from the schema check. The merge flag decides whether package.yaml is combined with
    // the image or read on its own.
    util::Error err = LoadCommandDescriptor(d, labels_, client_.get(), "app:1", true, c.merge);
    EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
    EXPECT_EQ(logging::ExitStatusOf(err), 1);
    // A descriptor left behind after a failure would count as already loaded, and a later
    // LoadCommandDescriptor on the same object would return it without reading anything.
    EXPECT_FALSE(d.desc);
  }
}

TEST_F(DescriptorGenTest, ImportReadsTheProjectDescriptor) {
  writeProject("package.yaml",
               "descriptor-schema-version: \"2.2\"\ninfo: {name: p, version: \"1\"}\n"
               "app: {type: docker, cpuarch: x86_64, startup: {rootfs: r.tar, target: [\"a\"]}}\n");
  fixtures::LogCapture log;
  CommandDescriptor d;
  ASSERT_FALSE(LoadCommandDescriptor(d, labels_, client_.get(), "app:1", false, false));
  ASSERT_TRUE(d.desc);
  EXPECT_EQ(d.desc->Info.Name, "p");
  // An undefined generatedTarget records that the startup target was not built from an image,
  // which is what keeps a user's own target from being flattened for lxc.
  EXPECT_FALSE(d.generatedTarget.IsDefined());
  EXPECT_FALSE(d.IsGenerated("target"));
  EXPECT_TRUE(log.has("Using the package descriptor file in the project dir"));
  EXPECT_EQ(daemon_->Requests().size(), 0u);

  // An invalid project descriptor is refused unless validation is skipped.
  writeProject("package.yaml",
               "descriptor-schema-version: \"2.2\"\ninfo: {name: p, version: \"1\"}\n"
               "app: {type: docker, unknown-member: 1}\n");
  // Each attempt needs a fresh CommandDescriptor, since d already holds a descriptor and would be
  // returned as it is without looking at the changed file.
  CommandDescriptor refused;
  EXPECT_TRUE(LoadCommandDescriptor(refused, labels_, client_.get(), "app:1", false, false));
  EXPECT_FALSE(refused.desc);
  CommandDescriptor skipped;
  log.reset();
  EXPECT_FALSE(LoadCommandDescriptor(skipped, labels_, client_.get(), "app:1", true, false));
  EXPECT_TRUE(skipped.desc);
  EXPECT_TRUE(log.has("Skipping package descriptor schema validation"));
}

// The project's descriptor is read as the package root takes its files: a link that leads to no
// regular file inside the project, or through another link, is refused by name before what it
// leads to is read, on every road that loads it.
TEST_F(DescriptorGenTest, ALinkedDescriptorThatLeadsOutsideIsRefusedUnread) {
  fakes::TempDir outside;
  fakes::WriteTestFile(outside.file("other.txt"), "OUTSIDE-SECRET of another program\nsecond line\n");
  // The content is valid under schema 2.2, so on the validated road only the link itself can cause
  // a refusal.
  writeProject("real.yaml",
               "descriptor-schema-version: \"2.2\"\ninfo: {name: p, version: \"1\"}\n"
               "app: {type: docker, cpuarch: x86_64, startup: {rootfs: r.tar, target: [\"a\"]}}\n");
  // Pointing package.yaml at this name makes a chain of two links. It ends at a regular file
  // inside the project and still has to be refused, whereas a single link to real.yaml is
  // accepted.
  ASSERT_EQ(::symlink("real.yaml", "inner.yaml"), 0);
  struct Road {
    const char* name;
    bool skipValidation, merge;
  };
  const std::vector<Road> roads = {{"validated", false, false}, {"not validated", true, false}, {"merged", true, true}};
  const std::map<std::string, std::string> said = {
      {outside.file("other.txt"), " that leads to no regular file inside the project."},
      {"inner.yaml", " that leads through another link, and chains of links are refused."}};
  for (const std::string& target : {outside.file("other.txt"), std::string("inner.yaml"), std::string("real.yaml")}) {
    for (const auto& road : roads) {
      SCOPED_TRACE(target + ", " + road.name);
      ::unlink("package.yaml");
      // The unlink before this removes only the link and never its target, so real.yaml and
      // inner.yaml survive all nine combinations. A relative target is resolved from the link's
      // own directory, which is the project.
      ASSERT_EQ(::symlink(target.c_str(), "package.yaml"), 0);
      inspect(withConfig(json::object()));
      fixtures::LogCapture log;
      CommandDescriptor d;
      util::Error err = LoadCommandDescriptor(d, labels_, client_.get(), "app:1", road.skipValidation, road.merge);
      auto report = logging::FormatReport(*logging::Log().NewEntry());
      ASSERT_TRUE(report.ok());
      // A parser error could quote the text it stumbled over, so the marker is searched for both
      // in the printed output and in the report of the log entry.
      EXPECT_EQ((log.all() + *report).find("OUTSIDE-SECRET"), std::string::npos) << log.all() << *report;
      if (target == "real.yaml") {
        EXPECT_FALSE(err) << err.Text();
        ASSERT_TRUE(d.desc);
        // On the merged road the image's tag would give the name app; p shows that the linked file
        // was read and took precedence.
        EXPECT_EQ(d.desc->Info.Name, "p");
        continue;
      }
      EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
      EXPECT_EQ(logging::ExitStatusOf(err), 1);
      EXPECT_NE(err.Text().find("Error: package.yaml is a link to " + target + said.at(target)), std::string::npos)
          << err.Text();
      EXPECT_FALSE(d.desc);
    }
  }
}

TEST(SetMinSchemaVersionTest, LowestValidVersionAndNothingPrintedWhileProbing) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string version;
    std::vector<std::string> warnings;
  };
  // A descriptor that fits no schema still gets a version, 2.10, along with two warnings. Versions
  // are not decimals, so 2.10 comes after 2.2. The double space in the second warning belongs to
  // the expected text, because the output is compared exactly.
  std::vector<Case> cases = {
      {"valid from 2.2 on",
       // The docker form of "app" first appears in 2.2.
       "info: {name: a, version: \"1\"}\napp: {type: docker, cpuarch: x86_64, startup: {rootfs: r.tar, target: [a]}}\n",
       "2.2",
       {}},
      {"valid under none",
       "info: {name: a, version: \"1\"}\napp: {type: nothing-known}\n",
       "2.10",
       {"Failed to find suitable schema version for package description", "Setting schema version to  2.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = packaging::ParseYaml(c.yaml);
    ASSERT_FALSE(parsed.err) << parsed.err.Text();
    logging::ResetLog();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SetMinSchemaVersion(*parsed.descriptor);
    // Both captures are ended before the first EXPECT, as a failure reported during a capture
    // would go into the captured text instead of the test output.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.descriptor->DescriptorSchemaVersion, c.version);
    // The step must leave the log level at 6, whatever it does to keep the failed probes quiet.
    EXPECT_EQ(logging::Log().GetLevel(), 6);
    // Interactive mode at level 6: only the lines of the step itself reach the screen.
    std::string expected = "Finding the minimum schema version for the descriptor file\n";
    for (const auto& w : c.warnings) expected += w + "\n";
    expected += "Setting the descriptor schema version to " + c.version + "\n";
    EXPECT_EQ(out + err, expected);
  }
  // The log is shared by the whole process, so it is reset once more to keep this test's state
  // from the next one.
  logging::ResetLog();
}

TEST_F(DescriptorGenTest, GeneratePackageMetadata) {
  fixtures::LogCapture log;
  // An existing metadata file is updated, not replaced: the member mine must survive while the old
  // dockerInfo gives way to the new name and tag.
  writeProject(".package.metadata", R"({"mine":"<kept>","dockerInfo":{"name":"old"}})");
  CommandDescriptor d;
  d.desc = packaging::ParseYaml(
               "info: {name: a, version: \"1\"}\napp: {type: docker, cpuarch: x86_64, "
               "startup: {rootfs: rootfs.tar, target: [a]}}\n")
               .descriptor;
  ASSERT_FALSE(GeneratePackageMetadata(d, "rootfs.tar", "repo/app", false));
  auto meta = json::parse(support::ReadFile(project_.file(".package.metadata")));
  EXPECT_EQ(meta, json::parse(R"({"mine":"<kept>","dockerInfo":{"name":"repo/app","tag":"latest"}})"));
  for (const auto& [image, name, tag] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"registry:5000/app:1.0", "registry:5000/app", "1.0"},
           {"registry:5000/app", "registry:5000/app", "latest"},
           {"alpine:3.9", "alpine", "3.9"}}) {
    SCOPED_TRACE(image);
    ::unlink("package.yaml");
    ASSERT_FALSE(GeneratePackageMetadata(d, "rootfs.tar", image, false));
    auto info = json::parse(support::ReadFile(project_.file(".package.metadata")))["dockerInfo"];
    EXPECT_EQ(info, (json{{"name", name}, {"tag", tag}}));
  }
  // The parsed text had no schema version, so the first call must have chosen one and stored it in
  // the descriptor. It is written in quotes because a bare 2.10 could be read back as the number
  // 2.1.
  EXPECT_FALSE(d.desc->DescriptorSchemaVersion.empty());
  std::string written = support::ReadFile(project_.file("package.yaml"));
  EXPECT_NE(written.find("descriptor-schema-version: \"" + d.desc->DescriptorSchemaVersion + "\""), std::string::npos)
      << written;

  // A project descriptor without merging is left alone; no image name, no dockerInfo change.
  writeProject("package.yaml", "mine: as it was\n");
  ASSERT_FALSE(GeneratePackageMetadata(d, "rootfs.tar", "", false));
  EXPECT_EQ(support::ReadFile(project_.file("package.yaml")), "mine: as it was\n");
  // alpine is left from the last round of the loop above, which shows that an empty image name
  // does not clear dockerInfo.
  EXPECT_EQ(json::parse(support::ReadFile(project_.file(".package.metadata")))["dockerInfo"]["name"], "alpine");

  // A descriptor that fails validation is returned and not written.
  ::unlink("package.yaml");
  CommandDescriptor invalid;
  invalid.desc = packaging::ParseYaml(
                     "descriptor-schema-version: \"2.7\"\ninfo: {name: a, version: \"1\"}\n"
                     "app: {type: docker, bogus: 1}\n")
                     .descriptor;
  // Merging is switched on here, so an existing or absent package.yaml cannot be the reason that
  // nothing is written; only the failed validation of bogus is.
  EXPECT_TRUE(GeneratePackageMetadata(invalid, "rootfs.tar", "a:1", true));
  EXPECT_FALSE(util::Exists(project_.file("package.yaml")));

  // An unreadable metadata file is a refusal.
  writeProject(".package.metadata", "[]");
  util::Error err = GeneratePackageMetadata(d, "rootfs.tar", "a:1", false);
  EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
}

}  // namespace
}  // namespace zarn::docker

/*
 * Checks how a rootfs format is worked out from a file name, and how GetPackageFstype settles the
 * package format from the requested type, the app section and the capabilities of the device. The
 * table test builds a descriptor from YAML, gives each case its own fake device, runs the choice
 * and then compares the result, the app type left in the descriptor, the log, the error report,
 * the startup target and the number of capability requests. The device has to be set up before the
 * call, because the count of requests is part of what is checked. A last test feeds in app
 * sections whose members have the wrong shape.
 */
#include "docker/descriptors/fstype.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/device_env.hpp"
#include "fixtures/log_capture.hpp"
#include "packaging/descriptor.hpp"

namespace zarn::docker {
namespace {

using fakes::DeviceEnv;
using fakes::Reply;

// Used both to register the device's reply and to count the requests afterwards, so the two must
// stay the same path.
const std::string CAPS_PATH = DeviceEnv::ApiPath("platform/capability");

// The format comes from the text after the last dot, or from the whole name when it has no dot:
// "image.tar.gz" is judged by "gz" and fails, while plain "ufs" gives tar. Surrounding white space
// is dropped first, so " \troot.fs.ext3 \n" gives ext3, but letter case counts and "IMG" is
// unknown.
TEST(FstypeTest, GetFstype) {
  struct Case {
    std::string in;
    std::string type;  // empty: an error
    std::string error;
  };
  std::vector<Case> cases = {
      {"rootfs.img", "ext2", ""},
      {"disk.iso", "iso", ""},
      {"image.tar", "tar", ""},
      {"ufs", "tar", ""},
      {"layers.ufs", "tar", ""},
      {"ext4", "ext4", ""},
      {" \troot.fs.ext3 \n", "ext3", ""},
      {"ext2", "ext2", ""},
      {"image.tar.gz", "", "Unknown rootfs file extension, gz"},
      {"rootfs.IMG", "", "Unknown rootfs file extension, IMG"},
      {"rootfs.", "", "Unknown rootfs file extension, "},
      {"", "", "Unknown rootfs file extension, "},
      {"squashfs", "", "Unknown rootfs file extension, squashfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.in + "\"");
    auto got = GetFstype(c.in);
    // An empty expected type marks a failure case. IsSquashedRootfs has no way to report an error,
    // so for such names it has to answer false.
    if (c.type.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      EXPECT_FALSE(IsSquashedRootfs(c.in));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->String(), c.type);
      // Of the recognised formats only tar is not squashed, and that includes the names ending in
      // ufs, since they map to tar.
      EXPECT_EQ(IsSquashedRootfs(c.in), c.type != "tar");
    }
  }
  // A bare name without a dot is itself taken as the extension, and "rootfs" is not a known one.
  EXPECT_FALSE(IsSquashedRootfs("rootfs"));
}

TEST(FstypeTest, SetsAndTheirListing) {
  // The text is compared as a whole, so the order of the types counts as well as their presence.
  EXPECT_EQ(AllFstypesText(), "[ext4 iso ext2 ext3 tar]");
  EXPECT_TRUE(FlatFstypes().contains(FstypeIso()));
  EXPECT_FALSE(ExtFstypes().contains(FstypeIso()));
  EXPECT_TRUE(ExtFstypes().contains(Fstype("ext3")));
  EXPECT_FALSE(FlatFstypes().contains(FstypeTar()));
  // Comparing the whole array shows that tar is the single layered type; a contains check would
  // miss an extra member.
  EXPECT_EQ(LayeredFstypes().ToArray(), std::vector<Fstype>{FstypeTar()});
}

// None registers no reply and expects that the device is not asked at all. Unreachable stops the
// device before the call. The other two answer the capability request with either lxc or docker as
// the supported app type.
enum class Device { None, Unreachable, NoDocker, Docker };

// One run of GetPackageFstype: the first fields are its input, the later ones the expected state
// afterwards. An empty type means that the call must fail with the text in error.
struct PackageCase {
  const char* what;
  std::string option;  // the requested type, "" for none
  std::string app;     // the "app" section as YAML
  Device device;
  std::string type;   // the result; "" when an error is expected
  std::string error;  // the error text
  // Checked on failure too. It is empty where the call ends before an app type is settled, as with
  // a rootfs file that contradicts the option, and docker where a missing type was filled in.
  std::string appType;
  // Each entry is matched as the beginning of a message, and other messages may stand between
  // them.
  std::vector<std::string> lines;         // messages that must be logged, in this order
  // The number must agree exactly, and each entry is compared with the beginning of the warning at
  // the same position.
  std::vector<std::string> warnings;      // exactly these warnings
  std::string errorCode;                  // the code name of the report element, if any
  bool generatedTarget = false;           // the target list counts as built from the image
  // Without a value, a target that exists must still be a list. It has a value only where the type
  // was missing, the device lacks docker and the target was generated from the image.
  std::optional<std::string> flatTarget;  // the target as one text afterwards
};

// The argument is pasted in as raw JSON, so it has to be a complete array such as ["lxc"].
std::string nodeReply(const std::string& types) {
  return R"({"compute_nodes":[{"supported_app_types":)" + types + R"(,"overlayfs_supported":true}]})";
}

// Cases with an option, a startup.rootfs or an unsupported app type must be decided without asking
// the device. The device is needed only when neither option nor rootfs is given and the type is
// docker or missing.
TEST(FstypeTest, GetPackageFstype) {
  // The single quotes belong to YAML, so the double quotes inside them are part of each item. When
  // the list is turned into one text they are gone: the result is /bin/sh -c run.sh.
  const std::string TARGET = "startup: {target: ['\"/bin/sh\"', '\"-c\"', '\"run.sh\"']}\n";
  // Serves as a prefix, since expected messages are compared only by their beginning.
  const std::string LAYERS = "Generating Zarn package of type docker with rootfs consisting of layers";
  std::vector<PackageCase> cases = {
      {"tar, no type",
       "tar",
       "{}",
       Device::None,
       "tar",
       "",
       "docker",
       {"Generating Zarn package of type docker with layers as rootfs"},
       {},
       "",
       false,
       std::nullopt},
      {"tar, docker", "tar", "type: docker", Device::None, "tar", "", "docker", {}, {}, "", false, std::nullopt},
      {"tar, vm",
       "tar",
       "type: vm",
       Device::None,
       "",
       "Incompatible app type and rootfs format specified",
       "vm",
       {"Incompatible app.type and package fs type"},
       {},
       "PackageAttributeError",
       false,
       std::nullopt},
      {"ext4, lxc",
       "ext4",
       "type: lxc",
       Device::None,
       "ext4",
       "",
       "lxc",
       {"Generating Zarn package, type = lxc"},
       {},
       "",
       false,
       std::nullopt},
      {"iso, no type",
       "iso",
       "{}",
       Device::None,
       "iso",
       "",
       "docker",
       {"Generating Zarn docker package with a single layer"},
       {},
       "",
       false,
       std::nullopt},
      {"ext3, vm",
       "ext3",
       "type: vm",
       Device::None,
       "",
       "Incompatible app.type and rootfs format [ext3]",
       "vm",
       {"Incompatible app.type and rootfs format"},
       {},
       "PackageAttributeError",
       false,
       std::nullopt},
      {"rootfs.img without option",
       "",
       "startup: {rootfs: rootfs.img}",
       Device::None,
       "ext2",
       "",
       "docker",
       {},
       {},
       "",
       false,
       std::nullopt},
      {"rootfs.img as ext4",
       "ext4",
       "type: docker\nstartup: {rootfs: rootfs.img}",
       Device::None,
       "ext4",
       "",
       "docker",
       {},
       {},
       "",
       false,
       std::nullopt},
      {"rootfs.img as iso",
       "iso",
       "startup: {rootfs: rootfs.img}",
       Device::None,
       "",
       "Incompatible package type(iso) and rootfs(rootfs.img) file extension in package.yaml",
       "",
       {},
       {},
       "",
       false,
       std::nullopt},
      {"rootfs.tar as ext4",
       "ext4",
       "startup: {rootfs: rootfs.tar}",
       Device::None,
       "",
       "Incompatible package type(ext4) and rootfs(rootfs.tar) file extension in package.yaml",
       "",
       {},
       {},
       "",
       false,
       std::nullopt},
      {"unknown rootfs extension",
       "",
       "startup: {rootfs: rootfs.tar.gz}",
       Device::None,
       "",
       "Unable to generate app rootfs file in given format. Unknown rootfs file extension, gz",
       "",
       {},
       {},
       "",
       false,
       std::nullopt},
      {"no option, lxc",
       "",
       "type: lxc\n" + TARGET,
       Device::None,
       "ext4",
       "",
       "lxc",
       {"Generating Zarn LXC package"},
       {},
       "",
       true,
       std::nullopt},
      {"no option, vm",
       "",
       "type: vm",
       Device::None,
       "",
       "Unknown app.type specified",
       "vm",
       {"Unsupported app.type specified"},
       {},
       "PackageAttributeError",
       false,
       std::nullopt},
      {"no type, device unreachable",
       "",
       TARGET,
       Device::Unreachable,
       "tar",
       "",
       "docker",
       {"No app type specified.", "Checking device capabilitties using active profile.", LAYERS},
       {"WARNING: Unable to get device capabilities using active profile. "},
       "",
       true,
       std::nullopt},
      {"no type, device without docker",
       "",
       TARGET,
       Device::NoDocker,
       "ext4",
       "",
       "lxc",
       {"No app type specified.", "Checking device capabilitties using active profile.",
        "Device is not capable of hosting docker type apps", "Generating Zarn LXC package"},
       {"Device is not capable of hosting docker type apps"},
       "",
       true,
       "/bin/sh -c run.sh"},
      {"no type, device without docker, target from package.yaml",
       "",
       TARGET,
       Device::NoDocker,
       "ext4",
       "",
       "lxc",
       {"Generating Zarn LXC package"},
       {"Device is not capable of hosting docker type apps"},
       "",
       false,
       std::nullopt},
      {"no type, docker device",
       "",
       TARGET,
       Device::Docker,
       "tar",
       "",
       "docker",
       {"No app type specified.", "Checking device capabilitties using active profile.",
        "Device is capable of hosting docker apps", LAYERS},
       {},
       "",
       true,
       std::nullopt},
      {"docker, device without docker",
       "",
       "type: docker",
       Device::NoDocker,
       "tar",
       "",
       "docker",
       {"app type is docker. Retrieving ufs capability info",
        "WARNING: Device doesn't support docker type Zarn packages",
        "Generating Zarn package of type docker with rootfs consisting of layers, anyway"},
       {"WARNING: Device doesn't support docker type Zarn packages"},
       "",
       false,
       std::nullopt},
      {"docker, docker device",
       "",
       "type: docker",
       Device::Docker,
       "tar",
       "",
       "docker",
       {"app type is docker. Retrieving ufs capability info", "Device is capable of hosting docker apps"},
       {},
       "",
       false,
       std::nullopt},
      {"docker, device unreachable",
       "",
       "type: docker",
       Device::Unreachable,
       "tar",
       "",
       "docker",
       {"app type is docker. Retrieving ufs capability info", LAYERS},
       {"WARNING: Unable to get device capabilities using active profile. "},
       "",
       false,
       std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceEnv env;
    if (c.device == Device::NoDocker) env.device().On("GET", CAPS_PATH, Reply::Json(200, nodeReply(R"(["lxc"])")));
    if (c.device == Device::Docker) env.device().On("GET", CAPS_PATH, Reply::Json(200, nodeReply(R"(["docker"])")));
    auto cfg = env.LoadConfig();
    // Stopped only after the configuration is loaded, so that the failure falls on the capability
    // request and not on the setup.
    if (c.device == Device::Unreachable) env.device().Stop();
    // Made anew for each case, because the number of warnings is compared exactly and those of an
    // earlier case would spoil it.
    fixtures::LogCapture log;

    CommandDescriptor d;
    // Each line of the section is indented by two spaces to nest it below "app:". For example
    // "type: vm" becomes "app:\n  type: vm\n"; without the indent the keys would land beside app
    // instead of inside it.
    auto parsed = packaging::ParseYaml("app:\n" + [&] {
      std::string indented;
      size_t start = 0;
      while (start < c.app.size()) {
        size_t nl = c.app.find('\n', start);
        // The last line may lack a line end. Treating the end of the text as one makes start pass
        // the size below, which ends the loop.
        if (nl == std::string::npos) nl = c.app.size();
        indented += "  " + c.app.substr(start, nl - start) + "\n";
        start = nl + 1;
      }
      return indented;
    }());
    ASSERT_FALSE(parsed.err) << parsed.err.Text();
    d.desc = parsed.descriptor;
    // A YAML::Node is a handle to shared data, so plain assignment would tie this field to the
    // descriptor's own target. The clone keeps the same content as a separate copy that later
    // changes to the descriptor cannot reach.
    if (c.generatedTarget) d.generatedTarget = YAML::Clone(d.desc->AppNode({"startup", "target"}));

    // An empty option becomes an Fstype with empty text, which stands for no requested type.
    auto got = GetPackageFstype(Fstype(c.option), *cfg, d);

    if (c.type.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got->String(), c.type);
    }
    EXPECT_EQ(d.desc->AppType(), c.appType);
    // Kept across the expected lines, so each search goes on where the last one stopped; this is
    // what enforces the order.
    size_t from = 0;
    const auto& lines = log.lines();
    for (const auto& want : c.lines) {
      bool found = false;
      // The increment also runs after a match, so one message cannot satisfy two expected lines.
      // After a miss the index stands at the end, and the remaining lines are reported as missing
      // too.
      for (; from < lines.size() && !found; ++from) found = lines[from].rfind(want, 0) == 0;
      EXPECT_TRUE(found) << "missing, or out of order: " << want << "\n" << log.all();
    }
    // Has to stop the test on a mismatch, since the loop below indexes the warnings by the
    // expected count.
    ASSERT_EQ(log.warnings().size(), c.warnings.size()) << log.all();
    for (size_t i = 0; i < c.warnings.size(); ++i) EXPECT_EQ(log.warnings()[i].rfind(c.warnings[i], 0), 0u);
    // The details must come from this case alone: a leftover from an earlier case would fail
    // either branch below.
    auto entry = logging::Log().NewEntry();
    if (c.errorCode.empty()) {
      EXPECT_TRUE(entry->Details.empty());
    } else {
      ASSERT_EQ(entry->Details.size(), 1u);
      EXPECT_EQ(entry->Details[0]->Code, logging::ErrorDescToCode(c.errorCode));
      EXPECT_EQ(entry->Details[0]->Context["app.type"], c.appType);
      // The vm case without an option also reports an error, but it has no requested format to
      // compare.
      if (!c.option.empty()) {
        EXPECT_EQ(entry->Details[0]->Context["rootfs format"], c.option);
      }
    }
    YAML::Node target = d.desc->AppNode({"startup", "target"});
    if (c.flatTarget) {
      ASSERT_TRUE(target.IsScalar());
      EXPECT_EQ(target.Scalar(), *c.flatTarget);
    } else if (target.IsDefined()) {
      EXPECT_TRUE(target.IsSequence());
    }
    // One request when the device answers, none otherwise: a second query or a needless one fails
    // here even if the result is right.
    size_t asked = env.device().Count("GET", CAPS_PATH);
    EXPECT_EQ(asked, c.device == Device::NoDocker || c.device == Device::Docker ? 1u : 0u);
  }
}

// Members of the wrong kind must come back as an error with a text. The last entry has the right
// shape, but its rootfs name leads out of the project.
TEST(FstypeTest, AppOfTheWrongKindIsAnError) {
  DeviceEnv env;
  auto cfg = env.LoadConfig();
  for (const std::string yaml : {"app: [1, 2]", "app: {type: [docker]}", "app: {startup: run.sh}",
                                 "app: {startup: {rootfs: [a.img]}}", "app: {startup: {rootfs: ../x.img}}"}) {
    SCOPED_TRACE(yaml);
    fixtures::LogCapture log;
    CommandDescriptor d;
    d.desc = packaging::ParseYaml(yaml).descriptor;
    auto got = GetPackageFstype(Fstype(), *cfg, d);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text(), "");
  }
  // With no descriptor loaded the call has to fail even though the option alone would name a valid
  // format.
  CommandDescriptor none;
  EXPECT_FALSE(GetPackageFstype(FstypeTar(), *cfg, none).ok());
}

}  // namespace
}  // namespace zarn::docker

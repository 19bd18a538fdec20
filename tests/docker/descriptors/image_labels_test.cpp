/*
 * Checks how image labels and the label option are turned into entries of the package's app
 * section. ReadDockerLabels sorts the input into info, schema version and remaining labels;
 * ParseDockerLabels then walks each remaining dotted key through the YAML tree and writes the
 * value at its end. The tests run both steps in this order, or the second alone where only the
 * walk matters. They also fix the limits of the walk: which nodes it may not pass through and how
 * large a list index may be.
 */
#include "docker/descriptors/image_labels.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "packaging/yaml_read.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// A failed conversion is recorded as a test failure and yields a null value, so the caller can go
// on comparing without a crash.
json appJson(const YAML::Node& app) {
  auto j = packaging::YamlNodeToJson(app);
  EXPECT_TRUE(j.ok()) << j.error().Text();
  return j.ok() ? *j : json();
}

// The tree is compared as JSON, which also tells the kinds apart: 200 the number differs from
// "200" the text.
TEST(ImageLabelsTest, PathsAndValues) {
  struct Case {
    const char* what;
    // The map is sorted by key, so labels are applied in key order and not in the order written in
    // the table.
    std::map<std::string, std::string> labels;  // image labels
    // Items are separated by commas, key and value by a colon, and the keys carry no "quarnet."
    // prefix. An item without a colon is ignored.
    std::string option;
    std::string base;  // the "app" mapping before, as YAML
    json app;          // "app" afterwards
  };
  // A numeric fragment is a list index, and gaps are filled with null: "ports.2.a" gives two nulls
  // and then {a: x}. Whole numbers that fit 64 bits become integers, so "+007" is 7, while
  // 9223372036854775808 is one above the largest and stays text. In the option case "/opt/app:x"
  // is cut at its second colon, " Startup.User " is trimmed and lowered, and the option's workdir
  // replaces the image's /srv.
  std::vector<Case> cases = {
      {"rootfs text", {{"quarnet.startup.rootfs", "rootfs.img"}}, "", "{}", {{"startup", {{"rootfs", "rootfs.img"}}}}},
      {"new network list",
       {{"quarnet.resources.network.0.interface-name", "eth1"}},
       "",
       "{resources: {profile: c1.large}}",
       {{"resources", {{"profile", "c1.large"}, {"network", {{{"interface-name", "eth1"}}}}}}}},
      {"lengthened list",
       {{"quarnet.resources.network.1.network-name", "nat1"}},
       "",
       "{resources: {network: [{interface-name: eth0}]}}",
       {{"resources", {{"network", {{{"interface-name", "eth0"}}, {{"network-name", "nat1"}}}}}}}},
      {"list with gaps", {{"quarnet.ports.2.a", "x"}}, "", "{}", {{"ports", {nullptr, nullptr, {{"a", "x"}}}}}},
      {"integer and text",
       {{"quarnet.resources.cpu", "200"}, {"quarnet.resources.profile", "custom"}},
       "",
       "{}",
       {{"resources", {{"cpu", 200}, {"profile", "custom"}}}}},
      {"integers: sign, zeros, too large",
       {{"quarnet.a", "-17"}, {"quarnet.b", "+007"}, {"quarnet.c", "9223372036854775808"}, {"quarnet.d", "1.5"}},
       "",
       "{}",
       {{"a", -17}, {"b", 7}, {"c", "9223372036854775808"}, {"d", "1.5"}}},
      {"lists without trimming",
       {{"quarnet.startup.args", "[-a,b]"}, {"quarnet.x", "[ x, y]"}, {"quarnet.y", "[]"}},
       "",
       "{}",
       {{"startup", {{"args", {"-a", "b"}}}}, {"x", {" x", " y"}}, {"y", {""}}}},
      {"booleans only with quotes",
       {{"quarnet.debug.enabled", "'true'"}, {"quarnet.debug.off", "'false'"}, {"quarnet.debug.plain", "true"}},
       "",
       "{}",
       {{"debug", {{"enabled", true}, {"off", false}, {"plain", "true"}}}}},
      {"last fragment an index", {{"quarnet.ports.0", "x"}}, "", "{}", {{"ports", {json::object()}}}},
      {"other prefixes write nothing",
       {{"org.opencontainers.image.title", "web"},
        {"com.quarnet.zarn.signature", "abc"},
        {"quarnet.imagetype", "ext4"}},
       "",
       "{}",
       json::object()},
      {"option items in order, after the image",
       {{"quarnet.startup.workdir", "/srv"}, {"quarnet.imagetype", "tar"}},
       "startup.workdir:/opt/app:x,imagetype:ext4,noseparator, Startup.User :app",
       "{}",
       {{"startup", {{"workdir", "/opt/app"}, {"user", "app"}}}, {"imagetype", "ext4"}}},
      {"replaces a former value",
       {{"quarnet.startup.target", "[run]"}},
       "",
       "{startup: {target: old, user: u}}",
       {{"startup", {{"target", {"run"}}, {"user", "u"}}}}},
      {"overlapping paths in key order",
       {{"quarnet.a.b", "1"}, {"quarnet.a.c", "2"}},
       "",
       "{}",
       {{"a", {{"b", 1}, {"c", 2}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::LogCapture log;
    DockerLabels got = ReadDockerLabels(c.labels, c.option);
    YAML::Node app = YAML::Load(c.base);
    // Changes app in place, so members of the base that no label touches must still be there
    // afterwards.
    util::Error err = ParseDockerLabels(app, got.labels);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(appJson(app), c.app);
  }
}

// Info labels are filed under the last fragment of their key, so "info.x.author-name" gives
// author-name. Unknown info names are logged and dropped.
TEST(ImageLabelsTest, InfoAndSchemaVersion) {
  fixtures::LogCapture log;
  DockerLabels got = ReadDockerLabels({{" quarnet.info.name ", "image-name"},
                                       {"quarnet.info.version", "1"},
                                       {"quarnet.info.x.author-name", "ann"},
                                       {"quarnet.info.owner", "x"},
                                       {"quarnet.descriptor-schema-version", "2.3"}},
                                      "Info.Name: demo,descriptor-schema-version:2.5,info.size:3");
  // Keys are trimmed but values are not: the option "Info.Name: demo" replaces "image-name" by "
  // demo" with its leading space.
  EXPECT_EQ(got.info,
            (std::map<std::string, std::string>{{"name", " demo"}, {"version", "1"}, {"author-name", "ann"}}));
  EXPECT_EQ(got.schemaVersion, "2.5");
  // Info and schema labels must not stay among the others, or they would be written into the app
  // section.
  EXPECT_TRUE(got.labels.empty());
  EXPECT_TRUE(log.has("Ignoring unknow label quarnet.info.owner")) << log.all();
  EXPECT_TRUE(log.has("Ignoring unknow label info.size")) << log.all();
}

TEST(ImageLabelsTest, WalksThatEndInAnError) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> labels;
    std::string base;
  };
  // A walk may only continue through mappings and lists. In the last case "quarnet.a" sorts before
  // "quarnet.a.b", so a is already a text when the longer path tries to pass through it.
  std::vector<Case> cases = {
      {"through a text", {{"quarnet.startup.target.x", "1"}}, "{startup: {target: run}}"},
      {"through an empty value", {{"quarnet.startup.x", "1"}}, "{startup: }"},
      {"index into a mapping", {{"quarnet.startup.0.x", "1"}}, "{startup: {a: b}}"},
      {"list entry a text", {{"quarnet.startup.target.0.x", "1"}}, "{startup: {target: [run]}}"},
      {"negative index", {{"quarnet.ports.-1.x", "1"}}, "{}"},
      {"index above 1023", {{"quarnet.ports.1024.x", "1"}}, "{}"},
      {"empty value", {{"quarnet.startup.user", ""}}, "{}"},
      {"a path below a value set first", {{"quarnet.a", "x"}, {"quarnet.a.b", "y"}}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    YAML::Node app = YAML::Load(c.base);
    EXPECT_TRUE(ParseDockerLabels(app, c.labels));
  }
  YAML::Node ok = YAML::Load("{}");
  // The highest index allowed. Index 1023 needs 1024 entries, counting from zero.
  EXPECT_FALSE(ParseDockerLabels(ok, {{"quarnet.ports.1023", "x"}}));
  EXPECT_EQ(ok["ports"].size(), 1024u);
}

TEST(ImageLabelsTest, HugeIndexFailsAtOnceWithSmallMemory) {
  // 10^12 entries would need terabytes; with the address space capped, allocating even a
  // fraction of them would end the test program.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the cap";
#endif
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  struct rlimit small = old;
  // Lowers only the soft limit, to 4 GiB. The hard limit stays as it was, so the process may raise
  // the soft one again afterwards.
  small.rlim_cur = 4ull << 30;
  // A soft limit above the hard one is refused by setrlimit, so a lower hard limit takes
  // precedence.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < small.rlim_cur) small.rlim_cur = old.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &small), 0);
  YAML::Node app = YAML::Load("{}");
  DockerLabels labels = ReadDockerLabels({{"quarnet.x.999999999999", "1"}}, "");
  util::Error err = ParseDockerLabels(app, labels.labels);
  ::setrlimit(RLIMIT_AS, &old);
  // Checked only after the old limit is back: a failing ASSERT leaves the function at once and
  // would otherwise keep the cap for the tests that follow.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("999999999999"), std::string::npos) << err.Text();
  // The index has to be refused before the list is created, so that no empty x is left behind.
  EXPECT_FALSE(app["x"].IsDefined());
}

}  // namespace
}  // namespace zarn::docker

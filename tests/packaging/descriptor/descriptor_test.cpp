/*
 * Pins how a package descriptor is read from YAML, held in memory and written back. ParseYaml
 * hands back a descriptor beside its error, so a partly wrong text can still be looked into.
 * Header and service fields are decoded into members, while the app section stays a YAML tree that
 * is read and changed through key paths. Round trips through WriteDescriptorYaml check that texts
 * keep their spelling and kind, because a version such as 2.10 loses its meaning once it is
 * treated as a number.
 */
#include "packaging/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zarn::packaging::PackageDescriptor;
using zarn::packaging::ParseYaml;
using zarn::packaging::TextNode;
using zarn::packaging::WriteDescriptorYaml;

// Read as a number, 2.10 would turn into 2.1, which is a different schema version. So the scalar's
// own characters are kept, quotes aside; a null, an empty value, a missing key and an empty text
// all give "" without an error.
TEST(ParseYaml, SchemaVersionKeepsTheScalarText) {
  struct Case {
    std::string yaml;
    std::string version;
  };
  std::vector<Case> cases = {
      {"descriptor-schema-version: 2.10\n", "2.10"}, {"descriptor-schema-version: 2.7\n", "2.7"},
      {"descriptor-schema-version: 2\n", "2"},       {"descriptor-schema-version: \"2.1\"\n", "2.1"},
      {"descriptor-schema-version: ~\n", ""},        {"descriptor-schema-version:\n", ""},
      {"info: {name: a, version: '1'}\n", ""},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = ParseYaml(c.yaml);
    ASSERT_FALSE(parsed.err) << parsed.err.Text();
    EXPECT_EQ(parsed.descriptor->DescriptorSchemaVersion, c.version);
  }
}

// Unknown keys, such as colour below info or a whole unknown section, are passed over without an
// error. Texts keep their spelling, so version 1.0 stays "1.0", while the two API versions become
// numbers.
TEST(ParseYaml, ReadsHeaderIgnoresUnknownKeysAndKeepsAppAsTree) {
  auto parsed = ParseYaml(R"(descriptor-schema-version: "2.7"
info:
  name: demo
  description: a demo
  version: 1.0
  author-link: http://example.com
  author-name: someone
  colour: red
app:
  type: docker
  resources: {profile: c1.small, network: [{interface-name: eth0}]}
  depends-on:
    services: [{id: svc, min-api-version: 3, required: true}]
service-bundle:
  provides: [{id: p1, api-version: 2, version: "1.2", port-mapping: ["a:tcp:80"]}]
unknown-top-level: 5
)");
  ASSERT_FALSE(parsed.err) << parsed.err.Text();
  const auto& d = *parsed.descriptor;
  EXPECT_EQ(d.Info.Name, "demo");
  EXPECT_EQ(d.Info.Description, "a demo");
  EXPECT_EQ(d.Info.Version, "1.0");
  EXPECT_EQ(d.Info.AuthorLink, "http://example.com");
  EXPECT_EQ(d.Info.AuthorName, "someone");
  EXPECT_EQ(d.AppType(), "docker");
  EXPECT_EQ(d.AppText({"resources", "network"}), "");  // a list is no text
  EXPECT_EQ(d.AppNode({"resources", "network"}).size(), 1u);
  // A path that runs through a missing key gives "" and no error, so callers can ask for nested
  // texts without checking each step of the way.
  EXPECT_EQ(d.AppText({"startup", "rootfs"}), "");
  ASSERT_EQ(d.ServiceBundle.Provides.size(), 1u);
  const auto& p = d.ServiceBundle.Provides[0];
  EXPECT_EQ(p.Id, "p1");
  EXPECT_EQ(p.Apiversion, 2);
  EXPECT_EQ(p.Version, "1.2");
  EXPECT_EQ(p.PortMapping, std::vector<std::string>{"a:tcp:80"});
  // The services are decoded from the app tree when asked for, not by ParseYaml, so this call has
  // an error of its own. Note that required: true comes back as the text "true".
  auto services = d.DependsOnServices();
  ASSERT_TRUE(services.ok()) << services.error().Text();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].Id, "svc");
  EXPECT_EQ((*services)[0].MinApiVersion, 3);
  EXPECT_EQ((*services)[0].Required, "true");
}

TEST(ParseYaml, WrongKindsGiveAnErrorButFillWhatDecodes) {
  // "info: 5" stands on the second line, so lines in the message count from one. The values before
  // and after the bad section must still be filled in.
  auto parsed = ParseYaml("descriptor-schema-version: 2.2\ninfo: 5\napp:\n  type: lxc\n");
  ASSERT_TRUE(parsed.err);
  EXPECT_NE(parsed.err.Text().find("line 2"), std::string::npos) << parsed.err.Text();
  EXPECT_EQ(parsed.descriptor->DescriptorSchemaVersion, "2.2");
  EXPECT_EQ(parsed.descriptor->AppType(), "lxc");

  struct Case {
    std::string yaml;
  };
  // The quoted "3" is refused although it looks like a number, because api-version has to be a
  // number by kind. The last two entries go further: a list in place of the top-level map, and
  // text that is no YAML at all.
  std::vector<Case> bad = {
      {"info: {name: [a, b]}\n"},
      {"service-bundle: {provides: [{api-version: abc}]}\n"},
      {"service-bundle: {provides: [{api-version: \"3\"}]}\n"},
      {"service-bundle: {provides: 7}\n"},
      {"- just\n- a list\n"},
      {"app: {\n"},  // syntax
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.yaml);
    auto r = ParseYaml(c.yaml);
    EXPECT_TRUE(r.err);
    // The descriptor is there even after a syntax error, so a caller that looks at it despite the
    // error doesn't meet a null pointer.
    EXPECT_NE(r.descriptor, nullptr);
  }
}

TEST(DescriptorYaml, WritesFieldOrderOmitsEmptiesAndQuotesNumberLikeTexts) {
  PackageDescriptor d;
  d.DescriptorSchemaVersion = "2.10";
  d.Info.Name = "true";
  d.Info.Version = "1.0";
  auto text = WriteDescriptorYaml(d);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // "true", "1.0" and "2.10" would read back as a boolean and two numbers if they were written
  // bare, hence the quotes. Empty description and author fields and the empty service bundle are
  // left out, but an empty app is written as null.
  EXPECT_EQ(*text,
            "descriptor-schema-version: \"2.10\"\n"
            "info:\n"
            "  name: \"true\"\n"
            "  version: \"1.0\"\n"
            "app: null\n");

  d.ServiceBundle.Provides.clear();
  d.Info.Description = "desc";
  d.Info.AuthorName = "me";
  // The values go in by position: Id, Apiversion, Version, PortMapping.
  d.ServiceBundle.Provides.push_back({"svc", 3, "1.2", {"web:tcp:8080"}});
  text = WriteDescriptorYaml(d);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("  name: \"true\"\n  description: desc\n  version: \"1.0\"\n  author-name: me\n"),
            std::string::npos)
      << *text;
  // api-version is bare because it is a number, and version is quoted because it is a text. The
  // port mapping needs no quotes: a colon with no blank after it doesn't start a map value in
  // YAML.
  EXPECT_NE(text->find("service-bundle:\n  provides: [{id: svc, api-version: 3, version: \"1.2\", "
                       "port-mapping: [web:tcp:8080]}]\n"),
            std::string::npos)
      << *text;
  auto back = ParseYaml(*text);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.descriptor->DescriptorSchemaVersion, "2.10");
  EXPECT_EQ(back.descriptor->Info.Name, "true");
  ASSERT_EQ(back.descriptor->ServiceBundle.Provides.size(), 1u);
  EXPECT_EQ(back.descriptor->ServiceBundle.Provides[0].PortMapping[0], "web:tcp:8080");
}

// A text ending in a carriage return, written unquoted, would read back without it.
TEST(DescriptorYaml, TextsEndingInACarriageReturnComeBackWhole) {
  PackageDescriptor d;
  d.DescriptorSchemaVersion = "2.10";
  d.Info.Name = "name\r";
  d.Info.Version = "1.0";
  // The header name is a member and the type lies in the app tree, so both kinds of storage are
  // tried with a trailing carriage return.
  ASSERT_TRUE(d.SetAppText({"type"}, "paas\r"));
  auto text = WriteDescriptorYaml(d);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  auto back = ParseYaml(*text);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.descriptor->Info.Name, "name\r") << *text;
  EXPECT_EQ(back.descriptor->AppType(), "paas\r") << *text;
}

// The app section must come back with every scalar's own text and kind, sorted by key.
TEST(DescriptorYaml, AppValuesKeepTheirText) {
  // Each entry would change if the writer went through typed values: 3.10 would become 3.1, 0755
  // could become 493, and yes would become true.
  auto parsed = ParseYaml(R"(descriptor-schema-version: 2.9
info: {name: x, version: "1"}
app:
  type: paas
  version-float: 3.10
  mode: 0755
  quoted: "3.10"
  yes-text: 'yes'
  flag: yes
  nothing: ~
  list: [1.50, "2", b]
  block: |
    line one
    line two
)");
  ASSERT_FALSE(parsed.err) << parsed.err.Text();
  auto text = WriteDescriptorYaml(*parsed.descriptor);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text->find("app:\n  block: \""), std::string::npos) << *text;  // sorted: block first
  // Only the way of writing may differ from the input: ~ turns into null, and single quotes turn
  // into double ones. The list shows that items below a key follow the same rule.
  for (const char* want : {"version-float: 3.10\n", "mode: 0755\n", "quoted: \"3.10\"\n", "yes-text: \"yes\"\n",
                           "flag: yes\n", "nothing: null\n", "- 1.50\n", "- \"2\"\n", "- b\n"}) {
    EXPECT_NE(text->find(want), std::string::npos) << want << " missing in\n" << *text;
  }
  auto back = ParseYaml(*text);
  ASSERT_FALSE(back.err) << back.err.Text();
  EXPECT_EQ(back.descriptor->AppText({"block"}), "line one\nline two\n");
  // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so this shows that the value
  // is still a text after the round trip.
  EXPECT_EQ(back.descriptor->AppNode({"quoted"}).Tag(), "!");
}

TEST(DescriptorYaml, AliasExpansionIsCapped) {
  // Nine levels of ten aliases each expand to 10^9 nodes.
  std::string yaml = "descriptor-schema-version: 2.2\napp:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each round adds a list of ten aliases to the list before it, one from the opening text and
  // nine from the inner loop, so every level stands for ten times as many nodes while the text
  // grows by one short line.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  // Read from a text, it is refused before any tree is built.
  auto parsed = ParseYaml(yaml);
  ASSERT_TRUE(parsed.err);
  EXPECT_NE(parsed.err.Text().find("aliases expanded"), std::string::npos) << parsed.err.Text();
  // An anchor that contains itself has no finite expansion, so it gets its own message and not the
  // one about the cap.
  auto cyclic = ParseYaml("app: &a [*a]\n");
  ASSERT_TRUE(cyclic.err);
  EXPECT_NE(cyclic.err.Text().find("an alias refers to a node that holds it"), std::string::npos) << cyclic.err.Text();

  // A tree built in the program is capped when it is written.
  PackageDescriptor built;
  // YAML::Load keeps aliases as shared nodes, so this tree is small in memory and hasn't passed
  // the check in ParseYaml. The writer therefore needs a cap of its own, and must refuse the
  // self-containing tree below as well.
  built.App = YAML::Load(yaml)["app"];
  auto text = WriteDescriptorYaml(built);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Text().find("aliases"), std::string::npos) << text.error().Text();
  PackageDescriptor loop;
  loop.App = YAML::Load("app: &a [*a]\n")["app"];
  EXPECT_FALSE(WriteDescriptorYaml(loop).ok());
}

// Copying a YAML::Node only shares the underlying data. Without a deep copy, setting the type in
// the copy would change the parsed descriptor too.
TEST(PackageDescriptor, CopiesAreDeepAndSettersBuildTheWay) {
  auto parsed = ParseYaml("app:\n  type: lxc\n  startup: {rootfs: r.tar, target: [a, b]}\n");
  ASSERT_FALSE(parsed.err);
  PackageDescriptor copy = *parsed.descriptor;
  ASSERT_TRUE(copy.SetAppText({"type"}, "docker"));
  EXPECT_EQ(copy.AppType(), "docker");
  EXPECT_EQ(parsed.descriptor->AppType(), "lxc");

  PackageDescriptor assigned;
  // Assignment is tried apart from copy construction, since either could fall back to sharing the
  // tree.
  assigned = copy;
  ASSERT_TRUE(assigned.SetAppText({"startup", "rootfs"}, "other.tar"));
  EXPECT_EQ(copy.AppText({"startup", "rootfs"}), "r.tar");
  EXPECT_EQ(assigned.AppText({"startup", "rootfs"}), "other.tar");

  // "type" is a scalar, so nothing may be set below it.
  EXPECT_FALSE(assigned.SetAppText({"type", "x"}, "y"));
  EXPECT_EQ(assigned.AppType(), "docker");

  PackageDescriptor empty;
  // Neither resources nor network exists in the empty descriptor; the setter creates the missing
  // maps along the path.
  ASSERT_TRUE(empty.SetAppNode({"resources", "network"}, YAML::Load("[{interface-name: eth0}]")));
  EXPECT_EQ(empty.AppText({"resources", "network"}), "");
  EXPECT_EQ(empty.AppNode({"resources", "network"})[0]["interface-name"].Scalar(), "eth0");

  // A text set by the tool is written quoted when it would read as a number.
  ASSERT_TRUE(empty.SetAppNode({"cpu-core"}, TextNode("2")));
  auto text = WriteDescriptorYaml(empty);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("cpu-core: \"2\""), std::string::npos) << *text;
}

// ParseYaml accepts min-api-version: many because the app section is kept as a tree; the wrong
// kind comes to light only when the services are decoded. The message has to name the member.
TEST(PackageDescriptor, DependsOnServicesNamesTheBadMember) {
  auto parsed = ParseYaml("app:\n  depends-on:\n    services: [{id: a, min-api-version: many}]\n");
  ASSERT_FALSE(parsed.err);
  auto services = parsed.descriptor->DependsOnServices();
  ASSERT_FALSE(services.ok());
  EXPECT_NE(services.error().Text().find("min-api-version"), std::string::npos) << services.error().Text();

  // An app without a depends-on section is a success with an empty list, not an error.
  auto none = ParseYaml("app: {type: paas}\n");
  auto empty = none.descriptor->DependsOnServices();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace

/*
 * Checks how a descriptor file is validated, from the choice of its schema by version to the
 * lines, codes and messages that reach the report. The fixture gives a test its own folder and a
 * fresh log, and the tests read the outcome from both the returned error and the log entry. Other
 * tests cover the limits on size, node count, alias expansion and depth that hold before a tree is
 * built, the conversion of YAML scalars to JSON, and the choice of the descriptor's file name. A
 * version without a schema only warns, so a test that expects a schema error has to name a version
 * that has one.
 */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/package_validation.hpp"
#include "packaging/yaml_read.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace logging = zarn::logging;
namespace packaging = zarn::packaging;

// Holds no schema version, so that tests can put their own in front; that prefix must end in a
// newline, because info has to start at the first column. The text ends in a newline as well, so
// more can be appended.
const char* VALID_LXC = R"(info:
  name: demo
  version: "1.0"
app:
  type: lxc
  cpuarch: x86_64
  kernel-version: "4.4"
  startup:
    rootfs: rootfs.img
    target: /sbin/init
  resources:
    profile: c1.small
    network:
      - interface-name: eth0
)";

// Log and non-interactive mode outlive a single test, so both are set up before it and put back
// after it. Without the reset, messages of one test would be counted in the next.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/desc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logging::SetNonInteractiveMode(true);
    logging::ResetLog();
  }
  void TearDown() override {
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
    fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before its path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  // Tests call this after the check has run, and the entry shows what was logged up to then:
  // warnings, details and debug messages.
  std::shared_ptr<logging::Entry> report() { return logging::Log().NewEntry(); }
  // Collects the debug lines between the heading for this path and the closing hint about the
  // flag, leaving both out. The heading is matched only by its start, so the schema version in it
  // doesn't matter. Without a heading the result is empty.
  std::vector<std::string> errorLines(const std::string& path) {
    // Lines after the heading; the debug lines of the check are recognisable by their texts.
    std::vector<std::string> out;
    bool after = false;
    for (const auto& m : report()->DebugMessages) {
      if (m.rfind("File " + path + " is invalid", 0) == 0) {
        after = true;
        continue;
      }
      if (after && m.rfind("If you still want", 0) == 0) break;
      if (after) out.push_back(m);
    }
    return out;
  }
  fs::path dir_;
};

// A version with no schema is let through with exactly one warning, even for an empty version or
// one newer than the known ones. Neither the details nor the success flag of the report may show a
// failure.
TEST_F(Validation, VersionsWithoutSchemaPassWithTheWarning) {
  struct Case {
    std::string header;
    std::string version;
  };
  std::vector<Case> cases = {
      {"descriptor-schema-version: \"2.11\"\n", "2.11"},
      {"descriptor-schema-version: 1.0\n", "1.0"},
      {"descriptor-schema-version: 3\n", "3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    logging::ResetLog();
    // Unknown members would break any schema: nothing is checked for these versions.
    auto path = write("package.yaml", c.header + "colour: red\n" + VALID_LXC);
    EXPECT_FALSE(packaging::ValidatePackageDescriptor(path));
    ASSERT_EQ(report()->Warnings.size(), 1u);
    // The version is put into the sentence as it stands. For the descriptor without one, nothing
    // comes between the two blanks, so the expected text has a double blank after package.yaml.
    EXPECT_EQ(report()->Warnings[0], "Descriptor schema version in package.yaml " + c.version +
                                         " doesn't have a matching schema. Proceeding without validation..");
    EXPECT_TRUE(report()->Details.empty());
    EXPECT_TRUE(report()->Success);
  }
}

// The version is written here without quotes. Taken as a number it would be 2.1 and select another
// schema, so the messages are expected to say 2.10 throughout. The first and the last message are
// checked by position, which means that nothing may be logged before the opening line or after the
// verdict.
TEST_F(Validation, UnquotedVersionSelectsItsSchemaAndValidates) {
  auto path = write("package.yaml", std::string("descriptor-schema-version: 2.10\n") + VALID_LXC);
  EXPECT_FALSE(packaging::ValidatePackageDescriptor(path));
  const auto& msgs = report()->DebugMessages;
  EXPECT_EQ(msgs.front(), "Validating descriptor file " + path + " with package schema definitions");
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Found schema version 2.10"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Loading schema file for version 2.10"), msgs.end());
  EXPECT_EQ(msgs.back(), "File " + path + " is valid under schema version 2.10");
  EXPECT_TRUE(report()->Details.empty());
  EXPECT_TRUE(report()->Warnings.empty());
}

TEST_F(Validation, SchemaErrorsGiveLinesAndMessages) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> lines;
    std::vector<std::string> errors;    // "error" of each message
    std::vector<std::string> elements;  // "element" of each message
  };
  // The same error is worded in two ways. A printed line starts with the place, "(root)" or a
  // dotted path such as app.resources.network.0, while the report's message starts with the member
  // it is about. In the last case the failed one-of is reported together with the error found
  // deeper down, so one missing name yields two entries.
  std::vector<Case> cases = {
      {"unknown top-level member",
       std::string("descriptor-schema-version: \"2.2\"\ncolour: [red]\n") + VALID_LXC,
       {"(root) - member \"colour\" is not allowed"},
       {"colour: member \"colour\" is not allowed"},
       {"[\"red\"]"}},
      {"info without version",
       "descriptor-schema-version: \"2.3\"\ninfo: {name: n}\napp: {type: paas, startup: {runtime: generic-linux, "
       "target: bin/run}}\n",
       {"info - member \"version\" is required"},
       {"version: member \"version\" is required"},
       {"{\"name\":\"n\"}"}},
      {"two errors",
       "descriptor-schema-version: \"2.3\"\nextra: 1\ninfo: {name: n}\napp: {type: paas, startup: {runtime: "
       "generic-linux, target: bin/run}}\n",
       {"(root) - member \"extra\" is not allowed", "info - member \"version\" is required"},
       {"extra: member \"extra\" is not allowed", "version: member \"version\" is required"},
       {"1", "{\"name\":\"n\"}"}},
      {"network interface without name, below the app's one-of",
       "descriptor-schema-version: \"2.2\"\ninfo: {name: n, version: \"1\"}\napp:\n  type: docker\n  cpuarch: x86_64\n"
       "  startup: {rootfs: r.tar, target: /bin/sh}\n  resources:\n    profile: p\n    network: [{ports: {}}]\n",
       {"app - must match exactly one of the allowed forms, but matches none",
        "app.resources.network.0 - member \"interface-name\" is required"},
       {"app: must match exactly one of the allowed forms, but matches none",
        "interface-name: member \"interface-name\" is required"},
       {"", "{\"ports\":{}}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetLog();
    auto path = write("package.yaml", c.yaml);
    auto err = packaging::ValidatePackageDescriptor(path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "Schema Validation error!");
    // Validation only returns the error and adds details; the success flag of the report is left
    // for the dispatcher to change.
    EXPECT_TRUE(report()->Success) << "the dispatcher fails the report from the error";
    EXPECT_EQ(errorLines(path), c.lines);
    // However many schema errors there are, they go into one element, with one message for each of
    // them.
    ASSERT_EQ(report()->Details.size(), 1u);
    const auto& el = *report()->Details[0];
    EXPECT_EQ(el.Code, 1025);
    // Takes the three characters after the first double quote as the version. This works only
    // because the cases open with a quoted version of that length, such as "2.2"; a case with
    // "2.10" would be cut to "2.1" and fail the comparison below.
    std::string version = c.yaml.substr(c.yaml.find('"') + 1, 3);
    EXPECT_EQ(el.Context, (json{{"Package Descriptor file", path}, {"Schema Version", version}}));
    ASSERT_EQ(el.Messages.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(el.Messages[i]["error"], c.errors[i]);
      // An empty expectation skips the comparison. It is used for the one-of error, whose element
      // isn't spelled out in the table.
      if (!c.elements[i].empty()) {
        EXPECT_EQ(el.Messages[i]["element"], c.elements[i]);
      }
    }
    const auto& msgs = report()->DebugMessages;
    EXPECT_EQ(msgs.back(),
              "If you still want to override and disable schema validation, pass --skip-schema-validation flag.");
  }
}

// The unknown member x is there only to make validation fail. The heading is compared whole,
// including the blank after its colon, and the unquoted version has to appear as 2.4.
TEST_F(Validation, HeadingLineNamesFileAndVersion) {
  auto path = write("package.yaml", std::string("descriptor-schema-version: 2.4\nx: 1\n") + VALID_LXC);
  ASSERT_TRUE(packaging::ValidatePackageDescriptor(path));
  const auto& msgs = report()->DebugMessages;
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "File " + path + " is invalid under schema version 2.4. Errors below: "),
      msgs.end());
}

// Below level 2 the fatal line does nothing, so the failure comes back and the element shows.
TEST_F(Validation, FatalStepsAttachTheirCode) {
  // Nine lists, each of ten entries, where every list after the first consists of aliases to the
  // one before. The text is short, but a8 expands to 10^9 scalars.
  std::string bomb = "descriptor-schema-version: \"2.2\"\napp:\n  a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    int64_t code;
    std::string message;
  };
  // Each step has its own code: 1021 for reading the file, 1026 for decoding it and 1023 for
  // turning it into JSON. The duplicate key passes the decoding, because the app section is kept
  // as a tree, and is caught only by the conversion.
  std::vector<Case> cases = {
      {"missing file", "", 1021, "Failed to read package descriptor file"},
      {"info as a number", "descriptor-schema-version: \"2.2\"\ninfo: 5\n", 1026,
       "Failed to unmarshal the package descriptor file."},
      {"alias bomb", bomb, 1026, "Failed to unmarshal the package descriptor file."},
      {"duplicate key", "descriptor-schema-version: \"2.2\"\napp: {a: 1, a: 2}\n", 1023,
       "Failed to convert package.yaml to JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetLog();
    logging::Log().SetLevel(1);
    // For the case without content no file is written, so the path leads to nothing and the read
    // itself fails.
    std::string path = c.content.empty() ? (dir_ / "absent.yaml").string() : write("package.yaml", c.content);
    auto start = std::chrono::steady_clock::now();
    auto err = packaging::ValidatePackageDescriptor(path);
    // Guards the order of the checks. If the aliases were expanded before being counted, the bomb
    // would need far more than five seconds or run out of memory.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(err);
    ASSERT_EQ(report()->Details.size(), 1u);
    const auto& el = *report()->Details[0];
    EXPECT_EQ(el.Code, c.code);
    ASSERT_EQ(el.Messages.size(), 1u);
    EXPECT_EQ(el.Messages[0]["error"], c.message);
    // The step's line is hidden at this level; the refusal is still the step's.
    EXPECT_TRUE(err.Is<logging::Refused>());
    // The returned error ends with the same details as the report's message, so both carry the
    // same cause.
    EXPECT_TRUE(err.Text().ends_with(" " + el.Messages[0]["details"].get<std::string>())) << err.Text();
  }
}

// The size bound holds before anything is parsed: a file of exactly the bound validates, one
// byte more fails the read step.
TEST_F(Validation, DescriptorFilesAreBoundedBeforeParsing) {
  // The closing "#" opens a YAML comment, so the padding that follows adds bytes without changing
  // the descriptor.
  std::string head = std::string("descriptor-schema-version: \"2.10\"\n") + VALID_LXC + "#";
  for (int64_t extra : {int64_t(0), int64_t(1)}) {
    SCOPED_TRACE(extra);
    logging::ResetLog();
    logging::Log().SetLevel(1);
    // The sizes add up to the bound: the head, then the bound less the head and one byte of
    // padding, then the newline for that last byte. In the second round one more character is
    // appended, which makes the file a single byte too long.
    std::string text = head + std::string(size_t(packaging::DESCRIPTOR_MAX_BYTES) - head.size() - 1, 'p') + "\n";
    text.append(size_t(extra), 'p');
    auto path = write("package.yaml", text);
    ASSERT_EQ(fs::file_size(path), uintmax_t(packaging::DESCRIPTOR_MAX_BYTES + extra));
    auto err = packaging::ValidatePackageDescriptor(path);
    if (extra == 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_TRUE(err);
    // The message has to speak of size. The extra character stands on a line of its own, where it
    // could also upset the parser, so a syntax error here would mean that the text was parsed
    // before it was measured.
    EXPECT_TRUE(err.Text().ends_with(
        "read " + path + ": larger than 4 MiB; a package descriptor must be a regular file of at most 4 MiB"))
        << err.Text();
    ASSERT_EQ(report()->Details.size(), 1u);
    EXPECT_EQ(report()->Details[0]->Code, 1021);
  }
}

// What a text becomes, counted from parser events before any tree is built: the node cap holds
// exactly, aliases count as what they expand to, in nodes and in bytes, and a syntax error is
// left to the parser, which words it.
TEST(YamlStructure, NodesBytesAndDepthAreCappedAliasesExpanded) {
  // Builds a block list. The list counts as a node beside its items, so cap - 1 items reach the
  // cap exactly and cap items exceed it by one.
  auto list = [](size_t items, const std::string& item) {
    std::string out;
    for (size_t i = 0; i < items; ++i) out += "- " + item + "\n";
    return out;
  };
  // 101 nodes, then 100 aliases of them.
  std::string aliases = "a: &x [x";
  // Starts at 1 because the first item is already written. The second list alone then stands for
  // 100 times 101, or 10100, nodes, which is past the cap of 10000, while the text spells out only
  // a few hundred.
  for (int i = 1; i < 100; ++i) aliases += ", x";
  aliases += "]\nb: [*x";
  for (int i = 1; i < 100; ++i) aliases += ", *x";
  aliases += "]\n";
  // Three MiB is below the bound for a file, but a single alias to it doubles the text to 6 MiB,
  // past the 4 MiB allowed after expansion.
  std::string big(3 << 20, 'p');
  struct Case {
    std::string name, yaml, error;  // error: "" when accepted
  };
  const size_t cap = packaging::DESCRIPTOR_MAX_NODES;
  // Depth is tried one past its limit, with 201 brackets against 200 levels. The unclosed list is
  // expected to pass, since this check leaves syntax to the parser.
  std::vector<Case> cases = {
      {"at the node cap", list(cap - 1, "a"), ""},
      {"one node over", list(cap, "a"), "holds more than 10000 nodes, aliases expanded"},
      {"aliases expand past the nodes", aliases, "holds more than 10000 nodes, aliases expanded"},
      {"aliases expand past the bytes", "a: &x " + big + "\nb: *x\n", "aliases expand it past 4 MiB of text"},
      {"too deep", std::string(201, '[') + std::string(201, ']') + "\n", "nests deeper than 200 levels"},
      {"an alias inside its anchor", "app: &a [*a]\n", "an alias refers to a node that holds it"},
      {"a syntax error", "a: [\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = packaging::CheckYamlStructure(c.yaml);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
  // The same unclosed list must fail here, so the syntax error that the structure check lets
  // through is not lost.
  EXPECT_FALSE(packaging::YamlToJson("a: [\n").ok());
}

TEST_F(Validation, MissingFileIsARefusalWithStatusOne) {
  std::string path = (dir_ / "absent.yaml").string();
  // SetUp has switched the non-interactive mode on; this test needs it off because it reads the
  // refusal from standard output.
  logging::SetNonInteractiveMode(false);
  ::testing::internal::CaptureStdout();
  zarn::util::Error err;
  int status = logging::RunToExit([&] {
    // The error is kept outside the lambda so that it can be examined after the run. It is set
    // only if the call returns, so finding a refusal in it shows that the failure came back as a
    // value before it was turned into a status.
    err = packaging::ValidatePackageDescriptor(path);
    return logging::ExitStatusOf(err);
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.Is<logging::Refused>()) << err.Text();
  EXPECT_EQ(status, 1);
  // A pattern is used because the path contains the random part of the temporary folder's name.
  EXPECT_THAT(
      out, ::testing::ContainsRegex("Failed to read the package descriptor file,  open .*absent.yaml: No such file"));
}

// The descriptor in memory is written out, validated as a file and removed again. TMPDIR is
// pointed at an empty folder so that anything left over can be seen, after a valid descriptor as
// well as after an invalid one.
TEST_F(Validation, ParseDescriptorValidatesThroughATemporaryFileItRemoves) {
  fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  const char* old = getenv("TMPDIR");
  // The value is copied because a later setenv may change or free what getenv returned. After that
  // the old pointer only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  auto parsed = packaging::ParseYaml(std::string("descriptor-schema-version: \"2.2\"\n") + VALID_LXC);
  ASSERT_FALSE(parsed.err);
  auto good = packaging::ParseDescriptor(*parsed.descriptor);
  EXPECT_FALSE(good.err) << good.err.Text();
  // The kernel version keeps its quotes in the written text; bare, it would read back as a number.
  EXPECT_NE(good.text.find("kernel-version: \"4.4\""), std::string::npos) << good.text;
  EXPECT_TRUE(fs::is_empty(tmp));
  // Shows that the validated file did lie in this folder. Without it, the folder being empty would
  // prove nothing.
  EXPECT_NE(std::find_if(report()->DebugMessages.begin(), report()->DebugMessages.end(),
                         [&](const std::string& m) {
                           return m.rfind("Validating descriptor file " + tmp.string() + "/desc", 0) == 0;
                         }),
            report()->DebugMessages.end());

  packaging::PackageDescriptor bad = *parsed.descriptor;
  // Only the type changes, so the descriptor is still well formed but no longer fits its schema.
  bad.SetAppText({"type"}, "docker");
  auto invalid = packaging::ParseDescriptor(bad);
  EXPECT_EQ(invalid.err.Text(), "Schema Validation error!");
  // The text is handed back even though validation failed, so a caller has both the text and the
  // error.
  EXPECT_NE(invalid.text.find("type: docker"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));

  // The same misfit descriptor passes once its version has no schema, because only the warning
  // remains.
  bad.DescriptorSchemaVersion = "2.11";
  EXPECT_FALSE(packaging::ParseDescriptor(bad).err);

  // An unset variable is removed again, not set to an empty text, since the two can mean different
  // things to code that reads TMPDIR.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(YamlToJson, ScalarsTakeTheirYamlKind) {
  struct Case {
    std::string yaml;
    json want;
  };
  // Numbers follow the older YAML rules: 0755 is octal, 7*64 + 5*8 + 5 = 493, while 08 is no octal
  // number and becomes 8. yes and Off are booleans, but a lone n stays a text. Quotes or a !!str
  // tag keep a number as text. The twenty-digit value is the largest unsigned 64-bit number and
  // must not turn into a float.
  std::vector<Case> cases = {
      {"v: 2.10", json{{"v", 2.1}}},
      {"v: 1.0", json{{"v", 1}}},
      {"v: \"2.10\"", json{{"v", "2.10"}}},
      {"v: !!str 5", json{{"v", "5"}}},
      {"v: 0755", json{{"v", 493}}},
      {"v: 0x1F", json{{"v", 31}}},
      {"v: 1_000", json{{"v", 1000}}},
      {"v: -12", json{{"v", -12}}},
      {"v: 1e3", json{{"v", 1000}}},
      {"v: .5", json{{"v", 0.5}}},
      {"v: 18446744073709551615", json{{"v", 18446744073709551615ULL}}},
      {"v: yes", json{{"v", true}}},
      {"v: Off", json{{"v", false}}},
      {"v: n", json{{"v", "n"}}},
      {"v: ~", json{{"v", nullptr}}},
      {"v:", json{{"v", nullptr}}},
      {"v: 1.2.3", json{{"v", "1.2.3"}}},
      {"v: 08", json{{"v", 8}}},
      {"v: abc", json{{"v", "abc"}}},
      {"1: [a, {b: c}]", json{{"1", json::array({"a", json{{"b", "c"}}})}}},
      {"", json(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = packaging::YamlToJson(c.yaml);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The JSON library takes 1 and 1.0 as equal, so the comparison above can't tell them apart.
    // Their printed forms differ, and "v: 1.0" has to print as 1.
    EXPECT_EQ(got->dump(), c.want.dump());
  }
  // JSON has no infinity and no lists as keys, and a repeated key would lose one of its values.
  // The last two are an anchor that holds itself and an unclosed list.
  for (const char* bad : {"v: .inf", "? [a]\n: b\n", "a: 1\na: 2\n", "v: &x [*x]\n", "v: [\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(packaging::YamlToJson(bad).ok());
  }
}

// package.yaml wins when both names are present, and the result is the bare file name, without the
// folder. A package.yaml that is a link to a file counts like the file itself.
TEST(GetDescriptorFileName, PrefersPackageThenCartridge) {
  char tmpl[] = "/tmp/desc-name-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string link;        // package.yaml as a link to this name
    std::string want;        // "" = error
    std::string error = "";  // what the error names
  };
  // The dangling link has to be reported as such and not treated as a missing file. With no
  // descriptor at all, the error names cartridge.yaml, the second of the two names.
  std::vector<Case> cases = {
      {"package", {"package.yaml"}, "", "package.yaml"},
      {"cartridge", {"cartridge.yaml"}, "", "cartridge.yaml"},
      {"both", {"package.yaml", "cartridge.yaml"}, "", "package.yaml"},
      {"link to a file", {"real.yaml"}, "real.yaml", "package.yaml"},
      {"dangling link", {}, "gone.yaml", "", "package.yaml is a link to gone.yaml that leads to nothing"},
      {"none", {}, "", "", "cartridge.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is named after its case, and the one called "package" is used again below, so
    // that name can't be changed here alone.
    fs::path d = root / c.name;
    fs::create_directory(d);
    for (const auto& f : c.files) std::ofstream(d / f) << "x";
    if (!c.link.empty()) fs::create_symlink(c.link, d / "package.yaml");
    auto got = packaging::GetDescriptorFileName(d.string());
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // An empty location is the current directory, as "." is.
  auto cwd = fs::current_path();
  fs::current_path(root / "package");
  for (const char* here : {"", "."}) {
    auto got = packaging::GetDescriptorFileName(here);
    EXPECT_TRUE(got.ok() && *got == "package.yaml") << here;
  }
  fs::current_path(cwd);
  fs::remove_all(root);
}

// Versions are keys, not numbers: 2.10 and 2.1 lead to different files, and "2" or "2.0.0" isn't
// matched to a near version. An unknown version gives an empty path. Adding a schema means raising
// the count here.
TEST(VersionToSchemaMap, ElevenVersionsComparedAsText) {
  ASSERT_EQ(packaging::VersionToSchemaMap().size(), 11u);
  EXPECT_EQ(packaging::SchemaForVersion("2.10"), "package_schemas/schema_2.10.json");
  EXPECT_EQ(packaging::SchemaForVersion("2.1"), "package_schemas/schema_2.1.json");
  for (const char* none : {"2.11", "1.0", "2.0.0", "2", ""}) EXPECT_EQ(packaging::SchemaForVersion(none), "") << none;
}

}  // namespace

/*
 * Checks how a ConfigFile is turned into YAML text and back, and how the changes of two runs are
 * combined. Values filled by profileWith and configWith go through EncodeConfig and DecodeConfig
 * and must come back equal, while other tests look at the written text itself or decode
 * handwritten YAML. MergeConfigChanges gets three whole ConfigFile values: the state both runs
 * started from, ours, and the one now stored. The tests share no state, so they can run in any
 * order. Most are tables of rows, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "config/config_manager.hpp"
#include "config_fixture.hpp"

namespace zarn::config {
namespace {

// Both ports get the same number and the texts the same string, so two profiles built with
// different arguments differ in each field set here. The merge test relies on that to see a field
// that was not taken over.
ProfileData profileWith(const std::string& text, int64_t port = 8443) {
  ProfileData p;
  p.host_ip = text;
  p.host_port = port;
  p.auth_keys = text;
  p.auth_token = text;
  p.local_repo = text;
  p.api_prefix = text;
  p.url_scheme = text;
  p.ssh_port = port;
  p.rsa_key = text;
  p.certificate = text;
  p.cpu_architecture = text;
  p.middleware = {text, text, text, text, text};
  return p;
}

// Every text field of the file, and a profile name, carries the same tricky value.
ConfigFile configWith(const std::string& text, int64_t port = 8443) {
  ConfigFile c;
  c.global.version = text;
  c.global.active = text;
  c.global.debug = true;
  // Filled by position: six texts here, two each for the docker and author sections. A field added
  // to one of these structs stays at its default until a text is added to the list.
  c.global.vundportalprofile = {text, text, text, text, text, text};
  c.global.dockerconfig = {text, text};
  c.author = {text, text};
  // Two profiles are stored, so the text is tried both as a value under a plain name and as a map
  // key. With the empty text the second profile has an empty name.
  c.profiles["default"] = profileWith(text, port);
  c.profiles[text] = profileWith(text, port);
  return c;
}

// Encodes a file, decodes the result and compares it with the input as a whole. The encoded text
// is printed on failure, because it shows whether writing or reading went wrong.
TEST(ConfigFileCodec, RoundTripKeepsEveryValue) {
  struct Case {
    const char* name;
    std::string text;
    // Rows that give no third item keep this port; the last two rows set it to try the largest
    // 64-bit value and a negative one.
    int64_t port = 8443;
  };
  // Many of these texts change their meaning if written without quotes. For example, a bare 8443
  // reads as an integer, a bare ~ as null, and "a #not comment" loses everything from the blank
  // before the hash mark.
  const std::vector<Case> cases = {
      {"ipv6", "fe80::1"},
      {"ipv6 loopback", "::1"},
      {"ipv6 full", "2001:db8:0:0:0:0:2:1"},
      {"path with blanks and colon-blank", "/home/jo/my keys/key: v2.pem"},
      {"uri", "unix:///var/run/docker.sock"},
      {"version-like", "1.0"},
      {"integer-like", "8443"},
      {"negative", "-5"},
      {"hex", "0x1F"},
      {"exponent", "1e3"},
      {"octal-like", "0o17"},
      {"leading dot", ".5"},
      {"infinity", ".inf"},
      {"boolean true", "true"},
      {"boolean yes", "yes"},
      {"boolean off", "Off"},
      {"single y", "y"},
      {"null word", "null"},
      {"tilde", "~"},
      {"empty", ""},
      {"blank", " "},
      {"leading blank", "  x"},
      {"comment mark", "a #not comment"},
      {"hash first", "#x"},
      {"comma and braces", "a, {b}: [c]"},
      {"dash item", "- item"},
      {"quotes", "it's \"quoted\""},
      {"backslash", "C:\\dir\\x"},
      {"tab", "a\tb"},
      {"line end", "line1\nline2"},
      {"non-ascii", "Zoë ünïcode"},
      {"anchor and alias", "&a *b"},
      {"percent and at", "%x @y"},
      {"base64", "YWRtaW46czNjcjpldA=="},
      {"ipv4", "127.0.0.1"},
      {"underscored number", "1_000"},
      {"binary number", "0b101"},
      {"words with blank", "Jo Doe"},
      {"trailing blank", "Jo "},
      {"lone dot", "."},
      {"lone dash", "-"},
      {"dash word", "-abc"},
      {"version with v", "v1.22"},
      {"port extremes", "h", std::numeric_limits<int64_t>::max()},
      {"negative port", "h", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile in = configWith(c.text, c.port);
    auto encoded = EncodeConfig(in);
    // The result may be dereferenced only after this check. ASSERT also leaves the whole test, so
    // the rows after a failed one are not run.
    ASSERT_TRUE(encoded.ok()) << encoded.error().Text();
    auto decoded = DecodeConfig(*encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text() << "\n" << *encoded;
    EXPECT_TRUE(*decoded == in) << *encoded;
  }
}

// Pins the layout of the text, which a round trip cannot see: any YAML that decodes to the same
// values would pass there.
TEST(ConfigFileCodec, WritesVersionQuotedAndProfilesInFlowStyle) {
  ConfigFile c;
  c.global.version = "1.0";
  c.global.active = "default";
  c.author = {"Jo Doe", "https://example.com"};
  c.profiles["default"].host_ip = "127.0.0.1";
  c.profiles["default"].host_port = 8443;
  auto encoded = EncodeConfig(c);
  ASSERT_TRUE(encoded.ok());
  const std::string& text = *encoded;
  // One search over four lines checks the order, the two-blank indent and that nothing stands
  // between them. The version has quotes because a bare 1.0 is a number in YAML, while default
  // needs none.
  EXPECT_NE(text.find("global:\n  version: \"1.0\"\n  active: default\n  debug: false\n"), std::string::npos) << text;
  // The leading line break pins the key to the first column. The search stops after host_port, as
  // more fields of the profile follow on the same line.
  EXPECT_NE(text.find("\nprofiles: {default: {host_ip: 127.0.0.1, host_port: 8443,"), std::string::npos) << text;
  // Fields in their fixed order, gateway settings inside the profile.
  std::vector<std::string> order = {"vundportalprofile:",
                                    "vundpip:",
                                    "vundpsecretkey:",
                                    "dockerconfig:",
                                    "server_uri:",
                                    "api_version:",
                                    "author:",
                                    "name:",
                                    "link:",
                                    "profiles:",
                                    "auth_keys:",
                                    "ssh_port:",
                                    "cpu_architecture:",
                                    "middleware:",
                                    "mw_ip:",
                                    "mw_access_token:"};
  // Each search begins where the previous key was found, so a key that stands only earlier in the
  // text counts as missing. For example, "name:" is looked for from "author:" onwards.
  size_t at = 0;
  for (const auto& key : order) {
    SCOPED_TRACE(key);
    size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << text;
    at = next;
  }
}

TEST(ConfigFileCodec, QuotesTextsThatWouldReadAsAnotherKind) {
  // The flag tells whether double quotes are expected. The last four rows hold dots, slashes or a
  // leading letter but still read as text, so they are written bare.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8443", true},
      {"1.0", true},
      {"-5", true},
      {"1e3", true},
      {"0x1F", true},
      {"true", true},
      {"no", true},
      {"null", true},
      {"~", true},
      {"", true},
      {".inf", true},
      {"a: b", true},
      {"fe80::1", true},
      {"#x", true},
      {"127.0.0.1", false},
      {"default", false},
      {"/zarn/api/v2/hosting/", false},
      {"v1.22", false},
  };
  for (const auto& [value, quoted] : cases) {
    SCOPED_TRACE(value);
    ConfigFile c;
    c.author.name = value;
    auto encoded = EncodeConfig(c);
    ASSERT_TRUE(encoded.ok());
    // Both forms are searched with the indent and line end, so they exclude each other: for 8443
    // the plain search cannot match the quoted line, since a quote mark follows the blank.
    // Checking both also catches a third form, such as single quotes. No value here needs escaping
    // inside double quotes.
    bool hasQuoted = encoded->find("  name: \"" + value + "\"\n") != std::string::npos;
    bool hasPlain = encoded->find("  name: " + value + "\n") != std::string::npos;
    EXPECT_EQ(hasQuoted, quoted) << *encoded;
    EXPECT_EQ(hasPlain, !quoted) << *encoded;
  }
}

TEST(ConfigFileCodec, ProfileNamesAreWrittenSorted) {
  ConfigFile c;
  // The names are inserted out of order, so the sorted output cannot come from the order of
  // insertion.
  for (const char* n : {"zeta", "alpha", "default", "mid"}) c.profiles[n].host_ip = n;
  auto encoded = EncodeConfig(c);
  ASSERT_TRUE(encoded.ok());
  size_t a = encoded->find("alpha:"), d = encoded->find("default:"), m = encoded->find("mid:"),
         z = encoded->find("zeta:");
  EXPECT_TRUE(a < d && d < m && m < z) << *encoded;
}

// Decodes handwritten YAML, including forms that EncodeConfig is not shown to write, such as block
// style profiles, single quotes and keys without a value.
TEST(ConfigFileCodec, ReadsBlockFlowUnknownAndNullForms) {
  struct Case {
    const char* name;
    std::string yaml;
    // Receives the decoded file and checks only the fields its row is about.
    std::function<void(const ConfigFile&)> expect;
  };
  const std::vector<Case> cases = {
      {"block style profiles",
       "global: {version: '1.0', active: a}\nprofiles:\n  a:\n    host_ip: h\n    host_port: 9\n"
       "    middleware:\n      mw_port: '443'\n",
       [](const ConfigFile& c) {
         EXPECT_EQ(c.global.version, "1.0");
         EXPECT_EQ(c.profiles.at("a").host_ip, "h");
         EXPECT_EQ(c.profiles.at("a").host_port, 9);
         EXPECT_EQ(c.profiles.at("a").middleware.mw_port, "443");
       }},
      {"flow style profiles over lines",
       "profiles: {a: {host_ip: \"fe80::1\",\n  host_port: 8443, ssh_port: 22},\n  b: {}}\n",
       [](const ConfigFile& c) {
         EXPECT_EQ(c.profiles.at("a").host_ip, "fe80::1");
         EXPECT_EQ(c.profiles.at("a").ssh_port, 22);
         // An empty map still creates the profile, with its fields at their defaults.
         EXPECT_TRUE(c.profiles.at("b") == ProfileData{});
       }},
      {"unquoted version reads as its text", "global:\n  version: 1.0\n",
       [](const ConfigFile& c) { EXPECT_EQ(c.global.version, "1.0"); }},
      {"unknown keys at every level",
       "extra: 1\nglobal:\n  newkey: [1, 2]\n  debug: true\n  dockerconfig: {server_uri: x, other: y}\n"
       "profiles:\n  a:\n    host_ip: h\n    colour: blue\n    middleware: {mw_ip: m, z: 1}\n",
       [](const ConfigFile& c) {
         // debug stands after an unknown key holding a list, so this also shows that skipping such
         // a key does not end the section.
         EXPECT_TRUE(c.global.debug);
         EXPECT_EQ(c.global.dockerconfig.server_uri, "x");
         EXPECT_EQ(c.profiles.at("a").host_ip, "h");
         EXPECT_EQ(c.profiles.at("a").middleware.mw_ip, "m");
       }},
      {"null values read as empty",
       "global:\n  version:\n  active: ~\n  debug: null\n  vundportalprofile:\n"
       "author: null\nprofiles:\n  a:\n    host_ip:\n    host_port: ~\n    middleware: null\n"
       "  b:\n",
       [](const ConfigFile& c) {
         // A key without a value, a tilde and the word null are the three spellings of null. They
         // leave a text empty, a boolean false and a port 0, and decoding still succeeds.
         EXPECT_EQ(c.global.version, "");
         EXPECT_EQ(c.global.active, "");
         EXPECT_FALSE(c.global.debug);
         EXPECT_EQ(c.profiles.at("a").host_ip, "");
         EXPECT_EQ(c.profiles.at("a").host_port, 0);
         // A null in place of a whole profile keeps its name in the map, like the empty braces
         // above.
         EXPECT_TRUE(c.profiles.at("b") == ProfileData{});
       }},
      {"quoted null-like texts stay texts", "global: {version: \"~\", active: 'null'}\n",
       [](const ConfigFile& c) {
         // Quotes decide: the same characters without them are null, as the previous row shows.
         EXPECT_EQ(c.global.version, "~");
         EXPECT_EQ(c.global.active, "null");
       }},
      {"empty document", "", [](const ConfigFile& c) { EXPECT_TRUE(c == ConfigFile{}); }},
      {"null profile map", "profiles:\n", [](const ConfigFile& c) { EXPECT_TRUE(c.profiles.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeConfig(c.yaml);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    c.expect(*decoded);
  }
}

// A wrong kind must fail the whole decoding instead of giving a default or a partly read number:
// 8443.5 is not cut to 8443, and 22x is not read as 22.
TEST(ConfigFileCodec, RefusesValuesOfTheWrongKind) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"port not a number", "profiles: {a: {host_port: abc}}"},
      {"port with fraction", "profiles: {a: {host_port: 8443.5}}"},
      {"ssh port with suffix", "profiles: {a: {ssh_port: 22x}}"},
      {"port as list", "profiles: {a: {host_port: [1, 2]}}"},
      {"debug not a boolean", "global: {debug: maybe}"},
      {"global as list", "global: [a, b]"},
      {"document is a text", "hello"},
      {"text field holding a map", "profiles: {a: {host_ip: {x: y}}}"},
      {"profiles as list", "profiles: [a]"},
      {"broken syntax", "profiles: {a: {host_ip: x"},
  };
  for (const auto& [name, yaml] : cases) {
    SCOPED_TRACE(name);
    auto decoded = DecodeConfig(yaml);
    ASSERT_FALSE(decoded.ok());
    // Only the presence of a message is checked, so its wording may change.
    EXPECT_FALSE(decoded.error().Text().empty());
  }
}

// Every field this run changed reaches the file, beside a profile another run added meanwhile.
TEST(MergeConfigChanges, EveryChangedFieldIsTaken) {
  // base has the profiles default and a, ours gets default and b. Removing b and adding a gives
  // both the same names, so the difference lies in the field values alone.
  const ConfigFile base = configWith("a", 1);
  ConfigFile ours = configWith("b", 2);
  // configWith sets debug to true, so false is what makes this field a change too.
  ours.global.debug = false;
  ours.profiles.erase("b");
  ours.profiles["a"] = profileWith("b", 2);
  ConfigFile current = base;
  // The name other is in neither base nor ours, so it can reach the result only from the stored
  // file.
  current.profiles["other"] = profileWith("c");
  ConfigFile want = ours;
  want.profiles["other"] = profileWith("c");
  EXPECT_EQ(MergeConfigChanges(base, ours, current), want);
  // If nobody else saved, the stored file equals base and the merge gives exactly ours.
  EXPECT_EQ(MergeConfigChanges(base, ours, base), ours);
}

// Two runs that read the same file: what the other one saved stays unless this one changed it.
TEST(MergeConfigChanges, ChangesOfAnotherRunStay) {
  const ConfigFile base = configWith("a");
  struct Case {
    const char* name;
    // ourChange and theirChange each edit their own copy of base, and want edits a third copy into
    // the expected result.
    std::function<void(ConfigFile&)> ourChange, theirChange, want;
  };
  const std::vector<Case> cases = {
      {"both add a profile", [](ConfigFile& c) { c.profiles["p1"] = profileWith("1"); },
       [](ConfigFile& c) { c.profiles["p2"] = profileWith("2"); },
       [](ConfigFile& c) {
         c.profiles["p1"] = profileWith("1");
         c.profiles["p2"] = profileWith("2");
       }},
      {"other fields of one profile", [](ConfigFile& c) { c.profiles["a"].auth_token = "t"; },
       [](ConfigFile& c) { c.profiles["a"].cpu_architecture = "arm64"; },
       [](ConfigFile& c) {
         // The merge works by field and not by profile: both edits of the same profile survive.
         c.profiles["a"].auth_token = "t";
         c.profiles["a"].cpu_architecture = "arm64";
       }},
      {"the same field: the later save wins", [](ConfigFile& c) { c.profiles["a"].auth_token = "ours"; },
       [](ConfigFile& c) { c.profiles["a"].auth_token = "theirs"; },
       [](ConfigFile& c) { c.profiles["a"].auth_token = "ours"; }},
      {"other sections", [](ConfigFile& c) { c.global.active = "default"; },
       [](ConfigFile& c) {
         // base has debug set to true, so this is a real change by the other run.
         c.global.debug = false;
         c.global.dockerconfig.api_version = "1.41";
       },
       [](ConfigFile& c) {
         c.global.active = "default";
         c.global.debug = false;
         c.global.dockerconfig.api_version = "1.41";
       }},
      {"removed here, changed there", [](ConfigFile& c) { c.profiles.erase("a"); },
       [](ConfigFile& c) { c.profiles["a"].auth_token = "t"; }, [](ConfigFile& c) { c.profiles.erase("a"); }},
      {"removed there, untouched here", [](ConfigFile& c) { c.global.debug = false; },
       [](ConfigFile& c) { c.profiles.erase("a"); },
       [](ConfigFile& c) {
         // Ours still holds profile a, but unchanged from base, so the removal by the other run
         // stands. In the row after this one our token change brings the whole profile back.
         c.global.debug = false;
         c.profiles.erase("a");
       }},
      {"removed there, changed here", [](ConfigFile& c) { c.profiles["a"].auth_token = "t"; },
       [](ConfigFile& c) { c.profiles.erase("a"); }, [](ConfigFile& c) { c.profiles["a"].auth_token = "t"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three start as equal copies of base, so whatever differs later comes from the row's
    // functions.
    ConfigFile ours = base, theirs = base, want = base;
    c.ourChange(ours);
    c.theirChange(theirs);
    c.want(want);
    EXPECT_EQ(MergeConfigChanges(base, ours, theirs), want);
  }
}

}  // namespace
}  // namespace zarn::config

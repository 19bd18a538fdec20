/*
 * Drives IsSignedDockerImage with tables of image labels and checks what it returns, writes and
 * logs. In the first test, labels travel from a case into a fake daemon's inspection reply,
 * through a real DockerClient, and end as files in a temporary directory that is compared as a
 * whole. The second test passes no client at all, so inspection itself fails. The log is shared by
 * the whole process, so it must be reset before a run whose report is checked, and both tests
 * reset it again at the end.
 */
#include "docker/signed_labels.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/base64.hpp"
#include "docker/docker_client.hpp"
#include "fakes/fake_daemon.hpp"
#include "logging/logger.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// These 64 hexadecimal digits are also well-formed base64, by alphabet and by length. The layer
// list label carries them raw and the cases expect them back unchanged, so decoding that label by
// mistake would show as a wrong checksum.
const std::string HEX = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string DESCRIPTOR = "descriptor-schema-version: \"2.2\"\ninfo:\n  name: app\n";
const std::string CONFIG_INI = "[app]\nkey = value\n";
const std::string CERT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string METADATA = R"({"packageInfo":{"appType":"docker"}})";

std::string b64(const std::string& s) { return config::Base64Encode(s); }

// A missing directory gives an empty map instead of the exception directory_iterator would throw,
// which lets the dirMissing case compare against {} like the others. Since the whole map is
// compared, a stray extra file fails a case too.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = fakes::ReadTestFile(e.path().string());
  }
  return out;
}

TEST(SignedLabelsTest, LabelReader) {
  const std::map<std::string, std::string> ALL = {
      {"com.quarnet.zarn.pkg_descriptor_file", b64(DESCRIPTOR)},
      {"com.quarnet.zarn.pkg_config_ini_file", b64(CONFIG_INI)},
      {"com.quarnet.zarn.pkg_layer_list", HEX},
      {"com.quarnet.zarn.pkg_certificate", b64(CERT)},
      {"com.quarnet.zarn.pkg_metadata", b64(METADATA)},
      {"maintainer", "not base64 at all!"},
  };
  // Works on a copy, so ALL stays complete for the cases built after it; erasing an absent key
  // does nothing.
  auto without = [&](std::initializer_list<std::string> keys) {
    auto m = ALL;
    for (const auto& k : keys) m.erase(k);
    return m;
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> labels;
    bool isSigned;
    std::string checksum;
    // Compared as a prefix, so "illegal base64 data at input byte " matches whatever offset
    // follows it.
    std::string error;    // the returned error; empty: none
    std::string code;     // the report element's code name; empty: no element
    std::string message;  // its "error"
    json context;         // members the element's context must hold
    std::map<std::string, std::string> files;
    std::string debugLine;  // a debug message the report must hold
    bool dirMissing = false;
  };
  // The layer list and maintainer labels have no entry here: the first comes back only as the
  // checksum, the second is ignored although its value is no base64.
  const std::map<std::string, std::string> ALL_FILES = {{"package.yaml", DESCRIPTOR},
                                                        {"package_config.ini", CONFIG_INI},
                                                        {"package.cert", CERT},
                                                        {".package.metadata", METADATA}};
  auto withInner = ALL;
  withInner["com.quarnet.zarn.pkg_artifacts"] = b64("INNER ARCHIVE");
  auto innerFiles = ALL_FILES;
  innerFiles["artifacts.tar.gz"] = "INNER ARCHIVE";
  // Dropping the configuration label keeps the image signed, while dropping the layer list as well
  // does not. A checksum may be returned for an unsigned image, as in the HEX case with an unknown
  // key. The labels are sorted by key, so pkg_certificate comes first in ALL, and the unwritable
  // directory is expected to be reported for package.cert.
  std::vector<Case> cases = {
      {"all five labels of an image signed without its inner archive", ALL, true, HEX, "", "", "", json::object(),
       ALL_FILES, ""},
      {"all six labels", withInner, true, HEX, "", "", "", json::object(), innerFiles, ""},
      {"no configuration label",
       without({"com.quarnet.zarn.pkg_config_ini_file"}),
       true,
       HEX,
       "",
       "",
       "",
       json::object(),
       {{"package.yaml", DESCRIPTOR}, {"package.cert", CERT}, {".package.metadata", METADATA}},
       ""},
      {"three labels only: not signed, the files still written",
       without({"com.quarnet.zarn.pkg_config_ini_file", "com.quarnet.zarn.pkg_layer_list"}),
       false,
       "",
       "",
       "",
       "",
       json::object(),
       {{"package.yaml", DESCRIPTOR}, {"package.cert", CERT}, {".package.metadata", METADATA}},
       ""},
      {"an unknown key whose value is no base64",
       {{"com.quarnet.zarn.other", "not base64!"}, {"com.quarnet.zarn.pkg_metadata", b64(METADATA)}},
       false,
       "",
       "illegal base64 data at input byte ",
       "DockerImageLabelDecodeError",
       "Unable to decode image label",
       json{{"Docker image label", "com.quarnet.zarn.other"}},
       {},
       ""},
      {"a hexadecimal checksum and an unknown key that decodes",
       {{"com.quarnet.zarn.pkg_layer_list", HEX}, {"com.quarnet.zarn.extra", b64("x")}},
       false,
       HEX,
       "",
       "",
       "",
       json::object(),
       {},
       "Ignoring unknown label: com.quarnet.zarn.extra"},
      {"a file that cannot be written",
       ALL,
       false,
       "",
       "Unable to create",
       "FileCreateError",
       "Unable to create package certificate file",
       json{{"file ", "package.cert"}, {"Docker image label", "com.quarnet.zarn.pkg_certificate"}},
       {},
       "",
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
    auto daemon = fakes::FakeDaemon::Start();
    json labels(c.labels);
    daemon->On("GET", "/images/app:1/json",
               fakes::DaemonReply::Json(200, json{{"RepoTags", {"app:1"}}, {"Config", {{"Labels", labels}}}}.dump()));
    auto cli = DockerClient::New(daemon->uri());
    ASSERT_TRUE(cli.ok());
    fakes::TempDir tmp;
    // tmp.file("gone") names a path that is not created here, so the first file written there must
    // fail.
    std::string dir = c.dirMissing ? tmp.file("gone") : tmp.path();

    auto got = IsSignedDockerImage(cli->get(), "app:1", dir);

    // A failed result counts as unsigned, and the ok() test comes first so that got is not
    // dereferenced without a value.
    EXPECT_EQ(got.ok() && got->isSigned, c.isSigned);
    EXPECT_EQ(got.ok() ? got->layerListChecksum : "", c.checksum);
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error);
    // With an empty c.error the prefix check above compares two empty strings and cannot fail, so
    // this line is what catches an unexpected error.
    EXPECT_EQ(!got.ok(), !c.error.empty());
    EXPECT_EQ(filesIn(dir), c.files);
    auto entry = logging::Log().NewEntry();
    if (c.code.empty()) {
      EXPECT_TRUE(entry->Details.empty());
    } else {
      ASSERT_EQ(entry->Details.size(), 1u);
      const auto& el = *entry->Details[0];
      EXPECT_EQ(el.Code, logging::ErrorDescToCode(c.code));
      EXPECT_EQ(el.Messages.back(), (json{{"error", c.message}, {"details", ""}}));
      EXPECT_EQ(el.Context["project directory"], dir);
      EXPECT_EQ(el.Context["Docker image"], "app:1");
      // Only the listed members are checked; the context may hold more. Keys must match exactly,
      // including the trailing space in "file ".
      for (const auto& [k, v] : c.context.items()) EXPECT_EQ(el.Context[k], v) << k;
    }
    if (!c.debugLine.empty()) {
      EXPECT_NE(std::find(entry->DebugMessages.begin(), entry->DebugMessages.end(), c.debugLine),
                entry->DebugMessages.end());
    }
  }
  logging::SetNonInteractiveMode(false);
  logging::ResetLog();
}

TEST(SignedLabelsTest, InspectionFailureIsADockerClientError) {
  logging::ResetLog();
  logging::SetNonInteractiveMode(true);
  fakes::TempDir tmp;
  // The null client makes the inspection fail without a daemon. The same text is expected twice,
  // as the returned error and as the details of the logged element.
  auto got = IsSignedDockerImage(nullptr, "app:1", tmp.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "docker client is null.");
  auto entry = logging::Log().NewEntry();
  ASSERT_EQ(entry->Details.size(), 1u);
  EXPECT_EQ(entry->Details[0]->Code, logging::ErrorDescToCode("DockerClientError"));
  EXPECT_EQ(entry->Details[0]->Messages.back(),
            (json{{"error", "Unable to inspect docker image"}, {"details", "docker client is null."}}));
  EXPECT_TRUE(entry->Details[0]->Context.contains("docker client"));
  EXPECT_TRUE(entry->Success) << "the dispatcher fails the report from the error";
  logging::SetNonInteractiveMode(false);
  logging::ResetLog();
}

}  // namespace
}  // namespace zarn::docker

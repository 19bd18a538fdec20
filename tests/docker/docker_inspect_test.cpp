/*
 * Tests how an image inspection record is obtained from each of its sources and decoded. A saved
 * archive is written into a temporary folder and inspected with a null client, so no daemon can
 * take part; other names go through a client connected to a fake daemon with canned replies. The
 * last test hands JSON straight to the decoder to pin down its rules for null, absent and mistyped
 * members. The fixture resets the global log state around each test.
 */
#include <gtest/gtest.h>

#include "docker/docker_client.hpp"
#include "docker/saved_image/saved_image.hpp"
#include "fakes/fake_daemon.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// A saved-image archive holding only a manifest and one configuration.
void writeSavedImage(const std::string& path, const json& manifest, const std::string& configName,
                     const std::string& config) {
  // One header serves both entries, with only the name changed between the writes. A failed ASSERT
  // leaves this helper alone, so the calling test goes on after it.
  auto w = util::TarWriter::CreateFile(path);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  util::TarHeader h;
  h.name = "manifest.json";
  ASSERT_FALSE(util::WriteContentsToTar(**w, h, manifest.dump()));
  h.name = configName;
  ASSERT_FALSE(util::WriteContentsToTar(**w, h, config));
  ASSERT_FALSE((*w)->Close());
}

// The members are chosen for their decoding: "user" is in lower case yet must fill User, the null
// Cmd must stay unset, and "A=b=c" must keep its second equals sign. container_config has a Cmd of
// its own that must not end up in Config.
const char* CONFIG = R"({
  "architecture": "amd64",
  "author": "Ann Example",
  "comment": "built by hand",
  "config": {"Entrypoint": ["/bin/app"], "Cmd": null, "Env": ["PATH=/bin", "A=b=c"], "user": "app:staff",
             "WorkingDir": "/srv", "ExposedPorts": {"80/tcp": {}, "53/udp": {}}, "Labels": {"k": "v"}},
  "container_config": {"Cmd": ["/bin/sh", "-c", "#(nop) CMD"]},
  "rootfs": {"type": "layers", "diff_ids": []}
})";

class DockerInspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
  }
  void TearDown() override {
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
  }
  fakes::TempDir dir;
};

TEST_F(DockerInspectTest, SavedArchiveIsInspectedWithoutADaemon) {
  ImageInspect want;
  want.RepoTags = {"team/app:1.2"};
  want.Architecture = "amd64";
  want.Author = "Ann Example";
  want.Comment = "built by hand";
  want.Config.emplace();
  want.Config->Entrypoint = std::vector<std::string>{"/bin/app"};
  want.Config->Env = std::vector<std::string>{"PATH=/bin", "A=b=c"};
  want.Config->User = "app:staff";
  want.Config->WorkingDir = "/srv";
  want.Config->ExposedPorts = {"53/udp", "80/tcp"};
  want.Config->Labels = {{"k", "v"}};
  // Names ending "tar.gz" or "tgz" (with or without a dot) are written and read gzip-compressed.
  for (const char* name : {"app.tar", "app.tar.gz", "app.tgz", "apptgz"}) {
    SCOPED_TRACE(name);
    std::string archive = dir.file(name);
    writeSavedImage(archive,
                    json::array({{{"Config", "abc.json"}, {"RepoTags", {"team/app:1.2"}}, {"Layers", json::array()}}}),
                    "abc.json", CONFIG);
    // The two bytes are the gzip signature. Comparing for equality checks both directions: app.tar
    // must not begin with them, and the three other names must, so a compressed file under a plain
    // name fails as well.
    EXPECT_EQ(fakes::ReadTestFile(archive).substr(0, 2) == "\x1f\x8b", util::IsGzipName(archive));
    auto info = GetDockerInspectInfo(nullptr, archive);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(*info, want);
    // The passes and the layer packager take every name but ".tar" as an extracted folder.
    auto plain = GetManifestAndConfigFiles(archive);
    // Only app.tar is read as an archive here. For app.tgz the lookup goes to
    // app.tgz/manifest.json, which cannot exist below a regular file, and the error has to name
    // that path.
    EXPECT_EQ(plain.ok(), !util::IsGzipName(archive));
    if (!plain.ok()) {
      EXPECT_NE(plain.error().Text().find(archive + "/manifest.json"), std::string::npos) << plain.error().Text();
    }
  }
}

TEST_F(DockerInspectTest, ArchiveNamesAndTheirFailures) {
  std::string untagged = dir.file("untagged.tar");
  // With no RepoTags in the manifest and no "config" in the configuration, inspection still
  // succeeds and yields an empty tag list and an unset Config.
  writeSavedImage(untagged, json::array({{{"Config", "c.json"}}}), "c.json", R"({"architecture":"arm64"})");
  std::string noConfig = dir.file("noconfig.tar");
  writeSavedImage(noConfig, json::array({{{"RepoTags", {"a:1"}}}}), "c.json", "{}");
  std::string numbered = dir.file("numbered.tar");
  writeSavedImage(numbered, json::array({{{"Config", 7}}}), "c.json", "{}");
  std::string notObject = dir.file("list.tar");
  writeSavedImage(notObject, json::array({{{"Config", "c.json"}}}), "c.json", "[1]");

  struct Case {
    std::string name;
    std::string error;  // empty: inspected
  };
  // The client is null for every case, so "app", which is no archive name, gets as far as the
  // client check, while the two missing archives must fail on the file instead.
  std::vector<Case> cases = {
      {untagged, ""},
      {noConfig, "No config file found in the docker image"},
      {numbered, "Unexpected config file name type in docker image"},
      {notObject, "json: cannot unmarshal array into a map"},
      {"app", "docker client is null."},
      // Archive names never reach a daemon, not even without a dot before "tgz".
      {dir.file("imagetgz"), "File not found: " + dir.file("imagetgz")},
      {dir.file("image.tar.gz"), "File not found: " + dir.file("image.tar.gz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = GetDockerInspectInfo(nullptr, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().Text();
      EXPECT_TRUE(info->RepoTags.empty());
      EXPECT_EQ(info->Architecture, "arm64");
      EXPECT_FALSE(info->Config.has_value());
    } else {
      ASSERT_FALSE(info.ok());
      // Only the beginning is compared, because a message may go on after the expected text; an
      // expected text longer than the message fails.
      EXPECT_EQ(info.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(DockerInspectTest, DaemonInspectionByName) {
  auto daemon = fakes::FakeDaemon::Start();
  daemon->On("GET", "/images/app:1/json",
             fakes::DaemonReply::Json(200, R"({"Id":"sha256:1","RepoTags":["app:1"],"Architecture":"amd64",
               "Config":{"Cmd":["sh"],"Entrypoint":null,"Labels":null}})"));
  // The daemon's message member becomes the whole error text, with no status code or prefix added.
  daemon->On("GET", "/images/ghost/json", fakes::DaemonReply::Json(404, R"({"message":"No such image: ghost"})"));
  auto cli = DockerClient::New(daemon->uri());
  ASSERT_TRUE(cli.ok());
  auto info = GetDockerInspectInfo(cli->get(), "app:1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->RepoTags, std::vector<std::string>{"app:1"});
  ASSERT_TRUE(info->Config);
  EXPECT_EQ(info->Config->Cmd, std::vector<std::string>{"sh"});
  EXPECT_FALSE(info->Config->Entrypoint);
  auto ghost = GetDockerInspectInfo(cli->get(), "ghost");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Text(), "No such image: ghost");
}

TEST_F(DockerInspectTest, RecordDecoding) {
  // A case either names an error, compared in full, or has a check function. The error cases pass
  // nullptr, which is never called because their branch does not reach it.
  struct Case {
    const char* what;
    const char* record;
    std::string error;  // empty: decoded and checked by `check`
    std::function<void(const ImageInspect&)> check;
  };
  std::vector<Case> cases = {
      {"a text entrypoint is one entry", R"({"Config":{"Entrypoint":"/bin/sh -c run","Cmd":[]}})", "",
       [](const ImageInspect& r) {
         // The text is not split at its spaces: "/bin/sh -c run" gives a list of one entry, not
         // three. An empty Cmd list counts as set, whereas the absent Env stays unset.
         EXPECT_EQ(r.Config->Entrypoint, std::vector<std::string>{"/bin/sh -c run"});
         EXPECT_EQ(r.Config->Cmd, std::vector<std::string>{});
         EXPECT_FALSE(r.Config->Env);
       }},
      {"names match without regard to case",
       R"({"ARCHITECTURE":"s390x","repotags":["a:1"],"cOnFiG":{"workingdir":"/w"}})", "",
       [](const ImageInspect& r) {
         EXPECT_EQ(r.Architecture, "s390x");
         EXPECT_EQ(r.RepoTags, std::vector<std::string>{"a:1"});
         EXPECT_EQ(r.Config->WorkingDir, "/w");
       }},
      {"null members", R"({"Comment":null,"Config":{"Env":null,"Labels":null,"ExposedPorts":null}})", "",
       [](const ImageInspect& r) {
         EXPECT_EQ(r.Comment, "");
         EXPECT_FALSE(r.Config->Env);
         EXPECT_TRUE(r.Config->Labels.empty());
       }},
      {"no configuration", R"({"Config":null,"Author":"me"})", "",
       [](const ImageInspect& r) {
         EXPECT_FALSE(r.Config);
         EXPECT_EQ(r.Author, "me");
       }},
      {"a label that is no text", R"({"Config":{"Labels":{"a":1}}})",
       "Unable to decode the image inspection: \"Config.Labels.a\" is not a text", nullptr},
      {"a configuration that is no object", R"({"Config":5})",
       "Unable to decode the image inspection: \"Config\" is not an object", nullptr},
      {"tags that are no list", R"({"RepoTags":"a:1"})",
       "Unable to decode the image inspection: \"RepoTags\" is not a list of texts", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DecodeImageInspect(json::parse(c.record));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace zarn::docker

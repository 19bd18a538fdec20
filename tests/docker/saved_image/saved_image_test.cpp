/*
 * Checks how a saved Docker image, as a tar archive or as its extracted folder, is turned into the
 * manifest of its first image and its configuration. The tests write small images into a TempDir,
 * pass the path to GetManifestAndConfigFiles and give the results to accessors such as
 * ManifestLayers and GetDiffIds. LogCapture collects what is logged meanwhile, and many tests
 * compare those lines and the error text word for word, so a change of wording in the readers
 * shows up here. Further cases cover limits on size and nesting, archives rewritten under the same
 * name, configuration paths that leave the folder and the refused blobs/ layout.
 */
#include "docker/saved_image/saved_image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "fixtures/log_capture.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

using fixtures::File;
using fixtures::LogCapture;
using util::Error;
using json = nlohmann::json;

// A directory for one test, deleted with its content when the object goes out of scope.
struct TempDir {
  TempDir() { path = util::MakeTempDir("zarn-saved-image-test-")->path(); }
  ~TempDir() { (void)util::RemoveAll(path); }  // tidying up only
  // The slash binds tighter than +, so "text" + d / "name" joins the path first and needs no
  // brackets.
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
  std::string path;
};

// The manifest is the last entry, so a reader going through the tar once learns the
// configuration's name only after having passed that entry.
std::vector<fixtures::Member> imageWith(const std::string& manifest, const std::string& configName,
                                        const std::string& config) {
  return {File("layer1/layer.tar", fixtures::TarBytes({File("a", "x")})), File(configName, config),
          File("manifest.json", manifest)};
}

TEST(SavedImageReaders, ReadArchivesAndExtractedFolders) {
  TempDir d;
  // The first step has a layer and the second is empty, which is why the checks below expect two
  // history steps but one layer.
  auto img = fixtures::BuildSavedImage({{"ADD file:1 in /"}, {"CMD [\"sh\"]", true}}, {"app:1", "app:latest"});
  // A second image in the manifest is never read.
  img.manifest.push_back({{"Config", "other.json"}, {"Layers", json::array()}});
  ASSERT_TRUE(img.write(d / "image.tar"));
  std::string folder = d / "extracted";
  EXPECT_FALSE(util::CreateDirIfNotExist(folder));
  // The folder is made from the same archive, so both ways of reading have to give the same
  // values.
  ASSERT_FALSE(util::ExtractTarball(d / "image.tar", folder));

  for (const std::string& path : {d / "image.tar", folder}) {
    SCOPED_TRACE(path);
    // Created anew for each path, so that lines logged for the archive aren't counted against the
    // folder.
    LogCapture log;
    auto r = GetManifestAndConfigFiles(path);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(ManifestFileName(), "manifest.json");
    EXPECT_EQ(CfgFileName(), img.configName);
    EXPECT_EQ(ManifestRepoTags(r->manifest), (std::vector<std::string>{"app:1", "app:latest"}));
    EXPECT_EQ(ManifestConfigName(r->manifest), img.configName);
    auto layers = ManifestLayers(r->manifest);
    ASSERT_TRUE(layers.ok());
    EXPECT_EQ(*layers, std::vector<std::string>{img.layerTar(0)});
    EXPECT_EQ(r->config["history"].size(), 2u);
    auto ids = GetDiffIds(r->config);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, json(img.diffIds));
    // A successful read logs nothing.
    EXPECT_TRUE(log.lines().empty()) << log.all();
  }
}

TEST(SavedImageReaders, ErrorTable) {
  TempDir d;
  struct Case {
    std::string name;
    std::vector<fixtures::Member> entries;  // empty: no archive at all
    // The expected lines in the order they are logged: where there are two, the detail comes first
    // and the line saying which file could not be read follows.
    std::vector<std::string> lines;
    std::string error;  // empty: checked to be non-empty only
  };
  // The name is chosen so that "ffee.json" is its ending without a slash before it, which one case
  // uses as a near miss.
  const std::string cfg = "c0ffee.json";
  // The smallest configuration the manifest cases need: it is valid, so their failure has to come
  // from the manifest.
  const std::string goodCfg = R"({"rootfs":{"diff_ids":[]}})";
  // Well-formed JSON, so only the limit on nesting can refuse it. Code that recursed once per
  // level could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The size cases are padded with blanks, which JSON permits, so nothing but their length is
  // wrong: the last one adds 2^24 - size + 1 blanks to goodCfg and reaches 16777217 bytes, one
  // more than 16 MiB. A manifest that is too large is logged as unreadable contents, one that is
  // too deep as a failure to unmarshal.
  std::vector<Case> cases = {
      {"missing archive",
       {},
       {"Error: Unable to get docker manifest file contents", "Error: Unable to read docker manifest file"},
       "File not found: " + d / "missing archive.tar"},
      {"no manifest entry",
       {File("repositories", "{}")},
       {"Error: Unable to get docker manifest file contents", "Error: Unable to read docker manifest file"},
       "Error: File manifest.json not found in the tarball"},
      {"manifest is an object",
       imageWith("{}", cfg, goodCfg),
       {"Error: Unable to unmarshal json data in docker manifest file", "Error: Unable to read docker manifest file"},
       ""},
      {"manifest is no JSON",
       imageWith("[{", cfg, goodCfg),
       {"Error: Unable to unmarshal json data in docker manifest file", "Error: Unable to read docker manifest file"},
       ""},
      {"manifest is empty",
       imageWith("[]", cfg, goodCfg),
       {"Error: Docker manifest file is empty", "Error: Unable to read docker manifest file"},
       "Error: Unable to parse docker manifest file"},
      {"first image is no object",
       imageWith("[1]", cfg, goodCfg),
       {"Error Docker manifest file is not a JSON object", "Error: Unable to read docker manifest file"},
       "Error: Unable to parse docker manifest file"},
      {"no Config",
       imageWith(R"([{"Layers":[]}])", cfg, goodCfg),
       {"Error: There is no config file in the docker image", "Error: Unable to read docker config file"},
       "No config file found in the docker image"},
      {"Config is a number",
       imageWith(R"([{"Config":5}])", cfg, goodCfg),
       {"Error: docker config file name is not a string", "Error: Unable to read docker config file"},
       "Unexpected config file name type in docker image"},
      {"empty Config",
       imageWith(R"([{"Config":""}])", cfg, goodCfg),
       {"Error: There is no config file in the docker image", "Error: Unable to read docker config file"},
       "No config file found in the docker image"},
      {"configuration entry missing",
       imageWith(R"([{"Config":"other.json"}])", cfg, goodCfg),
       {"Error: Unable to read docker config file"},
       "Error: File other.json not found in the tarball"},
      {"Config names only the end of an entry's name",
       imageWith(R"([{"Config":"ffee.json"}])", cfg, goodCfg),
       {"Error: Unable to read docker config file"},
       "Error: File ffee.json not found in the tarball"},
      {"configuration is a list",
       imageWith(R"([{"Config":"c0ffee.json"}])", cfg, "[1]"),
       {"Error: Unable to unmarshal config file json data", "Error: Unable to read docker config file"},
       ""},
      {"manifest nested 100000 deep",
       imageWith(R"([{"Config":"c0ffee.json","x":)" + deep + "}]", cfg, goodCfg),
       {"Error: Unable to unmarshal json data in docker manifest file", "Error: Unable to read docker manifest file"},
       "Error: manifest.json of the docker image nests deeper than 64 levels"},
      {"configuration nested 100000 deep",
       imageWith(R"([{"Config":"c0ffee.json"}])", cfg, R"({"rootfs":{"diff_ids":[]},"x":)" + deep + "}"),
       {"Error: Unable to unmarshal config file json data", "Error: Unable to read docker config file"},
       "Error: c0ffee.json of the docker image nests deeper than 64 levels"},
      {"manifest of 32 MiB",
       imageWith(R"([{"Config":"c0ffee.json"})" + std::string(32 << 20, ' ') + "]", cfg, goodCfg),
       {"Error: Unable to get docker manifest file contents", "Error: Unable to read docker manifest file"},
       "Error: manifest.json of the docker image is larger than 16 MiB"},
      {"configuration one byte over 16 MiB",
       imageWith(R"([{"Config":"c0ffee.json"}])", cfg, goodCfg + std::string((16 << 20) - goodCfg.size() + 1, ' ')),
       {"Error: Unable to read docker config file"},
       "Error: c0ffee.json of the docker image is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string path = d / (c.name + ".tar");
    // Without entries no file is written, so the path built from the case's name really is
    // missing.
    if (!c.entries.empty()) {
      ASSERT_TRUE(fixtures::WriteTar(path, c.entries));
    }
    auto r = GetManifestAndConfigFiles(path);
    ASSERT_FALSE(r.ok());
    // Cases with an empty error leave the exact text open; the check below still demands that
    // there is one.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_FALSE(r.error().Text().empty());
    // The whole list is compared, so an extra line fails the test as much as a missing or
    // misplaced one.
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_FALSE(log.success());
  }
}

// A folder is read from plain files and not through tar entries, so the limits need their own
// proof here.
TEST(SavedImageReaders, BoundsHoldForExtractedFolders) {
  TempDir d;
  EXPECT_FALSE(util::CreateDirIfNotExist(d / "img"));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name, manifest, config, error;
  };
  // The configurations are wrapped in {"x":...} when written, which adds one level: the last case
  // has 63 lists inside one object, 64 levels in total, and must still be accepted. The large one
  // has 16777216 blanks plus the wrapper, just over 16 MiB.
  std::vector<Case> cases = {
      {"nested manifest", R"([{"Config":"c.json","x":)" + deep + "}]", "{}",
       "Error: manifest.json of the docker image nests deeper than 64 levels"},
      {"nested configuration", R"([{"Config":"c.json"}])", R"({"x":)" + deep + "}",
       "Error: c.json of the docker image nests deeper than 64 levels"},
      {"large configuration", R"([{"Config":"c.json"}])", "{}" + std::string(16 << 20, ' '),
       "Error: c.json of the docker image is larger than 16 MiB"},
      {"nesting at the bound", R"([{"Config":"c.json"}])", std::string(63, '[') + std::string(63, ']'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and overwrite both files, so a case must not see what an earlier
    // one left.
    ASSERT_FALSE(util::CreateAndWrite(d / "img/manifest.json", c.manifest));
    ASSERT_FALSE(util::CreateAndWrite(d / "img/c.json", "{\"x\":" + c.config + "}"));
    LogCapture log;
    auto r = GetManifestAndConfigFiles(d / "img");
    // An empty error marks the case that has to succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

// The readers keep what they parsed for the later passes of a run; an archive written anew
// under the same name must still be read as it is now.
TEST(SavedImageReaders, ARewrittenArchiveIsReadAnew) {
  TempDir d;
  const std::string cfg = "c0ffee.json";
  // The tags have the same length, so a changed size can't give the rewrite away. Going back to
  // app:1 shows that the content of the round before isn't returned either.
  for (std::string tag : {"app:1", "app:2", "app:1"}) {
    SCOPED_TRACE(tag);
    ASSERT_TRUE(fixtures::WriteTar(d / "a.tar", imageWith(json::array({{{"Config", cfg}, {"RepoTags", {tag}}}}).dump(),
                                                          cfg, json({{"rootfs", {{"diff_ids", {tag}}}}}).dump())));
    // The second pass may be answered from what the first one kept, and has to give the same
    // result.
    for (int pass = 0; pass < 2; ++pass) {
      auto r = GetManifestAndConfigFiles(d / "a.tar");
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(ManifestRepoTags(r->manifest), std::vector<std::string>{tag});
      // The tag is also used as the diff ID, so a stale configuration is noticed and not just a
      // stale manifest.
      EXPECT_EQ(*GetDiffIds(r->config), json::array({tag}));
    }
  }
}

TEST(SavedImageReaders, ConfigurationFoundByWholeNameOrAfterASlash) {
  TempDir d;
  // xc.json comes first and also ends in "c.json", but without a slash before it. Its content is a
  // list, so picking it by its ending would make the read fail.
  ASSERT_TRUE(fixtures::WriteTar(d / "a.tar", {File("xc.json", "[1]"), File("sub/c.json", R"({"k":1})"),
                                               File("manifest.json", R"([{"Config":"c.json"}])")}));
  LogCapture log;
  auto r = GetManifestAndConfigFiles(d / "a.tar");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->config, json({{"k", 1}}));
}

TEST(SavedImageReaders, AConfigurationHeaderClaimingAPetabyteIsAnError) {
  TempDir d;
  // The configuration's header says 2^50 bytes (base-256 size field) and the archive ends there.
  std::string bytes =
      fixtures::TarBytes({File("manifest.json", R"([{"Config":"c.json"}])"), File("c.json", ""), File("end", "")});
  // The manifest takes one header block and one data block of 512 bytes, so the header of c.json
  // starts at 1024. The check on the name below guards this calculation.
  std::string h = bytes.substr(1024, 512);
  ASSERT_EQ(h.substr(0, 6), std::string("c.json"));
  // The size field is the 12 bytes from offset 124. The high bit of its first byte marks a
  // base-256 number, and byte 129 has six bytes after it in the field, so 4 there means 4 * 2^48 =
  // 2^50.
  h.replace(124, 12, std::string(12, '\0'));
  h[124] = static_cast<char>(0x80);
  h[129] = 0x04;
  // The header's checksum is computed with its own eight bytes taken as blanks. Without a new sum
  // the header could be refused as damaged before its size mattered.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // Summed as unsigned char, so that the 0x80 set above counts as 128 and not as a negative
  // number.
  for (unsigned char c : h) sum += c;
  // Writes six octal digits and a zero byte; the eighth byte stays the blank set above. The
  // largest possible sum, 512 * 255, is 377000 in octal and still fits.
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  ASSERT_FALSE(util::CreateAndWrite(d / "a.tar", bytes.substr(0, 1024) + h));
  LogCapture log;
  auto r = GetManifestAndConfigFiles(d / "a.tar");
  ASSERT_FALSE(r.ok());
  // Only the logged line is fixed; the text of the error is left open.
  EXPECT_TRUE(log.has("Error: Unable to read docker config file"));
}

TEST(SavedImageReaders, AnEntryTooLargeToHoldIsNotReadIntoMemory) {
  TempDir d;
  // A sparse member keeps the test file tiny: the header claims one byte more than the limit while
  // the archive stores just the two bytes "{}" at offset 0. The 1024 zero bytes are the two blocks
  // that end a tar.
  ASSERT_FALSE(util::CreateAndWrite(
      d / "a.tar",
      fixtures::GnuSparseMember("c.json", util::MAX_MEMBER_IN_MEMORY + 1, {{0, 2}}, "{}") + std::string(1024, '\0')));
  auto r = OpenSavedImage(d / "a.tar");
  ASSERT_TRUE(r.ok());
  util::TarHeader h;
  // Next has to come before ReadMemberData, which reads the entry the reader has just reached.
  ASSERT_TRUE(*(*r)->Next(h));
  auto data = util::ReadMemberData(**r, h);
  ASSERT_FALSE(data.ok()) << data->size();
  EXPECT_EQ(data.error().Text(), "Error: c.json in the tarball is larger than 256 MiB");
}

TEST(SavedImageReaders, FolderConfigurationMustStayInsideTheFolder) {
  TempDir d;
  EXPECT_FALSE(util::CreateDirIfNotExist(d / "img"));
  // The target exists and is valid JSON, so a reader that followed these names would succeed and
  // the test would notice.
  EXPECT_FALSE(util::CreateAndWrite(d / "outside.json", R"({"rootfs":{}})"));
  // Three ways out of the folder: directly upwards, by an absolute path, and through a
  // subdirectory whose name is cancelled by the first "..".
  for (std::string name : std::vector<std::string>{"../outside.json", d / "outside.json", "a/../../outside.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(util::CreateAndWrite(d / "img/manifest.json", json::array({{{"Config", name}}}).dump()));
    LogCapture log;
    auto r = GetManifestAndConfigFiles(d / "img");
    ASSERT_FALSE(r.ok());
    // The same text as for a manifest without Config, so the caller isn't told whether the file
    // outside exists.
    EXPECT_EQ(r.error().Text(), "No config file found in the docker image");
    EXPECT_TRUE(log.has("Error: There is no config file in the docker image"));
  }
}

TEST(SavedImageReaders, DiffIdsReadAndWritten) {
  struct Case {
    std::string name;
    json config;
    std::string line;  // empty: no line
    std::string error;
  };
  const std::string MAP = "Type assertion for map(string)interface[] data type failed";
  // A missing key gives an error without a log line, while a value of the wrong type also logs
  // one.
  std::vector<Case> cases = {
      {"no rootfs", json::object(), "", "Unable to find rootfs component in docker config file"},
      {"rootfs is text", {{"rootfs", "x"}}, "Error: Unable to get docker  Diff IDs from rootfs", MAP},
      {"no diff_ids", {{"rootfs", json::object()}}, "", "Unable to find diff_id component in docker config file"},
      {"diff_ids is text",
       {{"rootfs", {{"diff_ids", "x"}}}},
       "Error: Unable to read entries in docker Diff ID ds",
       "Type assertion for []interface{} type failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto r = GetDiffIds(c.config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(log.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Writing makes no difference between a missing rootfs and one of the wrong type: both give the
  // type error, whereas GetDiffIds has a text of its own for the missing one.
  for (json bad : {json::object(), json({{"rootfs", json::array()}})}) {
    LogCapture log;
    Error e = SetDiffIds(bad, json::array({"sha256:1"}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), MAP);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error: Unable to set docker Diff IDs in the config file"});
  }
  json cfg = {{"rootfs", {{"type", "layers"}, {"diff_ids", json::array({"sha256:1"})}}}};
  // The new list replaces the old one and may differ in length, here two IDs for one; the other
  // keys of rootfs have to stay.
  ASSERT_FALSE(SetDiffIds(cfg, json::array({"sha256:2", "sha256:3"})));
  EXPECT_EQ(*GetDiffIds(cfg), json::array({"sha256:2", "sha256:3"}));
  EXPECT_EQ(cfg["rootfs"]["type"], "layers");
}

TEST(SavedImageReaders, NewerBlobsLayoutIsRefused) {
  TempDir d;
  // One path under blobs/ is enough, in Config or among the layers. In the second image it is the
  // last layer after an ordinary one, so looking at the first layer alone wouldn't do.
  for (json image : {json{{"Config", "blobs/sha256/aa"}, {"Layers", json::array({"x/layer.tar"})}},
                     json{{"Config", "c.json"}, {"Layers", json::array({"x/layer.tar", "blobs/sha256/bb"})}}}) {
    SCOPED_TRACE(image.dump());
    LogCapture log;
    Error e = CheckSavedImageLayout(image);
    ASSERT_TRUE(e);
    // Compared before CheckSavedImageLayoutOf runs, as that call could add lines to the same
    // capture.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Error: This docker image archive layout (blobs/) is not supported"});
    // The archive holds nothing but the manifest, so the layout has to be refused without reading
    // a configuration or a layer.
    ASSERT_TRUE(fixtures::WriteTar(d / "b.tar", {File("manifest.json", json::array({image}).dump())}));
    EXPECT_TRUE(CheckSavedImageLayoutOf(d / "b.tar"));
  }
  LogCapture log;
  EXPECT_FALSE(CheckSavedImageLayout({{"Config", "c.json"}, {"Layers", json::array({"a/layer.tar"})}}));
  // An archive that doesn't exist gives neither an error nor a log line here, so success from this
  // check doesn't mean that the file can be read.
  EXPECT_FALSE(CheckSavedImageLayoutOf(d / "none.tar"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zarn::docker

/*
 * Runs the passes on whole saved-image archives on disk and compares the result with a copy or the
 * bytes taken before. RemoveEmulationLayers scans the history, sets new parents in the layers'
 * "json" entries, puts a /bin/sh link into the top kept layer and rewrites the archive without the
 * removed layers; single passes are also called on their own. A returned util::Error tests true on
 * failure, so ASSERT_FALSE around a pass means that it succeeded. The failure tests share one
 * rule: the archive keeps its bytes and no other file stays in its directory.
 */
#include "docker/passes/emulation.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "docker/passes/linked_layers.hpp"
#include "docker/saved_image/saved_image.hpp"
#include "fixtures/log_capture.hpp"
#include "passes_env.hpp"
#include "util/files.hpp"

namespace zarn::docker::passes {
namespace {

using fixtures::LogCapture;
using fixtures::ReadFileBytes;
using zarn::testing::TestDir;

// Entries are read back with GNU tar, so a mistake shared by the project's own tar writer and
// reader would still show. Text that is no JSON throws and fails the test.
json readJsonEntry(const std::string& archive, const std::string& name) {
  return json::parse(fixtures::GnuTarCat(archive, name));
}

TEST(RemoveEmulationLayers, SevenStepImage) {
  TestDir d;
  auto img = SevenSteps();
  // A second image in the manifest, without layers, shows that the rewritten manifest holds the
  // first image alone.
  img.manifest.push_back({{"Config", "other.json"}, {"RepoTags", json::array({"other:1"})}, {"Layers", json::array()}});
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  // The pass rewrites its archive in place, so the comparison needs a copy made beforehand.
  ASSERT_FALSE(util::CopyFile(d / "rootfs.tar", d / "before.tar"));
  LogCapture log;

  ASSERT_FALSE(RemoveEmulationLayers(d / "rootfs.tar")) << log.all();
  EXPECT_TRUE(log.success()) << log.all();
  const std::string after = d / "rootfs.tar";
  const auto& id = img.ids;
  // Matches every entry below the directory of a removed layer, not just its layer.tar. The slash
  // after the id keeps the match to whole directory names.
  auto gone = [&](const std::string& n) {
    for (int k : {1, 2, 4})
      if (n.rfind(id[k] + "/", 0) == 0) return true;
    return false;
  };
  // The listed names may differ from the copy: configuration and manifest lose steps and layers,
  // the "json" of layer 3 gets a new parent, and its layer.tar gets the link.
  ExpectKeptEntries(d / "before.tar", after, {img.configName, "manifest.json", id[3] + "/json", id[3] + "/layer.tar"},
                    gone);

  json manifest = readJsonEntry(after, "manifest.json");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["Layers"], json::array({img.layerTar(0), img.layerTar(3)}));
  EXPECT_EQ(manifest[0]["RepoTags"], json::array({"app:latest"}));
  json config = readJsonEntry(after, img.configName);
  std::vector<std::string> history;
  for (const auto& h : config["history"]) history.push_back(h["created_by"]);
  EXPECT_EQ(history, (std::vector<std::string>{ADD, CMD, RUN_A}));
  // Layers 1 and 2 lay between 0 and 3, so 3 now hangs on 0. Layer 0 stays the lowest and must
  // have no "parent" key at all, rather than an empty one.
  EXPECT_EQ(readJsonEntry(after, id[3] + "/json")["parent"], id[0]);
  EXPECT_EQ(readJsonEntry(after, id[0] + "/json").count("parent"), 0u);

  // The rebuilt top layer: read to its end by GNU tar, its digest is what sha256sum says.
  std::string layer = fixtures::GnuTarCat(after, id[3] + "/layer.tar");
  std::string err;
  auto lines = fixtures::GnuTarListBytes(layer, &err);
  ASSERT_FALSE(lines.empty()) << err;
  // The link must be the last entry of the layer, pointing at the busybox binary and no longer at
  // the shim.
  EXPECT_NE(lines.back().find("bin/sh -> /bin/busybox.nosuid"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().substr(0, 10), "lrwxr-xr-x");
  // A diff ID is the SHA-256 of the uncompressed layer, so a changed layer.tar needs a new one in
  // the configuration; an outdated ID would make the image fail to load.
  EXPECT_EQ(config["rootfs"]["diff_ids"], json::array({img.diffIds[0], "sha256:" + fixtures::Sha256sum(layer)}));
  // Guards the check above: had the layer not changed, the old digest would fit as well.
  EXPECT_NE(img.diffIds[3], "sha256:" + fixtures::Sha256sum(layer));

  EXPECT_TRUE(log.has("Modifying /bin/sh in the top most layer"));
  EXPECT_TRUE(log.has("Removing following layers from rootfs: [" + id[1] + " " + id[2] + " " + id[4] + "]"));
  EXPECT_EQ(FilesIn(d.path()), (std::vector<std::string>{"before.tar", "rootfs.tar"}));
}

// Calls each pass alone on the same image and names the entries it may change, so an unwanted side
// effect can be pinned to one pass.
TEST(RemoveEmulationLayers, EachPassKeepsWhatItDoesNotChange) {
  TestDir d;
  auto img = SevenSteps();
  ASSERT_TRUE(img.write(d / "before.tar"));
  struct Case {
    std::string name;
    std::function<util::Error(const std::string&)> pass;
    std::set<std::string> changed;
  };
  std::vector<Case> cases = {
      {"parent pass",
       [&](const std::string& a) {
         // The two kinds of change: layer 3 gets another parent, while the empty text for layer 1
         // takes its parent away. Both "json" entries must therefore differ afterwards.
         std::map<std::string, std::string> changes = {{img.ids[3], img.ids[0]}, {img.ids[1], ""}};
         return ModifyLayers(a, changes);
       },
       {img.ids[3] + "/json", img.ids[1] + "/json"}},
      {"/bin/sh pass",
       [&](const std::string& a) {
         // The last path in the list is the top layer, so layer 3 gets the link and layer 0 must
         // stay as it is.
         return UpdateSh(a, json::array({img.layerTar(0), img.layerTar(3)})).error();
       },
       {img.ids[3] + "/layer.tar"}},
      {"linked layers pass without links",
       [&](const std::string& a) { return DockerImageWithNoSymLinkedLayers(a); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Each case starts from a fresh copy, or the changes of one pass would show up in the
    // comparison for the next.
    ASSERT_FALSE(util::CopyFile(d / "before.tar", d / "rootfs.tar"));
    ASSERT_FALSE(c.pass(d / "rootfs.tar")) << log.all();
    ExpectKeptEntries(d / "before.tar", d / "rootfs.tar", c.changed);
    // The names in "changed" are exempt from the comparison above, so they are checked to differ
    // here; without this a pass that did nothing would go through.
    for (const auto& name : c.changed)
      EXPECT_NE(fixtures::GnuTarCat(d / "rootfs.tar", name), fixtures::GnuTarCat(d / "before.tar", name)) << name;
  }
}

TEST(RemoveEmulationLayers, NoShimInRemovedLayersKeepsTopLayerAndDigests) {
  TestDir d;
  auto img = SevenSteps({Dir("bin/"), Symlink("bin/sh", "/bin/busybox")}, false);
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  ASSERT_FALSE(util::CopyFile(d / "rootfs.tar", d / "before.tar"));
  LogCapture log;
  ASSERT_FALSE(RemoveEmulationLayers(d / "rootfs.tar")) << log.all();
  EXPECT_TRUE(log.has("Skipping modification/addition of /bin/sh in the top most layer"));
  // The layers below and above are still removed, but the top kept layer keeps its bytes, and so
  // its old digest remains right.
  EXPECT_EQ(fixtures::GnuTarCat(d / "rootfs.tar", img.layerTar(3)),
            fixtures::GnuTarCat(d / "before.tar", img.layerTar(3)));
  json config = readJsonEntry(d / "rootfs.tar", img.configName);
  EXPECT_EQ(config["rootfs"]["diff_ids"], json::array({img.diffIds[0], img.diffIds[3]}));
}

TEST(RemoveEmulationLayers, ImagesWithoutRemovableLayersAreNotWritten) {
  TestDir d;
  // The second image does have steps that match, SHELL and the CMD under the shim, but both are
  // empty. With no layer to remove the pass stops before any write, and even the history stays as
  // it was.
  std::vector<std::vector<Step>> images = {
      {{ADD}, {CMD, true}, {RUN_A}},
      {{ADD}, {SHELL, true}, {"/.zarn/sh.shim -c #(nop)  CMD [\"/.zarn/sh.shim\"]", true}},
  };
  for (const auto& steps : images) {
    SCOPED_TRACE(steps.back().createdBy);
    auto img = fixtures::BuildSavedImage(steps);
    ASSERT_TRUE(img.write(d / "rootfs.tar"));
    std::string before = ReadFileBytes(d / "rootfs.tar");
    LogCapture log;
    ASSERT_FALSE(RemoveEmulationLayers(d / "rootfs.tar")) << log.all();
    EXPECT_TRUE(log.has("The docker image is better left in it's pristine state"));
    EXPECT_EQ(ReadFileBytes(d / "rootfs.tar"), before);
    // The directory listing would also show a temporary file left behind.
    EXPECT_EQ(FilesIn(d.path()), std::vector<std::string>{"rootfs.tar"});
  }
}

// An entry named exactly "bin/sh" and without content is turned into the link where it stands. In
// the other cases the entries stay and a link is added at the end, which wins on extraction
// because tar applies entries in order.
TEST(RemoveEmulationLayers, BinShTable) {
  struct Case {
    std::string name;
    std::vector<Member> layer;
    bool appended;  // a new link entry after the last one
  };
  Member hard = fixtures::Hardlink("bin/sh", "bin/busybox");
  // The mode 0644 is not carried over: the replaced entry is expected as "lrwxr-xr-x" below, like
  // the other two replaced ones.
  Member emptyFile = File("bin/sh", "", 0644);
  std::vector<Case> cases = {
      {"a link of size 0", {Dir("bin/"), Symlink("bin/sh", "/bin/busybox"), File("z", "z")}, false},
      {"a hard link", {Dir("bin/"), File("bin/busybox", "bb", 0755), hard, File("z", "z")}, false},
      {"an empty regular file", {Dir("bin/"), emptyFile, File("z", "z")}, false},
      {"a regular file with content", {Dir("bin/"), File("bin/sh", "#!real", 0755), File("z", "z")}, true},
      {"./bin/sh", {Symlink("./bin/sh", "/bin/busybox"), File("z", "z")}, true},
      {"no entry at all", {File("z", "z")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string in = fixtures::TarBytes(c.layer);
    auto out = AddLinkToLayer(in, "bin/sh", "/bin/busybox.nosuid");
    ASSERT_TRUE(out.ok()) << out.error().Text();
    std::string err;
    auto before = fixtures::GnuTarListBytes(in, &err);
    auto after = fixtures::GnuTarListBytes(*out, &err);
    ASSERT_FALSE(after.empty()) << err;
    // A replacement keeps the number of entries and an appended link adds one, so the loop below
    // can compare the listings index by index.
    ASSERT_EQ(after.size(), before.size() + (c.appended ? 1 : 0));
    std::string link;
    for (size_t i = 0; i < before.size(); ++i) {
      // The leading blank ties the match to the start of the name column. When a link is appended
      // no line counts as the target, so an existing bin/sh with content must be listed unchanged.
      bool isTarget = before[i].find(" bin/sh") != std::string::npos &&
                      before[i].find("./bin/sh") == std::string::npos && !c.appended;
      if (isTarget) {
        link = after[i];
      } else {
        EXPECT_EQ(after[i], before[i]);
      }
    }
    if (c.appended) link = after.back();
    // An appended link has no earlier entry to build on: its mode is 0 and its time the epoch,
    // while a replaced one shows mode 0755.
    EXPECT_EQ(link.substr(0, 10), c.appended ? "l---------" : "lrwxr-xr-x") << link;
    EXPECT_NE(link.find(" bin/sh -> /bin/busybox.nosuid"), std::string::npos) << link;
    if (c.appended) {
      EXPECT_NE(link.find("1970-01-01 00:00:00"), std::string::npos) << link;
    }
  }
}

// Each edit breaks one thing the pass needs before it may write, and the expected line tells which
// check stopped it. The last case leaves four layers for five layered steps.
TEST(RemoveEmulationLayers, RefusedBeforeAnyPassLeavesTheArchiveAsItWas) {
  TestDir d;
  struct Case {
    std::string name;
    std::function<void(fixtures::SavedImage&)> edit;
    std::string line;
  };
  std::vector<Case> cases = {
      {"an empty layer id", [](fixtures::SavedImage& img) { img.manifest[0]["Layers"][1] = "/layer.tar"; },
       "Encountered an error while looking for zarn layers"},
      {"a bare layer id", [](fixtures::SavedImage& img) { img.manifest[0]["Layers"][1] = img.ids[1]; },
       "Encountered an error while looking for zarn layers"},
      {"the blobs/ layout",
       [](fixtures::SavedImage& img) { img.manifest[0]["Layers"][0] = "blobs/sha256/" + img.ids[0]; },
       "Error: This docker image archive layout (blobs/) is not supported"},
      {"an empty Config", [](fixtures::SavedImage& img) { img.manifest[0]["Config"] = ""; },
       "Error: Unable to read docker manifest and/or config files from docker image"},
      {"history that is no list", [](fixtures::SavedImage& img) { img.config["history"] = "ADD"; },
       "Error: Unable to read history from docker image config file"},
      {"Layers that is no list", [](fixtures::SavedImage& img) { img.manifest[0].erase("Layers"); },
       "Error: Unable to get layers from docker image manifest file"},
      {"no diff IDs", [](fixtures::SavedImage& img) { img.config["rootfs"].erase("diff_ids"); },
       "Error: Unable to get docker diff IDs from docker image config file"},
      {"history longer than the layers", [](fixtures::SavedImage& img) { img.manifest[0]["Layers"].erase(0); },
       "Encountered an error while looking for zarn layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is built anew for each case, so that the edits do not add up.
    auto img = SevenSteps();
    c.edit(img);
    ASSERT_TRUE(img.write(d / "rootfs.tar"));
    std::string before = ReadFileBytes(d / "rootfs.tar");
    LogCapture log;
    EXPECT_TRUE(RemoveEmulationLayers(d / "rootfs.tar"));
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_FALSE(log.success());
    EXPECT_EQ(ReadFileBytes(d / "rootfs.tar"), before);
    EXPECT_EQ(FilesIn(d.path()), std::vector<std::string>{"rootfs.tar"});
  }
  // Both passes refuse the newer layout.
  auto img = SevenSteps();
  // Here the Config path shows the blobs/ layout, where the table above uses a layer path; either
  // one is enough for a refusal.
  img.manifest[0]["Config"] = "blobs/sha256/" + img.configName;
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  LogCapture log;
  EXPECT_TRUE(DockerImageWithNoSymLinkedLayers(d / "rootfs.tar"));
  EXPECT_TRUE(log.has("Error: This docker image archive layout (blobs/) is not supported"));
}

// A layer's "json" that the parent pass reads and encodes again is bounded like the manifest and
// the configuration: the pass fails naming it, and the archive stays as it was.
TEST(RemoveEmulationLayers, LayerJsonBeyondTheBoundsFailsTheParentPass) {
  TestDir d;
  // Brackets balanced 100,000 deep are valid JSON, so it is the depth that must be refused and not
  // the syntax. Handling such text by recursion could exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string layerJson;
    std::string error;  // after "Error: <id>/json"
  };
  // The second text exceeds the bound by its wrapping alone: 16,777,216 letters plus 8 bytes of
  // braces, key and quotes.
  for (const auto& c : std::vector<Case>{
           {"nested 100,000 deep", "{\"id\":\"x\",\"x\":" + deep + "}",
            " of the docker image nests deeper than 64 levels"},
           {"larger than 16 MiB", "{\"x\":\"" + std::string(16 << 20, 'x') + "\"}",
            " of the docker image is larger than 16 MiB"},
       }) {
    SCOPED_TRACE(c.name);
    auto img = SevenSteps();
    // Layer 3 is the one that gets a new parent, 0 in place of 2, so its "json" is sure to be read
    // by the parent pass.
    img.find(img.ids[3] + "/json")->content = c.layerJson;
    ASSERT_TRUE(img.write(d / "rootfs.tar"));
    std::string before = ReadFileBytes(d / "rootfs.tar");
    LogCapture log;

    util::Error err = RemoveEmulationLayers(d / "rootfs.tar");

    EXPECT_EQ(err.Text(), "Error: " + img.ids[3] + "/json" + c.error);
    // The returned error names the entry, while this logged line names the pass that gave up.
    EXPECT_TRUE(log.has("Error: Unable to update layers tree (parent field) in  docker image")) << log.all();
    EXPECT_FALSE(log.success());
    EXPECT_EQ(ReadFileBytes(d / "rootfs.tar"), before);
    EXPECT_EQ(FilesIn(d.path()), std::vector<std::string>{"rootfs.tar"});
  }
}

TEST(RemoveEmulationLayers, ScanFailureIsReportedAsInternalError) {
  TestDir d;
  auto img = SevenSteps();
  img.manifest[0]["Layers"][1] = "/layer.tar";
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  LogCapture log;
  ASSERT_TRUE(RemoveEmulationLayers(d / "rootfs.tar"));
  // The report holds a single detail with one message and the image path as context, although two
  // lines are logged. The message in the detail is the first of them.
  auto entry = logging::Log().NewEntry();
  ASSERT_EQ(entry->Details.size(), 1u);
  EXPECT_EQ(entry->Details[0]->Code, 1040);
  EXPECT_EQ(entry->Details[0]->Context, json({{"Docker image", d / "rootfs.tar"}}));
  ASSERT_EQ(entry->Details[0]->Messages.size(), 1u);
  EXPECT_EQ(entry->Details[0]->Messages[0]["error"],
            "Encountered Error while looking for zarn emulation layers in docker image");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"Encountered Error while looking for zarn emulation layers in docker image",
                                      "Encountered an error while looking for zarn layers"}));
}

TEST(RemoveEmulationLayers, OutOfSpaceLeavesTheArchiveByteIdentical) {
  // The size is chosen against both limits below: two copies need 1,200 KiB and do not fit into a
  // tmpfs of 1,024 KiB, and one copy already passes a file size limit of 300 KiB.
  const std::string big(600 * 1024, 'b');
  struct Case {
    std::string name;
    std::function<fixtures::SavedImage()> image;
    std::function<util::Error(const std::string&)> pass;
    std::string line;
  };
  // Each image makes a different write the first to fail. In the second case the removed layer
  // lies on top, so no parent changes and the final rewrite is reached. In the third the link has
  // to be replaced by a copy of the big layer.
  std::vector<Case> cases = {
      {"parent pass", [&] { return SevenSteps({Dir("bin/")}, true, big); }, RemoveEmulationLayers,
       "Error: Unable to update layers tree (parent field) in  docker image"},
      {"final rewrite",
       [&] {
         return fixtures::BuildSavedImage({{ADD, false, {File("big.bin", big)}}, {RUN_A}, {COPY_DIR}});
       },
       RemoveEmulationLayers, "Error: Unable to create docker rootfs without emulation layers"},
      {"linked layers",
       [&] {
         auto img = fixtures::BuildSavedImage({{ADD, false, {File("big.bin", big)}}, {RUN_A}});
         img.find(img.layerTar(1))->type = util::TarType::Symlink;
         img.find(img.layerTar(1))->link = "../" + img.layerTar(0);
         return img;
       },
       DockerImageWithNoSymLinkedLayers, "Error: unable to write file contents into a tar file,"},
  };
  for (const auto& c : cases) {
    for (bool tmpfs : {true, false}) {
      SCOPED_TRACE(c.name + (tmpfs ? " on a full tmpfs" : " past the file size limit"));
      SmallTmpfs fs(tmpfs ? "1m" : "0");
      TestDir plain;
      if (tmpfs && !fs.mounted()) continue;  // not root here: the size limit below still runs
      const std::string dir = tmpfs ? fs.path() : plain.path();
      std::string archive = dir + "/rootfs.tar";
      // Written before the limit is set below, since the image itself is already larger than that.
      ASSERT_TRUE(c.image().write(archive));
      std::string before = ReadFileBytes(archive);
      LogCapture log;
      {
        // The optional keeps the limit for this block alone; it is lifted before the checks that
        // follow, and in the tmpfs run it is not set at all.
        std::optional<zarn::testing::FileSizeLimit> limit;
        if (!tmpfs) limit.emplace(300 * 1024);
        EXPECT_TRUE(c.pass(archive));
      }
      EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(), [&](const std::string& l) {
        // Compares the start of the line only, because some lines go on with further text.
        return l.rfind(c.line, 0) == 0;
      })) << log.all();
      EXPECT_EQ(ReadFileBytes(archive), before);
      EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"rootfs.tar"});
    }
  }
}

}  // namespace
}  // namespace zarn::docker::passes

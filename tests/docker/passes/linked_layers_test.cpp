/*
 * Checks the pass that replaces a layer.tar stored as a symbolic link with a copy of the layer it
 * points to. threeLayers builds the image and linkLayer turns chosen layers into links before the
 * archive is written; the result is then read back with GNU tar. The tests cover the copies, a
 * link to another link, archives with nothing to do, and links that cannot be resolved. In the
 * last two groups the archive must keep its bytes.
 */
#include "docker/passes/linked_layers.hpp"

#include <gtest/gtest.h>

#include "fixtures/log_capture.hpp"
#include "passes_env.hpp"

namespace zarn::docker::passes {
namespace {

using fixtures::LogCapture;
using fixtures::ReadFileBytes;
using zarn::testing::TestDir;

fixtures::SavedImage threeLayers() {
  return fixtures::BuildSavedImage({{ADD}, {RUN_A}, {"/bin/sh -c #(nop) COPY file:1 in /srv "}});
}

// Changes the image in memory, so it has to be called before write. The content is cleared because
// a link entry in a tar carries none, and k must be a layer of the image, as the pointer from find
// is used unchecked.
void linkLayer(fixtures::SavedImage& img, size_t k, const std::string& target) {
  fixtures::Member* m = img.find(img.layerTar(k));
  m->type = util::TarType::Symlink;
  m->link = target;
  m->content.clear();
  m->mode = 0777;
}

// GNU tar's line for an entry of the archive, with its name cut out.
std::string lineWithoutName(const std::string& archive, const std::string& name) {
  auto names = Names(archive);
  auto lines = fixtures::GnuTarList(archive);
  // Names and lines are matched by position, as both listings follow the order of the archive.
  for (size_t i = 0; i < names.size() && i < lines.size(); ++i) {
    if (names[i] != name) continue;
    std::string l = lines[i];
    l.replace(l.find(name), name.size(), "");
    return l;
  }
  // The name is part of this text, so two missing entries with different names do not compare as
  // equal.
  return "(missing " + name + ")";
}

TEST(LinkedLayers, TwoLinksToAThirdLayerBecomeCopies) {
  TestDir d;
  auto img = threeLayers();
  linkLayer(img, 0, "../" + img.layerTar(2));
  linkLayer(img, 1, img.layerTar(2));  // without "../" the target is looked up as it is
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  ASSERT_FALSE(util::CopyFile(d / "rootfs.tar", d / "before.tar"));
  LogCapture log;
  ASSERT_FALSE(DockerImageWithNoSymLinkedLayers(d / "rootfs.tar")) << log.all();
  EXPECT_TRUE(log.success());
  ExpectKeptEntries(d / "before.tar", d / "rootfs.tar", {img.layerTar(0), img.layerTar(1)});
  std::string third = fixtures::GnuTarCat(d / "before.tar", img.layerTar(2));
  // An empty text here would let the comparisons below pass without proving that anything was
  // copied.
  ASSERT_FALSE(third.empty());
  std::string targetLine = lineWithoutName(d / "before.tar", img.layerTar(2));
  for (size_t k : {0, 1}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(fixtures::GnuTarCat(d / "rootfs.tar", img.layerTar(k)), third);
    // The copy takes the target's header (type, size, mode, owners, time) under its own name.
    EXPECT_EQ(lineWithoutName(d / "rootfs.tar", img.layerTar(k)), targetLine);
  }
  // Two warnings per link, in the order of the layers: first what was found, then the copy.
  EXPECT_EQ(log.warnings(), (std::vector<std::string>{
                                img.layerTar(0) + " is a sym link to " + img.layerTar(2),
                                "Copying the contents of " + img.layerTar(2) + " into " + img.layerTar(0),
                                img.layerTar(1) + " is a sym link to " + img.layerTar(2),
                                "Copying the contents of " + img.layerTar(2) + " into " + img.layerTar(1),
                            }));
  EXPECT_EQ(FilesIn(d.path()), (std::vector<std::string>{"before.tar", "rootfs.tar"}));
}

// Layer 0 points to 1 and 1 to 2. Layer 0 takes over the entry of layer 1 as it stands in the
// archive, which is itself a link, and so ends up as a link to layer 2 and not as a copy of its
// content. The pass still reports success.
TEST(LinkedLayers, OneLevelIsResolved) {
  TestDir d;
  auto img = threeLayers();
  linkLayer(img, 0, "../" + img.layerTar(1));
  linkLayer(img, 1, "../" + img.layerTar(2));
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  LogCapture log;
  ASSERT_FALSE(DockerImageWithNoSymLinkedLayers(d / "rootfs.tar")) << log.all();
  auto lines = fixtures::GnuTarList(d / "rootfs.tar");
  auto names = Names(d / "rootfs.tar");
  size_t i = std::find(names.begin(), names.end(), img.layerTar(0)) - names.begin();
  ASSERT_LT(i, lines.size());
  EXPECT_NE(lines[i].find(img.layerTar(0) + " -> ../" + img.layerTar(2)), std::string::npos) << lines[i];
}

TEST(LinkedLayers, ArchivesWithoutLinkedLayersAreNotWritten) {
  TestDir d;
  auto img = threeLayers();
  // A link on an entry other than layer.tar is no linked layer, so this one must not trigger a
  // rewrite.
  fixtures::Member* v = img.find(img.ids[0] + "/VERSION");
  v->type = util::TarType::Symlink;
  v->link = "../" + img.ids[1] + "/VERSION";
  ASSERT_TRUE(img.write(d / "rootfs.tar"));
  std::string before = ReadFileBytes(d / "rootfs.tar");
  LogCapture log;
  ASSERT_FALSE(DockerImageWithNoSymLinkedLayers(d / "rootfs.tar"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"No symbolically linked layers found in rootfs. No changes made in rootfs"});
  EXPECT_EQ(ReadFileBytes(d / "rootfs.tar"), before);
  EXPECT_EQ(FilesIn(d.path()), std::vector<std::string>{"rootfs.tar"});
}

TEST(LinkedLayers, FailuresLeaveTheArchiveAsItWas) {
  TestDir d;
  struct Case {
    std::string name;
    std::string target;  // link target of layer 0's archive; empty: the archive is no tar at all
    std::string line;    // the error line, as the report holds it
  };
  auto img = threeLayers();
  // The report joins a text and the next text without a blank.
  const std::string R = "Error: unable to read a file from given tar ball,";
  const std::string A = d / "rootfs.tar";
  // One leading "../" is cut from the target and the rest must name a layer archive. So "../"
  // alone leaves an empty name, "../../" leaves a "../" that no entry has, and manifest.json is
  // refused although it is in the archive.
  std::vector<Case> cases = {
      {"missing target", "../0123/layer.tar", R + "0123/layer.tar" + A},
      {"only \"../\"", "../", R + A},
      {"a second \"../\"", "../../" + img.layerTar(2), R + "../" + img.layerTar(2) + A},
      {"no layer archive", "../manifest.json", R + "manifest.json" + A},
      {"a bare id", "../" + img.ids[2], R + img.ids[2] + A},
      {"no tar at all", "", "Error: while opening docker image file, " + A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = d / "rootfs.tar";
    if (c.target.empty()) {
      // Plain letters form no valid tar header, so the failure comes on opening the file and not
      // on resolving a link.
      EXPECT_FALSE(util::CreateAndWrite(archive, std::string(2048, 'x')));
    } else {
      // linkLayer changes its argument, so each case works on a copy and the shared image stays
      // without links.
      auto copy = img;
      linkLayer(copy, 0, c.target);
      ASSERT_TRUE(copy.write(archive));
    }
    std::string before = ReadFileBytes(archive);
    LogCapture log;
    EXPECT_TRUE(DockerImageWithNoSymLinkedLayers(archive));
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_FALSE(log.success());
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_EQ(FilesIn(d.path()), std::vector<std::string>{"rootfs.tar"});
  }
  for (std::string missing : {d / "none.tar", d / "none.tar.gz"}) {
    LogCapture log;
    util::Error e = DockerImageWithNoSymLinkedLayers(missing);
    ASSERT_TRUE(e);
    // The caller gets the short cause, while the log line says what the pass was looking for. The
    // ".gz" name makes no difference when the file does not exist.
    EXPECT_EQ(e.Text(), "File not found: " + missing);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error: Unable to find docker image tarball, " + missing});
  }
  // A compressed archive is not read: the pass could not write it back as it was.
  ASSERT_TRUE(fixtures::WriteTar(d / "image.tar.gz", {fixtures::File("a", "b")}));
  LogCapture log;
  EXPECT_TRUE(DockerImageWithNoSymLinkedLayers(d / "image.tar.gz"));
  EXPECT_TRUE(log.has("Error: while opening docker image file, " + d / "image.tar.gz"));
}

}  // namespace
}  // namespace zarn::docker::passes

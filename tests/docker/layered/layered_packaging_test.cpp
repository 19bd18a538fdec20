/*
 * Drives PackageDockerLayers from start to finish with images from an archive, from a fake daemon
 * and with labels that carry a signed package. For the last kind it runs twice: signLayers builds
 * and signs a package in a folder of its own, label() puts parts of it into a copy of the image,
 * and a second run in the project must reproduce that package or fail. Success is judged by the
 * files and archive members written, failure by the returned error, the report's elements and the
 * state of the project. The failure tables use EndsCommand to tell a refusal with exit status 1
 * from an ordinary error known by its text.
 */
#include "docker/layered/layered_packaging.hpp"

#include <gtest/gtest.h>

#include "config/base64.hpp"
#include "docker/layers/zarn_layers.hpp"
#include "fakes/fake_daemon.hpp"
#include "layered_fixture.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/builder/builder_fixture.hpp"
#include "packaging/package_meta.hpp"
#include "util/checksum.hpp"

namespace zarn::docker::testing {
namespace {

using nlohmann::json;
using packaging::testing::Keys;
using packaging::testing::RunTool;
using packaging::testing::TarNames;

// Drops the 7 characters of "sha256:" to leave the bare hex digest, which names the layer's
// package in zarn_layers. An index past the last layer throws, through at().
std::string digestOf(const fixtures::SavedImage& img, size_t k) { return img.diffIds.at(k).substr(7); }

// Compared byte for byte with layer_list.json, so spacing and layer order count. It covers exactly
// the two layers of TwoLayerImage, lowest first.
std::string listOf(const fixtures::SavedImage& img) {
  return R"({"fsLayers":[")" + digestOf(img, 0) + R"(",")" + digestOf(img, 1) + R"("]})";
}

// The member of a package (a tar, plain or gzip) as tar extracts it.
std::string memberOf(const std::string& pkg, const std::string& member) { return fixtures::GnuTarCat(pkg, member); }

class PackageDockerLayersTest : public LayeredTest {};

TEST_F(PackageDockerLayersTest, FromAnArchiveInTheProject) {
  auto img = TwoLayerImage();
  ASSERT_TRUE(img.write(inProject("image.tar")));
  const std::string imageBytes = ReadAll(inProject("image.tar"));
  // The empty argument leaves the rootfs line out of the descriptor, so finding "rootfs.tar" there
  // afterwards shows that the run put it in.
  write("package.yaml", DescriptorYaml(""));
  // A leftover from before the run. It must not reach the inner archive, and the folder must be
  // gone at the end.
  write("docker_metadata/old", "an earlier run's");
  auto opts = LayeredOptions();
  CommandDescriptor d;

  // In these tests the first flag is true for a file in the project and false for an image name,
  // and the last is true for a root file system taken from a package.
  auto dir = PackageDockerLayers(opts, cm, d, "image.tar", true, false);
  ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << logs().all();

  EXPECT_EQ(*dir, "zarn_layers");
  EXPECT_EQ(ReadAll(inProject("zarn_layers/layer_list.json")), listOf(img));
  EXPECT_TRUE(Present(inProject("zarn_layers/" + digestOf(img, 0) + ".tar.gz")));
  EXPECT_TRUE(Present(inProject("zarn_layers/" + digestOf(img, 1) + ".tar.gz")));
  // The run works on the archive as rootfs.tar, so this checks both that the name was put back and
  // that the contents were not changed.
  EXPECT_EQ(ReadAll(inProject("image.tar")), imageBytes) << "the archive has its own name and bytes again";
  for (const char* gone : {"rootfs.tar", "docker_metadata"}) EXPECT_FALSE(Present(inProject(gone))) << gone;
  EXPECT_TRUE(StampedLeftovers(project()).empty());
  EXPECT_EQ(d.desc->AppText({"startup", "rootfs"}), "rootfs.tar") << "the name chosen is written in";
  EXPECT_EQ(d.desc->AppType(), "docker");
  EXPECT_EQ(json::parse(ReadAll(inProject(".package.metadata")))["dockerInfo"], packaging::DockerInfo("image.tar"));

  const std::string pkg = inProject("package.tar");
  ASSERT_TRUE(Present(pkg));
  auto names = TarNames(pkg);
  for (const char* member : {"package.yaml", ".package.metadata", "package.mf", "artifacts.tar.gz"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), member), names.end()) << member;
  }
  // Layers are delivered as separate files in zarn_layers, so the application package itself must
  // not list a layer.tar under any folder.
  for (const auto& n : names) EXPECT_EQ(n.find("layer.tar"), std::string::npos) << "no layer travels: " << n;
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xf", pkg, "-C", x}).exitCode, 0);
  auto inner = TarNames(x + "/artifacts.tar.gz");
  EXPECT_NE(std::find(inner.begin(), inner.end(), "layer_list.json"), inner.end());
  EXPECT_EQ(memberOf(x + "/artifacts.tar.gz", "layer_list.json"), listOf(img));
  // The comparison is with the compact text that dump() gives, so the manifest must travel byte
  // for byte and not merely as equal JSON.
  EXPECT_EQ(memberOf(x + "/artifacts.tar.gz", "docker_metadata/manifest.json"), img.manifest.dump())
      << "the image's metadata replaced the old docker_metadata for the run";
  EXPECT_EQ(std::find(inner.begin(), inner.end(), "docker_metadata/old"), inner.end());
}

TEST_F(PackageDockerLayersTest, FromAnImageNameThroughTheDaemon) {
  auto img = TwoLayerImage();
  img.sync();
  const std::string bytes = fixtures::TarBytes(img.entries);
  auto daemon = fakes::FakeDaemon::Start();
  json inspect = {{"RepoTags", {"app:1"}}, {"Architecture", "amd64"}, {"Config", {{"Cmd", {"/bin/sh"}}}}};
  daemon->On("GET", "/images/*", fakes::DaemonReply::Json(200, inspect.dump()));
  fakes::DaemonReply tar;
  tar.contentType = "application/x-tar";
  tar.body = bytes;
  daemon->On("GET", "/images/get*", tar);
  // Points the run at the fake daemon, so it has to be set before the call.
  cm.Data().global.dockerconfig.server_uri = daemon->uri();
  write("package.yaml", DescriptorYaml());
  auto opts = LayeredOptions();
  // These two options together change the package name from package.tar to app1.tar.gz, which is
  // checked below.
  opts.targz = true;
  opts.name = "app1";
  CommandDescriptor d;

  auto dir = PackageDockerLayers(opts, cm, d, "app:1", false, false);
  ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << logs().all();

  EXPECT_EQ(*dir, "zarn_layers");
  size_t saves = 0;
  // Each comparison adds 1 or 0, so the sum counts the save requests and leaves out the inspect
  // ones.
  for (const auto& r : daemon->Requests()) saves += r.path.rfind("/images/get", 0) == 0;
  EXPECT_EQ(saves, 1u) << "the image is saved once";
  EXPECT_EQ(ReadAll(inProject("zarn_layers/layer_list.json")), listOf(img));
  EXPECT_TRUE(Present(inProject("app1.tar.gz")));
  EXPECT_FALSE(Present(inProject("rootfs.tar"))) << "the saved image goes when the run ends";
  EXPECT_FALSE(Present(inProject("docker_metadata")));
  EXPECT_TRUE(StampedLeftovers(project()).empty());
}

// A signed image: labels made from a layers package that was built and signed with a test key.
class SignedImageTest : public LayeredTest {
 protected:
  // Members of the signed package as raw bytes; label() does the Base64 encoding. listChecksum is
  // the SHA-256 of the whole layer_list.json file, not of a layer.
  struct Signed {
    std::string descriptor, metadata, cert, listChecksum, artifacts;
    std::string mf;  // package.mf, for the rebuild to match
  };
  // Builds and signs the layers package of img in a folder of its own, as the signer does.
  Signed signLayers(fixtures::SavedImage& img, const Keys& keys) {
    std::string signer = work / "signer";
    ::mkdir(signer.c_str(), 0755);
    EXPECT_TRUE(img.write(signer + "/image.tar"));
    work.write("signer/package.yaml", DescriptorYaml());
    // The packaging call works in the current folder, so the signer's folder is entered first. The
    // saved directory lasts until the helper returns, after which the tests again name image.tar
    // relative to the project.
    auto wd = util::WorkingDir::Save();
    EXPECT_FALSE(wd->Change(signer));
    auto opts = LayeredOptions();
    opts.rsaKey = keys.pkcs8;
    opts.certificate = keys.cert;
    opts.signedIntoImage = true;
    CommandDescriptor d;
    auto dir = PackageDockerLayers(opts, cm, d, "image.tar", true, false);
    EXPECT_TRUE(dir.ok()) << dir.error().Text();
    Signed s;
    // Read back from the finished package, so the labels carry the very bytes that the signature
    // covers through package.mf.
    s.artifacts = memberOf(signer + "/package.tar", "artifacts.tar.gz");
    s.mf = memberOf(signer + "/package.tar", "package.mf");
    s.descriptor = memberOf(signer + "/package.tar", "package.yaml");
    s.metadata = memberOf(signer + "/package.tar", ".package.metadata");
    s.cert = memberOf(signer + "/package.tar", "package.cert");
    s.listChecksum = util::ComputeSHA256Checksum(ReadAll(signer + "/zarn_layers/layer_list.json"));
    return s;
  }
  // artifacts: the inner archive label's content; empty: no such label (an image signed without it).
  static void label(fixtures::SavedImage& img, const Signed& s, const std::string& checksum,
                    const std::string& artifacts = "") {
    // Replaces the whole Labels object and so changes the image's configuration. A rebuild that
    // packs this configuration gets a different manifest from the signed one, which is why the
    // inner archive label matters.
    img.config["config"]["Labels"] = {
        {"com.quarnet.zarn.pkg_descriptor_file", config::Base64Encode(s.descriptor)},
        {"com.quarnet.zarn.pkg_layer_list", checksum},
        {"com.quarnet.zarn.pkg_certificate", config::Base64Encode(s.cert)},
        {"com.quarnet.zarn.pkg_metadata", config::Base64Encode(s.metadata)},
    };
    if (!artifacts.empty())
      img.config["config"]["Labels"]["com.quarnet.zarn.pkg_artifacts"] = config::Base64Encode(artifacts);
  }
  // The daemon names the top layer's folder of a derived image anew: its id covers the configuration.
  static void renameLayerDir(fixtures::SavedImage& img, size_t k, const std::string& to) {
    // Entries under the old folder and the manifest's path must change together, or the manifest
    // would name a layer that the archive lacks: "<old id>/layer.tar" becomes "<to>/layer.tar" in
    // both. The layer's contents and diffIds stay the same, and so does the layer list. img.ids
    // keeps the old name.
    const std::string from = img.ids.at(k);
    for (auto& m : img.entries) {
      if (m.name.rfind(from + "/", 0) == 0) m.name = to + m.name.substr(from.size());
    }
    img.manifest[0]["Layers"][k] = to + "/layer.tar";
  }
};

// The signature made for the package when the image was signed verifies against openssl.
void expectVerifies(const std::string& pkgDir, const Keys& keys, const TestDir& work) {
  // Both the certificate file and package.mf come from the package under test, so the signature is
  // checked against the rebuilt manifest and not against the signer's copy. A failed ASSERT leaves
  // only this helper.
  std::string cert = fixtures::GnuTarCat(pkgDir + "/package.tar", "package.cert");
  std::string first = cert.substr(0, cert.find('\n'));
  ASSERT_EQ(first.rfind("SHA256(package.mf)= ", 0), 0u) << first;
  // The first 20 characters are the prefix just checked. Each further pair of hex digits becomes
  // one byte, so "0aff" gives the two bytes 0x0a and 0xff.
  std::string hex = first.substr(20), sig;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    sig.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  work.write("sig.bin", sig);
  work.write("package.mf", fixtures::GnuTarCat(pkgDir + "/package.tar", "package.mf"));
  auto v =
      RunTool({"openssl", "dgst", "-sha256", "-verify", keys.pub, "-signature", work / "sig.bin", work / "package.mf"});
  EXPECT_EQ(v.out, "Verified OK\n") << v.err;
}

// An image signed with its metadata in a label is rebuilt into the package that was signed,
// though the daemon gave the labelled image another configuration and another top layer folder.
TEST_F(SignedImageTest, ARebuildWithTheSignedMetadataIsThePackageThatWasSigned) {
  Keys keys(work);
  auto img = TwoLayerImage();
  Signed s = signLayers(img, keys);
  const std::string signer = work / "signer";
  // The changes go into a copy, because img must keep the original folder names for the check on
  // the top layer's package.
  auto labelled = img;
  label(labelled, s, s.listChecksum, s.artifacts);
  // 64 characters is the length of a SHA-256 in hex, so the new name has the form of a real layer
  // folder.
  renameLayerDir(labelled, 1, std::string(64, 'e'));
  ASSERT_TRUE(labelled.write(inProject("image.tar")));
  const std::string imageBytes = ReadAll(inProject("image.tar"));
  CommandDescriptor d;

  auto dir = PackageDockerLayers(LayeredOptions(), cm, d, "image.tar", true, false);

  ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << logs().all();
  EXPECT_EQ(*dir, "zarn_layers");
  const std::string pkg = inProject("package.tar");
  // Equality here depends on the inner archive label: its docker_metadata stands in for the
  // changed configuration and folder name of the labelled image.
  EXPECT_EQ(memberOf(pkg, "package.mf"), s.mf) << "the manifest that was signed";
  EXPECT_EQ(memberOf(pkg, "artifacts.tar.gz"), s.artifacts);
  EXPECT_EQ(memberOf(pkg, "package.cert"), s.cert);
  expectVerifies(project(), keys, work);
  EXPECT_EQ(ReadAll(inProject("zarn_layers/layer_list.json")), ReadAll(signer + "/zarn_layers/layer_list.json"));
  // The layer packages name the folders that the signed metadata names.
  auto top = TarNames(inProject("zarn_layers/" + digestOf(img, 1) + ".tar.gz"));
  EXPECT_NE(std::find(top.begin(), top.end(), img.ids[1] + "/layer.tar"), top.end()) << ::testing::PrintToString(top);
  EXPECT_EQ(ReadAll(inProject("image.tar")), imageBytes);
  EXPECT_TRUE(StampedLeftovers(project()).empty());
  for (const char* gone : {"rootfs.tar", "docker_metadata", "artifacts.tar.gz", "package.cert"}) {
    EXPECT_FALSE(Present(inProject(gone))) << gone;
  }
}

TEST_F(SignedImageTest, ARebuildWhoseManifestTheCarriedSignatureDoesNotSignWritesNoPackage) {
  Keys keys(work);
  auto img = TwoLayerImage();
  Signed s = signLayers(img, keys);
  ASSERT_EQ(s.cert.rfind("SHA256(package.mf)= ", 0), 0u) << "the fixture is signed";
  // A well-formed checksum of an empty layer list, which the two layers of this image cannot
  // produce.
  const std::string other = util::ComputeSHA256Checksum(R"({"fsLayers":[]})");

  // The labelled image's own configuration goes into docker_metadata, so the rebuilt manifest is
  // not the one that was signed.
  const char* noMatch = "Carried package signature does not verify against the rebuilt package";
  // The error field is compared with the start of the text, and an empty one means a refusal. The
  // last field has a default so that rows without an inner archive label can leave it out.
  struct Case {
    const char* what;
    std::string checksum;
    bool oldLayersDir;  // the project already holds a non-empty "zarn_layers"
    std::string error;  // empty: a logging::Refused error (status 1)
    int64_t code;
    std::string message;
    std::string artifacts = "";  // the inner archive label; empty: none
  };
  ASSERT_TRUE(
      fixtures::WriteTar(work / "link.tar", {Dir("docker_metadata/"), File("docker_metadata/VERSION", "1.0"),
                                             fixtures::Symlink("docker_metadata/manifest.json", "/etc/passwd")}));
  // gzip replaces link.tar with link.tar.gz, which gives the label's content the same compressed
  // form as a real inner archive.
  ASSERT_EQ(RunTool({"gzip", work / "link.tar"}).exitCode, 0);
  const std::string linkOut = ReadAll(work / "link.tar.gz");
  // The second row has no inner archive label either, so its manifest would not match as well.
  // Expecting 1040 there, and not 1031, shows that the checksums are compared before the
  // signature.
  std::vector<Case> cases = {
      {"equal checksums, another manifest", s.listChecksum, false, "", 1031, noMatch},
      {"different checksums", other, false, "Unable to generate Zarn package from signed docker image", 1040,
       "Layer list checksum from docker image and from generated Zarn package don't match"},
      {"another manifest and a non-empty layers directory in the way", s.listChecksum, true, "", 1031, noMatch},
      {"the signed metadata, different checksums", other, false,
       "Unable to generate Zarn package from signed docker image", 1040,
       "Layer list checksum from docker image and from generated Zarn package don't match", s.artifacts},
      {"an inner archive label that is no archive", s.listChecksum, false, "Unrecognized archive format", 1037,
       "Unable to extract the docker metadata carried by the signed docker image", "no archive"},
      {"signed metadata with a link out of it", s.listChecksum, false, "Error: the link ", 1036,
       "Unable to use the docker metadata of the signed docker image", linkOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(util::RemoveContents(project()));
    logs().reset();
    // A fresh copy for each case keeps one row's labels out of the next.
    auto labelled = img;
    label(labelled, s, c.checksum, c.artifacts);
    ASSERT_TRUE(labelled.write(inProject("image.tar")));
    const std::string imageBytes = ReadAll(inProject("image.tar"));
    // Puts a file in the way of the generated layers. After the failure it must be the sole entry,
    // so the run may neither delete the old folder nor leave layers in it.
    if (c.oldLayersDir) write("zarn_layers/keep", "old");
    auto opts = LayeredOptions();
    CommandDescriptor d;

    util::Result<std::string> dir = PackageDockerLayers(opts, cm, d, "image.tar", true, false);
    ASSERT_FALSE(dir.ok());
    std::optional<int> status;
    // The status stays empty for ordinary errors, which lets the branches below tell "ended with
    // status 1" from "returned an error to the caller".
    if (logging::EndsCommand(dir.error())) status = logging::ExitStatusOf(dir.error());

    EXPECT_EQ(*util::Getwd(), util::CleanPath(project())) << "the working directory is restored";
    EXPECT_TRUE(StampedLeftovers(project()).empty()) << "the label folder is gone";
    EXPECT_EQ(ReadAll(inProject("image.tar")), imageBytes);
    for (const char* gone : {"rootfs.tar", "docker_metadata", "package.yaml", ".package.metadata", "package.cert"}) {
      EXPECT_FALSE(Present(inProject(gone))) << gone << ": label files stay in the work folder";
    }
    if (c.error.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(logs().has("The signature in package.cert does not verify against package.mf")) << logs().all();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(dir.error().Text().rfind(c.error, 0), 0u) << dir.error().Text();
    }
    EXPECT_TRUE(hasElement(c.code, c.message)) << json(elements()).dump();
    EXPECT_FALSE(Present(inProject("package.tar"))) << "no package is left";
    if (c.oldLayersDir) {
      EXPECT_EQ(EntriesOf(inProject("zarn_layers")), std::vector<std::string>{"keep"});
    } else {
      EXPECT_FALSE(Present(inProject("zarn_layers")));
    }
    if (c.code == 1040) {
      bool both = false;
      for (const auto& e : elements()) {
        // Both values must be in the same element. The generated side is the signer's checksum in
        // each 1040 case, because the same layers give the same list. A missing key reads as "",
        // so it fails the comparison instead of throwing.
        both = both || (e["context"].value("Layer list checksum from signed docker image", "") == c.checksum &&
                        e["context"].value("Layer list checksum from generated zarn package", "") == s.listChecksum);
      }
      EXPECT_TRUE(both) << "the element names both checksums: " << json(elements()).dump();
    }
  }
}

// Failures after the archive was renamed and work folders were made: every one of them, the
// fatal exit included, leaves the project as it was.
TEST_F(PackageDockerLayersTest, FailuresUndoTheRun) {
  struct Case {
    const char* what;
    std::string descriptor;
    std::map<std::string, std::string> files;  // besides package.yaml and image.tar
    bool fromPackage;
    std::string error;  // empty: a logging::Refused error (status 1)
    int64_t code;       // an element expected, or 0
    std::string line;   // a debug message expected, or empty
  };
  // The rows fail for different reasons: the kind of root file system, the application type, and a
  // .package.metadata that is cut off after "{". Only the first takes its file from a package, so
  // it passes rootfs.ext2 and not image.tar.
  std::vector<Case> cases = {
      {"squashed root file system from a package",
       DescriptorYaml("    rootfs: rootfs.ext2\n"),
       {{"rootfs.ext2", "flat"}},
       true,
       "Found squashed Docker rootfs inside the package.",
       9001,
       ""},
      {"another application type",
       DescriptorYaml("", "lxc"),
       {},
       false,
       "Incompatible app type in package descriptor yaml file",
       0,
       "WARNING: App type is set incorrectly to lxc"},
      {"an unreadable package metadata file is a refusal",
       DescriptorYaml(""),
       {{".package.metadata", "{"}},
       false,
       "",
       0,
       ""},
  };
  auto img = TwoLayerImage();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(util::RemoveContents(project()));
    logs().reset();
    ASSERT_TRUE(img.write(inProject("image.tar")));
    write("package.yaml", c.descriptor);
    for (const auto& [name, content] : c.files) write(name, content);
    // Taken once all inputs are written, so a renamed archive, an edited descriptor or a stray
    // folder shows up as a difference afterwards.
    auto before = Snapshot(project());
    auto opts = LayeredOptions();
    CommandDescriptor d;
    util::Result<std::string> dir =
        PackageDockerLayers(opts, cm, d, c.fromPackage ? "rootfs.ext2" : "image.tar", true, c.fromPackage);
    ASSERT_FALSE(dir.ok());
    std::optional<int> status;
    if (logging::EndsCommand(dir.error())) status = logging::ExitStatusOf(dir.error());
    EXPECT_EQ(*util::Getwd(), util::CleanPath(project())) << "the working directory is restored";
    if (c.error.empty()) {
      EXPECT_EQ(status, 1);
    } else {
      ASSERT_FALSE(status.has_value());
      // The whole text must match here, so added context in the message would fail the case.
      EXPECT_EQ(dir.error().Text(), c.error);
    }
    if (c.code) {
      // The expected element must be the first in the report. With an empty report, at() throws
      // and the test fails.
      EXPECT_EQ(elements().at(0)["code"], c.code);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(logs().has(c.line)) << logs().all();
    }
    auto after = Snapshot(project());
    if (c.fromPackage) before.erase("rootfs.ext2");  // the file taken from a package is the run's own
    EXPECT_EQ(after, before) << "nothing of the run is left: no work folder, layers, docker_metadata or rename";
  }
}

}  // namespace
}  // namespace zarn::docker::testing

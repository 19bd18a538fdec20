// Against a real Docker daemon started for the test; skipped where it cannot run.
#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docker/docker_client.hpp"
#include "docker/passes/emulation.hpp"
#include "docker/passes/linked_layers.hpp"
#include "docker/saved_image/saved_image.hpp"
#include "fakes/docker_daemon.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/files.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// Tag of the image that SetUpTestSuite imports once; the Dockerfiles below start FROM it, and the
// agreement test also inspects it on its own.
const char* BASE = "zarn-busybox:1";

// The headers of an archive's entries, in order.
std::vector<util::TarHeader> entriesOf(const std::string& archive) {
  // An archive that can't be opened gives an empty list and a read error ends the list early, both
  // without a report. Callers that look an entry up notice when entryNamed returns null.
  std::vector<util::TarHeader> out;
  auto r = util::TarReader::Open(archive);
  if (!r.ok()) return out;
  util::TarHeader h;
  while (true) {
    auto more = (*r)->Next(h);
    if (!more.ok() || !*more) break;
    out.push_back(h);
  }
  return out;
}

// Gives the first entry with exactly this name, or null. The pointer goes into the caller's
// vector, which must stay alive and unchanged while it is used.
const util::TarHeader* entryNamed(const std::vector<util::TarHeader>& entries, const std::string& name) {
  for (const auto& h : entries)
    if (h.name == name) return &h;
  return nullptr;
}

// "created_by" of each history step ("" for a step without one), oldest first.
std::vector<std::string> createdBy(const json& config) {
  // config is const, so operator[] can't insert and "history" has to be there already. A step
  // without created_by still takes a slot, which keeps the indices equal to the step numbers.
  std::vector<std::string> out;
  for (const auto& step : config["history"]) out.push_back(step.value("created_by", ""));
  return out;
}

// get throws if list is no array or holds something other than strings; GoogleTest then reports
// the calling test as failed.
std::vector<std::string> texts(const json& list) { return list.get<std::vector<std::string>>(); }

// One daemon serves the whole suite, while the client and the directory are new for each test.
// Images and containers outlive the test that made them, so the tests use different tags, and
// containers have to be removed because two tests expect `ps -a` to list none.
class RealDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Start gives null when no daemon can run here and leaves the reason in why_. release() moves
    // ownership to a plain static pointer, which TearDownTestSuite has to delete.
    daemon_ = fakes::DockerDaemon::Start(&why_).release();
    if (!daemon_) return;
    // A failed import leaves daemon_ set and why_ filled, the combination that SetUp treats as a
    // failure rather than a skip.
    if (auto err = daemon_->ImportBusybox(BASE)) why_ = "cannot import the base image: " + err.Text();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    // This check has to come first: without a daemon why_ holds the reason for the skip, and the
    // next line would turn that into a failure.
    if (!daemon_) GTEST_SKIP() << why_;
    ASSERT_TRUE(why_.empty()) << why_;
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
    auto c = DockerClient::New(daemon_->uri());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cli = *c;
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped or failed SetUp too, so it must not rely on cli
    // being set.
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
  }

  // Static because SetUpTestSuite runs before a fixture object exists.
  static fakes::DockerDaemon* daemon_;
  static std::string why_;
  std::shared_ptr<DockerClient> cli;
  fakes::TempDir dir;
};

fakes::DockerDaemon* RealDaemonTest::daemon_ = nullptr;
std::string RealDaemonTest::why_;

TEST_F(RealDaemonTest, InspectionByNameAndOfTheSavedArchiveAgree) {
  // An Error counts as true when something went wrong, so ASSERT_FALSE is the check for success
  // here and below. The last argument holds the files of the build context.
  ASSERT_FALSE(daemon_->BuildImage("zarn-agree:1.0", std::string("FROM ") + BASE + R"(
MAINTAINER Ann Example <ann@example.com>
LABEL com.example.one="first value" two=2
ENV GREETING="hello world" EMPTY=
COPY hello.txt /srv/hello.txt
WORKDIR /srv
USER 1000:1000
EXPOSE 8080/tcp 53/udp
ENTRYPOINT ["/bin/sh", "-c"]
CMD ["cat /srv/hello.txt"]
)",
                                   {{"hello.txt", "hello\n"}}));
  std::map<std::string, ImageInspect> seen;
  // The imported base image carries a comment, the built one an author.
  for (const std::string image : {"zarn-agree:1.0", BASE}) {
    SCOPED_TRACE(image);
    auto byName = GetDockerInspectInfo(cli.get(), image);
    ASSERT_TRUE(byName.ok()) << byName.error().Text();
    // Both rounds use the same path, so the second one also saves over an archive that is already
    // there.
    std::string archive = dir.file("agree.tar");
    ASSERT_FALSE(GetDockerImage(cli.get(), image, archive));
    // With a null client the second argument is the path of an archive instead of an image name.
    auto fromArchive = GetDockerInspectInfo(nullptr, archive);
    ASSERT_TRUE(fromArchive.ok()) << fromArchive.error().Text();

    EXPECT_EQ(byName->RepoTags, std::vector<std::string>{image});
    ASSERT_TRUE(byName->Config);
    EXPECT_FALSE(byName->Architecture.empty());
    EXPECT_EQ(fromArchive->RepoTags, byName->RepoTags);
    EXPECT_EQ(fromArchive->Comment, byName->Comment);
    EXPECT_EQ(fromArchive->Author, byName->Author);
    EXPECT_EQ(fromArchive->Architecture, byName->Architecture);
    ASSERT_TRUE(fromArchive->Config);
    EXPECT_EQ(fromArchive->Config->Entrypoint, byName->Config->Entrypoint);
    EXPECT_EQ(fromArchive->Config->Cmd, byName->Config->Cmd);
    EXPECT_EQ(fromArchive->Config->Env, byName->Config->Env);
    EXPECT_EQ(fromArchive->Config->User, byName->Config->User);
    EXPECT_EQ(fromArchive->Config->WorkingDir, byName->Config->WorkingDir);
    EXPECT_EQ(fromArchive->Config->ExposedPorts, byName->Config->ExposedPorts);
    EXPECT_EQ(fromArchive->Config->Labels, byName->Config->Labels);
    // The field checks above show which value differs; this one also covers members of
    // ImageInspect that they don't list.
    EXPECT_EQ(*fromArchive, *byName);
    seen[image] = *byName;
  }
  // A map keeps its references valid on insertion, so the later seen[BASE] can't disturb this one.
  const ImageInspect& built = seen["zarn-agree:1.0"];
  ASSERT_TRUE(built.Config);
  EXPECT_EQ(built.Author, "Ann Example <ann@example.com>");
  EXPECT_EQ(built.Config->Entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(built.Config->Cmd, std::vector<std::string>{"cat /srv/hello.txt"});
  EXPECT_EQ(built.Config->User, "1000:1000");
  EXPECT_EQ(built.Config->WorkingDir, "/srv");
  // The ports are a set, so the order of the EXPOSE line (8080 first) is lost and "53/udp" sorts
  // first.
  EXPECT_EQ(built.Config->ExposedPorts, (std::set<std::string>{"53/udp", "8080/tcp"}));
  EXPECT_EQ(built.Config->Labels,
            (std::map<std::string, std::string>{{"com.example.one", "first value"}, {"two", "2"}}));
  ASSERT_TRUE(built.Config->Env);
  // Searched instead of compared whole, so other variables in the environment don't matter.
  EXPECT_NE(std::find(built.Config->Env->begin(), built.Config->Env->end(), "GREETING=hello world"),
            built.Config->Env->end());
  EXPECT_FALSE(seen[BASE].Comment.empty());
}

TEST_F(RealDaemonTest, BuildWithLabelLinesGivesExactlyThoseLabels) {
  fakes::TempDir ctx;
  fakes::WriteTestFile(ctx.file("Dockerfile"), std::string("FROM ") + BASE + R"(
LABEL com.quarnet.zarn.pkg_layer_list="0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
LABEL "with space"="a value with  two blanks" plain=x
LABEL empty=""
)");
  util::Error err = BuildDockerImage(cli.get(), ctx.path(), "zarn-labels:1", true);
  ASSERT_FALSE(err) << err.Text();
  auto info = GetDockerInspectInfo(cli.get(), "zarn-labels:1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  ASSERT_TRUE(info->Config);
  // Comparing the whole map also catches labels that nobody asked for. The double blank and the
  // key with an empty value have to survive the trip through the build.
  EXPECT_EQ(info->Config->Labels,
            (std::map<std::string, std::string>{
                {"com.quarnet.zarn.pkg_layer_list", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                {"with space", "a value with  two blanks"},
                {"plain", "x"},
                {"empty", ""}}));
  // Intermediate containers were removed.
  auto ps = daemon_->Docker({"ps", "-a", "-q"});
  ASSERT_TRUE(ps.ok());
  // With -a stopped containers are listed as well, and the daemon is shared, so a container left
  // by an earlier test would also show up here.
  EXPECT_EQ(ps->out, "");
}

TEST_F(RealDaemonTest, FailedBuildIsAnError) {
  fakes::TempDir ctx;
  // The build context holds nothing but the Dockerfile, so the COPY step has no source and fails
  // after FROM has succeeded.
  fakes::WriteTestFile(ctx.file("Dockerfile"), std::string("FROM ") + BASE + "\nCOPY missing.txt /\n");
  util::Error err = BuildDockerImage(cli.get(), ctx.path(), "zarn-broken:1", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing.txt"), std::string::npos) << err.Text();
  // A failed build must not leave its tag on the steps that did succeed.
  EXPECT_FALSE(GetDockerInspectInfo(cli.get(), "zarn-broken:1").ok());
}

TEST_F(RealDaemonTest, ContainerIsCreatedExportedAndRemoved) {
  ASSERT_FALSE(daemon_->BuildImage("zarn-flat:1",
                                   std::string("FROM ") + BASE + "\nCOPY marker /etc/marker\nCMD [\"/bin/sh\"]\n",
                                   {{"marker", "flat\n"}}));
  auto id = cli->CreateContainer("container42-20261215130000", "zarn-flat:1");
  ASSERT_TRUE(id.ok()) << id.error().Text();
  std::string rootfs = dir.file("rootfs.tar");
  int fd = ::open(rootfs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // Both errors are kept and checked only after the removal: an ASSERT right here would leave the
  // test at once, with the descriptor open and the container still in the shared daemon.
  util::Error exportErr = cli->ExportContainer(*id, fd);
  ::close(fd);
  util::Error removeErr = cli->RemoveContainer(*id, true, true);
  ASSERT_FALSE(exportErr) << exportErr.Text();
  ASSERT_FALSE(removeErr) << removeErr.Text();
  auto marker = util::ReadFileFromTarball(rootfs, "etc/marker");
  ASSERT_TRUE(marker.ok()) << marker.error().Text();
  EXPECT_EQ(*marker, "flat\n");
  // busybox comes from the base image and the marker from the layer above it, so the export has to
  // hold the merged file system and not just the last layer.
  EXPECT_TRUE(util::ContainsFile(rootfs, "bin/busybox").ok());
  auto ps = daemon_->Docker({"ps", "-a", "-q"});
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->out, "");
  // The container is gone by now, so removing it a second time has to report an error even with
  // the same flags.
  EXPECT_TRUE(cli->RemoveContainer(*id, true, true));
}

// Docker saves a layer whose content equals an earlier one's as a link to it: the third step
// below repeats the first, to the file times.
TEST_F(RealDaemonTest, SavedImagePassesTheReadersAndTheLinkedLayerPass) {
  // The fixed time on both the file and its directory makes two runs of this step give the same
  // layer bytes; with the current time their digests would differ and there would be no link to
  // test.
  const std::string same = "RUN /bin/busybox mkdir /w && echo x > /w/f && /bin/busybox touch -t 200001010000 /w/f /w\n";
  // The rm between the two runs lets the second mkdir succeed and gives the repeated step
  // something to add again.
  ASSERT_FALSE(daemon_->BuildImage("zarn-linked:1", std::string("FROM ") + BASE + "\n" + same +
                                                        "RUN /bin/busybox rm -r /w\n" + same + "LABEL step=last\n"));
  std::string archive = dir.file("linked.tar");
  ASSERT_FALSE(GetDockerImage(cli.get(), "zarn-linked:1", archive));

  auto files = GetManifestAndConfigFiles(archive);
  ASSERT_TRUE(files.ok()) << files.error().Text();
  EXPECT_FALSE(CheckSavedImageLayout(files->manifest));
  EXPECT_EQ(ManifestRepoTags(files->manifest), std::vector<std::string>{"zarn-linked:1"});
  auto layers = ManifestLayers(files->manifest);
  ASSERT_TRUE(layers.ok()) << layers.error().Text();
  auto diffIds = GetDiffIds(files->config);
  ASSERT_TRUE(diffIds.ok()) << diffIds.error().Text();
  size_t nonEmpty = 0;
  // A step counts as one with a layer when it lacks the empty_layer key; the LABEL step has the
  // key and adds nothing.
  for (const auto& step : files->config["history"]) nonEmpty += step.contains("empty_layer") ? 0 : 1;
  // The four layers are the base, the first run, the rm and the second run, at indices 0 to 3.
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ(nonEmpty, layers->size());
  ASSERT_EQ(diffIds->size(), layers->size());
  ASSERT_EQ((*diffIds)[1], (*diffIds)[3]);
  auto saved = entriesOf(archive);
  const util::TarHeader* linked = entryNamed(saved, (*layers)[3]);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->type, util::TarType::Symlink);
  // The target is relative to the link's own directory: from the directory of layer 3, ".." leads
  // to the archive's root and from there to the layer.tar of layer 1.
  EXPECT_EQ(linked->linkname, "../" + (*layers)[1]);

  // The layer packager reads the same image from an extracted copy.
  std::string folder = dir.file("extracted");
  EXPECT_FALSE(util::CreateDirIfNotExist(folder));
  ASSERT_FALSE(util::ExtractTarball(archive, folder));
  auto fromFolder = GetManifestAndConfigFiles(folder);
  ASSERT_TRUE(fromFolder.ok()) << fromFolder.error().Text();
  EXPECT_EQ(fromFolder->manifest, files->manifest);
  EXPECT_EQ(fromFolder->config, files->config);

  ASSERT_FALSE(DockerImageWithNoSymLinkedLayers(archive));
  // Listed again because the pass rewrote the archive; saved and linked still describe the state
  // before it.
  auto entries = entriesOf(archive);
  for (size_t k = 0; k < layers->size(); ++k) {
    SCOPED_TRACE((*layers)[k]);
    const util::TarHeader* h = entryNamed(entries, (*layers)[k]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, util::TarType::Regular);
    // A diff ID is the SHA-256 of the uncompressed layer tar, so a match proves that the former
    // link now holds the full bytes of its target.
    EXPECT_EQ("sha256:" + fixtures::Sha256sum(fixtures::GnuTarCat(archive, (*layers)[k])),
              (*diffIds)[k].get<std::string>());
  }

  // Without emulation steps the removal leaves the archive as it was.
  std::string before = fixtures::ReadFileBytes(archive);
  ASSERT_FALSE(RemoveEmulationLayers(archive));
  // Compared inside EXPECT_TRUE so that a failure doesn't print two whole archives.
  EXPECT_TRUE(fixtures::ReadFileBytes(archive) == before);

  // The image is deleted first, so that the inspection further down can only succeed if the load
  // restored it from the archive.
  auto rmi = daemon_->Docker({"rmi", "zarn-linked:1"});
  ASSERT_TRUE(rmi.ok() && rmi->ok()) << (rmi.ok() ? rmi->err : rmi.error().Text());
  auto load = daemon_->Docker({"load", "-i", archive});
  ASSERT_TRUE(load.ok());
  ASSERT_TRUE(load->ok()) << load->out << load->err;
  auto info = GetDockerInspectInfo(cli.get(), "zarn-linked:1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  ASSERT_TRUE(info->Config);
  EXPECT_EQ(info->Config->Labels, (std::map<std::string, std::string>{{"step", "last"}}));
}

// An image built with the emulation steps: the shim directory, a file over /bin/sh, the shim as
// the build shell, a step under it that is kept, and the copy of the shim over /bin/sh.
TEST_F(RealDaemonTest, EmulationStepsAreRemovedAndTheImageStillLoads) {
  fakes::TempDir ctx;
  // The shim is going to replace /bin/sh, so its interpreter must be another file; the first RUN
  // step makes busybox.nosuid for this.
  const std::string shim = "#!/bin/busybox.nosuid sh\nexec /bin/busybox.nosuid sh \"$@\"\n";
  ::mkdir(ctx.file("zarn").c_str(), 0755);
  fakes::WriteTestFile(ctx.file("zarn/sh.shim"), shim);
  fakes::WriteTestFile(ctx.file("sh"), shim);
  // COPY keeps the mode of the files, and both copies are executed as shells during the build, so
  // they need the executable bits.
  ASSERT_EQ(::chmod(ctx.file("zarn/sh.shim").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ctx.file("sh").c_str(), 0755), 0);
  // With the base as 0, the history steps are 1 CMD, 2 RUN cp, 3 COPY dir, 4 COPY file, 5 SHELL, 6
  // RUN echo, 7 CMD and 8 RUN /bin/cp. The first RUN also creates the /bin/cp that the last one
  // calls.
  fakes::WriteTestFile(ctx.file("Dockerfile"), std::string("FROM ") + BASE + R"(
CMD ["/bin/sh"]
RUN /bin/busybox cp /bin/busybox /bin/busybox.nosuid && /bin/busybox ln -s busybox.nosuid /bin/cp
COPY zarn /.zarn
COPY sh /bin/sh
SHELL ["/.zarn/sh.shim", "-c"]
RUN echo kept > /kept.txt
CMD ["/.zarn/sh.shim", "-c", "cat /kept.txt"]
RUN /bin/cp /.zarn/sh.shim /bin/sh
)");
  util::Error built = BuildDockerImage(cli.get(), ctx.path(), "zarn-emulated:1", true);
  ASSERT_FALSE(built) << built.Text();
  std::string archive = dir.file("emulated.tar");
  ASSERT_FALSE(GetDockerImage(cli.get(), "zarn-emulated:1", archive));

  auto before = GetManifestAndConfigFiles(archive);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  auto history = createdBy(before->config);
  ASSERT_EQ(history.size(), 9u);
  std::vector<std::string> layers = texts(before->manifest["Layers"]);
  std::vector<std::string> diffIds = texts(before->config["rootfs"]["diff_ids"]);
  // base, RUN cp, COPY dir, COPY file, RUN echo, RUN /bin/cp
  ASSERT_EQ(layers.size(), 6u);
  ASSERT_EQ(diffIds.size(), 6u);
  for (size_t i : {3u, 4u, 5u, 8u}) EXPECT_TRUE(IsEmulationStep(history[i])) << history[i];

  // Links are resolved before layers are removed, since a kept layer could otherwise be a link to
  // the layer.tar of a removed one.
  ASSERT_FALSE(DockerImageWithNoSymLinkedLayers(archive));
  ASSERT_FALSE(RemoveEmulationLayers(archive));

  auto after = GetManifestAndConfigFiles(archive);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  // Steps 3, 4, 5 and 8 are gone. Step 6 keeps its text, shim path included, while the CMD of step
  // 7 now names /bin/sh in place of the shim.
  EXPECT_EQ(createdBy(after->config),
            (std::vector<std::string>{history[0], history[1], history[2], history[6],
                                      R"(/bin/sh -c #(nop)  CMD ["/bin/sh" "-c" "cat /kept.txt"])"}));
  // Layers 2, 3 and 5 belonged to the removed steps. The kept ones keep their names, even layer 4,
  // whose content changes.
  EXPECT_EQ(texts(after->manifest["Layers"]), (std::vector<std::string>{layers[0], layers[1], layers[4]}));
  std::vector<std::string> keptIds = texts(after->config["rootfs"]["diff_ids"]);
  ASSERT_EQ(keptIds.size(), 3u);
  EXPECT_EQ(keptIds[0], diffIds[0]);
  EXPECT_EQ(keptIds[1], diffIds[1]);
  // The removal rewrites the top kept layer, so its old diff ID no longer fits and the
  // configuration must carry the digest of the new bytes.
  EXPECT_NE(keptIds[2], diffIds[4]);
  EXPECT_EQ(keptIds[2], "sha256:" + fixtures::Sha256sum(fixtures::GnuTarCat(archive, layers[4])));
  for (size_t k : {2u, 3u, 5u}) {
    // Matching on the ID as a prefix covers the layer's directory and whatever lies in it, not
    // just layer.tar.
    std::string id = LayerIdOf(layers[k]);
    for (const auto& h : entriesOf(archive)) EXPECT_NE(h.name.substr(0, id.size()), id) << h.name;
  }
  auto layerJson = json::parse(fixtures::GnuTarCat(archive, LayerIdOf(layers[4]) + "/json"));
  // The parent of layer 4 was one of the removed layers, so the chain has to be joined again at
  // layer 1.
  EXPECT_EQ(layerJson["parent"], LayerIdOf(layers[1]));

  // The daemon checks every layer against its digest on loading.
  auto rmi = daemon_->Docker({"rmi", "zarn-emulated:1"});
  ASSERT_TRUE(rmi.ok() && rmi->ok()) << (rmi.ok() ? rmi->err : rmi.error().Text());
  auto load = daemon_->Docker({"load", "-i", archive});
  ASSERT_TRUE(load.ok());
  ASSERT_TRUE(load->ok()) << load->out << load->err;
  // The command itself starts through /bin/sh, so it also shows that the image has a working shell
  // once the shim is gone. The output is the kept file, the missing /.zarn and the target of the
  // /bin/sh link, in this order.
  auto run = daemon_->Docker({"run", "--rm", "--network", "none", "zarn-emulated:1", "/bin/sh", "-c",
                              "cat /kept.txt; test -e /.zarn || echo no-shim; /bin/busybox.nosuid readlink /bin/sh"});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->ok()) << run->err;
  EXPECT_EQ(run->out, "kept\nno-shim\n/bin/busybox.nosuid\n");
  auto byName = GetDockerInspectInfo(cli.get(), "zarn-emulated:1");
  auto fromArchive = GetDockerInspectInfo(nullptr, archive);
  ASSERT_TRUE(byName.ok() && fromArchive.ok());
  // The daemon's view after loading must equal what is read from the rewritten archive.
  EXPECT_EQ(*fromArchive, *byName);
}

TEST_F(RealDaemonTest, SavingAnUnknownImage) {
  std::string archive = dir.file("ghost.tar");
  util::Error err = GetDockerImage(cli.get(), "zarn-ghost:1", archive);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<DaemonError>()) << err.Text();
  struct stat st {};
  // lstat doesn't follow links, so even a dangling one under this name would be noticed.
  EXPECT_NE(::lstat(archive.c_str(), &st), 0) << "no empty archive is left";
}

}  // namespace
}  // namespace zarn::docker

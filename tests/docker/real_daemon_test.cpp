// Against a real Docker daemon started for the test; skipped where it cannot run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "docker/docker_client.hpp"
#include "fakes/docker_daemon.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"

namespace zarn::docker {
namespace {

const char* BASE = "zarn-busybox:1";

class RealDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = fakes::DockerDaemon::Start(&why_).release();
    if (!daemon_) return;
    if (auto err = daemon_->ImportBusybox(BASE)) why_ = "cannot import the base image: " + err.Text();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!daemon_) GTEST_SKIP() << why_;
    ASSERT_TRUE(why_.empty()) << why_;
    logging::ResetLog();
    logging::SetNonInteractiveMode(true);
    auto c = DockerClient::New(daemon_->uri());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cli = *c;
  }
  void TearDown() override {
    logging::SetNonInteractiveMode(false);
    logging::ResetLog();
  }

  static fakes::DockerDaemon* daemon_;
  static std::string why_;
  std::shared_ptr<DockerClient> cli;
  fakes::TempDir dir;
};

fakes::DockerDaemon* RealDaemonTest::daemon_ = nullptr;
std::string RealDaemonTest::why_;

TEST_F(RealDaemonTest, InspectionByNameAndOfTheSavedArchiveAgree) {
  ASSERT_FALSE(daemon_->BuildImage("zarn-agree:1.0", std::string("FROM ") + BASE + R"(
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
  auto byName = getDockerInspectInfo(cli.get(), "zarn-agree:1.0");
  ASSERT_TRUE(byName.ok()) << byName.error().Text();

  std::string archive = dir.file("agree.tar");
  ASSERT_FALSE(GetDockerImage(cli.get(), "zarn-agree:1.0", archive));
  auto fromArchive = getDockerInspectInfo(nullptr, archive);
  ASSERT_TRUE(fromArchive.ok()) << fromArchive.error().Text();

  EXPECT_EQ(byName->RepoTags, std::vector<std::string>{"zarn-agree:1.0"});
  ASSERT_TRUE(byName->Config);
  EXPECT_EQ(byName->Config->Entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(byName->Config->User, "1000:1000");
  EXPECT_EQ(byName->Config->ExposedPorts, (std::set<std::string>{"53/udp", "8080/tcp"}));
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
  EXPECT_EQ(*fromArchive, *byName);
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
  auto info = getDockerInspectInfo(cli.get(), "zarn-labels:1");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  ASSERT_TRUE(info->Config);
  EXPECT_EQ(info->Config->Labels,
            (std::map<std::string, std::string>{
                {"com.quarnet.zarn.pkg_layer_list", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
                {"with space", "a value with  two blanks"},
                {"plain", "x"},
                {"empty", ""}}));
  // Intermediate containers were removed.
  auto ps = daemon_->Docker({"ps", "-a", "-q"});
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->out, "");
}

TEST_F(RealDaemonTest, FailedBuildIsAnError) {
  fakes::TempDir ctx;
  fakes::WriteTestFile(ctx.file("Dockerfile"), std::string("FROM ") + BASE + "\nCOPY missing.txt /\n");
  util::Error err = BuildDockerImage(cli.get(), ctx.path(), "zarn-broken:1", true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("missing.txt"), std::string::npos) << err.Text();
  EXPECT_FALSE(getDockerInspectInfo(cli.get(), "zarn-broken:1").ok());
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
  util::Error exportErr = cli->ExportContainer(*id, fd);
  ::close(fd);
  util::Error removeErr = cli->RemoveContainer(*id, true, true);
  ASSERT_FALSE(exportErr) << exportErr.Text();
  ASSERT_FALSE(removeErr) << removeErr.Text();
  auto marker = util::ReadFileFromTarball(rootfs, "etc/marker");
  ASSERT_TRUE(marker.ok()) << marker.error().Text();
  EXPECT_EQ(*marker, "flat\n");
  EXPECT_TRUE(util::containsFile(rootfs, "bin/busybox").ok());
  auto ps = daemon_->Docker({"ps", "-a", "-q"});
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->out, "");
  EXPECT_TRUE(cli->RemoveContainer(*id, true, true));
}

TEST_F(RealDaemonTest, SavingAnUnknownImage) {
  std::string archive = dir.file("ghost.tar");
  util::Error err = GetDockerImage(cli.get(), "zarn-ghost:1", archive);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<DaemonError>()) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace zarn::docker

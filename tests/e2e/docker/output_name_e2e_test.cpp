// docker package refuses a package name whose file is the input archive, before it writes
// anything: the user's saved image stays as it was and no package is reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "docker/commands/commands_env.hpp"
#include "util/checksum.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using docker::commandstest::ReadAll;
using docker::commandstest::SmallImage;
using docker::commandstest::TestDir;
using docker::commandstest::Tree;

// Runs docker package on archives or descriptors whose file name collides with the package to be
// written, and expects exit code 1, a message naming the conflict and an unchanged project. One
// table of cases is run twice, without and with --layers, each time in fresh folders. A run
// records the archive's checksum and the project's listing first, starts the tool, then compares
// both. The configured Docker socket does not exist, so the runs have no daemon to rely on.
constexpr const char* CONFIG =
    "global:\n  version: \"1.0\"\n  active: default\n  debug: true\n"
    "  dockerconfig: {server_uri: \"unix:///nonexistent/docker.sock\", api_version: \"1.22\"}\n"
    "author:\n  name: e2e\n  link: \"\"\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 9, api_prefix: /api/v1/hosting/, url_scheme: http}}\n";

TEST(DockerPackageOutputName, AnOutputThatIsTheInputArchiveIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string archive;  // in the project, or outside it
    std::vector<std::string> flags;
    bool fromProject;         // run in the project with "<archive> ."
    // Not to be combined with fromProject, which passes the bare file name and so would look for
    // the archive in the project.
    bool outside = false;     // the archive's working copy in the project would be the package
    std::string rootfs = "";  // the project descriptor's root file system; empty: no descriptor
    std::string message = " would replace the input archive ";
  };
  const std::vector<Case> cases = {
      {"the default name", "package.tar", {}, false},
      {"the name option", "app.tar", {"--name", "app"}, false},
      {"the default name, from the project with a relative path", "package.tar", {}, true},
      {"an archive outside that the project would copy under the default name", "package.tar", {}, false, true},
      {"a descriptor naming the package as its root file system",
       "app.tar",
       {},
       false,
       false,
       "package.tar",
       " would replace the root file system package.tar that it is made from"},
      {"a descriptor naming the named package as its root file system",
       "app.tar",
       {"--name", "out"},
       true,
       false,
       "out.tar",
       " would replace the root file system out.tar that it is made from"},
  };
  for (bool layers : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (layers ? ", layers" : ""));
      TestDir home, project, outside;
      home.write(".zarnctlcfg.yaml", CONFIG, 0600);
      ::mkdir((home / "tmp").c_str(), 0700);
      // With outside set, the project starts without a package.tar, so the conflict is with the
      // copy the tool would place there, not with a file that already exists.
      const std::string archive = (c.outside ? outside : project) / c.archive;
      ASSERT_TRUE(SmallImage().write(archive));
      // The descriptor's root file system is the name the package would get: --name out gives
      // out.tar, and no --name gives package.tar. The archive is app.tar in these cases, so it is
      // not what collides.
      if (!c.rootfs.empty()) {
        project.write("package.yaml",
                      "descriptor-schema-version: \"2.10\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n"
                      "  type: docker\n  cpuarch: x86_64\n  resources:\n    profile: c1.small\n  startup:\n"
                      "    rootfs: " +
                          c.rootfs + "\n    target: /bin/sh\n");
      }
      // Both records are taken after the archive and the descriptor are written and before the
      // tool starts, so a difference afterwards is the tool's doing. The listing shows added or
      // removed files, the checksum a rewritten archive.
      const std::string before = util::ComputeSHA256Checksum(ReadAll(archive));
      const auto treeBefore = Tree(project.path());

      std::vector<std::string> argv = {ZARN_EXE, "docker", "package", "--skip-signing"};
      if (layers) argv.push_back("--layers");
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      // The relative form, such as "package.tar ." run in the project, names the same file as the
      // absolute form, and the refusal must not depend on the spelling.
      argv.push_back(c.fromProject ? c.archive : archive);
      argv.push_back(c.fromProject ? "." : project.path());
      util::ProcessOptions o;
      o.env["HOME"] = home.path();
      o.env["TMPDIR"] = home / "tmp";
      if (c.fromProject) o.cwd = project.path();
      auto r = util::RunProcess(argv, o);
      ASSERT_TRUE(r.ok()) << r.error().Text();

      EXPECT_EQ(r->exitCode, 1) << r->out << r->err;
      EXPECT_NE(r->out.find(c.message), std::string::npos) << r->out;
      EXPECT_EQ(r->out.find("Package docker image"), std::string::npos) << r->out;
      EXPECT_EQ(util::ComputeSHA256Checksum(ReadAll(archive)), before);
      EXPECT_EQ(Tree(project.path()), treeBefore);
      EXPECT_TRUE(Tree(home / "tmp").empty());
    }
  }
}

}  // namespace
}  // namespace zarn

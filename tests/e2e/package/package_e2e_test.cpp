// Runs build/zarnctl package as a user would, with HOME and TMPDIR in a fresh folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/archive.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"
#include "../e2e_env.hpp"

namespace zarn {
namespace {

using testing::ReadAll;
using testing::TestDir;

constexpr const char* CONFIG =
    "global:\n  version: \"1.0\"\n  active: default\n  debug: false\nauthor:\n  name: e2e\n  link: \"\"\n"
    "profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, api_prefix: /api/v1/hosting/, url_scheme: https}}\n";

class PackageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".zarnctlcfg.yaml", CONFIG, 0600);
    ::mkdir((home / "tmp").c_str(), 0700);
  }
  util::ProcessResult zarnctl(const std::vector<std::string>& args) { return e2e::RunZarnctl(home, args); }
  std::vector<std::string> tarNames(const std::string& archive) {
    auto r = util::RunProcess({"tar", "-tf", archive});
    std::vector<std::string> out;
    std::string s = r.ok() ? r->out : "";
    size_t i = 0;
    while (i < s.size()) {
      size_t j = s.find('\n', i);
      out.push_back(s.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  void expectNoLeftovers() {
    std::vector<std::string> left;
    EXPECT_FALSE(util::WalkTree(home / "tmp", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (w.rel.empty()) return util::WalkAction::Continue;
      left.push_back(w.rel);
      return util::WalkAction::SkipDir;
    }));
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left.front());
  }

  // Writes size bytes: random data in the first random bytes, a hole after it.
  void makeFile(const std::string& path, size_t size, size_t random) {
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/urandom", O_RDONLY);
    std::vector<char> buf(1 << 20);
    for (size_t done = 0; done < random;) {
      size_t n = std::min(buf.size(), random - done);
      ASSERT_EQ(::read(in, buf.data(), n), static_cast<ssize_t>(n));
      ASSERT_EQ(::write(out, buf.data(), n), static_cast<ssize_t>(n));
      done += n;
    }
    ASSERT_EQ(::ftruncate(out, static_cast<off_t>(size)), 0);
    ::close(in);
    ::close(out);
  }

  // Packages a generated project of total bytes and checks the peak memory of the process.
  void packageLargeProject(size_t total) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's own memory hides the tool's";
#endif
    std::string proj = home / "big";
    ASSERT_FALSE(e2e::CopyExample("paas", proj));
    const size_t files = 4;
    for (size_t i = 0; i < files; ++i) {
      // Half of each file is random (incompressible), half a hole (compresses to nothing).
      makeFile(proj + "/data" + std::to_string(i) + ".bin", total / files, total / files / 2);
    }
    auto r = zarnctl({"package", "--use-targz", proj});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_LT(r.maxRssKiB, 64 * 1024) << "peak resident memory in KiB";
    RecordProperty("peak_rss_kib", std::to_string(r.maxRssKiB));
    auto names = tarNames(proj + "/package.tar.gz");
    EXPECT_EQ(names.back(), "artifacts.tar.gz") << "the largest member comes last";
    expectNoLeftovers();
  }

  // zarnctl bounded by a generous time-out, for inputs that could hang it.
  util::ProcessResult zarnctlBounded(const std::vector<std::string>& args) { return e2e::RunZarnctl(home, args, 120); }
  std::string example(const std::string& name) {
    std::string proj = home / name;
    EXPECT_FALSE(util::RemoveAll(proj));
    EXPECT_FALSE(e2e::CopyExample(name, proj));
    EXPECT_FALSE(util::RemoveAll(proj + "/package.tar"));
    return proj;
  }
  // Every entry below dir with its kind, mode and content or link target, to compare a project
  // before and after.
  std::set<std::string> snapshot(const std::string& dir) {
    std::set<std::string> out;
    EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      std::string line = w.rel + " " + std::to_string(w.st.st_mode);
      if (S_ISREG(w.st.st_mode)) line += " " + util::ComputeSHA256Checksum(ReadAll(w.path));
      if (S_ISLNK(w.st.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = ::readlink(w.path.c_str(), target.data(), target.size());
        line += " -> " + target.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
      }
      out.insert(line);
      return util::WalkAction::Continue;
    }));
    return out;
  }
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }

  TestDir home;
};

// A project 300 folders deep packages under a limit of 256 open descriptors, and real tools
// verify what it holds.
TEST_F(PackageE2E, AProjectDeeperThanTheDescriptorLimitPackages) {
  std::string proj = example("paas");
  std::string deep = "deep";
  for (int i = 1; i < 300; ++i) deep += "/d";
  home.write("paas/" + deep + "/bottom.txt", "at the bottom\n");
  ASSERT_EQ(::symlink("bottom.txt", (proj + "/" + deep + "/link").c_str()), 0);
  util::ProcessOptions o;
  o.env["HOME"] = home.path();
  o.env["TMPDIR"] = home / "tmp";
  auto r = util::RunProcess({"prlimit", "--nofile=256:256", ZARN_EXE, "package", proj}, o);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->exitCode, 0) << r->out << r->err;
  expectNoLeftovers();
  std::string x = home / "x";
  ::mkdir(x.c_str(), 0755);
  ::mkdir((x + "/a").c_str(), 0755);
  ASSERT_EQ(util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x})->exitCode, 0);
  ASSERT_EQ(util::RunProcess({"tar", "-xzf", x + "/artifacts.tar.gz", "-C", x + "/a"})->exitCode, 0);
  EXPECT_EQ(ReadAll(x + "/a/" + deep + "/bottom.txt"), "at the bottom\n");
  EXPECT_EQ(ReadAll(x + "/a/" + deep + "/link"), "at the bottom\n");
  for (const auto& [dir, manifest] :
       std::vector<std::pair<std::string, std::string>>{{x, x + "/package.mf"}, {x + "/a", x + "/artifacts.mf"}}) {
    SCOPED_TRACE(manifest);
    std::string text = ReadAll(manifest), sums;
    if (dir != x) {
      EXPECT_NE(text.find("SHA256(" + deep + "/bottom.txt)= "), std::string::npos) << text;
    }
    for (size_t i = 0; i < text.size();) {
      size_t j = text.find('\n', i);
      std::string line = text.substr(i, j - i);
      size_t close = line.rfind(")= ");
      ASSERT_NE(close, std::string::npos) << line;
      sums += line.substr(close + 3) + "  " + line.substr(7, close - 7) + "\n";
      i = j + 1;
    }
    util::ProcessOptions in;
    in.cwd = dir;
    in.input = sums;
    auto check = util::RunProcess({"sha256sum", "--strict", "-c", "-"}, in);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(check->exitCode, 0) << check->out << check->err;
  }
}

// levels folders "d", one below the other, in dir, and name holding text in the last: each is
// made from the one above, so that the chain may be deeper than a path can name.
void MakeChain(const std::string& dir, int levels, const std::string& name, const std::string& text) {
  util::UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at.valid()) << dir;
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0) << std::strerror(errno);
    at.Reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.valid()) << std::strerror(errno);
  }
  util::UniqueFd f(::openat(at.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(f.valid()) << std::strerror(errno);
  ASSERT_EQ(::write(f.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The walk keeps its own stack: on a stack of 1 MiB (ulimit -s 1024) a project 1,800 folders deep
// packages, and one 3,000 deep, whose paths outgrow what the system takes, fails for that reason.
TEST_F(PackageE2E, ADeepProjectOnASmallStackPackagesOrFailsForItsLongPaths) {
  struct Case {
    int levels;
    int exitCode;
    std::string err;  // in the output of a failed run
  };
  for (const Case& c : std::vector<Case>{{1800, 0, ""}, {3000, 1, "Error: File name too long. Unable to read "}}) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels");
    std::string proj = example("paas");
    // rm walks below a path's bound, which RemoveAll cannot.
    struct Gone {
      std::string path;
      ~Gone() { (void)util::RunProcess({"rm", "-rf", path}); }
    } gone{proj};
    ASSERT_NO_FATAL_FAILURE(MakeChain(proj, c.levels, "bottom.txt", "at the bottom\n"));
    util::ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["TMPDIR"] = home / "tmp";
    auto r = util::RunProcess({"prlimit", "--stack=1048576:1048576", ZARN_EXE, "package", proj}, o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->exitCode, c.exitCode) << r->out.substr(0, 2000) << r->err.substr(0, 2000);
    expectNoLeftovers();
    if (c.exitCode != 0) {
      EXPECT_NE((r->out + r->err).find(c.err), std::string::npos) << r->out.substr(0, 2000);
      continue;
    }
    std::string x = home / "x";
    ASSERT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    ASSERT_EQ(util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x})->exitCode, 0);
    std::string bottom = "d";
    for (int i = 1; i < c.levels; ++i) bottom += "/d";
    bottom += "/bottom.txt";
    EXPECT_NE(ReadAll(x + "/artifacts.mf").find("SHA256(" + bottom + ")= "), std::string::npos);
    auto listed = util::RunProcess({"tar", "-tzf", x + "/artifacts.tar.gz"});
    ASSERT_TRUE(listed.ok());
    EXPECT_NE(listed->out.find(bottom + "\n"), std::string::npos);
  }
}

// A link is a link entry whatever its target, resolved in the project; the manifest follows it to
// a regular file only.
TEST_F(PackageE2E, LinkTable) {
  std::string fifo = home / "outside.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string name, link, target;
    int exitCode;
    std::string message;  // on the screen
  };
  std::vector<Case> cases = {
      {"absolute to a file", "abs", "/etc/passwd", 0, ""},
      {"relative inside", "alias.py", "app.py", 0, ""},
      {"dangling", "gone", "missing.py", 1, "Error: No such file or directory. Unable to open link gone -> missing.py"},
      {"escaping through the staging layout", "esc", "../artifacts/app.py", 1,
       "Error: No such file or directory. Unable to open link esc -> ../artifacts/app.py"},
      {"to a FIFO", "pipe", fifo, 1, "Error: link pipe -> " + fifo + " leads to a named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string proj = example("paas");
    ASSERT_EQ(::symlink(c.target.c_str(), (proj + "/" + c.link).c_str()), 0);
    auto r = zarnctlBounded({"package", proj});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    expectNoLeftovers();
    if (c.exitCode != 0) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Failed to create inner artifacts file"), std::string::npos) << r.out;
      EXPECT_FALSE(util::Exists(proj + "/package.tar"));
      continue;
    }
    std::string x = home / "x";
    EXPECT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    ASSERT_EQ(util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x})->exitCode, 0);
    auto listing = util::RunProcess({"tar", "-tvzf", x + "/artifacts.tar.gz"});
    ASSERT_TRUE(listing.ok());
    std::string entry;
    for (size_t i = 0; i < listing->out.size();) {
      size_t j = listing->out.find('\n', i);
      std::string line = listing->out.substr(i, j - i);
      if (line.find(" " + c.link + " -> ") != std::string::npos) entry = line;
      i = j == std::string::npos ? listing->out.size() : j + 1;
    }
    EXPECT_EQ(entry.substr(0, 1), "l") << listing->out;
    EXPECT_NE(entry.find(" 0 "), std::string::npos) << "a link ships no bytes: " << entry;
    EXPECT_EQ(entry.substr(entry.size() - (c.link + " -> " + c.target).size()), c.link + " -> " + c.target);
    std::string resolved = c.target[0] == '/' ? c.target : proj + "/" + c.target;
    EXPECT_NE(ReadAll(x + "/artifacts.mf")
                  .find("SHA256(" + c.link + ")= " + util::ComputeSHA256Checksum(ReadAll(resolved)) + "\n"),
              std::string::npos);
  }
}

TEST_F(PackageE2E, NamesThatWouldOverwriteInputsOrLeaveTheProjectAreRefused) {
  struct Case {
    std::string example, name, userFile, message;
  };
  for (const auto& c : std::vector<Case>{
           {"rootfs-lxc", "rootfs", "", "Invalid package name \"rootfs\": rootfs.tar is an input of the package"},
           {"paas", "data", "data.tar", "Invalid package name \"data\": data.tar is an input of the package"},
           {"paas", "../x", "", "Invalid package name \"../x\": the name must be a plain file name"},
           {"paas", "..", "", "Invalid package name \"..\": the name must be a plain file name"},
       }) {
    SCOPED_TRACE(c.name);
    std::string proj = example(c.example);
    if (!c.userFile.empty()) home.write(c.example + "/" + c.userFile, "the user's own file");
    auto before = snapshot(proj);
    auto r = zarnctl({"package", "--name", c.name, proj});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(proj), before) << "the project is unchanged";
    EXPECT_FALSE(util::Exists(home / "x.tar"));
    EXPECT_FALSE(util::Exists(home / "..tar"));
    expectNoLeftovers();
  }
}

// An unpacked package: the example's descriptor and package-level files beside an inner archive
// of members (a member with a link target is a symbolic link).
struct InnerMember {
  std::string name, content, link;
};

std::string writeUnpacked(TestDir& home, const std::string& dirName, const std::string& descriptor,
                          const std::vector<InnerMember>& members) {
  std::string proj = home / dirName;
  EXPECT_FALSE(util::RemoveAll(proj));
  ::mkdir(proj.c_str(), 0755);
  home.write(dirName + "/package.yaml", descriptor);
  home.write(dirName + "/package_config.ini",
             ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package_config.ini"));
  home.write(dirName + "/package.mf", "SHA256(package.yaml)= 00\n");
  auto w = util::TarWriter::CreateFile(proj + "/artifacts.tar.gz");
  EXPECT_TRUE(w.ok());
  for (const auto& m : members) {
    util::TarHeader h;
    h.name = m.name;
    h.mtime = 1700000000;
    if (!m.link.empty()) {
      h.type = util::TarType::Symlink;
      h.linkname = m.link;
    }
    EXPECT_FALSE(util::WriteContentsToTar(**w, h, m.content));
  }
  EXPECT_FALSE((*w)->Close());
  return proj;
}

// A failed run of an unpacked package, whether the unpacking itself fails or a later step does,
// leaves the project byte for byte as it was and writes nothing outside it; no member takes the
// place of a file the project holds.
TEST_F(PackageE2E, AFailedRunOfAnUnpackedPackageLeavesTheProjectAsItWas) {
  const std::string paas = ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package.yaml");
  const std::string lxc = ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/rootfs-lxc/package.yaml");
  const std::vector<InnerMember> app = {{"app.py", "print(1)\n", ""}, {"lib/greeting.py", "G = 1\n", ""}};
  auto with = [&](std::vector<InnerMember> extra) {
    auto m = app;
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  };
  std::string noise;
  for (int i = 0; noise.size() < (1u << 20); ++i) noise += std::to_string(i * 7919 % 104729) + ",";
  struct Case {
    std::string name;
    std::string descriptor;
    std::vector<InnerMember> members;
    std::vector<std::string> args;
    std::string message;
    bool metadataDir = false;  // the project holds a ".metadata" folder
    bool cutShort = false;     // the inner archive ends in the middle of a member
  };
  const std::string inTheWay = "would replace the one already there. Refusing to extract it";
  std::vector<Case> cases = {
      {"descriptor member links outside",
       paas,
       with({{"package.yaml", "", "../outside.yaml"}}),
       {},
       "Error: the archive's package.yaml " + inTheWay},
      {"descriptor member is a file",
       paas,
       with({{"package.yaml", "x: 1\n", ""}}),
       {},
       "the archive's package.yaml " + inTheWay},
      {"member inside the project's metadata folder",
       paas,
       with({{".metadata/extra", "x", ""}}),
       {},
       "the archive's .metadata " + inTheWay,
       true},
      {"inner archive breaks off midway", paas, with({{"big.txt", noise, ""}, {"z.py", "z", ""}}), {}, "", false, true},
      {"root file system missing after unpacking",
       lxc,
       app,
       {},
       "Rootfs file doesn't exist in the package directory: rootfs.tar"},
      {"package name is an unpacked member",
       paas,
       with({{"data.tar", "d", ""}}),
       {"--name", "data"},
       "Invalid package name \"data\": data.tar is an input of the package"},
      {"builder refuses the descriptor",
       "descriptor-schema-version: \"2.10\"\ninfo:\n  name: x\n",
       app,
       {},
       "Error in validating the project directory"},
  };
  home.write("outside.yaml", "the user's file outside the project\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string proj = writeUnpacked(home, "unpacked", c.descriptor, c.members);
    if (c.metadataDir) {
      ::mkdir((proj + "/.metadata").c_str(), 0700);
      home.write("unpacked/.metadata/own", "the project's own");
    }
    if (c.cutShort) {
      ASSERT_EQ(
          ::truncate((proj + "/artifacts.tar.gz").c_str(), util::FileSize(proj + "/artifacts.tar.gz").value() / 2), 0);
    }
    auto before = snapshot(proj);
    std::vector<std::string> args = {"package"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(proj);
    auto r = zarnctl(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(proj), before) << r.out;
    EXPECT_EQ(ReadAll(home / "outside.yaml"), "the user's file outside the project\n");
    expectNoLeftovers();
  }
}

// The run that succeeds keeps the unpacked members in the project and removes the inner archive;
// the package holds the members and not the archive put aside.
TEST_F(PackageE2E, ASuccessfulRunOfAnUnpackedPackageRemovesTheInnerArchive) {
  std::string proj =
      writeUnpacked(home, "unpacked", ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package.yaml"),
                    {{"app.py", "print(1)\n", ""}, {"lib/greeting.py", "G = 1\n", ""}, {"lib/g", "", "greeting.py"}});
  auto r = zarnctl({"package", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  auto left = names(proj);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"app.py", "lib", "package.mf", "package.tar", "package.yaml",
                                            "package_config.ini"}));
  EXPECT_EQ(ReadAll(proj + "/lib/greeting.py"), "G = 1\n");
  std::string x = home / "x";
  ::mkdir(x.c_str(), 0755);
  auto untar = util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x});
  ASSERT_TRUE(untar.ok() && untar->ok());
  EXPECT_EQ(tarNames(x + "/artifacts.tar.gz"), (std::vector<std::string>{"app.py", "lib/g", "lib/greeting.py"}));
  expectNoLeftovers();
}

TEST_F(PackageE2E, AnEarlierPackageOfTheSameNameIsReplacedAndNotPackaged) {
  std::string proj = example("paas");
  ASSERT_EQ(zarnctl({"package", "--name", "app", proj}).exitCode, 0);
  auto r = zarnctl({"package", "--name", "app", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string x = home / "x";
  ::mkdir(x.c_str(), 0755);
  auto untar = util::RunProcess({"tar", "-xf", proj + "/app.tar", "-C", x});
  EXPECT_TRUE(untar.ok() && untar->ok());
  EXPECT_EQ(tarNames(x + "/artifacts.tar.gz"), (std::vector<std::string>{"app.py", "greeting.py"}));
}

TEST_F(PackageE2E, ADescriptorThatIsNotARegularFileEndsThroughCheck) {
  for (const std::string kind : {"folder", "fifo"}) {
    SCOPED_TRACE(kind);
    std::string proj = home / ("p-" + kind);
    ::mkdir(proj.c_str(), 0755);
    if (kind == "folder") {
      ::mkdir((proj + "/package.yaml").c_str(), 0755);
    } else {
      ::mkfifo((proj + "/package.yaml").c_str(), 0644);
    }
    home.write("p-" + kind + "/main.py", "x\n");
    auto r = zarnctlBounded({"package", "--skip-schema-validation", proj});
    EXPECT_EQ(r.exitCode, 255) << r.out;
    EXPECT_NE(r.out.find("a package descriptor must be a regular file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Package generated at"), std::string::npos) << r.out;
    EXPECT_FALSE(util::Exists(proj + "/package.tar"));
    expectNoLeftovers();
  }
}

TEST_F(PackageE2E, KeysAndCertificatesMustBeSmallRegularFiles) {
  std::string fifo = home / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  home.write("key.pem", "not parsed before both are read\n");
  struct Case {
    std::string name, key, cert;
  };
  for (const auto& c : std::vector<Case>{{"key is a FIFO", fifo, home / "key.pem"},
                                         {"certificate is /dev/zero", home / "key.pem", "/dev/zero"}}) {
    SCOPED_TRACE(c.name);
    std::string proj = example("paas");
    auto r = zarnctlBounded({"package", "--rsa-key", c.key, "--certificate", c.cert, proj});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("keys and certificates must be regular files of at most 1 MiB"), std::string::npos) << r.out;
    EXPECT_FALSE(util::Exists(proj + "/package.tar"));
    expectNoLeftovers();
  }
}

// The project's metadata is refused at once, by its own path, when it is no small regular file:
// a link to a FIFO would block the read for good and one to /dev/zero never end it.
TEST_F(PackageE2E, MetadataThatIsNoSmallRegularFileIsRefusedAtOnce) {
  std::string fifo = home / "meta.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& target : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(target);
    std::string proj = example("paas");
    ASSERT_EQ(::symlink(target.c_str(), (proj + "/.package.metadata").c_str()), 0);
    auto r = zarnctlBounded({"package", proj});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("read " + proj +
                         "/.package.metadata: not a regular file; the package metadata must be a regular file of JSON"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(util::Exists(proj + "/package.tar"));
    expectNoLeftovers();
  }
}

// A manifest line has no way to carry a line end: such a name, of a file or of a folder, is
// refused by name before anything is written, and the project stays as it was.
TEST_F(PackageE2E, ANameWithALineEndIsRefusedWithNothingWritten) {
  struct Case {
    std::string file, shown;
  };
  const std::string forged = "z)= " + std::string(64, '0') + "\nSHA256(app.py";
  for (const auto& c : std::vector<Case>{{"new\nline", "\"new\\nline\""},
                                         {forged, "\"z)= " + std::string(64, '0') + "\\nSHA256(app.py\""},
                                         {"carriage\rreturn", "\"carriage\\rreturn\""},
                                         {"folder\nname/inside.py", "\"folder\\nname\""}}) {
    SCOPED_TRACE(c.shown);
    std::string proj = example("paas");
    home.write("paas/" + c.file, "x\n");
    const auto before = snapshot(proj);
    auto r = zarnctlBounded({"package", proj});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Error: " + c.shown + " holds a line end."), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(proj), before) << "no package and nothing else in the project";
    expectNoLeftovers();
  }
}

// A package name up to the file system's longest (255 bytes with ".tar") is written, and only
// the package is added to the project; a longer one fails and leaves nothing.
TEST_F(PackageE2E, APackageNameUpToTheLongestFileNameIsWritten) {
  for (size_t bytes : {5u, 243u, 244u, 250u, 255u, 256u}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    std::string proj = example("paas");
    const auto before = snapshot(proj);
    const std::string file = std::string(bytes - 4, 'p') + ".tar";
    auto r = zarnctlBounded({"package", "--name", file, proj});
    if (bytes > 255) {
      EXPECT_NE(r.exitCode, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("File name too long"), std::string::npos) << r.out;
      EXPECT_EQ(snapshot(proj), before) << "nothing is added to the project";
    } else {
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(tarNames(proj + "/" + file).front(), "package.yaml");
      ASSERT_FALSE(util::RemoveAll(proj + "/" + file));
      EXPECT_EQ(snapshot(proj), before) << "only the package is added to the project";
    }
    expectNoLeftovers();
  }
}

// A UTF-8 name goes into both archives without a record GNU tar does not know, so extracting
// the package says nothing and gives the name's own bytes.
TEST_F(PackageE2E, AUtf8NameExtractsWithGnuTarSilently) {
  const std::string name =
      "\xc3\xbcn\xc3\xaf"
      "c\xc3\xb8"
      "d\xc3\xa9.txt";
  std::string proj = example("paas");
  home.write("paas/" + name, "letters\n");
  home.write("paas/.metadata/" + name, "in the outer archive\n");
  auto r = zarnctl({"package", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  TestDir x, y;
  auto outer = util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x.path()});
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->exitCode, 0);
  EXPECT_EQ(outer->err, "");
  EXPECT_EQ(ReadAll(x / (".metadata/" + name)), "in the outer archive\n");
  auto inner = util::RunProcess({"tar", "-xzf", x / "artifacts.tar.gz", "-C", y.path()});
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->exitCode, 0);
  EXPECT_EQ(inner->err, "");
  EXPECT_EQ(ReadAll(y / name), "letters\n");
}

// SIGINT while the package itself is being written: the clean-up registry runs, the process ends
// by the signal, nothing is left behind, and the next run packages no temporary file. The run is
// stopped while the system tar fills the temporary package, so the signal is known to arrive
// before the rename, however the threads are scheduled once it goes on.
TEST_F(PackageE2E, AnInterruptDuringTheFinalWriteLeavesNothing) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "too slow under the sanitizer";
#endif
  std::string proj = example("paas");
  makeFile(proj + "/data.bin", 96u << 20, 96u << 20);
  auto before = snapshot(proj);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A test run in the background of a shell inherits SIGINT ignored, which the tool keeps.
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    ::execl(ZARN_EXE, ZARN_EXE, "package", "--use-targz", proj.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto writing = [&]() -> std::string {
    for (const auto& n : names(proj)) {
      struct stat st {};
      if (n.rfind(".package.tar.gz.tmp-", 0) == 0 && ::stat((proj + "/" + n).c_str(), &st) == 0 && st.st_size > 0)
        return n;
    }
    return "";
  };
  bool stopped = false;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (!writing().empty()) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      stopped = WIFSTOPPED(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!stopped) ::kill(pid, SIGKILL);
  ASSERT_TRUE(stopped) << "the final write was never seen";
  ASSERT_FALSE(writing().empty());
  ASSERT_FALSE(util::Exists(proj + "/package.tar.gz"));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w == pid && !WIFEXITED(status) && !WIFSIGNALED(status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(snapshot(proj), before) << "nothing is left in the project";
  expectNoLeftovers();

  // A temporary file that a kill -9 left behind is not packaged.
  EXPECT_FALSE(util::RemoveAll(proj + "/data.bin"));
  home.write("paas/.package.tar.gz.tmp-Ab12Cd", "partial");
  auto r = zarnctl({"package", "--use-targz", proj});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string x = home / "x";
  ::mkdir(x.c_str(), 0755);
  auto untar = util::RunProcess({"tar", "-xzf", proj + "/package.tar.gz", "-C", x});
  EXPECT_TRUE(untar.ok() && untar->ok());
  EXPECT_EQ(tarNames(x + "/artifacts.tar.gz"), (std::vector<std::string>{"app.py", "greeting.py"}));
}

// An ending signal to the tool alone (as a supervisor sends it) while the system tar unpacks the
// inner archive of an unpacked package: the tar, which got no signal, is ended and waited for
// before its extraction folder goes, so that it never writes into the project afterwards; the tool
// ends by the signal and the project is as it was. A fake tar first on PATH writes into its folder,
// hands its pid through a FIFO, then goes on as the case says (this process is the subreaper of
// what the tool leaves, so a tar still running after the tool ended would come here).
TEST_F(PackageE2E, AnEndingSignalDuringTheUnpackingEndsTheTarFirst) {
  const std::string descriptor = ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package.yaml");
  const std::string bin = home / "bin", ready = home / "ready", never = home / "never";
  ::mkdir(bin.c_str(), 0755);
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);  // nobody writes it: reading it waits for ever
  const std::string keepWriting = "i=0; while :; do i=$(((i + 1) % 64)); : >\"$dir/f$i\" 2>/dev/null; done";
  struct Case {
    std::string name;
    std::string then;  // what the fake tar does once it is ready
  };
  const std::vector<Case> cases = {
      {"writing", keepWriting},
      {"writing, deaf to SIGTERM (ended by SIGKILL)", "trap '' TERM; " + keepWriting},
      {"waiting for its input", ": <" + never},
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string proj;
  for (const auto& c : cases) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.name + ", signal " + std::to_string(sig));
      proj = writeUnpacked(home, "unpacked", descriptor, {{"app.py", "print(1)\n", ""}, {"lib/g.py", "G = 1\n", ""}});
      auto before = snapshot(proj);
      home.write("bin/tar",
                 "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -C ] && dir=$2; shift; done\n: >\"$dir/first\"\n"
                 "echo $$ >" +
                     ready + "\n" + c.then + "\n",
                 0755);
      const int readyFd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(readyFd, 0);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      const pid_t pid = e2e::StartZarnctl({"package", proj}, home.path(), home / "tmp", null, bin + ":/usr/bin:/bin");
      ::close(null);
      ASSERT_GT(pid, 0);
      std::string said;
      pollfd p{readyFd, POLLIN, 0};
      // The bound only keeps a broken run from hanging the test.
      while (said.find('\n') == std::string::npos && ::poll(&p, 1, 120000) > 0) {
        char buf[32];
        ssize_t n = ::read(readyFd, buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
      }
      ::close(readyFd);
      int status = 0;
      if (said.find('\n') == std::string::npos) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the fake tar never ran";
      }
      const pid_t tar = std::stoi(said);
      ASSERT_EQ(::kill(pid, sig), 0);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      // The tool reaped the tar, or left it ended (a zombie that came here); still running, it
      // would have come here alive.
      int tarStatus = 0;
      const pid_t ended = ::waitpid(tar, &tarStatus, WNOHANG);
      if (ended == 0) {
        ADD_FAILURE() << "the tar was still running when the tool ended";
        ::kill(tar, SIGKILL);
        ::waitpid(tar, &tarStatus, 0);
      } else if (ended < 0) {
        EXPECT_EQ(errno, ECHILD);
        EXPECT_NE(::kill(tar, 0), 0) << "the tar runs on";
      }
      EXPECT_EQ(snapshot(proj), before);
      expectNoLeftovers();
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  // The next run, with the system's tar, packages the project.
  auto r = zarnctl({"package", proj});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Under the sanitizer, with leak detection on whatever the environment says: a successful package
// run leaks nothing (a leak report would end it with 1 after its last line).
TEST_F(PackageE2E, ASanitizedPackageRunLeaksNothing) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "leaks are detected in the sanitized build only";
#endif
  const std::string paas = ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package.yaml");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool unpacked;
  };
  for (const auto& c :
       std::vector<Case>{{"plain", {}, false}, {"gzip", {"--use-targz"}, false}, {"unpacked", {}, true}}) {
    SCOPED_TRACE(c.name);
    std::string proj =
        c.unpacked ? writeUnpacked(home, "unpacked", paas, {{"app.py", "print(1)\n", ""}}) : example("paas");
    std::vector<std::string> argv = {ZARN_EXE, "package"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back(proj);
    util::ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["TMPDIR"] = home / "tmp";
    o.env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1";
    auto r = util::RunProcess(argv, o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
    EXPECT_EQ(r->err.find("LeakSanitizer"), std::string::npos) << r->err;
  }
}

// The descriptor's bounds, with the peak memory of each run. The largest descriptor accepted:
// 4 MiB and close to the node cap, a long text and many tiny keys. The files are written in
// pieces: a child's peak counts the peak of the process it was forked from.
TEST_F(PackageE2E, DescriptorBoundsHoldBeforeParsingAndParsingStaysSmall) {
  constexpr size_t MAX_BYTES = 4u << 20;
  constexpr size_t MAX_NODES = 10000;
  // The example's descriptor with a free-form member under depends-on, which the schema allows.
  auto writeDescriptor = [](const std::string& path, size_t keys, size_t size) {
    std::string head = ReadAll(std::string(ZARN_SOURCE_DIR) + "/examples/paas/package.yaml") +
                       "  depends-on:\n    packages: []\n    extra:\n";
    for (size_t i = 0; i < keys; ++i) head += "      k" + std::to_string(i) + ": v\n";
    head += "      pad: \"";
    size_t pad = size > head.size() + 2 ? size - head.size() - 2 : 0;
    e2e::WritePadded(path, head, pad, "\"\n");
  };
  struct Case {
    std::string name;
    size_t keys, size;  // size 0: as small as the keys make it
    int exitCode;
    std::string message;  // "" when the package is built
  };
  std::vector<Case> cases = {
      {"largest accepted", MAX_NODES / 2 - 40, MAX_BYTES, 0, ""},
      {"one byte over the size", 10, MAX_BYTES + 1, 255,
       "larger than 4 MiB; a package descriptor must be a regular file of at most 4 MiB"},
      {"over the node cap", MAX_NODES / 2, 0, 1,
       "the YAML document holds more than 10000 nodes, aliases expanded; a package descriptor holds a few "
       "hundred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string proj = example("paas");
    writeDescriptor(proj + "/package.yaml", c.keys, c.size);
    if (c.size > 0) {
      auto written = util::FileSize(proj + "/package.yaml");
      ASSERT_TRUE(written.ok()) << written.error().Text();
      ASSERT_EQ(*written, int64_t(c.size));
    }
    auto r = zarnctl({"package", proj});
    RecordProperty("peak_rss_kib_" + std::to_string(&c - cases.data()), std::to_string(r.maxRssKiB));
    std::cout << c.name << ": peak " << r.maxRssKiB << " KiB\n";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (c.message.empty()) {
      EXPECT_TRUE(util::Exists(proj + "/package.tar"));
#ifndef __SANITIZE_ADDRESS__
      EXPECT_LT(r.maxRssKiB, 64 * 1024) << "peak resident memory in KiB";
#endif
    } else {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
      EXPECT_FALSE(util::Exists(proj + "/package.tar"));
    }
    expectNoLeftovers();
  }
}

// A small tmpfs, unmounted when the scope ends.
struct Tmpfs {
  std::string dir;
  bool mounted = false;
  Tmpfs(const std::string& at, const std::string& options) : dir(at) {
    ::mkdir(dir.c_str(), 0755);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// A full file system, wherever it bites, ends the command with the system's reason on the screen
// and leaves neither the project changed nor anything in TMPDIR.
TEST_F(PackageE2E, AFullDiskIsReportedWithItsReason) {
  {
    Tmpfs probe(home / "probe", "size=64k");
    if (!probe.mounted) GTEST_SKIP() << "mounting a tmpfs failed: " << std::strerror(errno);
  }
  size_t exampleEntries = 0;
  EXPECT_FALSE(util::WalkTree(std::string(ZARN_SOURCE_DIR) + "/examples/paas",
                              [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
                                if (!w.rel.empty() && w.rel != "package.tar") ++exampleEntries;
                                return util::WalkAction::Continue;
                              }));
  struct Case {
    std::string name;
    bool stagingOnDisk;   // the tmpfs is TMPDIR; else it holds the project
    std::string options;  // of the tmpfs
    size_t data;          // random bytes added to the project
    std::vector<std::string> flags;
  };
  // Inodes: the mount's root, the project folder and its entries, so no new file fits.
  std::string noInode = "size=1m,nr_inodes=" + std::to_string(exampleEntries + 2);
  std::vector<Case> cases = {
      {"the package does not fit", false, "size=1m", 600000, {}},
      {"the package does not fit, system tar", false, "size=1m", 600000, {"--use-targz"}},
      {"no file can be created for the package", false, noInode, 0, {"--use-targz"}},
      // The project's files are read where they lie; a gzip package has its inner archive written
      // in the staging folder first.
      {"the inner archive does not fit in the staging folder", true, "size=1m", 1200000, {"--use-targz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(util::RemoveAll(home / "disk"));
    Tmpfs disk(c.stagingOnDisk ? home / "tmp" : home / "disk", c.options);
    ASSERT_TRUE(disk.mounted) << std::strerror(errno);
    std::string proj = c.stagingOnDisk ? example("paas") : home / "disk/paas";
    if (!c.stagingOnDisk) {
      ASSERT_FALSE(e2e::CopyExample("paas", proj));
      EXPECT_FALSE(util::RemoveAll(proj + "/package.tar"));
    }
    if (c.data > 0) makeFile(proj + "/data.bin", c.data, c.data);
    auto before = snapshot(proj);
    std::vector<std::string> args = {"package"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(proj);
    auto r = zarnctl(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    // The line that names the file carries its reason too.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Unable to create file") != std::string::npos) {
        EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(r.out.find("Package generated"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(proj), before) << "the project is unchanged";
    expectNoLeftovers();
  }
}

TEST_F(PackageE2E, PackagesTheExampleProjects) {
  struct Case {
    std::string example;
    std::vector<std::string> inner;
  };
  for (const auto& c : std::vector<Case>{{"paas", {"app.py", "greeting.py"}}, {"rootfs-lxc", {"rootfs.tar"}}}) {
    SCOPED_TRACE(c.example);
    std::string proj = home / c.example;
    ASSERT_FALSE(e2e::CopyExample(c.example, proj));
    EXPECT_FALSE(util::RemoveAll(proj + "/package.tar"));
    auto r = zarnctl({"package", proj});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is valid under schema version 2.10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Package generated at " + proj + "/package.tar"), std::string::npos) << r.out;
    auto names = tarNames(proj + "/package.tar");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "package.yaml");
    std::string x = home / "x";
    EXPECT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    auto untar = util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x});
    EXPECT_TRUE(untar.ok() && untar->ok());
    EXPECT_EQ(tarNames(x + "/artifacts.tar.gz"), c.inner);
    expectNoLeftovers();
  }
}

TEST_F(PackageE2E, AMissingProjectIsAFailedCommand) {
  auto r = zarnctl({"package", home / "missing"});
  EXPECT_NE(r.out.find("Invalid source directory " + home / "missing"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

// Standard output on a full device: what the command printed (in non-interactive mode, its
// report) is lost, so a command that did its work still fails; other statuses stay.
TEST_F(PackageE2E, OutputThatCannotBeWrittenFailsTheCommand) {
  std::string proj = example("paas");
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"--non-interactive-mode", "package", "--skip-signing", proj}, 1},
      {{"errorcodes"}, 1},
      {{"--help"}, 1},
      {{"package"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int full = ::open("/dev/full", O_WRONLY);
      if (full < 0) ::_exit(126);
      ::dup2(full, 1);
      ::dup2(err[1], 2);
      ::close(err[0]);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
      std::vector<std::string> args = c.args;
      std::vector<char*> argv = {const_cast<char*>(ZARN_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ZARN_EXE, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    std::string stderrText;
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) stderrText.append(buf, static_cast<size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 126) << "no /dev/full";
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << stderrText;
    if (c.exitCode == 1) {
      EXPECT_EQ(stderrText, "Error: Unable to write to standard output\n");
    }
  }
  EXPECT_TRUE(util::Exists(proj + "/package.tar")) << "the package itself was made";
}

TEST_F(PackageE2E, PeakMemoryStaysBoundedOnA200MiBProject) { packageLargeProject(200u << 20); }

// The full-size case is slow; run it with ZARN_BENCH=1.
TEST_F(PackageE2E, PeakMemoryStaysBoundedOnA1GiBProject) {
  if (!std::getenv("ZARN_BENCH")) GTEST_SKIP() << "set ZARN_BENCH=1 to run the 1 GiB case";
  packageLargeProject(1u << 30);
}

}  // namespace
}  // namespace zarn

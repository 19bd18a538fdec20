// Runs build/zarnctl package as a user would, with HOME and TMPDIR in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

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
  util::ProcessResult zarnctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZARN_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["TMPDIR"] = home / "tmp";
    auto r = util::RunProcess(argv, o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : util::ProcessResult{};
  }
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
    util::WalkTree(home / "tmp", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (w.rel.empty()) return util::WalkAction::Continue;
      left.push_back(w.rel);
      return util::WalkAction::SkipDir;
    });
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
    ASSERT_FALSE(util::CopyFolder(std::string(ZARN_SOURCE_DIR) + "/examples/paas", proj, {}));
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

  TestDir home;
};

TEST_F(PackageE2E, PackagesTheExampleProjects) {
  struct Case {
    std::string example;
    std::vector<std::string> inner;
  };
  for (const auto& c : std::vector<Case>{{"paas", {"app.py", "greeting.py"}}, {"rootfs-lxc", {"rootfs.tar"}}}) {
    SCOPED_TRACE(c.example);
    std::string proj = home / c.example;
    ASSERT_FALSE(util::CopyFolder(std::string(ZARN_SOURCE_DIR) + "/examples/" + c.example, proj, {}));
    util::RemoveAll(proj + "/package.tar");
    auto r = zarnctl({"package", proj});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("is valid under schema version 2.10"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Package generated at " + proj + "/package.tar"), std::string::npos) << r.out;
    auto names = tarNames(proj + "/package.tar");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "package.yaml");
    std::string x = home / "x";
    util::RemoveAll(x);
    ::mkdir(x.c_str(), 0755);
    util::RunProcess({"tar", "-xf", proj + "/package.tar", "-C", x});
    EXPECT_EQ(tarNames(x + "/artifacts.tar.gz"), c.inner);
    expectNoLeftovers();
  }
}

TEST_F(PackageE2E, AMissingProjectIsAFailedCommand) {
  auto r = zarnctl({"package", home / "missing"});
  EXPECT_NE(r.out.find("Invalid source directory " + home / "missing"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(PackageE2E, PeakMemoryStaysBoundedOnA200MiBProject) { packageLargeProject(200u << 20); }

// The full-size case is slow; run it with ZARN_BENCH=1.
TEST_F(PackageE2E, PeakMemoryStaysBoundedOnA1GiBProject) {
  if (!std::getenv("ZARN_BENCH")) GTEST_SKIP() << "set ZARN_BENCH=1 to run the 1 GiB case";
  packageLargeProject(1u << 30);
}

}  // namespace
}  // namespace zarn

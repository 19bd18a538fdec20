// The bytes of a built package: a fixed project of many small files and a few large ones must
// give the same inner archive and manifests on every build, and the outer archive must be laid
// out exactly as the tar writer lays out its members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "builder_fixture.hpp"
#include "fixtures/log_capture.hpp"
#include "packaging/package.hpp"
#include "util/archive.hpp"
#include "util/checksum.hpp"

namespace zarn::packaging {
namespace {

using testing::BuilderTest;
using testing::DefaultArgs;
using testing::ExpectManifestVerifies;
using testing::MINIMAL_YAML;
using testing::ReadAll;
using testing::RunTool;

// xorshift64: the same bytes on every machine.
class Bytes {
 public:
  explicit Bytes(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::string noise(size_t n) {
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(next() >> 56);
    return out;
  }
  std::string text(size_t n) {
    static const char* words[] = {"def ",          "return ", "self",
                                  ".value",        " = ",     "(x)",
                                  ":\n    ",       "\n",      "import os\n",
                                  "# note\n",      "0",       "1",
                                  "class Item:\n", "None",    "for i in range(8):\n"};
    std::string out;
    while (out.size() < n) out += words[next() % (sizeof(words) / sizeof(words[0]))];
    out.resize(n);
    return out;
  }

 private:
  uint64_t s_;
};

// Small files across folders (one empty), files on either side of the gzip block and read
// chunk sizes, a random and a repetitive file of several megabytes, a link, an executable.
std::string fixedProject(const zarn::testing::TestDir& work) {
  Bytes b(0x5eed);
  work.write("project/package.yaml", MINIMAL_YAML);
  work.write("project/package_config.ini", "[a]\nb=1\n");
  work.write("project/.metadata/notes.txt", "meta\n");
  work.write("project/app.py", "print('hi')\n", 0750);
  work.write("project/lib/empty.py", "");
  for (int i = 0; i < 300; ++i) {
    std::string name = "project/lib/p" + std::to_string(i / 50) + "/m" + std::to_string(i) + ".py";
    work.write(name, b.text(b.next() % 20000));
  }
  work.write("project/data/block.bin", b.noise(512 * 1024));
  work.write("project/data/chunk.txt", b.text((1 << 20) + 1));
  work.write("project/data/noise.bin", b.noise(3 << 20));
  work.write("project/data/corpus.txt", b.text(3 << 20));
  ::symlink("../app.py", (work / "project/lib/app-link.py").c_str());
  return work / "project";
}

std::string fileSha(const std::string& path) {
  auto d = util::FileSHA256ChecksumOfPath(path);
  EXPECT_TRUE(d.ok());
  return d.ok() ? *d : "";
}

TEST_F(BuilderTest, AFixedProjectGivesTheKnownInnerArchiveAndManifests) {
  std::string src = fixedProject(work);
  GenerateArgs a = DefaultArgs(src);
  a.defFileInfoHeader = true;
  auto out = GenerateZarnPackage(a);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::string x = work / "x";
  ::mkdir(x.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xf", *out, "-C", x}).exitCode, 0);

  EXPECT_EQ(fileSha(x + "/artifacts.tar.gz"), "358887ee9e5c1dde1da253c06842e192d244ee05818f768cc0ed893ad63f47a4");
  EXPECT_EQ(fileSha(x + "/artifacts.mf"), "0d08af547f45c98ac21c0057b74adcac64d302cda22e9fa2761f94ce69828993");
  EXPECT_EQ(RunTool({"tar", "-tf", *out}).out,
            "package.yaml\npackage_config.ini\n.metadata/notes.txt\n.package.metadata\npackage.mf\nartifacts.mf\n"
            "artifacts.tar.gz\n");
  ExpectManifestVerifies(x, "package.mf");
  std::string inner = x + "/inner";
  ::mkdir(inner.c_str(), 0755);
  ASSERT_EQ(RunTool({"tar", "-xzf", x + "/artifacts.tar.gz", "-C", inner}).exitCode, 0);
  ExpectManifestVerifies(inner, "../artifacts.mf");
}

// Every member read back and written again through the plain tar writer gives the same file:
// headers, data, padding and the end of the archive.
TEST_F(BuilderTest, TheOuterArchiveIsLaidOutAsTheTarWriterLaysItOut) {
  std::string src = fixedProject(work);
  testing::Keys keys(work);
  struct Case {
    std::string name;
    bool defHeaders;
    bool sign;
  };
  for (const Case& c :
       std::vector<Case>{{"file headers", false, false}, {"default headers", true, false}, {"signed", false, true}}) {
    SCOPED_TRACE(c.name);
    GenerateArgs a = DefaultArgs(src);
    a.defFileInfoHeader = c.defHeaders;
    if (c.sign) {
      a.rsakey = keys.pkcs8;
      a.cert = keys.cert;
    }
    fixtures::LogCapture log;
    auto out = GenerateZarnPackage(a);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_TRUE(log.has("Artifacts archive written in place")) << log.all();
    std::string again = work / "again.tar";
    {
      auto r = util::TarReader::Open(*out);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      auto w = util::TarWriter::CreateFile(again);
      ASSERT_TRUE(w.ok()) << w.error().Text();
      util::TarHeader h;
      for (;;) {
        auto more = (*r)->Next(h);
        ASSERT_TRUE(more.ok()) << more.error().Text();
        if (!*more) break;
        ASSERT_FALSE(util::WriteTarfileToTar(**w, h, **r));
      }
      ASSERT_FALSE((*w)->Close());
    }
    EXPECT_TRUE(ReadAll(again) == ReadAll(*out)) << "the rewritten archive differs";
    EXPECT_EQ(fileSha(again), fileSha(*out));
  }
}

// The staged tree must look like a copy made now, whatever the project's own times: the
// entries carry the build's time and owner, and the project's files stay as they were. A
// set-group-ID TMPDIR gives its group to every copy, nested and lifted ones and links included.
TEST_F(BuilderTest, StagedEntriesCarryTheTimeAndOwnerOfACopy) {
  std::string src = fixedProject(work);
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  for (const char* rel : {"app.py", "data/noise.bin", "lib/p0/m0.py", ".metadata/notes.txt"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + rel).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::string before = fileSha(src + "/data/noise.bin");
  const passwd* pw = ::getpwuid(::geteuid());
  std::string me = pw ? pw->pw_name : "";
  struct Case {
    std::string name, tmp;
    gid_t gid;
  };
  std::vector<Case> cases = {{"TMPDIR of the process's group", work / "tmp", ::getegid()}};
  // Only root may give a folder a group it is not in.
  const gid_t other = ::getegid() + 4242;
  std::string sgid = work / "sgid";
  ::mkdir(sgid.c_str(), 0700);
  if (::chown(sgid.c_str(), static_cast<uid_t>(-1), other) == 0 && ::chmod(sgid.c_str(), 02700) == 0) {
    cases.push_back({"set-group-ID TMPDIR", sgid, other});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TMPDIR", c.tmp.c_str(), 1);
    time_t start = ::time(nullptr);
    auto out = GenerateZarnPackage(DefaultArgs(src));
    time_t end = ::time(nullptr);
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    std::string x = work / "x";
    EXPECT_FALSE(util::RemoveAll(x));
    ::mkdir(x.c_str(), 0755);
    ASSERT_EQ(RunTool({"tar", "-xf", *out, "-C", x}).exitCode, 0);

    for (const std::string& archive : {*out, x + "/artifacts.tar.gz"}) {
      SCOPED_TRACE(archive);
      auto r = util::TarReader::Open(archive);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      util::TarHeader h;
      int seen = 0;
      for (;;) {
        auto more = (*r)->Next(h);
        ASSERT_TRUE(more.ok()) << more.error().Text();
        if (!*more) break;
        SCOPED_TRACE(h.name);
        ++seen;
        EXPECT_GE(h.mtime, start - 1);
        EXPECT_LE(h.mtime, end + 1);
        EXPECT_EQ(h.uid, static_cast<int64_t>(::geteuid()));
        EXPECT_EQ(h.gid, static_cast<int64_t>(c.gid));
        EXPECT_EQ(h.uname, me);
        if (h.name == "app.py") {
          EXPECT_EQ(h.mode, 0750);
        }
      }
      EXPECT_GT(seen, 5);
    }

    struct stat st {};
    ASSERT_EQ(::stat((src + "/data/noise.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_EQ(st.st_nlink, 1u) << "no link to the project's file is left behind";
    EXPECT_EQ(fileSha(src + "/data/noise.bin"), before);
    ASSERT_EQ(::lstat((src + "/.metadata/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_TRUE(tmpLeftovers().empty());
    std::vector<std::string> left;
    EXPECT_FALSE(util::WalkTree(c.tmp, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
      if (!w.rel.empty()) left.push_back(w.rel);
      return util::WalkAction::Continue;
    }));
    EXPECT_TRUE(left.empty());
  }
}

}  // namespace
}  // namespace zarn::packaging

/*
 * Checks how package metadata is read, changed and written back, which inputs are refused and in
 * what words, and how sizes and image references become text. The BuilderTest cases put a
 * .package.metadata file in a folder under the work directory, hand that folder to
 * ParsePackageMetaFile, and compare the resulting JSON or error text. Some of them also change
 * logging settings reached through free functions, so the non-interactive mode is switched back
 * within its test. The last case works on plain values and needs no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "builder_fixture.hpp"
#include "packaging/package_meta.hpp"

namespace zarn::packaging {
namespace {

using testing::BuilderTest;
using testing::ReadAll;

TEST_F(BuilderTest, MetadataKeepsForeignKeysAndIsWrittenCompactAndSorted) {
  work.write(
      "m/.package.metadata",
      R"({"zeta": {"b": 2, "a": "x<y&z>"}, "packageInfo": "old", "n": 1.5e-7, "big": 123456789012345678901234})");
  auto pm = ParsePackageMetaFile(work / "m");
  ASSERT_TRUE(pm.ok()) << pm.error().Text();
  (*pm)["packageInfo"] = {{"k", "v"}};
  // The write returns an error value that tests true on failure, so ASSERT_FALSE means it
  // succeeded.
  ASSERT_FALSE(WritePackageMetaFile(work / "m", *pm));
  EXPECT_EQ(
      ReadAll(work / "m/.package.metadata"),
      R"({"big":1.2345678901234569e+23,"n":1.5e-7,"packageInfo":{"k":"v"},"zeta":{"a":"x\u003cy\u0026z\u003e","b":2}})");
}

TEST_F(BuilderTest, MetadataReadingEdgeCases) {
  // Nothing is written to this folder here: absent metadata reads as an empty object, not as an
  // error.
  auto none = ParsePackageMetaFile(work / "empty");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nlohmann::json::object());
  work.write("null/.package.metadata", "null");
  EXPECT_EQ(*ParsePackageMetaFile(work / "null"), nlohmann::json::object());
  logging::Log().SetLevel(1);
  // A value of another kind is named in the tool's own words, with the file it came from.
  struct Kind {
    std::string text, error;
  };
  for (const auto& k :
       std::vector<Kind>{{"[]", ".package.metadata: the metadata must be a JSON object, not an array"},
                         {"\"x\"", ".package.metadata: the metadata must be a JSON object, not a string"},
                         {"7", ".package.metadata: the metadata must be a JSON object, not a number"},
                         {"true", ".package.metadata: the metadata must be a JSON object, not a boolean"}}) {
    SCOPED_TRACE(k.text);
    work.write("kind/.package.metadata", k.text);
    auto pm = ParsePackageMetaFile(work / "kind");
    ASSERT_FALSE(pm.ok());
    EXPECT_EQ(pm.error().Text(), k.error);
  }
  work.write("bad/.package.metadata", "{");
  EXPECT_FALSE(ParsePackageMetaFile(work / "bad").ok());
}

TEST_F(BuilderTest, AnUndecodableMetadataIsReportedAsItIsPrinted) {
  work.write("bad/.package.metadata", "{");
  // The two spaces before the path are part of the expected message.
  const std::string start = "Error unmarshalling packageMetaFile  " + work / "bad/.package.metadata" + " ";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ParsePackageMetaFile(work / "bad").ok());
  std::string printed = ::testing::internal::GetCapturedStdout();
  size_t at = printed.find(start);
  // Must stop here when the text is absent, since substr with npos as its start would throw.
  ASSERT_NE(at, std::string::npos) << printed;
  // Cuts out the message alone, dropping whatever precedes it on the line and the newline after
  // it.
  printed = printed.substr(at, printed.find('\n', at) - at);
  logging::SetNonInteractiveMode(true);
  logging::ResetLog();
  EXPECT_FALSE(ParsePackageMetaFile(work / "bad").ok());
  std::vector<std::string> reported = logging::Log().NewEntry()->DebugMessages;
  // Switched back before the assertions below, because a failing ASSERT leaves the test at once
  // and would skip it.
  logging::SetNonInteractiveMode(false);
  auto line = std::find_if(reported.begin(), reported.end(),
                           [](const std::string& m) { return m.starts_with("Error unmarshalling"); });
  ASSERT_NE(line, reported.end());
  EXPECT_EQ(*line, printed) << "the report keeps the path and the error apart";
}

// The read is bounded, not only the parse: a file above 16 MiB or a folder is refused before a
// byte is read, with its path; one of exactly 16 MiB is read. (A FIFO and /dev/zero, which
// would hang a regression, are run under a time-out in the end-to-end tests.)
TEST_F(BuilderTest, MetadataThatIsNoSmallRegularFileIsRefusedUnread) {
  logging::Log().SetLevel(1);
  // Truncate extends the two-byte file to the wanted size without the test writing that many
  // bytes. A failing ASSERT in here leaves only the lambda, not the test.
  auto sized = [&](const std::string& dir, int64_t size) {
    std::string p = work.write(dir + "/.package.metadata", "{}");
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  };
  sized("large", MAX_PACKAGE_META_BYTES + 1);
  ASSERT_EQ(::mkdir((work / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work / "folder/.package.metadata").c_str(), 0755), 0);
  struct Case {
    std::string dir, error;
  };
  for (const auto& c :
       std::vector<Case>{{"large", "larger than 16 MiB; the package metadata must be a regular file of JSON"},
                         {"folder", "is a directory; the package metadata must be a regular file of JSON"}}) {
    SCOPED_TRACE(c.dir);
    const std::string path = work / (c.dir + "/.package.metadata");
    auto pm = ParsePackageMetaFile(work / c.dir);
    ASSERT_FALSE(pm.ok());
    EXPECT_EQ(pm.error().Text(), "read " + path + ": " + c.error);
    // The check without parsing must refuse the same files in the same words.
    util::Error checked = CheckPackageMetaFile(work / c.dir);
    EXPECT_EQ(checked.Text(), pm.error().Text());
  }
  std::string atBound(static_cast<size_t>(MAX_PACKAGE_META_BYTES), ' ');
  // The object is exactly 9 characters and replaces 9 spaces, so the size stays at the bound; the
  // trailing spaces are whitespace that JSON allows.
  atBound.replace(0, 9, R"({"k":"v"})");
  work.write("bound/.package.metadata", atBound);
  auto pm = ParsePackageMetaFile(work / "bound");
  ASSERT_TRUE(pm.ok()) << pm.error().Text();
  EXPECT_EQ((*pm)["k"], "v");
  EXPECT_FALSE(CheckPackageMetaFile(work / "bound"));
  EXPECT_FALSE(CheckPackageMetaFile(work / "none"));
}

TEST(PackageMeta, SizesAndImageReferences) {
  // 52428 / 1048576 is 0.04999..., so 0.05 shows rounding where truncation would give 0.04.
  EXPECT_EQ(SizeInMB(52428), "0.05");
  EXPECT_EQ(SizeInMB(0), "0.00");
  EXPECT_EQ(SizeInMB(1048576 * 3 / 2), "1.50");
  struct Case {
    std::string image, name, tag;
  };
  // A colon starts a tag only after the last slash: in registry:5000/app it belongs to the port,
  // so the tag falls back to latest.
  for (const auto& c : std::vector<Case>{{"registry:5000/app:1.0", "registry:5000/app", "1.0"},
                                         {"registry:5000/app", "registry:5000/app", "latest"},
                                         {"app", "app", "latest"},
                                         {"library/app:2", "library/app", "2"}}) {
    SCOPED_TRACE(c.image);
    auto di = DockerInfo(c.image);
    EXPECT_EQ(di["name"], c.name);
    EXPECT_EQ(di["tag"], c.tag);
  }
  auto pi = MakePackageInfo({"/p", 10, 52428});
  EXPECT_EQ(pi["compressedArtifactsSizeInBytes"], "52428");
  EXPECT_EQ(pi["compressedArtifactsSizeInMB"], "0.05");
  std::string on = pi["builtOn"];
  // The value depends on the clock, so only its shape is matched: full weekday name, two-digit day
  // and year, time, then a zone.
  EXPECT_TRUE(std::regex_match(on, std::regex("[A-Z][a-z]+day, \\d\\d-[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+")))
      << on;
}

}  // namespace
}  // namespace zarn::packaging

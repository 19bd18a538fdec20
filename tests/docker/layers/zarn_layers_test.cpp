/*
 * Runs GenerateZarnLayers and CreateLayersMetadata on small Docker images and checks the files
 * they write, mostly by reading them back with GNU tar. A SavedImage is built in memory, changed
 * by the test, written as rootfs.tar by Project, and then packaged by Project::run. The same
 * SavedImage supplies the expected ids, digests and bytes, so changes to it must come before
 * write, and write before run. Project makes its temporary folder the working directory, which
 * lets the relative names rootfs.tar and zarn_layers resolve there. Further tests cover reuse of
 * an earlier output folder, cleaning up after a failure, and links inside the image.
 */
#include "docker/layers/zarn_layers.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "fixtures/log_capture.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/exists.hpp"
#include "util/process.hpp"

namespace zarn::docker {
namespace {

using fixtures::Dir;
using fixtures::File;
using fixtures::LogCapture;
using fixtures::Member;
using fixtures::ReadFileBytes;
using fixtures::Sha256sum;
using fixtures::Symlink;
using json = nlohmann::json;
using util::Error;
using zarn::testing::TestDir;

// Expected back unchanged in layer.json, fraction of a second included.
const std::string CREATED = "2024-03-04T05:06:07.891Z";

// Three history entries but two layers: the entry flagged true has no files, so the layer indexes
// are 0 for bin/ and 1 for etc/. Another topContent changes the bytes of layer 1 and with them its
// digest, while layer 0 stays the same.
fixtures::SavedImage twoLayers(const std::string& topContent = "a=1\n") {
  auto img = fixtures::BuildSavedImage({
      {"/bin/sh -c #(nop) ADD file:4f1d in / ", false, {Dir("bin/"), File("bin/tool", "#!tool", 0755)}},
      {"/bin/sh -c #(nop)  CMD [\"/bin/sh\"]", true},
      {"/bin/sh -c echo a=1 > /etc/conf", false, {Dir("etc/"), File("etc/conf", topContent)}},
  });
  img.config["created"] = CREATED;
  img.config["docker_version"] = "24.0.7";
  return img;
}

// A diff id reads "sha256:" followed by the hex digits; dropping those 7 characters leaves the
// form used in package file names and in layer_list.json.
std::string digestOf(const fixtures::SavedImage& img, size_t k) { return img.diffIds.at(k).substr(7); }

// The argument is appended below "app:", so its lines need an indent of two blanks and a line end.
// The default sets cpuarch, which becomes "arch" in layer.json; passing other lines drops it.
std::shared_ptr<packaging::PackageDescriptor> descriptor(const std::string& app = "  cpuarch: arm64\n") {
  return packaging::ParseYaml(
             "descriptor-schema-version: \"2.2\"\ninfo:\n  name: app\n  version: \"1.0\"\napp:\n"
             "  type: docker\n" +
             app)
      .descriptor;
}

// The project (the working directory while it lives) and the caller's folder for the extracted
// image, emptied before each run.
class Project {
 public:
  // Saves the current working directory before changing it, since the order decides what can be
  // restored later.
  Project() {
    auto saved = util::WorkingDir::Save();
    if (saved.ok()) wd_ = std::move(*saved);
    EXPECT_FALSE(wd_.Change(dir_.path()));
  }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  const std::string& path() const { return dir_.path(); }
  // The name is fixed, so writing a second image replaces the first; tests use this to change the
  // image between two runs.
  bool write(fixtures::SavedImage& img) { return img.write(dir_ / "rootfs.tar"); }
  // The default argument is a temporary that lives until the end of the full expression containing
  // the call, so the reference stays valid for the whole run.
  util::Result<std::string> run(const packaging::PackageDescriptor& desc = *descriptor()) {
    EXPECT_FALSE(util::RemoveContents(extracted_.path()));
    return GenerateZarnLayers("rootfs.tar", extracted_.path(), desc);
  }
  const std::string& extracted() const { return extracted_.path(); }

 private:
  TestDir dir_;
  TestDir extracted_;
  // Declared last on purpose of order: members are destroyed in reverse, so the working directory
  // is given back before the temporary folders are removed.
  util::WorkingDir wd_;
};

// Lists the direct children of dir only, since SkipDir keeps the walk from going down into a
// folder. The root, with its empty rel, has to return Continue or nothing below it would be
// visited. Callers that expect several names sort the result first.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    out.push_back(w.rel);
    return util::WalkAction::SkipDir;
  }));
  return out;
}

// Every file below dir with its bytes, mode and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // The folder itself is included under the empty key. Creating or removing an entry changes a
  // folder's modification time, so two equal snapshots also speak against a file having been added
  // and taken away again in between.
  std::map<std::string, std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    std::ostringstream s;
    // The mode is in octal with its type bits, so a regular file of mode 0644 starts with "100644"
    // and a folder of mode 0755 with "40755".
    s << std::oct << w.st.st_mode << std::dec << " " << w.st.st_mtim.tv_sec << "." << w.st.st_mtim.tv_nsec;
    if (S_ISREG(w.st.st_mode)) s << " " << ReadFileBytes(w.path);
    out[w.rel] = s.str();
    return util::WalkAction::Continue;
  }));
  return out;
}

// `tar -tvzf` lines with the columns separated by one blank.
std::vector<std::string> tarTvzf(const std::string& pkg) {
  // Time zone and locale are fixed so that the printed times can be compared with utc(), whatever
  // the machine is set to.
  util::ProcessOptions o;
  o.env["TZ"] = "UTC";
  o.env["LC_ALL"] = "C";
  auto r = util::RunProcess({"tar", "--full-time", "-tvzf", pkg}, o);
  // A failure comes back as a single line, so the caller's comparison fails and shows the reason.
  if (!r.ok() || !r->ok()) return {"tar failed: " + (r.ok() ? r->err : r.error().Text())};
  std::vector<std::string> out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    // Reading word by word swallows the padding, whose width depends on the lengths of owner and
    // size.
    std::string f, joined;
    while (fields >> f) joined += (joined.empty() ? "" : " ") + f;
    out.push_back(joined);
  }
  return out;
}

// Gives the time as `tar --full-time` prints it under TZ=UTC; 0 becomes "1970-01-01 00:00:00".
std::string utc(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The "user/group" column for files extracted by this process, taken from the effective ids. An id
// without an entry in the user or group database gives an empty name instead of a null
// dereference.
std::string owners() {
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  return std::string(pw ? pw->pw_name : "") + "/" + (gr ? gr->gr_name : "");
}

// Written out by hand instead of through the JSON library, because the tests compare bytes: key
// order and missing blanks count. The size is that of the uncompressed layer.tar. The const_cast
// is there for calling find, and the member found is only read.
std::string expectedLayerJson(const fixtures::SavedImage& img, size_t k, const std::string& dockerId) {
  size_t size = const_cast<fixtures::SavedImage&>(img).find(img.layerTar(k))->content.size();
  return "{\"docker_id\":\"" + dockerId + "\",\"layer_id\":\"" + digestOf(img, k) +
         "\",\"integrity_check_algo\":\"SHA256\",\"arch\":\"arm64\",\"OS\":\"linux\",\"created\":\"" + CREATED +
         "\",\"size\":" + std::to_string(size) + ",\"docker_version\":\"24.0.7\"}";
}

// Repacks a layer package in its own entry order after edit() changed its extracted files.
void repack(const std::string& pkg, const std::function<void(const std::string& dir)>& edit) {
  TestDir work;
  ASSERT_TRUE(util::RunProcess({"tar", "-xzf", pkg, "-C", work.path()})->ok());
  edit(work.path());
  // Folders and the files in them are both listed by name, so without --no-recursion tar would add
  // the files twice. The names are read from pkg while building argv, before the tar command
  // overwrites that same file.
  std::vector<std::string> argv = {"tar", "--no-recursion", "-czf", pkg, "-C", work.path()};
  for (const auto& n : fixtures::GnuTarNames(pkg)) argv.push_back(n);
  ASSERT_TRUE(util::RunProcess(argv)->ok());
}

// Checks one successful run down to the bytes: the list, each package's content, entry order and
// headers, the gzip header, and what is left in the project.
TEST(LayerPackages, TwoLayerImageGivesPackagesMetadataAndList) {
  Project p;
  auto img = twoLayers();
  ASSERT_TRUE(p.write(img));
  LogCapture log;
  auto dir = p.run();
  ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << log.all();
  EXPECT_EQ(*dir, "zarn_layers");
  EXPECT_TRUE(log.success()) << log.all();
  const std::string d0 = digestOf(img, 0), d1 = digestOf(img, 1);
  std::vector<std::string> files = entriesOf(p / "zarn_layers");
  std::sort(files.begin(), files.end());
  // Both sides are sorted because the digests decide which package name comes first.
  std::vector<std::string> want = {d0 + ".tar.gz", d1 + ".tar.gz", "layer_list.json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files, want);
  // Here order does matter: the base layer comes first.
  EXPECT_EQ(ReadFileBytes(p / "zarn_layers/layer_list.json"), "{\"fsLayers\":[\"" + d0 + "\",\"" + d1 + "\"]}");

  for (size_t k : {0, 1}) {
    SCOPED_TRACE(k);
    // Two names for one layer: the id is its folder in the image and inside the package, the
    // digest names the package file.
    const std::string id = img.ids[k];
    const std::string pkg = p / ("zarn_layers/" + digestOf(img, k) + ".tar.gz");
    const std::string layerTar = img.find(img.layerTar(k))->content;
    EXPECT_EQ(Sha256sum(layerTar), digestOf(img, k));
    std::string layerJson = expectedLayerJson(img, k, id);
    EXPECT_EQ(fixtures::GnuTarCat(pkg, "layer.json"), layerJson);
    std::string mf = fixtures::GnuTarCat(pkg, "layer.mf");
    EXPECT_EQ(mf, "SHA256(layer.json)= " + Sha256sum(layerJson));
    // 20 characters of "SHA256(layer.json)= " plus 64 hex digits, so there is no line end after
    // the digest.
    EXPECT_EQ(mf.size(), 84u);
    EXPECT_EQ(fixtures::GnuTarCat(pkg, id + "/layer.tar"), layerTar);
    EXPECT_EQ(fixtures::GnuTarCat(pkg, id + "/VERSION"), "1.0");
    EXPECT_EQ(fixtures::GnuTarCat(pkg, id + "/json"), img.find(id + "/json")->content);

    // Headers of the layer's own items come from the extracted files (modes and times kept,
    // owned by whoever extracted them); the last two are fixed.
    const Member& dirM = *img.find(id + "/");
    const Member& version = *img.find(id + "/VERSION");
    const Member& js = *img.find(id + "/json");
    const Member& tar = *img.find(id + "/layer.tar");
    // Entry order is part of the check: the layer folder, its three files, then layer.json and
    // layer.mf. VERSION has mode 0640 and the others 0644, which shows that modes are carried over
    // from the image instead of being set to one value.
    EXPECT_EQ(tarTvzf(pkg),
              (std::vector<std::string>{
                  "drwxr-xr-x " + owners() + " 0 " + utc(dirM.mtime) + " " + id,
                  "-rw-r----- " + owners() + " 3 " + utc(version.mtime) + " " + id + "/VERSION",
                  "-rw-r--r-- " + owners() + " " + std::to_string(js.content.size()) + " " + utc(js.mtime) + " " + id +
                      "/json",
                  "-rw-r--r-- " + owners() + " " + std::to_string(tar.content.size()) + " " + utc(tar.mtime) + " " +
                      id + "/layer.tar",
                  "-rw-r--r-- 0/0 " + std::to_string(layerJson.size()) + " 1970-01-01 00:00:00 layer.json",
                  "-rw-r--r-- 0/0 84 1970-01-01 00:00:00 layer.mf",
              }));
    // gzip without a file name or a time in its header.
    std::string bytes = ReadFileBytes(pkg);
    // Ten bytes is the length of the fixed gzip header. The first eight are compared: the flag
    // byte is 0, so no name follows, and the four time bytes are 0. The explicit length 8 is
    // needed because the literal contains zero bytes.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  }
  // The working directory is the project's again, and nothing but the output is left in it.
  auto cwd = util::Getwd();
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(util::CleanPath(*cwd), util::CleanPath(p.path()));
  files = entriesOf(p.path());
  std::sort(files.begin(), files.end());
  // The extracted image does not show up here because it goes to the caller's separate folder.
  EXPECT_EQ(files, (std::vector<std::string>{"rootfs.tar", "zarn_layers"}));
}

// The single history entry has no files, so there is nothing to package; the run still succeeds
// and writes an empty array, not null.
TEST(LayerPackages, ImageWithoutLayersListsAnEmptyArray) {
  Project p;
  auto img = fixtures::BuildSavedImage({{"/bin/sh -c #(nop)  CMD [\"/bin/sh\"]", true}});
  ASSERT_TRUE(p.write(img));
  LogCapture log;
  auto dir = p.run();
  ASSERT_TRUE(dir.ok()) << log.all();
  EXPECT_EQ(entriesOf(p / "zarn_layers"), (std::vector<std::string>{"layer_list.json"}));
  EXPECT_EQ(ReadFileBytes(p / "zarn_layers/layer_list.json"), "{\"fsLayers\":[]}");
}

TEST(LayerPackages, IdenticalLayersShareOnePackageListedTwice) {
  Project p;
  std::vector<Member> same = {Dir("srv/"), File("srv/data", "same bytes")};
  auto img = fixtures::BuildSavedImage(
      {{"/bin/sh -c #(nop) ADD a in /srv ", false, same}, {"/bin/sh -c #(nop) ADD b in /srv ", false, same}});
  img.config["created"] = CREATED;
  img.config["docker_version"] = "24.0.7";
  // Preconditions of the test: two different layer ids over one digest. If the ids were equal, the
  // checks below could not tell which layer's package was kept.
  ASSERT_NE(img.ids[0], img.ids[1]);
  ASSERT_EQ(img.diffIds[0], img.diffIds[1]);
  ASSERT_TRUE(p.write(img));
  LogCapture log;
  ASSERT_TRUE(p.run().ok()) << log.all();
  const std::string d = digestOf(img, 0);
  // The list keeps one entry per layer although both point to the same file, so the number and
  // order of layers survive.
  EXPECT_EQ(ReadFileBytes(p / "zarn_layers/layer_list.json"), "{\"fsLayers\":[\"" + d + "\",\"" + d + "\"]}");
  std::vector<std::string> files = entriesOf(p / "zarn_layers");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{d + ".tar.gz", "layer_list.json"}));
  // The later layer's package replaced the earlier one.
  std::string pkg = p / ("zarn_layers/" + d + ".tar.gz");
  EXPECT_EQ(fixtures::GnuTarNames(pkg)[0], img.ids[1]);
  EXPECT_EQ(fixtures::GnuTarCat(pkg, "layer.json"), expectedLayerJson(img, 1, img.ids[1]));
}

// Missing values do not fail the run: arch and docker_version become empty texts, and created
// becomes a time without a fraction, ending in Z or an offset.
TEST(LayerPackages, MissingImageValuesGiveDefaults) {
  Project p;
  auto img = twoLayers();
  img.config.erase("created");
  img.config.erase("docker_version");
  ASSERT_TRUE(p.write(img));
  LogCapture log;
  // This descriptor has no cpuarch, which is what empties "arch".
  ASSERT_TRUE(p.run(*descriptor("  name: x\n")).ok()) << log.all();
  std::string created;
  for (size_t k : {0, 1}) {
    SCOPED_TRACE(k);
    json m = json::parse(fixtures::GnuTarCat(p / ("zarn_layers/" + digestOf(img, k) + ".tar.gz"), "layer.json"));
    EXPECT_EQ(m["arch"], "");
    EXPECT_EQ(m["docker_version"], "");
    std::string c = m["created"];
    EXPECT_TRUE(std::regex_match(c, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << c;
    // The first layer's time is kept and the second is compared with it; a clock read once per
    // layer could differ between the two.
    if (k == 0) created = c;
    EXPECT_EQ(c, created);  // one time for every layer of the run
  }
}

// No image is written, so run finds no rootfs.tar. The returned error is shorter than the logged
// line, which also names the file.
TEST(LayerPackages, MissingRootfsFailsBeforeAnythingIsExtracted) {
  Project p;
  LogCapture log;
  auto dir = p.run();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "Docker rootfs not found");
  EXPECT_TRUE(log.has("Error: Docker rootfs rootfs.tar not found in the project dir")) << log.all();
  EXPECT_TRUE(entriesOf(p.extracted()).empty());
  EXPECT_TRUE(entriesOf(p.path()).empty());
}

// Entries of "Layers" have to look like "<id>/layer.tar" with a real folder name as id. An id such
// as "..", "." or an empty one would lead to a folder other than a layer's own, so these are
// refused before any output exists.
TEST(LayerPackages, ManifestLayersThatNameNoLayerFolderAreRefused) {
  struct Case {
    std::string name;
    json layers;
  };
  std::vector<Case> cases = {
      {"not a list", "abc/layer.tar"},
      {"absent", nullptr},
      {"element not a text", json::array({42})},
      {"climbing out", json::array({"../layer.tar"})},
      {"the image folder itself", json::array({"./layer.tar"})},
      {"empty id", json::array({"/layer.tar"})},
      {"newer layout", json::array({"blobs/sha256/0123"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    auto img = twoLayers();
    // A null in the table stands for a missing key, so the key is erased instead of being set to
    // null.
    if (c.layers.is_null()) {
      img.manifest[0].erase("Layers");
    } else {
      img.manifest[0]["Layers"] = c.layers;
    }
    ASSERT_TRUE(p.write(img));
    LogCapture log;
    auto dir = p.run();
    ASSERT_FALSE(dir.ok());
    EXPECT_TRUE(log.has("Unable to read layers IDs from manifest file in docker image")) << log.all();
    auto entry = logging::Log().NewEntry();
    ASSERT_FALSE(entry->Details.empty());
    // Looks at the last detail only; others may come before it.
    EXPECT_EQ(entry->Details.back()->Code, 1036);
    EXPECT_EQ(entriesOf(p.path()), (std::vector<std::string>{"rootfs.tar"}));
  }
}

// change receives the project after a first successful run and may alter its output or the image;
// reused says whether the second run must keep the existing folder.
struct ReuseCase {
  std::string name;
  std::function<void(Project&, fixtures::SavedImage&)> change;
  bool reused;
};

// Each case packages an image, changes something and packages again. A folder that still matches
// is returned as it is; otherwise a new time-stamped folder is written beside it. In both outcomes
// the existing zarn_layers must stay untouched.
TEST(LayerPackages, ExistingLayersFolderIsReusedOnlyWhenItStillMatches) {
  auto pkgOf = [](Project& p, fixtures::SavedImage& img, size_t k) {
    return p / ("zarn_layers/" + digestOf(img, k) + ".tar.gz");
  };
  auto list = [](Project& p, const std::string& text) {
    ASSERT_FALSE(util::WriteFileAtomic(p / "zarn_layers/layer_list.json", text));
  };
  std::vector<ReuseCase> cases = {
      {"unchanged", [](Project&, fixtures::SavedImage&) {}, true},
      {"manifest with a line end",
       [&](Project& p, fixtures::SavedImage& img) {
         // One line feed after the digest is tolerated, so a layer.mf rewritten by a text tool
         // still counts; the next case shows that a carriage return before it does not.
         repack(pkgOf(p, img, 1), [](const std::string& d) {
           std::string mf = ReadFileBytes(d + "/layer.mf");
           EXPECT_FALSE(util::WriteFileAtomic(d + "/layer.mf", mf + "\n"));
         });
       },
       true},
      {"manifest with CR LF",
       [&](Project& p, fixtures::SavedImage& img) {
         repack(pkgOf(p, img, 1), [](const std::string& d) {
           std::string mf = ReadFileBytes(d + "/layer.mf");
           EXPECT_FALSE(util::WriteFileAtomic(d + "/layer.mf", mf + "\r\n"));
         });
       },
       false},
      {"layer.json edited",
       [&](Project& p, fixtures::SavedImage& img) {
         repack(pkgOf(p, img, 0), [](const std::string& d) {
           std::string js = ReadFileBytes(d + "/layer.json");
           // The replacement has the same length, so the file's size gives nothing away; layer.mf
           // still holds the digest of the old text.
           js.replace(js.find("arm64"), 5, "amd64");
           EXPECT_FALSE(util::WriteFileAtomic(d + "/layer.json", js));
         });
       },
       false},
      {"list empty", [&](Project& p, fixtures::SavedImage&) { list(p, "{\"fsLayers\":[]}"); }, false},
      {"list without fsLayers", [&](Project& p, fixtures::SavedImage&) { list(p, "{}"); }, false},
      {"list names the base layer only",
       [&](Project& p, fixtures::SavedImage& img) { list(p, "{\"fsLayers\":[\"" + digestOf(img, 0) + "\"]}"); }, false},
      {"list in the wrong order",
       [&](Project& p, fixtures::SavedImage& img) {
         // The digests are both right but swapped, so comparing them as a set would not be enough.
         list(p, "{\"fsLayers\":[\"" + digestOf(img, 1) + "\",\"" + digestOf(img, 0) + "\"]}");
       },
       false},
      {"list no JSON", [&](Project& p, fixtures::SavedImage&) { list(p, "not json"); }, false},
      {"package missing", [&](Project& p, fixtures::SavedImage& img) { ::unlink(pkgOf(p, img, 1).c_str()); }, false},
      {"package holds another layer",
       [&](Project& p, fixtures::SavedImage& img) { ASSERT_FALSE(util::CopyFile(pkgOf(p, img, 0), pkgOf(p, img, 1))); },
       false},
      {"image layer changed",
       [](Project& p, fixtures::SavedImage& img) {
         // The caller's image is replaced too, so the digests expected after the second run are
         // those of the new content.
         img = twoLayers("a=2\n");
         ASSERT_TRUE(p.write(img));
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    auto img = twoLayers();
    ASSERT_TRUE(p.write(img));
    LogCapture log;
    ASSERT_TRUE(p.run().ok()) << log.all();
    c.change(p, img);
    // Taken after the change, so that the comparison below sees just what the second run did.
    auto before = snapshot(p / "zarn_layers");
    // Drops the first run's messages; the log checks below are about the second run.
    log.reset();
    auto dir = p.run();
    ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << log.all();
    EXPECT_TRUE(log.has("directory [zarn_layers] already exists in the project dir")) << log.all();
    EXPECT_EQ(snapshot(p / "zarn_layers"), before);
    std::vector<std::string> top = entriesOf(p.path());
    std::sort(top.begin(), top.end());
    if (c.reused) {
      EXPECT_EQ(*dir, "zarn_layers");
      EXPECT_TRUE(log.has("Re-using the layers in the dir:zarn_layers")) << log.all();
      EXPECT_EQ(top, (std::vector<std::string>{"rootfs.tar", "zarn_layers"}));
      continue;
    }
    // The 14 digits are year, month, day, hour, minute and second: 4+2+2+2+2+2.
    EXPECT_TRUE(std::regex_match(*dir, std::regex(R"(zarn_layers_\d{14})"))) << *dir;
    EXPECT_TRUE(log.has("Writing layers to directory " + *dir)) << log.all();
    // No sorting of the expected names is needed: "zarn_layers" is a prefix of the stamped name
    // and therefore sorts before it.
    EXPECT_EQ(top, (std::vector<std::string>{"rootfs.tar", "zarn_layers", *dir}));
    EXPECT_EQ(ReadFileBytes(p / (*dir + "/layer_list.json")),
              "{\"fsLayers\":[\"" + digestOf(img, 0) + "\",\"" + digestOf(img, 1) + "\"]}");
    for (size_t k : {0, 1}) {
      std::string pkg = p / (*dir + "/" + digestOf(img, k) + ".tar.gz");
      EXPECT_EQ(fixtures::GnuTarCat(pkg, "layer.json"), expectedLayerJson(img, k, img.ids[k]));
    }
  }
}

// Takes layer k's archive out of the image while the manifest goes on naming it, so the ids can
// still be read and the failure comes when the layer is packaged.
fixtures::SavedImage withoutLayerTar(size_t k) {
  auto img = twoLayers();
  std::string name = img.layerTar(k);
  img.entries.erase(
      std::remove_if(img.entries.begin(), img.entries.end(), [&](const Member& m) { return m.name == name; }),
      img.entries.end());
  return img;
}

// The folder created by the failing run has to go in both settings. Beside an earlier zarn_layers
// that is the new folder alone, and the earlier one must stay the same down to its times.
TEST(LayerPackages, LayerWithoutArchiveFailsAndRemovesTheNewFolder) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "beside an earlier zarn_layers" : "fresh project");
    Project p;
    std::map<std::string, std::string> before;
    if (earlier) {
      auto good = twoLayers();
      ASSERT_TRUE(p.write(good));
      LogCapture first;
      ASSERT_TRUE(p.run().ok()) << first.all();
      before = snapshot(p / "zarn_layers");
    }
    auto img = withoutLayerTar(1);
    ASSERT_TRUE(p.write(img));
    LogCapture log;
    auto dir = p.run();
    ASSERT_FALSE(dir.ok());
    EXPECT_FALSE(log.success());
    EXPECT_TRUE(log.has("Failed to open docker layer archive")) << log.all();
    auto entry = logging::Log().NewEntry();
    // Exactly one detail: the cleanup must not report an error of its own.
    ASSERT_EQ(entry->Details.size(), 1u);
    EXPECT_EQ(entry->Details[0]->Code, 1032);
    EXPECT_EQ(entry->Details[0]->Context["Layer docker Id"], img.ids[1]);
    EXPECT_EQ(entry->Details[0]->Context["file"], "");
    std::vector<std::string> top = entriesOf(p.path());
    std::sort(top.begin(), top.end());
    if (earlier) {
      EXPECT_EQ(top, (std::vector<std::string>{"rootfs.tar", "zarn_layers"}));
      EXPECT_EQ(snapshot(p / "zarn_layers"), before);
    } else {
      EXPECT_EQ(top, (std::vector<std::string>{"rootfs.tar"}));
    }
  }
}

TEST(LayerPackages, TakenTimeStampedNameFailsWithoutASecondAttempt) {
  Project p;
  auto img = twoLayers();
  ASSERT_TRUE(p.write(img));
  LogCapture log;
  ASSERT_TRUE(p.run().ok()) << log.all();
  // An empty list makes the folder unusable for the image, which forces the second run to ask for
  // a time-stamped name.
  ASSERT_FALSE(util::WriteFileAtomic(p / "zarn_layers/layer_list.json", "{\"fsLayers\":[]}"));
  auto before = snapshot(p / "zarn_layers");
  // Every name of the next two minutes is taken (and a second back, for a clock at its edge).
  std::time_t now = std::time(nullptr);
  // Covers 122 seconds, so the run meets a taken name even on a slow machine. The names are built
  // from local time.
  for (std::time_t t = now - 1; t <= now + 120; ++t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "zarn_layers_%Y%m%d%H%M%S", &tm);
    ::mkdir((p / buf).c_str(), 0755);
  }
  size_t taken = entriesOf(p.path()).size();
  log.reset();
  auto dir = p.run();
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(log.has("Failed to create directory")) << log.all();
  EXPECT_EQ(snapshot(p / "zarn_layers"), before);
  // The count is unchanged, so no folder was made under another name.
  EXPECT_EQ(entriesOf(p.path()).size(), taken);
  for (const auto& e : entriesOf(p.path())) {
    // The underscore at the end leaves out zarn_layers itself, which does have content. The
    // folders taken beforehand must still exist and be empty: the run may neither write into them
    // nor remove them.
    if (e.starts_with("zarn_layers_")) {
      EXPECT_TRUE(entriesOf(p / e).empty()) << e;
    }
  }
}

struct LinkCase {
  std::string name;
  std::function<void(fixtures::SavedImage&, const std::string& outside)> change;
  size_t layer;         // the layer whose folder holds the link
  std::string item;     // the link in it ("": the folder itself)
  std::string message;  // empty: packaged
};

// Overwrites the entry where it stands, so its position in the archive is kept. The ASSERT guards
// the dereference, but on failure it leaves this helper only, not the calling test.
void makeLink(fixtures::SavedImage& img, const std::string& name, const std::string& target) {
  Member* m = img.find(name);
  ASSERT_NE(m, nullptr) << name;
  *m = Symlink(name, target);
}

// A link is followed when it ends at a file of the image; one that leads outside, to a folder or
// to nothing fails the run and leaves no output folder.
TEST(LayerPackages, LinksInALayerFolderLeadOnlyToFilesOfTheImage) {
  const std::string header = "Failed to get tar file header info";
  std::vector<LinkCase> cases = {
      {"layer archive linked to another layer's",
       [](fixtures::SavedImage& img, const std::string&) { makeLink(img, img.layerTar(1), "../" + img.layerTar(0)); },
       1, "layer.tar", ""},
      {"absolute link out of the image",
       [](fixtures::SavedImage& img, const std::string& outside) { makeLink(img, img.ids[1] + "/VERSION", outside); },
       1, "VERSION", header},
      {"relative link climbing out",
       [](fixtures::SavedImage& img, const std::string&) {
         // More steps up than the folder is deep; at the file system's root a further ".." stays
         // there, so the path ends at /etc/passwd wherever the image was extracted.
         makeLink(img, img.ids[0] + "/json", "../../../../../../../../../../etc/passwd");
       },
       0, "json", header},
      {"link to a folder of the image",
       [](fixtures::SavedImage& img, const std::string&) { makeLink(img, img.ids[0] + "/json", "../" + img.ids[1]); },
       0, "json", header},
      {"link to nothing",
       [](fixtures::SavedImage& img, const std::string&) { makeLink(img, img.layerTar(1), "missing.tar"); }, 1,
       "layer.tar", header},
      {"layer folder is a link",
       [](fixtures::SavedImage& img, const std::string&) {
         std::string id = img.ids[1];
         // The entries below the layer's folder are removed first, so that the id stands in the
         // archive for the link alone and not for a folder too.
         img.entries.erase(std::remove_if(img.entries.begin(), img.entries.end(),
                                          [&](const Member& m) { return m.name.starts_with(id + "/"); }),
                           img.entries.end());
         img.entries.insert(img.entries.begin(), Symlink(id, img.ids[0]));
       },
       1, "", "Failed to stat Docker layer directory"},
  };
  TestDir elsewhere;
  std::string outside = elsewhere.write("secret.txt", "not part of the image");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    auto img = twoLayers();
    c.change(img, outside);
    ASSERT_TRUE(p.write(img));
    LogCapture log;
    auto dir = p.run();
    if (c.message.empty()) {
      ASSERT_TRUE(dir.ok()) << dir.error().Text() << "\n" << log.all();
      // Followed: the package holds the target's bytes as a regular file.
      const std::string d0 = digestOf(img, 0);
      // Layer 1 now has layer 0's bytes and hence its digest, so the list names it twice and one
      // package serves both.
      EXPECT_EQ(ReadFileBytes(p / "zarn_layers/layer_list.json"), "{\"fsLayers\":[\"" + d0 + "\",\"" + d0 + "\"]}");
      std::string pkg = p / ("zarn_layers/" + d0 + ".tar.gz");
      EXPECT_EQ(fixtures::GnuTarCat(pkg, img.layerTar(1)), img.find(img.layerTar(0))->content);
      auto lines = tarTvzf(pkg);
      // Six entries as usual: the folder, VERSION, json, layer.tar, layer.json and layer.mf. Index
      // 3 is layer.tar, and tar starts its line with "-" for a regular file, where a link would
      // give "l".
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[3].substr(0, 1), "-");
      continue;
    }
    ASSERT_FALSE(dir.ok());
    EXPECT_TRUE(log.has(c.message)) << log.all();
    // The error has to name the link as "<id>/<item>", or just the id when the layer's folder
    // itself is the link.
    std::string named = img.ids[c.layer] + (c.item.empty() ? "" : "/" + c.item);
    EXPECT_NE(dir.error().Text().find(named), std::string::npos) << dir.error().Text();
    EXPECT_EQ(entriesOf(p.path()), (std::vector<std::string>{"rootfs.tar"}));
  }
}

// CreateLayersMetadata copies the image tree but leaves out what is called layer.tar, at the top
// of a layer folder and deeper. Links follow the same rule as in the packages: one to a file of
// the image is copied as that file, the others are refused.
TEST(LayerPackages, DockerMetadataIsTheImageWithoutLayerArchives) {
  struct Case {
    std::string name;
    // An empty link adds none. An empty target stands for the file outside, whose path is known
    // only once its temporary folder exists.
    std::string link, target;  // a link added to the image tree
    bool refused;
  };
  std::vector<Case> cases = {
      {"no link", "", "", false},
      {"link to a file of the image", "latest.json", "manifest.json", false},
      {"link out of the image", "leak", "", true},
      {"link to a folder of the image", "layer0", "abc", true},
      {"link to nothing", "dangling", "nothing-here", true},
      {"link named layer.tar is left out", "abc/sub/layer.tar", "/etc/passwd", false},
  };
  TestDir elsewhere;
  std::string outside = elsewhere.write("secret.txt", "not part of the image");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir src, project;
    src.write("manifest.json", "[{}]");
    src.write("cfg.json", "{}");
    src.write("abc/VERSION", "1.0", 0640);
    src.write("abc/json", "{\"id\":\"abc\"}");
    src.write("abc/layer.tar", "layer bytes");
    src.write("abc/sub/layer.tar", "deeper layer bytes");
    src.write("abc/sub/keep", "kept");
    if (!c.link.empty()) {
      ::unlink((src / c.link).c_str());
      // symlink fails on an existing path, which is why abc/sub/layer.tar, written above, is
      // unlinked first; for the other links there is nothing to remove.
      ASSERT_EQ(::symlink((c.target.empty() ? outside : c.target).c_str(), (src / c.link).c_str()), 0);
    }
    ::mkdir((project / "docker_metadata").c_str(), 0755);
    LogCapture log;
    Error err = CreateLayersMetadata(src.path(), project / "docker_metadata");
    if (c.refused) {
      ASSERT_TRUE(err);
      // A prefix test again, as the cause follows this text. The / binds tighter than +, so
      // project / "docker_metadata" is joined into one path before it is appended.
      EXPECT_EQ(err.Text().rfind("Unable to copy " + src.path() + "to " + project / "docker_metadata", 0), 0u)
          << err.Text();
      EXPECT_NE(err.Text().find(c.link), std::string::npos) << err.Text();
      // A refusal leaves nothing half copied: the target is empty again, though the folder itself,
      // made by the caller, remains.
      EXPECT_TRUE(entriesOf(project / "docker_metadata").empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    std::map<std::string, std::string> got;
    EXPECT_FALSE(
        util::WalkTree(project / "docker_metadata", [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
          if (!w.rel.empty())
            got[w.rel] = S_ISREG(w.st.st_mode) ? ReadFileBytes(w.path) : S_ISDIR(w.st.st_mode) ? "dir" : "other";
          return util::WalkAction::Continue;
        }));
    // abc/sub is expected although its layer.tar is left out, since folders are copied for their
    // own sake and it also holds keep.
    std::map<std::string, std::string> want = {
        {"manifest.json", "[{}]"},        {"cfg.json", "{}"}, {"abc", "dir"},          {"abc/VERSION", "1.0"},
        {"abc/json", "{\"id\":\"abc\"}"}, {"abc/sub", "dir"}, {"abc/sub/keep", "kept"}};
    if (c.link == "latest.json") want["latest.json"] = "[{}]";
    EXPECT_EQ(got, want);
  }
}

// The target has to exist beforehand: the call fails when it is missing and does not create it.
TEST(LayerPackages, DockerMetadataNeedsBothFolders) {
  TestDir src;
  LogCapture log;
  Error err = CreateLayersMetadata(src.path(), src / "docker_metadata");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "File not found");
  EXPECT_TRUE(log.has("Failed to find one or both of source and target directories")) << log.all();
  EXPECT_FALSE(util::Exists(src / "docker_metadata"));
}

}  // namespace
}  // namespace zarn::docker

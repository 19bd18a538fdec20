#pragma once
// The package builder's own steps that live in files of their own: staging the project and
// foreseeing where the inner archive's data will lie in the package.
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packaging/archive_writers.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {

// What stageTree puts into dst.
enum class Staging {
  Everything,
  // Only the root's ZarnFiles() names, which the build lifts to the staging root; the rest is
  // listed to be read where it lies, without a system call per file that changes a file system.
  LiftedOnly,
  // The rest, into the dst that LiftedOnly filled.
  AllButLifted,
};

struct StageOptions {
  bool links = false;
  CopyStamps* stamps = nullptr;
  Staging what = Staging::Everything;
  // With LiftedOnly (and stamps): the entries left in the project, in walk order, as a walk of
  // the staged tree would have met them: the root (as dst) first, then the project's paths with
  // their status; a link's carries the time and owner of a link made in dst.
  std::vector<FileInfo>* listed = nullptr;
};

// Fills dst (which must not exist, but with AllButLifted) from the project tree: folders and
// files keep their modes, links are recreated with the same text. With links, files are
// hard-linked (copied across file systems), which never touches the project's own entries. The
// staging folder is skipped when it lies inside the project.
// With stamps, a readable file is hard-linked rather than copied where the file system allows,
// and stamps records the time and owner a copy would have had, for the archive headers; a
// listed file gets its stamp too and must be readable now. The walk makes the folders and
// links; the files follow on a few threads, and of the errors, the one of the entry the walk met
// first is returned.
util::Error stageTree(const std::string& src, const std::string& dst, const std::string& stagingRoot,
                      const StageOptions& opts);
// Called by stageTree once the project is listed and before a file of it is read (null: none).
void SetAfterListingHookForTesting(void (*hook)());
// The regular file that the link at rel below root, whose text is text, leads to inside root,
// opened beneath it for reading (no link followed on the way) with its status in *st and its
// path below root in *inside; else the LinkedFileRefused that names rel.
util::Result<util::UniqueFd> OpenLinkedFileInside(const util::WalkedRoot& root, const std::string& rel,
                                                  const std::string& text, struct stat* st, std::string* inside);

// What the outer archive's members will be, foreseen before the inner archive is written.
struct OuterForecast {
  std::string stagingRoot;
  std::vector<std::string> innerNames;  // what artifacts.mf will list
  std::string source;
  int64_t uncompressed = 0;
  bool skipMetadata = false;
  bool skipCertFile = false;
  std::optional<int64_t> signatureSize;  // of the package.cert this run writes
  std::vector<std::string> excludeFiles, excludeDirs;
  const CopyStamps* stamps = nullptr;
};

// Where the data of artifacts.tar.gz will start in the outer archive: the headers and padded
// data of the members sorted before it. A wrong forecast costs only the copy it saves; none is
// made where a link comes first.
std::optional<int64_t> foreseeArtifactsOffset(OuterForecast f);

// The inner archive written straight into the package's temporary file, at the offset where
// its member's data will lie, so that the outer archive need not copy it.
struct InPlaceArtifacts {
  util::TempName tmp;
  int64_t at = 0;
  int64_t size = 0;
  util::UniqueFd fd;
  ino_t ino = 0;
  ~InPlaceArtifacts() {
    fd.Reset();
    if (tmp.ok()) ::unlink(tmp.path().c_str());
  }
};

std::unique_ptr<InPlaceArtifacts> startInPlace(const std::string& out, int64_t at);

}  // namespace zarn::packaging

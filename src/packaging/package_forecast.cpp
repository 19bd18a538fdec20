/*
 * Predicts the byte offset at which the data of artifacts.tar.gz will start in the outer tar, and
 * opens a temporary file positioned there. The forecast lists the staged entries, adds the files
 * still to be written with their expected sizes, then filters and sorts the list and sums headers
 * and data up to the inner archive. Whatever cannot be foreseen gives an empty result instead of
 * an error.
 */
#include "packaging/package_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "packaging/manifest.hpp"
#include "packaging/package_meta.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

// Tar stores data in 512-byte blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
int64_t padded(int64_t n) { return (n + 511) / 512 * 512; }

// The text the metadata will get, with a guess at the compressed size; none when the staged
// file cannot be read quietly (the real run then reports it).
std::optional<int64_t> foreseeMetadataSize(const OuterForecast& f) {
  PackageMeta pm = PackageMeta::object();
  std::string path = util::JoinPath(f.stagingRoot, PACKAGE_META_FILE);
  if (util::Exists(path)) {
    auto text = util::ReadRegularFile(path, 1 << 20, "1 MiB", "", false);
    if (!text.ok()) return std::nullopt;
    auto decoded = DecodePackageMeta(*text);
    if (!decoded.ok()) return std::nullopt;
    pm = std::move(*decoded);
  }
  // Only the length of the text matters, so a rough guess will do: for 10000000 bytes the guess is
  // 5000000, and any other seven-digit size yields a text just as long.
  pm["packageInfo"] = MakePackageInfo({f.source, f.uncompressed, f.uncompressed / 2});
  auto text = FormatPackageMeta(pm);
  if (!text.ok()) return std::nullopt;
  return static_cast<int64_t>(text->size());
}

}  // namespace

std::optional<int64_t> foreseeArtifactsOffset(OuterForecast f) {
  struct stat root {};
  if (::stat(f.stagingRoot.c_str(), &root) != 0) return std::nullopt;
  std::vector<FileInfo> entries;
  Error err = util::WalkTree(f.stagingRoot, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    if (w.rel == "artifacts") return util::WalkAction::SkipDir;  // moved away before the outer archive
    entries.push_back({w.path, w.rel, w.st});
    return util::WalkAction::Continue;
  });
  if (err) return std::nullopt;

  // The files this run writes into the staging folder: new files of this process.
  struct stat fresh {};
  fresh.st_mode = S_IFREG | (0666 & ~util::CurrentUmask());
  fresh.st_uid = ::geteuid();
  // In a folder with the set-group-ID bit a new file takes the folder's group instead of the
  // process's.
  fresh.st_gid = (root.st_mode & S_ISGID) ? root.st_gid : ::getegid();
  fresh.st_mtime = std::time(nullptr);
  auto put = [&](const std::string& rel, int64_t size) {
    // A staged file of the same name will be replaced by this run's, so counting both would shift
    // the offset.
    std::erase_if(entries, [&](const FileInfo& e) { return e.rel == rel; });
    FileInfo fi{util::JoinPath(f.stagingRoot, rel), rel, fresh};
    fi.info.st_size = size;
    entries.push_back(fi);
  };
  // Only the length of the manifest text counts, so any 64 characters serve in place of a digest.
  std::string zeros(64, '0');
  DigestList listed;
  for (const auto& n : f.innerNames) listed.emplace_back(n, zeros);
  put("artifacts.mf", static_cast<int64_t>(FormatManifest(listed).size()));
  if (!f.skipMetadata) {
    auto meta = foreseeMetadataSize(f);
    if (!meta) return std::nullopt;
    put(PACKAGE_META_FILE, *meta);
  }
  // Larger than anything else staged, as the tree of any project worth the saving is.
  put("artifacts.tar.gz", f.uncompressed + (1 << 20));
  // Built after the other new files are in the list, since package.mf names them too. The new
  // package.cert is added later because it signs this manifest.
  DigestList manifest;
  for (const auto& e : entries) {
    if (S_ISDIR(e.info.st_mode) || util::BaseName(e.rel) == "package.mf") continue;
    if (f.skipCertFile && e.rel == "package.cert") continue;
    manifest.emplace_back(e.rel, zeros);
  }
  put("package.mf", static_cast<int64_t>(FormatManifest(manifest).size()));
  if (f.signatureSize) put("package.cert", *f.signatureSize);

  // The outer walk: root files and the ".metadata" tree, filtered, in the archive's order.
  std::vector<std::string> none;
  // Sorts the lists in place, which is why f is taken by value.
  SortFilterLists(none, f.excludeFiles, f.excludeDirs);
  // For example, ".metadata/a.json" stays while "lib/x.so" goes, as it belongs to the inner
  // archive.
  std::erase_if(entries, [&](const FileInfo& e) {
    bool nested = e.rel.find('/') != std::string::npos;
    return S_ISDIR(e.info.st_mode) || (nested && e.rel.rfind(".metadata/", 0) != 0) ||
           !PassesFilter(e.rel, none, f.excludeFiles, f.excludeDirs);
  });
  std::sort(entries.begin(), entries.end(), FilesLess);
  int64_t at = 0;
  for (const auto& e : entries) {
    if (!S_ISREG(e.info.st_mode)) return std::nullopt;
    auto header = util::TarHeaderSize(MemberHeader(e.rel, e.info, {}, false, f.stamps));
    if (!header.ok()) return std::nullopt;
    at += static_cast<int64_t>(*header);
    // Returned after the member's own header but before its data. With 512-byte headers and one
    // 700-byte file ahead, that is 512 + 1024 + 512 = 2048.
    if (e.rel == "artifacts.tar.gz") return at;
    at += padded(e.info.st_size);
  }
  return std::nullopt;
}

std::unique_ptr<InPlaceArtifacts> startInPlace(const std::string& out, int64_t at) {
  auto tmp = util::TempPathBeside(out);
  if (!tmp.ok()) return nullptr;
  auto p = std::make_unique<InPlaceArtifacts>();
  p->tmp = std::move(*tmp);
  p->at = at;
  // Opened without O_CREAT, so the temporary file must already exist. Seeking beyond its end
  // leaves room for the members that come before. On failure the destructor of p closes and
  // removes the file.
  p->fd.Reset(::open(p->tmp.path().c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (!p->fd.valid() || ::fstat(p->fd.get(), &st) != 0 || ::lseek(p->fd.get(), at, SEEK_SET) != at) return nullptr;
  p->ino = st.st_ino;
  return p;
}

}  // namespace zarn::packaging

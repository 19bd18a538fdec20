#pragma once
// The two archives of a package: the inner "artifacts.tar.gz" (recursive lexical walk) and the
// outer package (WalkSortedFiles: root files and the ".metadata" tree, descriptor first). File
// contents are streamed, each read once, and hashed on the way.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/archive.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace zarn::packaging {

// One collected entry: path is the walk root joined with rel.
struct FileInfo {
  std::string path;
  std::string rel;
  struct stat info {};
};

// The order of the outer archive: "package.yaml" first, "package_config.ini" next (by base
// name, wherever the entry lies), then by ascending size, then by relative path. A strict order,
// so equal sizes never shuffle.
bool FilesLess(const FileInfo& a, const FileInfo& b);

// Calls the callback for every entry to archive; a callback error stops the walk.
using EntryCallback = std::function<util::Error(const FileInfo&)>;
using WalkFunc = std::function<util::Error(const std::string& root, const EntryCallback& fn)>;

// Root, then each directory's entries in byte order, depth first (directories included).
util::Error RecursiveWalk(const std::string& root, const EntryCallback& fn);
// The root's direct entries and the whole ".metadata" tree, sorted with FilesLess.
util::Error WalkSortedFiles(const std::string& root, const EntryCallback& fn);
// Every entry below root, sorted with FilesLess: the outer archive of a package without inner
// archive, whose application files lie in subfolders too.
util::Error WalkSortedFilesAll(const std::string& root, const EntryCallback& fn);

// Sorts the lists (in place) for the filter below.
void SortFilterLists(std::vector<std::string>& include, std::vector<std::string>& excludeFiles,
                     std::vector<std::string>& excludeDirs);
// The entry filter: with an include list only its exact paths pass; otherwise a path equal to an
// exclude-file entry or beginning with an exclude-directory entry (a plain prefix) is dropped.
bool PassesFilter(const std::string& rel, const std::vector<std::string>& include,
                  const std::vector<std::string>& excludeFiles, const std::vector<std::string>& excludeDirs);

// What a non-directory entry is made of. Regular files are read; a link is kept as a link with
// its text, whatever it points to. The link is read from its folder opened beneath the tree the
// walk listed it in and must be the link the walk found (else "Error: <rel> changed after it was
// listed in <root>: ..."). It is resolved from its folder where the user has it (opened beneath
// linkRoot, when that holds the same link; else in place) and must lead to a regular file, whose
// content the manifests hash. A FIFO, device, socket, a link to one of them or to a folder, and
// a link that leads nowhere are errors naming the entry.
struct ContentSource {
  bool isLink = false;
  std::string linkTarget;  // the link's text
  std::string readPath;    // the regular file whose bytes are hashed
  std::string linkBase;    // a link is resolved from its folder opened beneath this one
  std::string rel;         // the entry's relative path
};
util::Result<ContentSource> ClassifyEntry(const std::string& root, const FileInfo& fi,
                                          const std::string& linkRoot = "");
// The SHA-256 of what the entry is made of, opened without blocking on a FIFO swapped in.
util::Result<std::string> DigestOf(const ContentSource& src);

// Digests collected while archiving: relative path -> lower-case hex SHA-256 of the content.
using DigestList = std::vector<std::pair<std::string, std::string>>;

struct TarGzResult {
  DigestList digests;         // archived non-directory entries, in archive order
  std::string archiveSha256;  // of the bytes written to outFilePath
};

// The time and owner that a copy made while staging would carry, for a file staged as a hard
// link instead; keyed by the staged file's device and inode, so that a file replaced since keeps
// its own.
struct CopyStamp {
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
};
using CopyStamps = std::map<std::pair<dev_t, ino_t>, CopyStamp>;

struct TarGzOptions {
  const CopyStamps* stamps = nullptr;  // header times and owners of linked files
  bool digests = true;                 // TarGzResult::digests
  // TarGzResult::archiveSha256; without it (and gzip) large files are copied inside the kernel.
  bool archiveDigest = true;
  bool sync = true;  // flushed to the disk before the rename; off for a scratch archive
  // Makes the sink instead of a file at outFilePath, which still names it in messages.
  std::function<util::Result<std::unique_ptr<util::ByteSink>>()> sink;
  // A root member whose data the sink holds already (util::ByteSink::Adopt): never read.
  std::string adopted;
  // Each file and link is removed once read, for a scratch tree that goes afterwards anyway:
  // its removal then overlaps the compression instead of following it. Only with a linkRoot
  // outside the tree, so that no link still to be read leads to a file already removed.
  bool removeRead = false;
};

// Writes outFilePath (beside it, renamed into place; gzip with targz) from the entries that
// walkFunc yields below inPath and that pass the filter. defaultTarHeader: entries carry only
// mode, size, type and link target (no times, owners or names). linkRoot: see ClassifyEntry.
// Files are opened, read and hashed on a few threads ahead of the writer, in archive order and
// within a bounded amount of memory.
util::Result<TarGzResult> CreateTarGz(const std::string& inPath, const std::string& outFilePath,
                                      std::vector<std::string>& includeFileList,
                                      std::vector<std::string>& excludeFileList,
                                      std::vector<std::string>& excludeDirList, bool targz, bool defaultTarHeader,
                                      const WalkFunc& walkFunc, const std::string& linkRoot = "",
                                      const TarGzOptions& options = {});

// The header CreateTarGz writes for an entry of that name, status and content (see below).
util::TarHeader MemberHeader(const std::string& rel, const struct stat& st, const ContentSource& src,
                             bool defaultTarHeader, const CopyStamps* stamps);

// The relative paths that CreateTarGz with the same walk and filter would archive as files or
// links, in its order, without reading anything.
util::Result<std::vector<std::string>> ArchivedNames(const std::string& inPath,
                                                     std::vector<std::string>& includeFileList,
                                                     std::vector<std::string>& excludeFileList,
                                                     std::vector<std::string>& excludeDirList,
                                                     const WalkFunc& walkFunc);

// The outer archive written by the system tar: every entry below inPath (folders included, no
// filter), names handed over on standard input, never as arguments.
util::Error CreateTarGzLinux(const std::string& inPath, const std::string& outFilePath, bool targz);

}  // namespace zarn::packaging

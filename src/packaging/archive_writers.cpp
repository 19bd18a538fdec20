#include "packaging/archive_writers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/process.hpp"

namespace zarn::packaging {
namespace {

int rankOf(const std::string& rel) {
  std::string base = util::BaseName(rel);
  if (base == "package.yaml") return 0;
  if (base == "package_config.ini") return 1;
  return 2;
}

util::Error collectSorted(const std::string& root, bool everySubfolder, const EntryCallback& fn) {
  std::string abs = util::absPath(root);
  if (abs.empty()) abs = root;
  std::vector<FileInfo> files;
  util::Error err = util::WalkTree(abs, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    files.push_back({w.path, w.rel, w.st});
    bool top = w.rel.find('/') == std::string::npos;
    if (S_ISDIR(w.st.st_mode) && top && !everySubfolder && w.rel != ".metadata") return util::WalkAction::SkipDir;
    return util::WalkAction::Continue;
  });
  if (err) {
    logging::Log().Errorln("Unable to list files in dir ", abs);
    return err;
  }
  std::sort(files.begin(), files.end(), FilesLess);
  for (const auto& f : files) {
    if (auto e = fn(f)) {
      logging::Log().Errorln("Error while adding file ", f.path);
      return e;
    }
  }
  return {};
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m) || S_ISBLK(m)) return "a device";
  if (S_ISDIR(m)) return "a directory";
  return "not a regular file";
}

util::Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return util::Error::New(std::strerror(errno));
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string userName(uid_t uid) {
  static std::map<uid_t, std::string> cache;
  auto it = cache.find(uid);
  if (it != cache.end()) return it->second;
  const passwd* pw = ::getpwuid(uid);
  return cache[uid] = pw && pw->pw_name ? pw->pw_name : "";
}

std::string groupName(gid_t gid) {
  static std::map<gid_t, std::string> cache;
  auto it = cache.find(gid);
  if (it != cache.end()) return it->second;
  const group* gr = ::getgrgid(gid);
  return cache[gid] = gr && gr->gr_name ? gr->gr_name : "";
}

// Opens a regular file without blocking on a FIFO swapped in after the walk looked at it.
util::Result<int> openRegular(const std::string& path, bool followLink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return util::Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Error::New("Error: " + path + " is " + kindOf(st.st_mode) + ". Only regular files can be packaged");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool FilesLess(const FileInfo& a, const FileInfo& b) {
  int ra = rankOf(a.rel), rb = rankOf(b.rel);
  if (ra != rb) return ra < rb;
  if (a.info.st_size != b.info.st_size) return a.info.st_size < b.info.st_size;
  return a.rel < b.rel;
}

util::Error RecursiveWalk(const std::string& root, const EntryCallback& fn) {
  return util::WalkTree(root, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (auto e = fn(FileInfo{w.path, w.rel, w.st})) return e;
    return util::WalkAction::Continue;
  });
}

util::Error walkSortedFiles(const std::string& root, const EntryCallback& fn) { return collectSorted(root, false, fn); }

util::Error WalkSortedFilesAll(const std::string& root, const EntryCallback& fn) {
  return collectSorted(root, true, fn);
}

void SortFilterLists(std::vector<std::string>& include, std::vector<std::string>& excludeFiles,
                     std::vector<std::string>& excludeDirs) {
  std::sort(include.begin(), include.end());
  std::sort(excludeFiles.begin(), excludeFiles.end());
  std::sort(excludeDirs.begin(), excludeDirs.end());
}

bool PassesFilter(const std::string& rel, const std::vector<std::string>& include,
                  const std::vector<std::string>& excludeFiles, const std::vector<std::string>& excludeDirs) {
  if (!include.empty()) return std::binary_search(include.begin(), include.end(), rel);
  if (std::binary_search(excludeFiles.begin(), excludeFiles.end(), rel)) return false;
  for (const auto& d : excludeDirs) {
    if (rel.compare(0, d.size(), d) == 0) return false;
  }
  return true;
}

util::Result<ContentSource> ClassifyEntry(const std::string& root, const FileInfo& fi, const std::string& linkRoot) {
  (void)root;
  ContentSource src;
  if (S_ISREG(fi.info.st_mode)) {
    src.readPath = fi.path;
    return src;
  }
  if (!S_ISLNK(fi.info.st_mode)) {
    return util::Error::New("Error: " + fi.rel + " is " + kindOf(fi.info.st_mode) +
                            ". Only regular files, folders and links can be packaged");
  }
  auto text = readLink(fi.path);
  if (!text.ok()) return util::Error::New("Error: Unable to read link, " + fi.rel);
  src.isLink = true;
  src.linkTarget = *text;
  // Resolved where the user has it: a staged copy of a relative link may lead elsewhere.
  std::string where = fi.path;
  if (!linkRoot.empty()) {
    std::string user = util::JoinPath(linkRoot, fi.rel);
    auto userText = readLink(user);
    if (userText.ok() && *userText == src.linkTarget) where = user;
  }
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0) {
    return util::Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to open link " + fi.rel + " -> " +
                            src.linkTarget);
  }
  if (!S_ISREG(st.st_mode)) {
    return util::Error::New("Error: link " + fi.rel + " -> " + src.linkTarget + " leads to " + kindOf(st.st_mode) +
                            ". Only links to regular files can be packaged");
  }
  src.readPath = where;
  return src;
}

util::Result<std::string> DigestOf(const ContentSource& src) {
  auto fd = openRegular(src.readPath, src.isLink);
  if (!fd.ok()) return fd.error();
  auto d = util::fileSHA256Checksum(*fd);
  ::close(*fd);
  return d;
}

util::Result<TarGzResult> createTarGz(const std::string& inPath, const std::string& outFilePath,
                                      std::vector<std::string>& includeFileList,
                                      std::vector<std::string>& excludeFileList,
                                      std::vector<std::string>& excludeDirList, bool targz, bool defaultTarHeader,
                                      const WalkFunc& walkFunc, const std::string& linkRoot) {
  std::string root = util::absPath(inPath);
  if (root.empty()) root = inPath;
  auto sink = util::CreateFileSink(outFilePath, targz);
  if (!sink.ok()) {
    logging::Log().Errorln("Unable to create file", outFilePath);
    return sink.error();
  }
  auto writer = util::TarWriter::Create(std::move(*sink));
  if (!writer.ok()) {
    logging::Log().Errorln("Unable to create file", outFilePath);
    return writer.error();
  }
  SortFilterLists(includeFileList, excludeFileList, excludeDirList);
  TarGzResult result;
  std::vector<char> buf(1 << 20);
  auto& log = logging::Log();

  util::Error err = walkFunc(root, [&](const FileInfo& fi) -> util::Error {
    if (fi.rel.empty()) return {};
    bool isDir = S_ISDIR(fi.info.st_mode);
    if (isDir && fi.rel.rfind(".metadata", 0) != 0) return {};
    if (!includeFileList.empty()) {
      if (!PassesFilter(fi.rel, includeFileList, excludeFileList, excludeDirList)) return {};
      log.Debugln("Including ", fi.rel);
    } else if (!PassesFilter(fi.rel, includeFileList, excludeFileList, excludeDirList)) {
      log.Debugln("Excluding ", fi.rel);
      return {};
    }
    if (isDir) return {};
    auto src = ClassifyEntry(root, fi, linkRoot);
    if (!src.ok()) {
      log.Errorln("Error: Unable to open file, ", fi.rel);
      return src.error();
    }
    int fd = -1;
    struct stat st = fi.info;
    if (!src->isLink) {
      auto opened = openRegular(fi.path, false);
      if (!opened.ok()) {
        log.Errorln("Error: Unable to open file, ", fi.rel);
        return opened.error();
      }
      fd = *opened;
      ::fstat(fd, &st);
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};

    util::TarHeader h;
    h.name = fi.rel;
    h.type = src->isLink ? util::TarType::Symlink : util::TarType::Regular;
    h.mode = st.st_mode & 07777;
    h.size = src->isLink ? 0 : st.st_size;
    h.linkname = src->linkTarget;
    if (!defaultTarHeader) {
      h.mtime = st.st_mtime;
      h.uid = st.st_uid;
      h.gid = st.st_gid;
      h.uname = userName(st.st_uid);
      h.gname = groupName(st.st_gid);
    }
    if (auto e = (*writer)->WriteHeader(h)) {
      log.Errorln("Error: Unable to write file info header", fi.rel);
      return e;
    }
    util::Sha256 sha;
    if (src->isLink) {
      // A link has no content in the archive; the manifests hash what it leads to.
      auto d = DigestOf(*src);
      if (!d.ok()) {
        log.Errorln("Error: Unable to open file, ", fi.rel);
        return d.error();
      }
      result.digests.emplace_back(fi.rel, *d);
      return {};
    }
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n =
          ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (n < 0 && errno == EINTR) continue;
      util::Error e;
      if (n < 0) e = util::Error::New(std::strerror(errno));
      if (n == 0) e = util::Error::New("file shrank while it was archived");
      if (!e) e = (*writer)->WriteData(buf.data(), static_cast<size_t>(n));
      if (e) {
        log.Errorln("Error: Unable to copy file contents", fi.rel + ":", e.Text());
        return e;
      }
      sha.Update(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
    result.digests.emplace_back(fi.rel, sha.HexFinal());
    return {};
  });
  if (err) return err;
  if (auto e = (*writer)->Close()) {
    log.Errorln("Unable to create file", outFilePath + ":", e.Text());
    return e;
  }
  result.archiveSha256 = (*writer)->Sha256Hex();
  return result;
}

util::Error createTarGzLinux(const std::string& inPath, const std::string& outFilePath, bool targz) {
  auto& log = logging::Log();
  log.Debugln("Timestamp before creating final package:", util::NowMillis());
  std::string list;
  util::Error err = util::WalkTree(inPath, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty()) return util::WalkAction::Continue;
    list += w.rel;
    list.push_back('\0');
    return util::WalkAction::Continue;
  });
  if (err) {
    log.Errorln("Could not retrieve files for tar args.");
    return err;
  }
  if (util::LookPath("tar").empty()) return util::Error::New("exec: \"tar\": executable file not found in $PATH");
  auto tmp = util::TempPathBeside(outFilePath);
  if (!tmp.ok()) return tmp.error();
  std::string absTmp = util::absPath(*tmp);
  util::TrackedTemp tracked(absTmp);
  util::ProcessOptions o;
  o.cwd = inPath;
  o.input = list;
  o.out = util::Stdio::Discard;
  // Names come on standard input, NUL-separated and verbatim, so none can read as an option.
  auto r = util::RunProcessChecked(
      {"tar", targz ? "-czf" : "-cf", absTmp, "--null", "--verbatim-files-from", "--no-recursion", "-T", "-"}, o);
  if (r.ok() && util::RenameIntoPlace(absTmp, outFilePath) != 0) {
    r = util::Error::New("rename " + absTmp + " " + outFilePath + ": " + std::strerror(errno));
  }
  if (!r.ok()) ::unlink(absTmp.c_str());
  log.Debugln("Timestamp after creating final package:", util::NowMillis());
  return r.ok() ? util::Error() : r.error();
}

}  // namespace zarn::packaging

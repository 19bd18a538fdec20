#include "packaging/package_internal.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "packaging/manifest.hpp"
#include "packaging/package.hpp"
#include "packaging/yaml_read.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

std::atomic<void (*)()> g_afterListing{nullptr};

// The project's file the walk found at rel, opened beneath the project without following a link
// and checked to be that file.
util::Result<util::UniqueFd> openListed(const util::WalkedRoot& root, const std::string& rel,
                                        const std::pair<dev_t, ino_t>& id) {
  struct stat walked {};
  walked.st_dev = id.first;
  walked.st_ino = id.second;
  auto fd = root.OpenFile(rel, walked);
  const auto* failed = fd.ok() ? nullptr : fd.error().As<util::OpenRegularError>();
  if (failed && failed->step() == util::OpenRegularError::Step::Open) {
    return Error::New("Error: " + std::string(std::strerror(failed->code())) + ". Unable to read " +
                      util::JoinPath(root.path(), rel));
  }
  return fd;
}

// A hard link at to of the project's file at rel, made from its folder opened beneath the
// project; one that is not the file the walk found is taken back. Returns errno (0: linked).
int linkListed(const util::WalkedRoot& root, const std::string& rel, const std::string& to,
               const std::pair<dev_t, ino_t>& id, Error& replaced) {
  size_t slash = rel.rfind('/');
  util::UniqueFd dir;
  if (slash != std::string::npos) {
    dir.Reset(util::OpenBeneath(root.fd(), rel.substr(0, slash), O_PATH | O_DIRECTORY));
    if (!dir.valid()) return errno;
  }
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (::linkat(dir.valid() ? dir.get() : root.fd(), base.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0 || st.st_dev != id.first || st.st_ino != id.second) {
    ::unlink(to.c_str());
    replaced = util::ReplacedEntryError(rel, root.path());
  }
  return 0;
}

// The new file outFd at to gets the given mode and the bytes of inFd (read from the file at from).
Error copyInto(util::UniqueFd inFd, util::UniqueFd outFd, const std::string& from, const std::string& to, mode_t mode) {
  const int in = inFd.get(), out = outFd.get();
  Error err;
  // In-kernel copy first; the buffered loop serves file systems that cannot do it.
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) {
      copied = true;
      break;
    }
    if (errno == EINTR) continue;
    if (copied || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
      err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
      copied = true;
    }
    break;
  }
  std::vector<char> buf(copied ? 0 : 1 << 20);
  while (!copied) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + from);
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
        break;
      }
      p += w;
      n -= w;
    }
    if (err) break;
  }
  inFd.Reset();
  if (::fchmod(out, mode & 07777) != 0 && !err) err = Error::New("Unable to set mode of " + to);
  if (Error closed = outFd.Close(); closed && !err)
    err = Error::New("Error: " + closed.Text() + ". Unable to write " + to);
  return err;
}

// A new file at to, of the given mode, with the bytes of inFd (read from the file at from).
Error copyOpened(util::UniqueFd inFd, const std::string& from, const std::string& to, mode_t mode) {
  util::UniqueFd outFd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777));
  if (!outFd.valid()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
  return copyInto(std::move(inFd), std::move(outFd), from, to, mode);
}

Error copyRegular(const util::WalkedRoot& root, const std::string& rel, const std::pair<dev_t, ino_t>& id,
                  const std::string& to, mode_t mode) {
  auto opened = openListed(root, rel, id);
  if (!opened.ok()) return opened.error();
  return copyOpened(std::move(*opened), util::JoinPath(root.path(), rel), to, mode);
}

// The package root takes these files out of the tree: a link among them would lead nowhere
// there, so it is staged as the regular file it leads to inside the project, or refused.
Error stageLinkedFile(const util::WalkedRoot& root, const util::WalkInfo& w, const std::string& to) {
  auto text = util::ReadWalkedLink(w, root.path());
  if (!text.ok()) return text.error();
  struct stat st {};
  std::string rel;
  auto in = OpenLinkedFileInside(root, w.rel, *text, &st, &rel);
  if (!in.ok()) return in.error();
  return copyOpened(std::move(*in), util::JoinPath(root.path(), rel), to, st.st_mode);
}

bool isAlnum6(const std::string& s, size_t from) {
  if (s.size() != from + 6) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A staging folder of another run of the tool, left in the temporary directory by a kill.
bool isOwnStagingFolder(const std::string& path, const std::string& tmpReal) {
  std::string base = util::BaseName(path);
  bool named = false;
  for (const char* prefix : {"zarn-package-", "zarn-layers-", "zarn-envelope-", "zarn-vm-", "zarn-ovf-"}) {
    std::string p = prefix;
    if (base.compare(0, p.size(), p) == 0 && isAlnum6(base, p.size())) named = true;
  }
  if (!named || tmpReal.empty()) return false;
  char* parent = ::realpath(util::DirName(path).c_str(), nullptr);
  if (!parent) return false;
  bool inTmp = tmpReal == parent;
  std::free(parent);
  return inTmp;
}

// One regular file to stage, in walk order, and what staging it gave.
struct StagedFile {
  std::string rel, from, to;
  std::pair<dev_t, ino_t> id;  // the project's file, which a link shares
  mode_t mode = 0;
  gid_t group = 0;      // of a copy made in its folder
  bool listed = false;  // read where it lies, not staged
  Error err;
  std::optional<CopyStamp> stamp;
};

CopyStamp stampNow(uid_t uid, gid_t group) {
  struct timespec now {};
  // File times come from the coarse clock.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return CopyStamp{now.tv_sec, uid, group};
}

void stageFile(const util::WalkedRoot& root, StagedFile& f, bool links, bool stamps, uid_t uid) {
  if (f.listed) {
    // Refused now, as the copy of a file it cannot read would be, and not once archiving began.
    if (::faccessat(AT_FDCWD, f.from.c_str(), R_OK, AT_EACCESS) != 0) {
      auto fd = openListed(root, f.rel, f.id);
      if (!fd.ok()) {
        f.err = fd.error();
        return;
      }
    }
    f.stamp = stampNow(uid, f.group);
    return;
  }
  if (links && linkListed(root, f.rel, f.to, f.id, f.err) == 0) return;
  // A file the copy could not read stays a copy, so that it fails here as a copy would.
  if (stamps && ::faccessat(AT_FDCWD, f.from.c_str(), R_OK, AT_EACCESS) == 0 &&
      linkListed(root, f.rel, f.to, f.id, f.err) == 0) {
    if (!f.err) f.stamp = stampNow(uid, f.group);
    return;
  }
  f.err = copyRegular(root, f.rel, f.id, f.to, f.mode);
}

// Stages the files on a few threads: each link or copy is a system call or more, and a project
// of thousands of small files would otherwise wait for them one by one. Each thread takes runs
// of neighbouring files, which mostly share a folder, so that the threads seldom wait for the
// same folder.
void stageFiles(const util::WalkedRoot& root, std::vector<StagedFile>& files, bool links, bool stamps) {
  const uid_t uid = ::geteuid();
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned threads = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  threads = files.size() < 64 ? 1 : std::clamp(threads, 1u, 4u);
  const size_t run = std::max<size_t>(1, files.size() / (threads * 8));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t from; (from = next.fetch_add(run)) < files.size();) {
      for (size_t i = from; i < std::min(files.size(), from + run); ++i) stageFile(root, files[i], links, stamps, uid);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// The group a new entry takes in a staged folder, and whether that folder passes it on.
struct FolderGroup {
  gid_t group = 0;
  bool setgid = false;
};

bool isLifted(const std::string& rel) {
  std::string top = rel.substr(0, rel.find('/'));
  const auto& names = ZarnFiles();
  return std::find(names.begin(), names.end(), top) != names.end();
}

}  // namespace

Error stageTree(const std::string& src, const std::string& dst, const std::string& stagingRoot,
                const StageOptions& opts) {
  const bool links = opts.links;
  CopyStamps* stamps = opts.stamps;
  // A new file takes its group from a set-group-ID folder, else from the process.
  std::map<std::string, FolderGroup> folderGroup;
  const gid_t gid = ::getegid();
  const uid_t uid = ::geteuid();
  struct stat stagingSt {};
  ::stat(stagingRoot.c_str(), &stagingSt);
  std::string tmpReal;
  if (char* t = ::realpath(util::TempDir().c_str(), nullptr)) {
    tmpReal = t;
    std::free(t);
  }
  auto groupOf = [&](const std::string& rel) {
    std::string dir = util::DirName(rel) == "." ? std::string() : util::DirName(rel);
    auto it = folderGroup.find(dir);
    return it == folderGroup.end() ? gid : it->second.group;
  };
  // What a folder made now in its staged parent would be: Linux passes a set-group-ID bit on to
  // new folders and ignores the one asked for.
  auto madeGroup = [&](const std::string& rel) {
    std::string dir = util::DirName(rel) == "." ? std::string() : util::DirName(rel);
    auto it = folderGroup.find(dir);
    if (it == folderGroup.end() || !it->second.setgid) return FolderGroup{gid, false};
    return it->second;
  };
  std::vector<StagedFile> files;
  std::optional<util::WalkedRoot> liftRoot;
  Error walked = util::WalkTree(src, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    // Refused before anything is archived: the manifests list every name.
    if (Error e = CheckManifestName(w.rel)) return e;
    std::string to = w.rel.empty() ? dst : dst + "/" + w.rel;
    mode_t m = w.st.st_mode;
    if (!w.rel.empty() && IsOwnTemporaryName(util::BaseName(w.rel))) {
      return S_ISDIR(m) ? util::WalkAction::SkipDir : util::WalkAction::Continue;
    }
    bool staged = true;
    if (opts.what != Staging::Everything && !w.rel.empty()) {
      bool lifted = isLifted(w.rel);
      if (opts.what == Staging::AllButLifted && lifted) {
        return S_ISDIR(m) ? util::WalkAction::SkipDir : util::WalkAction::Continue;
      }
      staged = lifted || opts.what == Staging::AllButLifted;
    }
    if (S_ISDIR(m)) {
      if (w.st.st_dev == stagingSt.st_dev && w.st.st_ino == stagingSt.st_ino) return util::WalkAction::SkipDir;
      if (!w.rel.empty() && isOwnStagingFolder(w.path, tmpReal)) return util::WalkAction::SkipDir;
      bool exists = w.rel.empty() && opts.what == Staging::AllButLifted;
      // Owner write and search stay on in the staging copy, so that a read-only project folder can
      // be filled and emptied; folders never become archive entries.
      if (staged && !exists && ::mkdir(to.c_str(), (m & 07777) | S_IRWXU) != 0) {
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder: " + to);
      }
      if (stamps) {
        struct stat made {};
        if (!staged) {
          folderGroup[w.rel] = madeGroup(w.rel);
        } else if (::stat(to.c_str(), &made) == 0 && (made.st_mode & S_ISGID)) {
          folderGroup[w.rel] = {made.st_gid, true};
        } else {
          folderGroup[w.rel] = {gid, false};
        }
      }
      if (opts.listed && (!staged || w.rel.empty()))
        opts.listed->push_back({w.rel.empty() ? dst : w.path, w.rel, w.st});
      return util::WalkAction::Continue;
    }
    if (S_ISLNK(m)) {
      if (!staged) {
        // As the link made now in the staging folder would be.
        FileInfo fi{w.path, w.rel, w.st};
        CopyStamp now = stampNow(uid, groupOf(w.rel));
        fi.info.st_mtime = now.mtime;
        fi.info.st_uid = uid;
        fi.info.st_gid = static_cast<gid_t>(now.gid);
        if (opts.listed) opts.listed->push_back(std::move(fi));
        return util::WalkAction::Continue;
      }
      if (isLifted(w.rel)) {
        if (!liftRoot) {
          auto opened = util::WalkedRoot::Open(src);
          if (!opened.ok()) return opened.error();
          liftRoot.emplace(std::move(*opened));
        }
        if (Error e = stageLinkedFile(*liftRoot, w, to)) return e;
        return util::WalkAction::Continue;
      }
      auto text = util::ReadWalkedLink(w, src);
      if (!text.ok()) return text.error();
      if (::symlink(text->c_str(), to.c_str()) != 0) {
        return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to copy link " + w.rel);
      }
      return util::WalkAction::Continue;
    }
    if (!S_ISREG(m)) {
      const char* kind = S_ISFIFO(m) ? "a named pipe" : S_ISSOCK(m) ? "a socket" : "a device";
      return Error::New("Error: " + w.rel + " is " + kind + ". Only regular files, folders and links can be packaged");
    }
    StagedFile f;
    f.rel = w.rel;
    f.from = w.path;
    f.to = std::move(to);
    f.id = {w.st.st_dev, w.st.st_ino};
    f.mode = m;
    f.listed = !staged;
    if (stamps) f.group = groupOf(w.rel);
    files.push_back(std::move(f));
    if (!staged && opts.listed) opts.listed->push_back({w.path, w.rel, w.st});
    return util::WalkAction::Continue;
  });
  if (auto hook = g_afterListing.load(); hook && !walked) hook();
  // The files are read beneath the project folder the walk listed.
  auto root = util::WalkedRoot::Open(src);
  if (!root.ok()) return walked ? walked : root.error();
  stageFiles(*root, files, links, stamps != nullptr);
  for (auto& f : files) {
    if (f.err) return f.err;
    if (f.stamp) (*stamps)[f.id] = *f.stamp;
  }
  return walked;
}

void SetAfterListingHookForTesting(void (*hook)()) { g_afterListing.store(hook); }

namespace {

// Whether a link stands at rel below root or in a folder on the way, for the words of a refusal
// only: nothing is opened through it.
bool linkOnTheWay(const util::WalkedRoot& root, const std::string& rel) {
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    struct stat st {};
    if (::fstatat(root.fd(), rel.substr(0, end).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if (end == std::string::npos) return false;
  }
}

}  // namespace

util::Result<util::UniqueFd> OpenLinkedFileInside(const util::WalkedRoot& root, const std::string& rel,
                                                  const std::string& text, struct stat* st, std::string* inside) {
  auto refusal = [&](const char* why) {
    return Error::Make<LinkedFileRefused>("Error: " + rel + " is a link to " + text + why +
                                          " The package root takes it as a file: make it a regular file, or a link "
                                          "to one in the project");
  };
  const Error refused = refusal(" that leads to no regular file inside the project.");
  std::string target = text;
  if (target.starts_with(root.path() + "/")) {
    target = target.substr(root.path().size() + 1);
  } else if (target.starts_with("/")) {
    return refused;
  }
  const std::string folder = util::DirName(rel);
  *inside = util::CleanPath(folder == "." ? target : folder + "/" + target);
  if (*inside == "." || *inside == ".." || inside->starts_with("../")) return refused;
  util::UniqueFd in(util::OpenBeneath(root.fd(), *inside, O_RDONLY | O_NONBLOCK));
  if (!in.valid() && (errno == ELOOP || errno == ENOTDIR) && linkOnTheWay(root, *inside))
    return refusal(" that leads through another link, and chains of links are refused.");
  if (!in.valid() || ::fstat(in.get(), st) != 0 || !S_ISREG(st->st_mode)) return refused;
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
  return in;
}

namespace {

// The root files go into work folders that an ending signal removes while this thread may still
// be copying: each file and folder is made as a temporary name, so that none is made once the
// removal has begun.
Error copyMade(util::UniqueFd inFd, const std::string& from, const std::string& to, mode_t mode) {
  util::UniqueFd outFd;
  util::TempName made = util::TempName::NewFile(to, O_WRONLY, mode & 07777, &outFd);
  if (!made.ok()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to write " + to);
  return copyInto(std::move(inFd), std::move(outFd), from, to, mode);
}

Error copyRootEntry(const util::WalkedRoot& root, const std::string& rel, const std::string& to) {
  auto folder = root.OpenFolderOf(rel);
  if (!folder.ok()) return folder.error();
  struct stat st {};
  if (::fstatat(folder->get(), util::BaseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to read " + root.path() + "/" + rel);
  if (S_ISLNK(st.st_mode)) {
    auto text = root.ReadLink(rel, st);
    if (!text.ok()) return text.error();
    struct stat target {};
    std::string inside;
    auto in = OpenLinkedFileInside(root, rel, *text, &target, &inside);
    if (!in.ok()) return in.error();
    return copyMade(std::move(*in), util::JoinPath(root.path(), inside), to, target.st_mode);
  }
  if (S_ISREG(st.st_mode)) {
    struct stat now {};
    auto in = root.OpenFile(rel, st, &now);
    if (!in.ok()) return in.error();
    return copyMade(std::move(*in), util::JoinPath(root.path(), rel), to, now.st_mode);
  }
  if (!S_ISDIR(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    return Error::New("Error: " + rel + " is " + kind + ". Only regular files, folders and links can be packaged");
  }
  const util::TempName made = util::TempName::NewFolder(to, (st.st_mode & 07777) | S_IRWXU);
  if (!made.ok()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to create folder: " + to);
  const util::UniqueFd dir(util::OpenBeneath(root.fd(), rel, O_RDONLY | O_DIRECTORY));
  if (!dir.valid()) return util::ReplacedEntryError(rel, root.path());
  auto names = util::ReadFolderNames(dir.get(), util::JoinPath(root.path(), rel));
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    if (Error err = copyRootEntry(root, rel + "/" + name, to + "/" + name)) return err;
  }
  return {};
}

}  // namespace

Error CopyRootEntryFromProject(const std::string& project, const std::string& rel, const std::string& to) {
  std::string abs = util::AbsPath(project);
  auto root = util::WalkedRoot::Open(abs.empty() ? project : abs);
  if (!root.ok()) return root.error();
  return copyRootEntry(*root, util::CleanPath(rel), to);
}

bool IsOwnTemporaryName(const std::string& base) {
  const std::string extract = ".zarn-extract-";
  if (base.compare(0, extract.size(), extract) == 0 && isAlnum6(base, extract.size())) return true;
  // ".<name>.tmp-XXXXXX"
  if (base.size() < 1 + 1 + 5 + 6 || base[0] != '.') return false;
  return base.compare(base.size() - 11, 5, ".tmp-") == 0 && isAlnum6(base, base.size() - 6);
}

}  // namespace zarn::packaging

#include "util/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "util/archive_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {
namespace {

using archive_internal::cause;
using archive_internal::notFound;

const char* typeName(TarType t) {
  switch (t) {
    case TarType::CharDevice:
      return "character device";
    case TarType::BlockDevice:
      return "block device";
    case TarType::Fifo:
      return "named pipe";
    default:
      return "special file";
  }
}

// Splits a member name into safe components, or explains why it is refused.
Result<std::vector<std::string>> memberComponents(const std::string& name) {
  if (name.empty()) return Error::New("Error: empty member name. Refusing to extract");
  if (name[0] == '/') return Error::New("Error: absolute member name. Refusing to extract " + name);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string seg = name.substr(i, j - i);
    if (seg == "..") return Error::New("Error: member name climbs out of the target. Refusing to extract " + name);
    if (!seg.empty() && seg != ".") parts.push_back(seg);
    i = j + 1;
  }
  return parts;
}

std::string joinParts(const std::vector<std::string>& p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && i < p.size(); ++i) {
    if (i) s += "/";
    s += p[i];
  }
  return s;
}

// Opens the directory made of the first n components below root, never following a link;
// missing directories are created when create is set.
Result<UniqueFd> openDirChain(int rootfd, const std::vector<std::string>& parts, size_t n, bool create,
                              const std::string& member) {
  UniqueFd cur(::dup(rootfd));
  if (!cur.valid()) return Error::New("Error: " + cause(errno) + ". Unable to extract " + member);
  for (size_t i = 0; i < n; ++i) {
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return Error::New("Error: " + cause(errno) + ". Unable to create folder for " + member);
      }
      fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Error::New("Error: " + joinParts(parts, i + 1) + " is not a directory (a link?). Refusing to extract " +
                          member);
      }
      return Error::New("Error: " + cause(errno) + ". Unable to extract " + member);
    }
    cur.Reset(fd);
  }
  return cur;
}

// Makes room for a non-directory at parent/base: an old file or link is removed, never followed.
Error clearSlot(int parentfd, const std::string& base, const std::string& member) {
  struct stat st {};
  if (::fstatat(parentfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) return Error::New("Error: a directory is in the way. Unable to extract " + member);
  if (::unlinkat(parentfd, base.c_str(), 0) != 0)
    return Error::New("Error: " + cause(errno) + ". Unable to extract " + member);
  return {};
}

struct DirMode {
  std::vector<std::string> parts;
  int64_t mode;
  int64_t uid, gid;
};

// Archived owner, then the exact mode (set-id bits included; a change of owner clears them).
Error restoreOwnership(int fd, const TarHeader& h, bool owners) {
  if (owners && ::fchown(fd, static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid)) != 0) {
    return Error::New("Error: " + cause(errno) + ". Unable to set the owner of " + h.name);
  }
  if (::fchmod(fd, static_cast<mode_t>(h.mode & 07777)) != 0) {
    return Error::New("Error: " + cause(errno) + ". Unable to set the mode of " + h.name);
  }
  return {};
}

Error extractRegular(TarReader& r, const TarHeader& h, int pfd, const std::string& base, bool keep, bool owners) {
  if (auto e = clearSlot(pfd, base, h.name)) return e;
  UniqueFd out(::openat(pfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(keep ? 0600 : h.mode & 0777)));
  if (!out.valid()) return Error::New("Error: " + cause(errno) + ". Unable to create file " + h.name);
  auto written = r.WriteTo(out.get());
  if (!written.ok()) return written.error();
  if (*written != 0) return Error::New("Error: " + cause(*written) + ". Unable to write file " + h.name);
  if (keep) {
    if (auto e = restoreOwnership(out.get(), h, owners)) return e;
  }
  if (Error e = out.Close()) return Error::New("Error: " + e.Text() + ". Unable to write file " + h.name);
  return {};
}

Error extractSymlink(const TarHeader& h, int pfd, const std::string& base, bool owners) {
  if (auto e = clearSlot(pfd, base, h.name)) return e;
  if (::symlinkat(h.linkname.c_str(), pfd, base.c_str()) != 0) {
    return Error::New("Error: " + cause(errno) + ". Unable to create link " + h.name);
  }
  if (owners &&
      ::fchownat(pfd, base.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid), AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::New("Error: " + cause(errno) + ". Unable to set the owner of " + h.name);
  }
  return {};
}

// A hard link only to a regular file extracted before it, inside the target.
Error extractHardlink(const TarHeader& h, int rootfd, int pfd, const std::string& base) {
  auto src = memberComponents(h.linkname);
  if (!src.ok() || src->empty()) {
    return Error::New("Error: link target outside the archive. Refusing to extract " + h.name);
  }
  auto sp = openDirChain(rootfd, *src, src->size() - 1, false, h.name);
  if (!sp.ok()) return sp.error();
  struct stat st {};
  if (::fstatat(sp->get(), src->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return Error::New("Error: link target is not an extracted file. Refusing to extract " + h.name);
  }
  if (auto e = clearSlot(pfd, base, h.name)) return e;
  if (::linkat(sp->get(), src->back().c_str(), pfd, base.c_str(), 0) != 0) {
    return Error::New("Error: " + cause(errno) + ". Unable to create link " + h.name);
  }
  return {};
}

// Deepest first, so that a read-only directory is closed only after what it holds.
Error restoreDirModes(int rootfd, const std::vector<DirMode>& dirModes, bool keep, bool owners) {
  for (auto it = dirModes.rbegin(); it != dirModes.rend(); ++it) {
    std::string name = joinParts(it->parts, it->parts.size());
    auto d = openDirChain(rootfd, it->parts, it->parts.size(), false, name);
    if (!d.ok()) continue;
    if (!keep) {
      ::fchmod(d->get(), static_cast<mode_t>(it->mode & ~CurrentUmask()));
      continue;
    }
    TarHeader dh;
    dh.name = name;
    dh.mode = it->mode;
    dh.uid = it->uid;
    dh.gid = it->gid;
    if (auto e = restoreOwnership(d->get(), dh, owners)) return e;
  }
  return {};
}

// Extracts every member (or the first whose whole name equals only) below rootfd.
Error extractInto(TarReader& r, int rootfd, const std::string* only, ExtractOwnership ownership) {
  const bool keep = ownership == ExtractOwnership::Keep;
  const bool owners = keep && ::geteuid() == 0;
  TarHeader h;
  std::vector<DirMode> dirModes;
  bool found = false;
  for (;;) {
    auto more = r.Next(h);
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (only && h.name != *only) continue;
    found = true;
    auto parts = memberComponents(h.name);
    if (!parts.ok()) return parts.error();
    if (parts->empty()) {
      if (only) break;
      continue;
    }
    const std::string& base = parts->back();
    auto parent = openDirChain(rootfd, *parts, parts->size() - 1, true, h.name);
    if (!parent.ok()) return parent.error();
    int pfd = parent->get();
    Error err;
    switch (h.type) {
      case TarType::Directory: {
        auto d = openDirChain(rootfd, *parts, parts->size(), true, h.name);
        if (!d.ok()) return d.error();
        // Modes are applied at the end, so that a read-only directory can still be filled.
        dirModes.push_back({*parts, h.mode & (keep ? 07777 : 0777), h.uid, h.gid});
        break;
      }
      case TarType::Regular:
        err = extractRegular(r, h, pfd, base, keep, owners);
        break;
      case TarType::Symlink:
        err = extractSymlink(h, pfd, base, owners);
        break;
      case TarType::Hardlink:
        err = extractHardlink(h, rootfd, pfd, base);
        break;
      default:
        return Error::New(std::string("Error: cannot create ") + typeName(h.type) + ". Unable to extract " + h.name);
    }
    if (err) return err;
    if (only) break;
  }
  if (only && !found) return Error::New("File not found");
  return restoreDirModes(rootfd, dirModes, keep, owners);
}

// Refuses an archive that the system tar must not see: climbing or absolute names, devices,
// and members that would be written through a link the archive itself makes.
Error scanMembers(const std::string& tarball) {
  auto r = TarReader::Open(tarball);
  if (!r.ok()) return r.error();
  std::set<std::string> links;
  TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    auto parts = memberComponents(h.name);
    if (!parts.ok()) return parts.error();
    for (size_t i = 1; i < parts->size(); ++i) {
      if (links.count(joinParts(*parts, i))) {
        return Error::New("Error: member goes through a link. Refusing to extract " + h.name);
      }
    }
    switch (h.type) {
      case TarType::CharDevice:
      case TarType::BlockDevice:
      case TarType::Fifo:
      case TarType::Other:
        return Error::New(std::string("Error: cannot create ") + typeName(h.type) + ". Unable to extract " + h.name);
      case TarType::Symlink:
        links.insert(joinParts(*parts, parts->size()));
        break;
      case TarType::Hardlink: {
        auto src = memberComponents(h.linkname);
        if (!src.ok() || src->empty()) {
          return Error::New("Error: link target outside the archive. Refusing to extract " + h.name);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The names of the entries right under src.
Error topLevelNames(const std::string& src, std::vector<std::string>& names) {
  return WalkTree(src, [&](const WalkInfo& w) -> Result<WalkAction> {
    if (w.rel.empty()) return WalkAction::Continue;
    names.push_back(w.rel);
    return WalkAction::SkipDir;
  });
}

// Moves a freshly extracted tree into dst, never following a link that dst holds.
Error mergeInto(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (Error e = topLevelNames(src, names)) return e;
  for (const auto& n : names) {
    std::string s = src + "/" + n, d = dst + "/" + n;
    struct stat ss {
    }, ds{};
    if (::lstat(s.c_str(), &ss) != 0) return Error::New("Error: " + cause(errno) + ". Unable to extract " + n);
    bool dExists = ::lstat(d.c_str(), &ds) == 0;
    if (S_ISDIR(ss.st_mode)) {
      // Moving a folder (its ".." entry) and taking entries out of it need the owner's rights on
      // it, which a read-only folder denies to all but root; its mode comes back at d.
      ::chmod(s.c_str(), (ss.st_mode & 07777) | S_IRWXU);
      if (dExists && S_ISDIR(ds.st_mode)) {
        if (auto e = mergeInto(s, d)) return e;
        ::chmod(d.c_str(), ss.st_mode & 07777);
        ::rmdir(s.c_str());
        continue;
      }
      if (dExists && ::unlink(d.c_str()) != 0) return Error::New("Error: " + cause(errno) + ". Unable to extract " + n);
    } else if (dExists && S_ISDIR(ds.st_mode)) {
      return Error::New("Error: a directory is in the way. Unable to extract " + n);
    }
    if (::rename(s.c_str(), d.c_str()) != 0) return Error::New("Error: " + cause(errno) + ". Unable to extract " + n);
    if (S_ISDIR(ss.st_mode)) ::chmod(d.c_str(), ss.st_mode & 07777);
  }
  return {};
}

// The archive as the system tar must name it: a relative name with a colon before any "/" reads
// as "host:file", an archive on another machine reached by a remote shell.
std::string tarArchiveArg(const std::string& path) { return path.starts_with('/') ? path : "./" + path; }

Error inTheWay(const std::string& name) {
  return Error::New("Error: the archive's " + name + " would replace the one already there. Refusing to extract it");
}

// Moves each top-level entry of a freshly extracted tree to a name that dst does not hold yet,
// adding it to placed; a failure takes back what was moved.
Error placeAsNew(const std::string& src, const std::string& dst, std::vector<std::string>& placed) {
  std::vector<std::string> names;
  if (Error e = topLevelNames(src, names)) return e;
  struct stat st {};
  for (const auto& n : names)
    if (::lstat((dst + "/" + n).c_str(), &st) == 0) return inTheWay(n);
  const size_t first = placed.size();
  auto takeBack = [&](Error err) {
    for (size_t i = first; i < placed.size(); ++i) (void)RemoveAll(dst + "/" + placed[i]);
    placed.resize(first);
    return err;
  };
  for (const auto& n : names) {
    std::string s = src + "/" + n, d = dst + "/" + n;
    if (::lstat(s.c_str(), &st) != 0)
      return takeBack(Error::New("Error: " + cause(errno) + ". Unable to extract " + n));
    // As in mergeInto: a folder is moved with the owner's rights on it, its mode comes back at d.
    if (S_ISDIR(st.st_mode)) ::chmod(s.c_str(), (st.st_mode & 07777) | S_IRWXU);
    int rc;
    {
      SignalGate gate;
      rc = ::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, d.c_str(), RENAME_NOREPLACE);
      // A file system without the flag: the name was free a moment ago.
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(s.c_str(), d.c_str());
      if (rc == 0) placed.push_back(n);
    }
    if (rc != 0) {
      return takeBack(errno == EEXIST ? inTheWay(n)
                                      : Error::New("Error: " + cause(errno) + ". Unable to extract " + n));
    }
    if (S_ISDIR(st.st_mode)) ::chmod(d.c_str(), st.st_mode & 07777);
  }
  return {};
}

// Moves what a private extraction folder holds into the target.
using Place = std::function<Error(const std::string& staging)>;

Result<TempName> makeStaging(const std::string& dir) {
  TempName made = TempName::Folder(JoinPath(dir, ".zarn-extract-XXXXXX"));
  if (!made.ok()) return Error::New("Error: " + cause(errno) + ". Unable to create folder in " + dir);
  return made;
}

Error builtinInto(const std::string& tarball, const std::string& target, const std::string* only,
                  ExtractOwnership ownership, const Place& place) {
  auto r = TarReader::Open(tarball);
  if (!r.ok()) return r.error();
  auto made = makeStaging(target);
  if (!made.ok()) return made.error();
  const std::string& staging = made->path();
  UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Error err = !root.valid() ? Error::New("Error: " + cause(errno) + ". Unable to open " + staging)
                            : extractInto(**r, root.get(), only, ownership);
  if (!err) err = place(staging);
  (void)RemoveAll(staging);  // the extraction's result stands
  return err;
}

Error builtinInto(const std::string& tarball, const std::string& target, const std::string* only,
                  ExtractOwnership ownership = ExtractOwnership::Drop) {
  return builtinInto(tarball, target, only, ownership, [&](const std::string& s) { return mergeInto(s, target); });
}

// The whole archive into a private folder inside target, handed to place: with the system tar
// when it is installed, else (or when it fails) with the built-in reader.
Error extractVia(const std::string& tarball, const std::string& target, ExtractOwnership ownership,
                 const Place& place) {
  if (!Exists(tarball)) return notFound(tarball);
  if (!Exists(target)) return Error::New("target dir not found, " + target);
  if (LookPath("tar").empty()) return builtinInto(tarball, target, nullptr, ownership, place);
  if (auto e = scanMembers(tarball)) return e;
  // The system tar writes into a private folder inside target: a failed run is removed whole and
  // the target's earlier content is never touched by it.
  auto made = makeStaging(target);
  if (!made.ok()) return made.error();
  const std::string& staging = made->path();
  std::vector<std::string> argv = {"tar", IsGzipName(tarball) ? "xzf" : "xf", tarArchiveArg(tarball), "-C", staging};
  if (ownership == ExtractOwnership::Keep) {
    // Image names of users and groups mean nothing on this host: the numeric owners are kept.
    argv.insert(argv.end(),
                {::geteuid() == 0 ? "--same-owner" : "--no-same-owner", "--numeric-owner", "--same-permissions"});
  } else {
    argv.insert(argv.end(), {"--no-same-owner", "--no-same-permissions"});
  }
  auto r = RunProcess(argv);
  if (r.ok() && r->ok()) {
    Error err = place(staging);
    (void)RemoveAll(staging);  // the extraction's result stands
    return err;
  }
  (void)RemoveAll(staging);  // the built-in road runs next either way
  return builtinInto(tarball, target, nullptr, ownership, place);
}

}  // namespace

bool IsGzipName(const std::string& path) { return path.ends_with("tar.gz") || path.ends_with("tgz"); }

Result<std::vector<std::string>> GetFilesFromTarball(const std::string& tarball, const std::string& pattern) {
  if (!Exists(tarball)) return notFound(tarball);
  if (LookPath("tar").empty()) return std::vector<std::string>{};
  ProcessOptions o;
  o.err = Stdio::Discard;
  auto r = RunProcess(
      {"tar", "--wildcards", IsGzipName(tarball) ? "-tzf" : "-tf", tarArchiveArg(tarball), "--", pattern}, o);
  if (!r.ok()) return r.error();
  std::vector<std::string> names;
  size_t i = 0;
  while (i < r->out.size()) {
    size_t j = r->out.find('\n', i);
    if (j == std::string::npos) j = r->out.size();
    names.push_back(r->out.substr(i, j - i));
    i = j + 1;
  }
  if (!r->ok()) return Error::New("exit status " + std::to_string(r->exitCode));
  return names;
}

Error ExtractFileFromTarball(const std::string& tarball, const std::string& file) {
  if (!Exists(tarball)) return notFound(tarball);
  if (LookPath("tar").empty()) return builtinInto(tarball, ".", &file);
  // Every member is checked, not only the matching ones: tar also extracts what a matched
  // folder holds.
  if (auto e = scanMembers(tarball)) return e;
  auto made = makeStaging(".");
  if (!made.ok()) return made.error();
  const std::string& staging = made->path();
  auto r = RunProcess({"tar", "--wildcards", IsGzipName(tarball) ? "-xzf" : "-xf", tarArchiveArg(tarball), "-C",
                       staging, "--no-same-owner", "--no-same-permissions", "--", file});
  Error err;
  if (!r.ok()) {
    err = r.error();
  } else if (!r->ok()) {
    err = Error::New("Failed to extract tarball using native tar binary (" + r->err + ", exit status " +
                     std::to_string(r->exitCode) + ")");
  } else {
    err = mergeInto(staging, ".");
  }
  (void)RemoveAll(staging);  // the extraction's result stands
  return err;
}

Error ExtractTarballBuiltin(const std::string& tarball, const std::string& target, ExtractOwnership ownership) {
  if (!Exists(tarball)) return notFound(tarball);
  if (!Exists(target)) return Error::New("target dir not found, " + target);
  return builtinInto(tarball, target, nullptr, ownership);
}

Error ExtractTarball(const std::string& tarball, const std::string& target, ExtractOwnership ownership) {
  return extractVia(tarball, target, ownership, [&](const std::string& s) { return mergeInto(s, target); });
}

Error ExtractTarballAsNew(const std::string& tarball, const std::string& target, std::vector<std::string>& placed) {
  return extractVia(tarball, target, ExtractOwnership::Drop,
                    [&](const std::string& s) { return placeAsNew(s, target, placed); });
}

Error CopyTarball(const std::string& src, const std::string& dst) {
  if (!Exists(src)) return notFound(src);
  auto r = TarReader::Open(src);
  if (!r.ok()) return r.error();
  auto w = TarWriter::CreateFile(dst);
  if (!w.ok()) return w.error();
  TarHeader h;
  for (;;) {
    auto more = (*r)->Next(h);
    if (!more.ok()) return Error::New("Error while copying file " + src + ", " + dst + ": " + more.error().Text());
    if (!*more) break;
    if (auto e = WriteTarfileToTar(**w, h, **r)) return e;
  }
  return (*w)->Close();
}

}  // namespace zarn::util

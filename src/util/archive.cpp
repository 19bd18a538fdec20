#include "util/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/gzip_stream.hpp"
#include "util/process.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {
namespace {

constexpr size_t BUF = 1 << 16;
constexpr int64_t SYNC_SLICE = 8 << 20;

std::string cause(int err) { return std::strerror(err); }

// Flushes the file to the disk when asked, then closes it; the system's reason on failure.
Error syncAndClose(UniqueFd& fd, bool sync) {
  if (sync && ::fsync(fd.get()) != 0) {
    Error e = Error::New(cause(errno));
    fd.Reset();
    return e;
  }
  return fd.Close();
}

class PlainFileSink : public ByteSink {
 public:
  PlainFileSink(std::string path, std::string tmp, UniqueFd fd, const FileSinkOptions& o)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)), opts_(o), track_(absPath(tmp_)) {}
  ~PlainFileSink() override {
    fd_.Reset();
    if (!done_) ::unlink(tmp_.c_str());
  }
  Error Write(const void* data, size_t size) override {
    if (err_) return err_;
    if (opts_.digest) sha_.Update(data, size);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_.get(), p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = Error::New("Error: " + cause(errno) + ". Unable to write to " + path_);
        return err_;
      }
      p += n;
      written_ += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
  bool CopiesFiles() const override { return !opts_.digest && !noCopies_; }
  Result<int64_t> CopyFrom(int fd, int64_t size) override {
    if (err_) return err_;
    int64_t done = 0;
    while (done < size) {
      // In slices, each sent on to the disk at once, so that the flush of Close() finds most of
      // the file written.
      size_t slice = static_cast<size_t>(std::min<int64_t>(size - done, SYNC_SLICE));
      ssize_t n = ::copy_file_range(fd, nullptr, fd_.get(), nullptr, slice, 0);
      if (n > 0) {
        if (opts_.sync) ::sync_file_range(fd_.get(), written_, n, SYNC_FILE_RANGE_WRITE);
        written_ += n;
        done += n;
        continue;
      }
      if (n == 0) break;  // the caller finds the file short
      if (errno == EINTR) continue;
      // Other file systems or kernels without the call: the caller copies the rest.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        noCopies_ = true;
        break;
      }
      err_ = Error::New("Error: " + cause(errno) + ". Unable to write to " + path_);
      return err_;
    }
    return done;
  }
  Error Close() override {
    if (err_) return err_;
    if (done_) return {};
    if (Error e = syncAndClose(fd_, opts_.sync)) {
      err_ = Error::New("Error: " + e.Text() + ". Unable to write to " + path_);
      return err_;
    }
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      err_ = Error::New("Error: " + cause(errno) + ". Unable to rename " + tmp_ + " to " + path_);
      return err_;
    }
    done_ = true;
    track_.Done();
    if (opts_.digest) hex_ = sha_.HexFinal();
    return {};
  }
  std::string Sha256Hex() const override { return hex_; }

 private:
  std::string path_, tmp_;
  UniqueFd fd_;
  FileSinkOptions opts_;
  bool done_ = false;
  bool noCopies_ = false;
  int64_t written_ = 0;
  TrackedTemp track_;
  Error err_;
  Sha256 sha_;
  std::string hex_;
};

// With an empty tmp, the stream goes to a descriptor the caller handed over and nothing is
// renamed or removed.
class GzipSink : public ByteSink {
 public:
  GzipSink(std::string path, std::string tmp, std::unique_ptr<GzipFileWriter> gz)
      : path_(std::move(path)), tmp_(std::move(tmp)), gz_(std::move(gz)) {
    if (!tmp_.empty()) track_ = TrackedTemp(absPath(tmp_));
  }
  ~GzipSink() override {
    gz_.reset();
    if (!done_ && !tmp_.empty()) ::unlink(tmp_.c_str());
  }
  Error Write(const void* data, size_t size) override { return gz_->Write(data, size); }
  Error Close() override {
    if (done_) return {};
    if (auto e = gz_->Close()) return e;
    if (tmp_.empty()) {
      done_ = true;
      return {};
    }
    ::chmod(tmp_.c_str(), 0666 & ~CurrentUmask());
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
      return Error::New("Error: " + cause(errno) + ". Unable to rename " + tmp_ + " to " + path_);
    }
    done_ = true;
    track_.Done();
    return {};
  }
  std::string Sha256Hex() const override { return gz_->CompressedSha256Hex(); }

 private:
  std::string path_, tmp_;
  std::unique_ptr<GzipFileWriter> gz_;
  bool done_ = false;
  TrackedTemp track_;
};

Error writeAllAt(int fd, const char* p, size_t n, int64_t at) {
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::New(cause(errno));
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return {};
}

class PrefilledFileSink : public ByteSink {
 public:
  PrefilledFileSink(std::string path, std::string tmp, UniqueFd fd, int64_t at, int64_t size, const FileSinkOptions& o)
      : path_(std::move(path)),
        tmp_(std::move(tmp)),
        fd_(std::move(fd)),
        at_(at),
        size_(size),
        opts_(o),
        track_(absPath(tmp_)) {}
  ~PrefilledFileSink() override {
    fd_.Reset();
    copyFd_.Reset();
    if (!done_) {
      ::unlink(tmp_.c_str());
      if (!copyTmp_.empty()) ::unlink(copyTmp_.c_str());
    }
  }
  Error Write(const void* data, size_t size) override {
    if (err_) return err_;
    if (opts_.digest) sha_.Update(data, size);
    const char* p = static_cast<const char*>(data);
    if (!adopted_ && !copyFd_.valid()) {
      if (prefix_.size() + size <= static_cast<size_t>(at_)) {
        prefix_.append(p, size);
        return {};
      }
      // More comes before the data than its place leaves room for.
      if (Error e = startCopy()) return e;
    }
    return put(p, size);
  }
  Error Adopt(int64_t size) override {
    if (err_) return err_;
    if (adopted_ || size != size_) return err_ = Error::New("Error: unexpected data for " + path_);
    adopted_ = true;
    if (!copyFd_.valid() && prefix_.size() == static_cast<size_t>(at_)) {
      if (Error e = writeAllAt(fd_.get(), prefix_.data(), prefix_.size(), 0)) return fail(e);
      if (::lseek(fd_.get(), at_ + size_, SEEK_SET) < 0) return fail(Error::New(cause(errno)));
      prefix_.clear();
      digestRegion();
      return {};
    }
    if (!copyFd_.valid()) {
      if (Error e = startCopy()) return e;
    }
    digestRegion();
    return copyRegion();
  }
  Error Close() override {
    if (err_) return err_;
    if (done_) return {};
    if (!adopted_ && !copyFd_.valid()) {
      // The member never came: the file holds only what was written.
      if (::ftruncate(fd_.get(), 0) != 0) return fail(Error::New(cause(errno)));
      if (Error e = writeAllAt(fd_.get(), prefix_.data(), prefix_.size(), 0)) return fail(e);
    }
    UniqueFd& out = copyFd_.valid() ? copyFd_ : fd_;
    const std::string& outTmp = copyFd_.valid() ? copyTmp_ : tmp_;
    if (Error e = syncAndClose(out, opts_.sync)) return fail(e);
    if (RenameIntoPlace(outTmp, path_) != 0) {
      return err_ = Error::New("Error: " + cause(errno) + ". Unable to rename " + outTmp + " to " + path_);
    }
    done_ = true;
    if (&outTmp != &tmp_) ::unlink(tmp_.c_str());
    track_.Done();
    copyTrack_.Done();
    if (opts_.digest) hex_ = sha_.HexFinal();
    return {};
  }
  std::string Sha256Hex() const override { return hex_; }

 private:
  Error fail(const Error& e) { return err_ = Error::New("Error: " + e.Text() + ". Unable to write to " + path_); }
  Error put(const char* p, size_t n) {
    int fd = copyFd_.valid() ? copyFd_.get() : fd_.get();
    if (Error e = writeAllAt(fd, p, n, -1)) return fail(e);
    return {};
  }
  // The file is written anew beside path: what came so far, then the rest as it comes.
  Error startCopy() {
    auto tmp = TempPathBeside(path_);
    if (!tmp.ok()) return err_ = tmp.error();
    copyTmp_ = *tmp;
    copyTrack_ = TrackedTemp(absPath(copyTmp_));
    copyFd_.Reset(OpenEmptied(copyTmp_, O_WRONLY, 0600));
    if (!copyFd_.valid() || ::fchmod(copyFd_.get(), 0666 & ~CurrentUmask()) != 0) return fail(Error::New(cause(errno)));
    Error e = put(prefix_.data(), prefix_.size());
    prefix_.clear();
    prefix_.shrink_to_fit();
    return e;
  }
  Error copyRegion() {
    loff_t in = at_;
    int64_t left = size_;
    while (left > 0) {
      ssize_t n = ::copy_file_range(fd_.get(), &in, copyFd_.get(), nullptr,
                                    static_cast<size_t>(std::min<int64_t>(left, 1 << 30)), 0);
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return fail(Error::New("unexpected EOF"));
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return fail(Error::New(cause(errno)));
      }
      std::vector<char> buf(1 << 20);
      while (left > 0) {
        ssize_t r = ::pread(fd_.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, 1 << 20)), in);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail(Error::New(r < 0 ? cause(errno) : "unexpected EOF"));
        if (Error e = put(buf.data(), static_cast<size_t>(r))) return e;
        in += r;
        left -= r;
      }
    }
    return {};
  }
  // With a digest wanted, the data that lies in place is read back once for it.
  void digestRegion() {
    if (!opts_.digest) return;
    std::vector<char> buf(1 << 20);
    for (int64_t off = at_, end = at_ + size_; off < end;) {
      ssize_t r = ::pread(fd_.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(end - off, 1 << 20)), off);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err_ = fail(Error::New(r < 0 ? cause(errno) : "unexpected EOF"));
        return;
      }
      sha_.Update(buf.data(), static_cast<size_t>(r));
      off += r;
    }
  }

  std::string path_, tmp_, copyTmp_;
  UniqueFd fd_;
  UniqueFd copyFd_;
  int64_t at_, size_;
  FileSinkOptions opts_;
  std::string prefix_;
  bool adopted_ = false;
  bool done_ = false;
  TrackedTemp track_, copyTrack_;
  Error err_;
  Sha256 sha_;
  std::string hex_;
};

int toFileType(TarType t) {
  switch (t) {
    case TarType::Directory:
      return AE_IFDIR;
    case TarType::Symlink:
      return AE_IFLNK;
    case TarType::CharDevice:
      return AE_IFCHR;
    case TarType::BlockDevice:
      return AE_IFBLK;
    case TarType::Fifo:
      return AE_IFIFO;
    default:
      return AE_IFREG;
  }
}

TarType fromEntry(archive_entry* e) {
  if (archive_entry_hardlink(e)) return TarType::Hardlink;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return TarType::Regular;
    case AE_IFDIR:
      return TarType::Directory;
    case AE_IFLNK:
      return TarType::Symlink;
    case AE_IFCHR:
      return TarType::CharDevice;
    case AE_IFBLK:
      return TarType::BlockDevice;
    case AE_IFIFO:
      return TarType::Fifo;
    default:
      return TarType::Other;
  }
}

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
    switch (h.type) {
      case TarType::Directory: {
        auto d = openDirChain(rootfd, *parts, parts->size(), true, h.name);
        if (!d.ok()) return d.error();
        // Modes are applied at the end, so that a read-only directory can still be filled.
        dirModes.push_back({*parts, h.mode & (keep ? 07777 : 0777), h.uid, h.gid});
        break;
      }
      case TarType::Regular: {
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
        break;
      }
      case TarType::Symlink:
        if (auto e = clearSlot(pfd, base, h.name)) return e;
        if (::symlinkat(h.linkname.c_str(), pfd, base.c_str()) != 0) {
          return Error::New("Error: " + cause(errno) + ". Unable to create link " + h.name);
        }
        if (owners && ::fchownat(pfd, base.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid),
                                 AT_SYMLINK_NOFOLLOW) != 0) {
          return Error::New("Error: " + cause(errno) + ". Unable to set the owner of " + h.name);
        }
        break;
      case TarType::Hardlink: {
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
        break;
      }
      default:
        return Error::New(std::string("Error: cannot create ") + typeName(h.type) + ". Unable to extract " + h.name);
    }
    if (only) break;
  }
  if (only && !found) return Error::New("File not found");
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

// Moves a freshly extracted tree into dst, never following a link that dst holds.
Error mergeInto(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  Error walkErr = WalkTree(src, [&](const WalkInfo& w) -> Result<WalkAction> {
    if (w.rel.empty()) return WalkAction::Continue;
    names.push_back(w.rel);
    return WalkAction::SkipDir;
  });
  if (walkErr) return walkErr;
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

Result<std::string> makeStaging(const std::string& dir) {
  std::string tmpl = JoinPath(dir, ".zarn-extract-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return Error::New("Error: " + cause(errno) + ". Unable to create folder in " + dir);
  return tmpl;
}

Error builtinInto(const std::string& tarball, const std::string& target, const std::string* only,
                  ExtractOwnership ownership = ExtractOwnership::Drop) {
  auto r = TarReader::Open(tarball);
  if (!r.ok()) return r.error();
  auto staging = makeStaging(target);
  if (!staging.ok()) return staging.error();
  TrackedTemp tracked(*staging);
  UniqueFd root(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Error err = !root.valid() ? Error::New("Error: " + cause(errno) + ". Unable to open " + *staging)
                            : extractInto(**r, root.get(), only, ownership);
  if (!err) err = mergeInto(*staging, target);
  (void)RemoveAll(*staging);  // the extraction's result stands
  return err;
}

Error notFound(const std::string& path) { return Error::New("File not found: " + path); }

// The archive as the system tar must name it: a relative name with a colon before any "/" reads
// as "host:file", an archive on another machine reached by a remote shell.
std::string tarArchiveArg(const std::string& path) { return path.starts_with('/') ? path : "./" + path; }

Result<TarballPointer> findMember(const std::string& tarball, const std::string& targetFile) {
  if (!Exists(tarball)) return notFound(tarball);
  auto r = TarReader::Open(tarball);
  if (!r.ok()) return r.error();
  TarballPointer p;
  for (;;) {
    auto more = (*r)->Next(p.header);
    if (!more.ok()) return more.error();
    if (!*more) return Error::New("Error: File " + targetFile + " not found in the tarball");
    if (p.header.name.ends_with(targetFile)) {
      p.reader = std::move(*r);
      return p;
    }
  }
}

}  // namespace

bool IsGzipName(const std::string& path) { return path.ends_with("tar.gz") || path.ends_with("tgz"); }

Result<std::unique_ptr<ByteSink>> CreateGzipSinkOnFd(int fd, const std::string& name, bool writeback) {
  auto gz = GzipFileWriter::CreateOnFd(fd, name, 0, writeback);
  if (!gz.ok()) return gz.error();
  return std::unique_ptr<ByteSink>(new GzipSink(name, "", std::move(*gz)));
}

Result<std::unique_ptr<ByteSink>> CreatePrefilledFileSink(const std::string& path, const std::string& tmp, int64_t at,
                                                          int64_t size, const FileSinkOptions& options) {
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) {
    int e = errno;
    fd.Reset();
    ::unlink(tmp.c_str());
    return Error::New("Error: " + cause(e) + ". Unable to create " + path);
  }
  return std::unique_ptr<ByteSink>(new PrefilledFileSink(path, tmp, std::move(fd), at, size, options));
}

Result<std::unique_ptr<ByteSink>> CreateFileSink(const std::string& path, bool gzip, const FileSinkOptions& options) {
  auto tmp = TempPathBeside(path);
  if (!tmp.ok()) return tmp.error();
  if (gzip) {
    auto gz = GzipFileWriter::Create(*tmp, 0, options.sync);
    if (!gz.ok()) {
      ::unlink(tmp->c_str());
      return gz.error();
    }
    return std::unique_ptr<ByteSink>(new GzipSink(path, *tmp, std::move(*gz)));
  }
  UniqueFd fd(OpenEmptied(*tmp, O_WRONLY, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) {
    int e = errno;
    fd.Reset();
    ::unlink(tmp->c_str());
    return Error::New("Error: " + cause(e) + ". Unable to create " + path);
  }
  return std::unique_ptr<ByteSink>(new PlainFileSink(path, *tmp, std::move(fd), options));
}

namespace {

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

EntryPtr makeEntry(const TarHeader& h) {
  EntryPtr e(archive_entry_new(), archive_entry_free);
  archive_entry_copy_pathname(e.get(), h.name.c_str());
  archive_entry_set_filetype(e.get(), static_cast<unsigned>(toFileType(h.type)));
  archive_entry_set_perm(e.get(), static_cast<mode_t>(h.mode & 07777));
  archive_entry_set_uid(e.get(), h.uid);
  archive_entry_set_gid(e.get(), h.gid);
  if (!h.uname.empty()) archive_entry_copy_uname(e.get(), h.uname.c_str());
  if (!h.gname.empty()) archive_entry_copy_gname(e.get(), h.gname.c_str());
  archive_entry_set_mtime(e.get(), h.mtime, 0);
  if (h.type == TarType::Symlink) archive_entry_copy_symlink(e.get(), h.linkname.c_str());
  if (h.type == TarType::Hardlink) archive_entry_copy_hardlink(e.get(), h.linkname.c_str());
  archive_entry_set_size(e.get(), (h.type == TarType::Regular || h.type == TarType::Hardlink) ? h.size : 0);
  if (h.type == TarType::CharDevice || h.type == TarType::BlockDevice) {
    archive_entry_set_rdevmajor(e.get(), static_cast<dev_t>(h.devmajor));
    archive_entry_set_rdevminor(e.get(), static_cast<dev_t>(h.devminor));
  }
  for (const auto& [k, v] : h.xattrs) archive_entry_xattr_add_entry(e.get(), k.c_str(), v.data(), v.size());
  return e;
}

bool startFormat(archive* a) {
  // No blocking: the format's bytes reach the sink as they are, so that nothing is held back
  // between entries and no padding follows the end-of-archive blocks.
  return archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
         archive_write_set_bytes_per_block(a, 0) == ARCHIVE_OK;
}

// The bytes the format writes for h (extended header included), by a writer of its own.
Result<std::string> encodeHeader(const TarHeader& h) {
  std::string out;
  archive* a = archive_write_new();
  auto cb = [](archive*, void* cd, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(cd)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  Error err;
  if (!startFormat(a) || archive_write_open2(a, &out, nullptr, cb, nullptr, nullptr) != ARCHIVE_OK ||
      archive_write_header(a, makeEntry(h).get()) < ARCHIVE_WARN) {
    const char* s = archive_error_string(a);
    err = Error::New(std::string(s ? s : "archive error") + ": " + h.name);
  }
  // The entry's data never comes: the writer is dropped without finishing it.
  archive_write_fail(a);
  archive_write_free(a);
  if (err) return err;
  return out;
}

constexpr size_t COALESCE = 64 << 10;

}  // namespace

struct TarWriter::Impl {
  archive* a = nullptr;
  std::unique_ptr<ByteSink> sink;
  Error sinkErr;
  bool closed = false;
  std::string hex;
  // Headers and padding are gathered into larger writes; data of that size or more passes.
  std::vector<char> pending;
  ~Impl() {
    if (a) archive_write_free(a);
  }
  Error archiveError(const std::string& what) {
    if (sinkErr) return sinkErr;
    const char* s = archive_error_string(a);
    return Error::New(std::string(s ? s : "archive error") + (what.empty() ? "" : ": " + what));
  }
  Error flush() {
    if (sinkErr || pending.empty()) return sinkErr;
    sinkErr = sink->Write(pending.data(), pending.size());
    pending.clear();
    return sinkErr;
  }
  Error put(const void* buf, size_t n) {
    if (sinkErr) return sinkErr;
    if (pending.size() + n > COALESCE) {
      if (Error e = flush()) return e;
    }
    if (n >= COALESCE) return sinkErr = sink->Write(buf, n);
    const char* p = static_cast<const char*>(buf);
    pending.insert(pending.end(), p, p + n);
    return {};
  }
};

Result<std::unique_ptr<TarWriter>> TarWriter::Create(std::unique_ptr<ByteSink> sink) {
  std::unique_ptr<TarWriter> w(new TarWriter());
  w->impl_ = std::make_unique<Impl>();
  w->impl_->sink = std::move(sink);
  w->impl_->pending.reserve(COALESCE);
  archive* a = archive_write_new();
  w->impl_->a = a;
  auto writeCb = [](archive* ar, void* cd, const void* buf, size_t n) -> la_ssize_t {
    auto* impl = static_cast<Impl*>(cd);
    if (Error e = impl->put(buf, n)) {
      archive_set_error(ar, EIO, "%s", e.Text().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (!startFormat(a) || archive_write_open2(a, w->impl_.get(), nullptr, writeCb, nullptr, nullptr) != ARCHIVE_OK) {
    return w->impl_->archiveError("Unable to start the tar writer");
  }
  return w;
}

Result<std::unique_ptr<TarWriter>> TarWriter::CreateFile(const std::string& path) {
  auto sink = CreateFileSink(path, IsGzipName(path));
  if (!sink.ok()) return sink.error();
  return Create(std::move(*sink));
}

TarWriter::~TarWriter() = default;

Error TarWriter::WriteHeader(const TarHeader& h) {
  if (archive_write_header(impl_->a, makeEntry(h).get()) < ARCHIVE_WARN) return impl_->archiveError(h.name);
  return {};
}

Error TarWriter::WriteData(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    la_ssize_t n = archive_write_data(impl_->a, p, size);
    if (n <= 0) return impl_->archiveError("");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> TarHeaderSize(const TarHeader& h) {
  auto header = encodeHeader(h);
  if (!header.ok()) return header.error();
  return header->size();
}

// The format writes the header and is done with the entry; header, data and padding then go
// to the sink as the format would have written them.
Error TarWriter::putHeaderAlone(const TarHeader& h) {
  auto header = encodeHeader(h);
  if (!header.ok()) return header.error();
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return impl_->archiveError(h.name);
  if (Error e = impl_->put(header->data(), header->size())) return e;
  return impl_->flush();
}

Error TarWriter::putPadding(int64_t size) {
  static const char zeros[512] = {};
  return impl_->put(zeros, static_cast<size_t>((512 - size % 512) % 512));
}

Error TarWriter::WriteAdopted(const TarHeader& h) {
  if (Error e = putHeaderAlone(h)) return e;
  if (Error e = impl_->sink->Adopt(h.size)) return impl_->sinkErr = e;
  return putPadding(h.size);
}

Error TarWriter::WriteFile(const TarHeader& h, int fd) {
  auto readSome = [&](char* b, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, b, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Error::New(cause(errno));
    }
  };
  std::vector<char> buf;
  if (h.type != TarType::Regular || !impl_->sink->CopiesFiles()) {
    if (Error e = WriteHeader(h)) return e;
    buf.resize(std::min<int64_t>(h.size, 1 << 20));
    for (int64_t left = h.type == TarType::Regular ? h.size : 0; left > 0;) {
      auto n = readSome(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (!n.ok()) return n.error();
      if (*n == 0) return Error::New("unexpected EOF");
      if (Error e = WriteData(buf.data(), *n)) return e;
      left -= static_cast<int64_t>(*n);
    }
    return {};
  }
  if (Error e = putHeaderAlone(h)) return e;
  int64_t left = h.size;
  auto copied = impl_->sink->CopyFrom(fd, left);
  if (!copied.ok()) return impl_->sinkErr = copied.error();
  left -= *copied;
  if (left > 0) buf.resize(std::min<int64_t>(left, 1 << 20));
  while (left > 0) {
    auto n = readSome(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error::New("unexpected EOF");
    if (Error e = impl_->put(buf.data(), *n)) return e;
    left -= static_cast<int64_t>(*n);
  }
  return putPadding(h.size);
}

Error TarWriter::Close() {
  if (impl_->closed) return {};
  impl_->closed = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return impl_->archiveError("Unable to finish the tar archive");
  if (Error e = impl_->flush()) return e;
  if (Error e = impl_->sink->Close()) return e;
  impl_->hex = impl_->sink->Sha256Hex();
  return {};
}

std::string TarWriter::Sha256Hex() const { return impl_->hex; }

struct TarReader::Impl {
  archive* a = nullptr;
  std::string path;
  ReadFn read;
  std::vector<char> buf;
  Error readErr;
  // The current member's size, and what Read still owes of it. A sparse map can place data past
  // the size; libarchive would hand out the hole up to it as zeros.
  int64_t size = 0, left = 0;
  std::string member;
  ~Impl() {
    if (a) archive_read_free(a);
  }
  Error archiveError() {
    if (readErr) return readErr;
    const char* s = archive_error_string(a);
    return Error::New(std::string(s ? s : "archive read error"));
  }
};

Result<std::unique_ptr<TarReader>> TarReader::Open(const std::string& path) {
  if (!Exists(path)) return notFound(path);
  std::unique_ptr<TarReader> r(new TarReader());
  r->impl_ = std::make_unique<Impl>();
  r->impl_->path = path;
  archive* a = archive_read_new();
  r->impl_->a = a;
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  if (IsGzipName(path) && archive_read_append_filter(a, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK) {
    return r->impl_->archiveError();
  }
  if (archive_read_open_filename(a, path.c_str(), BUF) != ARCHIVE_OK) return r->impl_->archiveError();
  return r;
}

Result<std::unique_ptr<TarReader>> TarReader::OpenStream(ReadFn read) {
  std::unique_ptr<TarReader> r(new TarReader());
  r->impl_ = std::make_unique<Impl>();
  r->impl_->read = std::move(read);
  r->impl_->buf.resize(BUF);
  archive* a = archive_read_new();
  r->impl_->a = a;
  archive_read_support_format_tar(a);
  auto readCb = [](archive* ar, void* cd, const void** out) -> la_ssize_t {
    auto* impl = static_cast<Impl*>(cd);
    auto n = impl->read(impl->buf.data(), impl->buf.size());
    if (!n.ok()) {
      impl->readErr = n.error();
      archive_set_error(ar, EIO, "%s", n.error().Text().c_str());
      return -1;
    }
    *out = impl->buf.data();
    return static_cast<la_ssize_t>(*n);
  };
  if (archive_read_open(a, r->impl_.get(), nullptr, readCb, nullptr) != ARCHIVE_OK) return r->impl_->archiveError();
  return r;
}

TarReader::~TarReader() = default;

Result<bool> TarReader::Next(TarHeader& h) {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return impl_->archiveError();
  h = TarHeader{};
  const char* name = archive_entry_pathname(e);
  if (!name) name = archive_entry_pathname_utf8(e);
  h.name = name ? name : "";
  h.type = fromEntry(e);
  h.mode = archive_entry_perm(e);
  h.uid = archive_entry_uid(e);
  h.gid = archive_entry_gid(e);
  if (const char* u = archive_entry_uname(e)) h.uname = u;
  if (const char* g = archive_entry_gname(e)) h.gname = g;
  h.mtime = archive_entry_mtime(e);
  if (const char* l = archive_entry_symlink(e)) h.linkname = l;
  if (const char* l = archive_entry_hardlink(e)) h.linkname = l;
  h.size = archive_entry_size(e);
  // libarchive passes on a base-256 size field with its sign bit set.
  if (h.size < 0) return Error::New("Error: " + h.name + " has a negative size in the archive");
  h.devmajor = archive_entry_rdevmajor(e);
  h.devminor = archive_entry_rdevminor(e);
  impl_->size = impl_->left = h.size;
  impl_->member = h.name;
  archive_entry_xattr_reset(e);
  const char* xn = nullptr;
  const void* xv = nullptr;
  size_t xs = 0;
  while (archive_entry_xattr_next(e, &xn, &xv, &xs) == ARCHIVE_OK) {
    h.xattrs[xn] = std::string(static_cast<const char*>(xv), xs);
  }
  return true;
}

Result<size_t> TarReader::Read(void* buf, size_t size) {
  la_ssize_t n = archive_read_data(impl_->a, buf, size);
  if (n < 0) return impl_->archiveError();
  if (n > impl_->left) return Error::New("Error: " + impl_->member + " holds more data than its size in the archive");
  impl_->left -= n;
  return static_cast<size_t>(n);
}

Result<bool> TarReader::ReadBlock(Block& b) {
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(impl_->a, &data, &size, &offset);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return impl_->archiveError();
  if (offset < 0 || offset > impl_->size || static_cast<uint64_t>(impl_->size - offset) < size) {
    return Error::New("Error: " + impl_->member + " holds more data than its size in the archive");
  }
  b.data = static_cast<const char*>(data);
  b.size = size;
  b.offset = offset;
  return true;
}

Result<int> TarReader::WriteTo(int fd) {
  for (;;) {
    Block b;
    auto got = ReadBlock(b);
    if (!got.ok()) return got.error();
    if (!*got) break;
    while (b.size > 0) {
      ssize_t w = ::pwrite(fd, b.data, b.size, b.offset);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      b.data += w;
      b.size -= static_cast<size_t>(w);
      b.offset += w;
    }
  }
  return ::ftruncate(fd, impl_->size) == 0 ? 0 : errno;
}

Result<TarballPointer> GetFilePointerInTarball(const std::string& tarball, const std::string& targetFile) {
  return findMember(tarball, targetFile);
}

Error MemberTooLarge(const TarHeader& h) {
  return Error::New("Error: " + h.name + " in the tarball is larger than " +
                    std::to_string(MAX_MEMBER_IN_MEMORY >> 20) + " MiB");
}

Result<std::string> ReadMemberData(TarReader& reader, const TarHeader& header) {
  // Room made ahead: the header's size is the archive's word only. Beyond it the text grows as
  // the data comes.
  constexpr int64_t MAX_RESERVE = 16 << 20;
  if (header.size > MAX_MEMBER_IN_MEMORY) return MemberTooLarge(header);
  std::string out;
  if (header.size > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(header.size, MAX_RESERVE)));
  std::vector<char> buf(BUF);
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(out.size()) < header.size) {
    return Error::New("Error: Unable to read entire contents a file from tar ball.");
  }
  return out;
}

Result<std::string> ReadFileFromTarball(const std::string& tarball, const std::string& targetFile) {
  auto p = findMember(tarball, targetFile);
  if (!p.ok()) return p.error();
  return ReadMemberData(*p->reader, p->header);
}

Result<bool> containsFile(const std::string& tarball, const std::string& file) {
  auto p = findMember(tarball, file);
  if (!p.ok()) return p.error();
  return true;
}

Result<std::vector<std::string>> getFilesfromTarball(const std::string& tarball, const std::string& pattern) {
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

Error extractFilefromTarball(const std::string& tarball, const std::string& file) {
  if (!Exists(tarball)) return notFound(tarball);
  if (LookPath("tar").empty()) return builtinInto(tarball, ".", &file);
  // Every member is checked, not only the matching ones: tar also extracts what a matched
  // folder holds.
  if (auto e = scanMembers(tarball)) return e;
  auto staging = makeStaging(".");
  if (!staging.ok()) return staging.error();
  TrackedTemp tracked(absPath(*staging));
  auto r = RunProcess({"tar", "--wildcards", IsGzipName(tarball) ? "-xzf" : "-xf", tarArchiveArg(tarball), "-C",
                       *staging, "--no-same-owner", "--no-same-permissions", "--", file});
  Error err;
  if (!r.ok()) {
    err = r.error();
  } else if (!r->ok()) {
    err = Error::New("Failed to extract tarball using native tar binary (" + r->err + ", exit status " +
                     std::to_string(r->exitCode) + ")");
  } else {
    err = mergeInto(*staging, ".");
  }
  (void)RemoveAll(*staging);  // the extraction's result stands
  return err;
}

Error ExtractTarballBuiltin(const std::string& tarball, const std::string& target, ExtractOwnership ownership) {
  if (!Exists(tarball)) return notFound(tarball);
  if (!Exists(target)) return Error::New("target dir not found, " + target);
  return builtinInto(tarball, target, nullptr, ownership);
}

Error extractTarball(const std::string& tarball, const std::string& target, ExtractOwnership ownership) {
  if (!Exists(tarball)) return notFound(tarball);
  if (!Exists(target)) return Error::New("target dir not found, " + target);
  if (LookPath("tar").empty()) return builtinInto(tarball, target, nullptr, ownership);
  if (auto e = scanMembers(tarball)) return e;
  // The system tar writes into a private folder inside target: a failed run is removed whole and
  // the target's earlier content is never touched by it.
  auto staging = makeStaging(target);
  if (!staging.ok()) return staging.error();
  TrackedTemp tracked(absPath(*staging));
  std::vector<std::string> argv = {"tar", IsGzipName(tarball) ? "xzf" : "xf", tarArchiveArg(tarball), "-C", *staging};
  if (ownership == ExtractOwnership::Keep) {
    // Image names of users and groups mean nothing on this host: the numeric owners are kept.
    argv.insert(argv.end(),
                {::geteuid() == 0 ? "--same-owner" : "--no-same-owner", "--numeric-owner", "--same-permissions"});
  } else {
    argv.insert(argv.end(), {"--no-same-owner", "--no-same-permissions"});
  }
  auto r = RunProcess(argv);
  if (r.ok() && r->ok()) {
    Error err = mergeInto(*staging, target);
    (void)RemoveAll(*staging);  // the extraction's result stands
    return err;
  }
  (void)RemoveAll(*staging);  // the built-in road runs next either way
  return builtinInto(tarball, target, nullptr, ownership);
}

Error WriteContentsToTar(TarWriter& writer, TarHeader header, std::string_view contents) {
  header.size = static_cast<int64_t>(contents.size());
  if (auto e = writer.WriteHeader(header)) {
    return Error::New("Error: Unable to write header into the tar ball. " + e.Text());
  }
  if (!contents.empty()) {
    if (auto e = writer.WriteData(contents.data(), contents.size())) {
      return Error::New("Error: Unable to write file contents to tar file. " + e.Text());
    }
  }
  return {};
}

namespace {

template <class ReadFn>
Error copyExactly(TarWriter& writer, const TarHeader& header, ReadFn&& readSome) {
  if (auto e = writer.WriteHeader(header)) {
    return Error::New("Error: " + e.Text() + ". Unable to write header into the tar ball.");
  }
  int64_t left = header.type == TarType::Regular ? header.size : 0;
  std::vector<char> buf(BUF);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto n = readSome(buf.data(), want);
    Error e = n.ok() ? Error() : n.error();
    if (!e && *n == 0) e = Error::New("unexpected EOF");
    if (!e) e = writer.WriteData(buf.data(), *n);
    if (e) return Error::New("Error: " + e.Text() + ". Unable to write file contents to tar file");
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace

Error WriteTarfileToTar(TarWriter& writer, const TarHeader& header, TarReader& reader) {
  if (auto e = writer.WriteHeader(header)) {
    return Error::New("Error: " + e.Text() + ". Unable to write header into the tar ball.");
  }
  // Run by run: the writer has no form for holes, and written out, a sparse member's holes could
  // take any size from a few blocks of archive.
  const int64_t size = header.type == TarType::Regular ? header.size : 0;
  int64_t at = 0;
  while (at < size) {
    TarReader::Block b;
    auto got = reader.ReadBlock(b);
    Error e = got.ok() ? Error() : got.error();
    if (!e && (!*got || b.offset != at)) e = Error::New(header.name + " is a sparse file, whose holes are not copied");
    size_t n = e ? 0 : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(b.size), size - at));
    if (!e && n > 0) e = writer.WriteData(b.data, n);
    if (e) return Error::New("Error: " + e.Text() + ". Unable to write file contents to tar file");
    at += static_cast<int64_t>(n);
  }
  return {};
}

Error WriteFileToTar(TarWriter& writer, const TarHeader& header, int fd) {
  return copyExactly(writer, header, [&](char* b, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, b, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Error::New(cause(errno));
    }
  });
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

/*
 * Builds files from a stream of bytes, plain or gzip-compressed, so that the target changes only
 * when Close() gets as far as its rename. A sink with a temporary file writes there first, renames
 * it onto the target in Close(), and unlinks it in its destructor if that never happened.
 * PlainFileSink writes the bytes as they are, GzipSink hands them to a compressing writer, and
 * PrefilledFileSink fits them around data that already lies in its file. The plain and prefilled
 * sinks keep their first error for later calls, and their digest text stays empty until Close()
 * has succeeded.
 */
#include "util/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/archive_internal.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"
#include "util/gzip_stream.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {
namespace {

using archive_internal::cause;

constexpr int64_t SYNC_SLICE = 8 << 20;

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
  PlainFileSink(std::string path, TempName tmp, UniqueFd fd, const FileSinkOptions& o)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)), opts_(o) {}
  ~PlainFileSink() override {
    fd_.Reset();
    if (!done_) ::unlink(tmp_.path().c_str());
  }
  Error Write(const void* data, size_t size) override {
    if (err_) return err_;
    // The digest covers the bytes offered, before they are written; hex_ is filled only by a
    // Close() that succeeds, so a failed write never yields one.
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
  // Copying inside the kernel never shows the bytes to this process, so it is ruled out when a
  // digest is wanted.
  bool CopiesFiles() const override { return !opts_.digest && !noCopies_; }
  // Returns how many bytes were copied, which may be fewer than size. Null offsets make the call
  // use and advance both descriptors' own positions, so the caller can go on reading fd where this
  // stopped and pass the rest to Write(). A 20 MiB copy is asked for in slices of 8, 8 and 4 MiB
  // when none comes up short.
  Result<int64_t> CopyFrom(int fd, int64_t size) override {
    if (err_) return err_;
    int64_t done = 0;
    while (done < size) {
      // In slices, each sent on to the disk at once, so that the flush of Close() finds most of
      // the file written.
      size_t slice = static_cast<size_t>(std::min<int64_t>(size - done, SYNC_SLICE));
      ssize_t n = ::copy_file_range(fd, nullptr, fd_.get(), nullptr, slice, 0);
      if (n > 0) {
        // written_ still holds the slice's start here, so it is advanced only afterwards. The call
        // starts the write without waiting, and its result is ignored because the fsync in Close()
        // is what decides.
        if (opts_.sync) ::sync_file_range(fd_.get(), written_, n, SYNC_FILE_RANGE_WRITE);
        written_ += n;
        done += n;
        continue;
      }
      if (n == 0) break;  // the caller finds the file short
      if (errno == EINTR) continue;
      // Other file systems or kernels without the call: the caller copies the rest.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        // Remembered so that CopiesFiles() answers false from now on.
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
    if (RenameIntoPlace(tmp_.path(), path_) != 0) {
      err_ = Error::New("Error: " + cause(errno) + ". Unable to rename " + tmp_.path() + " to " + path_);
      return err_;
    }
    done_ = true;
    tmp_.Done();
    if (opts_.digest) hex_ = sha_.HexFinal();
    return {};
  }
  std::string Sha256Hex() const override { return hex_; }

 private:
  std::string path_;
  TempName tmp_;
  UniqueFd fd_;
  FileSinkOptions opts_;
  bool done_ = false;
  bool noCopies_ = false;
  int64_t written_ = 0;
  Error err_;
  Sha256 sha_;
  std::string hex_;
};

// Without a tmp, the stream goes to a descriptor the caller handed over and nothing is renamed
// or removed.
class GzipSink : public ByteSink {
 public:
  GzipSink(std::string path, TempName tmp, std::unique_ptr<GzipFileWriter> gz)
      : path_(std::move(path)), tmp_(std::move(tmp)), gz_(std::move(gz)) {}
  // The writer is destroyed first, so it is finished with the file before the name is unlinked.
  ~GzipSink() override {
    gz_.reset();
    if (!done_ && tmp_.ok()) ::unlink(tmp_.path().c_str());
  }
  Error Write(const void* data, size_t size) override { return gz_->Write(data, size); }
  Error Close() override {
    if (done_) return {};
    if (auto e = gz_->Close()) return e;
    if (!tmp_.ok()) {
      done_ = true;
      return {};
    }
    // The writer made the file 0600; it gets the mode of the one it replaces.
    if (Error e = ReplaceKeepingMode(tmp_.path(), path_)) return e;
    done_ = true;
    tmp_.Done();
    return {};
  }
  std::string Sha256Hex() const override { return gz_->CompressedSha256Hex(); }

 private:
  std::string path_;
  TempName tmp_;
  std::unique_ptr<GzipFileWriter> gz_;
  bool done_ = false;
};

// With at below 0 the descriptor's own position is used and moves on; otherwise pwrite leaves that
// position alone and at is advanced by hand. At 100 with 50 bytes to go, a write of 20 continues
// at 120 with 30.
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

// The temporary file already holds size_ bytes at offset at_, and what comes before them is
// gathered in prefix_. If exactly at_ bytes have come when Adopt() is called, they are written
// into the gap and the data stays where it is. Otherwise a second file is started and the data is
// copied there. With at_ 1024, a prefix of 1024 bytes fits, one of 512 leads to a copy in Adopt(),
// and a 1025th byte starts the copy in Write().
class PrefilledFileSink : public ByteSink {
 public:
  PrefilledFileSink(std::string path, TempName tmp, UniqueFd fd, int64_t at, int64_t size, const FileSinkOptions& o)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)), at_(at), size_(size), opts_(o) {}
  ~PrefilledFileSink() override {
    fd_.Reset();
    copyFd_.Reset();
    if (!done_) {
      ::unlink(tmp_.path().c_str());
      if (copyTmp_.ok()) ::unlink(copyTmp_.path().c_str());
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
    // Reached only after Adopt() or once a copy was started, so the output's position is already
    // where these bytes belong.
    return put(p, size);
  }
  Error Adopt(int64_t size) override {
    if (err_) return err_;
    if (adopted_ || size != size_) return err_ = Error::New("Error: unexpected data for " + path_);
    adopted_ = true;
    if (!copyFd_.valid() && prefix_.size() == static_cast<size_t>(at_)) {
      if (Error e = writeAllAt(fd_.get(), prefix_.data(), prefix_.size(), 0)) return fail(e);
      // writeAllAt used pwrite here, which did not move the position; later writes must land right
      // after the adopted data.
      if (::lseek(fd_.get(), at_ + size_, SEEK_SET) < 0) return fail(Error::New(cause(errno)));
      prefix_.clear();
      digestRegion();
      return {};
    }
    if (!copyFd_.valid()) {
      if (Error e = startCopy()) return e;
    }
    // Write() has already hashed the prefix and will hash what follows, so hashing the data at
    // this point keeps the digest in file order.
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
    const bool copied = copyFd_.valid();
    UniqueFd& out = copied ? copyFd_ : fd_;
    const std::string& outTmp = copied ? copyTmp_.path() : tmp_.path();
    if (Error e = syncAndClose(out, opts_.sync)) return fail(e);
    if (RenameIntoPlace(outTmp, path_) != 0) {
      return err_ = Error::New("Error: " + cause(errno) + ". Unable to rename " + outTmp + " to " + path_);
    }
    done_ = true;
    // After a copy the first file is no longer needed. It is unlinked before its tracking ends;
    // copyTmp_ has just been renamed away.
    if (copied) ::unlink(tmp_.path().c_str());
    tmp_.Done();
    copyTmp_.Done();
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
    // Stored in the member before the open can fail, so the destructor removes the file on an
    // error.
    copyTmp_ = std::move(*tmp);
    copyFd_.Reset(OpenEmptied(copyTmp_.path(), O_WRONLY, 0600));
    if (!copyFd_.valid() || ::fchmod(copyFd_.get(), ReplacingMode(path_, 0666)) != 0) {
      return fail(Error::New(cause(errno)));
    }
    Error e = put(prefix_.data(), prefix_.size());
    prefix_.clear();
    prefix_.shrink_to_fit();
    return e;
  }
  Error copyRegion() {
    loff_t in = at_;
    int64_t left = size_;
    while (left > 0) {
      // Reading through in leaves fd_'s position alone, while the null output offset appends at
      // copyFd_'s. Each call asks for at most 1 GiB.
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
      // The fallback carries on from in and left, wherever the kernel copy stopped; when it ends,
      // left is 0, which also ends the outer loop.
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

  std::string path_;
  TempName tmp_, copyTmp_;
  UniqueFd fd_;
  UniqueFd copyFd_;
  int64_t at_, size_;
  FileSinkOptions opts_;
  std::string prefix_;
  bool adopted_ = false;
  bool done_ = false;
  Error err_;
  Sha256 sha_;
  std::string hex_;
};

}  // namespace

// The empty TempName tells GzipSink that there is nothing to rename or remove.
Result<std::unique_ptr<ByteSink>> CreateGzipSinkOnFd(int fd, const std::string& name, bool writeback) {
  auto gz = GzipFileWriter::CreateOnFd(fd, name, 0, writeback);
  if (!gz.ok()) return gz.error();
  return std::unique_ptr<ByteSink>(new GzipSink(name, TempName(), std::move(*gz)));
}

// tmp must already exist with size bytes of data at offset at: the open has no O_CREAT. Reading is
// needed too, because the data may be hashed or copied to a second file. This call owns tmp, so it
// unlinks it on failure as well.
Result<std::unique_ptr<ByteSink>> CreatePrefilledFileSink(const std::string& path, TempName tmp, int64_t at,
                                                          int64_t size, const FileSinkOptions& options) {
  UniqueFd fd(::open(tmp.path().c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), ReplacingMode(path, 0666)) != 0) {
    int e = errno;
    fd.Reset();
    ::unlink(tmp.path().c_str());
    return Error::New("Error: " + cause(e) + ". Unable to create " + path);
  }
  return std::unique_ptr<ByteSink>(new PrefilledFileSink(path, std::move(tmp), std::move(fd), at, size, options));
}

Result<std::unique_ptr<ByteSink>> CreateFileSink(const std::string& path, bool gzip, const FileSinkOptions& options) {
  auto tmp = TempPathBeside(path);
  if (!tmp.ok()) return tmp.error();
  if (gzip) {
    auto gz = GzipFileWriter::Create(tmp->path(), 0, options.sync);
    if (!gz.ok()) {
      ::unlink(tmp->path().c_str());
      return gz.error();
    }
    return std::unique_ptr<ByteSink>(new GzipSink(path, std::move(*tmp), std::move(*gz)));
  }
  // The file exists already, so 0600 plays no part; fchmod gives it the mode of the file it will
  // replace, or 0666 less the mask. The gzip branch leaves that to Close().
  UniqueFd fd(OpenEmptied(tmp->path(), O_WRONLY, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), ReplacingMode(path, 0666)) != 0) {
    int e = errno;
    fd.Reset();
    ::unlink(tmp->path().c_str());
    return Error::New("Error: " + cause(e) + ". Unable to create " + path);
  }
  return std::unique_ptr<ByteSink>(new PlainFileSink(path, std::move(*tmp), std::move(fd), options));
}

}  // namespace zarn::util

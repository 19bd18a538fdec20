/*
 * Reads tar archives through libarchive, from a path or from a caller's read function, one member
 * at a time. A caller opens a TarReader, steps to a member with Next, which fills the header, then
 * takes the data with Read, ReadBlock or WriteTo before calling Next again. Next also stores the
 * member's size, against which the data is checked. The free functions at the end find a member by
 * the end of its name and read it through a reader already standing at its data.
 */
#include "util/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/archive_internal.hpp"
#include "util/exists.hpp"

namespace zarn::util {
namespace {

using archive_internal::BUF;
using archive_internal::notFound;

// A hard link is known by its link target, not by its file type, so that test has to come before
// the switch, which has no case for it.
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

// Matches by suffix, and the first match in archive order wins: "app.json" finds "etc/app.json",
// but also "myapp.json" if that comes earlier.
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
      // The reader moves out just after Next, so it stands at the start of the member's data;
      // another Next by the holder would skip that data.
      p.reader = std::move(*r);
      return p;
    }
  }
}

}  // namespace

struct TarReader::Impl {
  archive* a = nullptr;
  std::string path;
  ReadFn read;
  std::vector<char> buf;
  // The read function's own Error, kept here because libarchive's callback can pass back just a
  // code and a text; archiveError prefers it.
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
  // Impl owns the handle before anything can fail, so its destructor frees it on the early returns
  // too.
  r->impl_->a = a;
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  // Compression is chosen by the file's name, not found by probing its content.
  if (IsGzipName(path) && archive_read_append_filter(a, ARCHIVE_FILTER_GZIP) != ARCHIVE_OK) {
    return r->impl_->archiveError();
  }
  if (archive_read_open_filename(a, path.c_str(), BUF) != ARCHIVE_OK) return r->impl_->archiveError();
  return r;
}

// No filter is added, so `read` must deliver uncompressed tar bytes. The callback gets the address
// of Impl, which lives on the heap and so stays put when the TarReader's pointer is moved.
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
    // A count of 0 tells libarchive that the input has ended.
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
  // The codes fall as severity rises, so a header read with a mere warning is still used.
  if (rc < ARCHIVE_WARN) return impl_->archiveError();
  // Clears what the last member left: uname, gname and linkname are set below just when present,
  // and findMember passes the same header each time.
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
  // Read counts `left` down, while ReadBlock checks its offsets against the fixed `size`.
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

// Returns 0 at the end of the member. With a size of 10 and 6 bytes already read, `left` is 4, so
// a further 5 bytes give an error.
Result<size_t> TarReader::Read(void* buf, size_t size) {
  la_ssize_t n = archive_read_data(impl_->a, buf, size);
  if (n < 0) return impl_->archiveError();
  if (n > impl_->left) return Error::New("Error: " + impl_->member + " holds more data than its size in the archive");
  impl_->left -= n;
  return static_cast<size_t>(n);
}

// The block points into libarchive's own memory and holds good just until the next call on the
// reader. A jump between one block's end and the next offset is a hole.
Result<bool> TarReader::ReadBlock(Block& b) {
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int rc = archive_read_data_block(impl_->a, &data, &size, &offset);
  if (rc == ARCHIVE_EOF) return false;
  if (rc < ARCHIVE_WARN) return impl_->archiveError();
  // The offset is checked first so that the subtraction cannot go negative. For a size of 1000 and
  // an offset of 600, 400 bytes pass and 401 fail.
  if (offset < 0 || offset > impl_->size || static_cast<uint64_t>(impl_->size - offset) < size) {
    return Error::New("Error: " + impl_->member + " holds more data than its size in the archive");
  }
  b.data = static_cast<const char*>(data);
  b.size = size;
  b.offset = offset;
  return true;
}

// Has two ways to fail: an archive error comes back as an Error, a failed write or resize as an
// errno value in an ok result, where 0 means success. Holes are skipped, not written, so `fd` must
// be seekable and its file empty at the start.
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
  // Gives a trailing hole its length: if the last block ends at 600 of 1000 bytes, the rest then
  // reads as zeros.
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
  // Read refuses data past the size Next stored, so what remains to be caught here is a member
  // that ends early.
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

// Gives true or an error, never false: a member that is not found is an error too.
Result<bool> ContainsFile(const std::string& tarball, const std::string& file) {
  auto p = findMember(tarball, file);
  if (!p.ok()) return p.error();
  return true;
}

}  // namespace zarn::util

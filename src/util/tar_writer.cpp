#include "util/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/archive_internal.hpp"

namespace zarn::util {
namespace {

using archive_internal::BUF;
using archive_internal::cause;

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

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// The format stores names in the extended header as UTF-8, converted from the locale's
// character set. In the C locale every byte above 0x7f fails that conversion, and the header
// then says "hdrcharset=BINARY", which GNU tar warns of. Under a UTF-8 character type (on this
// thread only, while a header is made) just a name that is not valid UTF-8 gets that record;
// the bytes of a name are never changed.
class Utf8Names {
 public:
  Utf8Names() : old_(utf8() ? ::uselocale(utf8()) : locale_t{}) {}
  ~Utf8Names() {
    if (old_) ::uselocale(old_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  static locale_t utf8() {
    static const locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return l;
  }
  locale_t old_;
};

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
  struct Capture {
    std::string out;
    bool headerDone = false;
  } cap;
  Utf8Names names;
  archive* a = archive_write_new();
  auto cb = [](archive*, void* cd, const void* buf, size_t n) -> la_ssize_t {
    auto* c = static_cast<Capture*>(cd);
    // The entry's data and the end blocks that closing writes are not wanted: their first write
    // fails, which ends them there.
    if (c->headerDone) return -1;
    c->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  Error err;
  if (!startFormat(a) || archive_write_open2(a, &cap, nullptr, cb, nullptr, nullptr) != ARCHIVE_OK ||
      archive_write_header(a, makeEntry(h).get()) < ARCHIVE_WARN) {
    const char* s = archive_error_string(a);
    err = Error::New(std::string(s ? s : "archive error") + ": " + h.name);
  }
  cap.headerDone = true;
  // Closed before it is freed: only closing frees the writer's output stage (a writer marked
  // failed and freed leaks it).
  archive_write_close(a);
  archive_write_free(a);
  if (err) return err;
  return std::move(cap.out);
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
  Utf8Names names;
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
Error TarWriter::_putHeaderAlone(const TarHeader& h) {
  auto header = encodeHeader(h);
  if (!header.ok()) return header.error();
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return impl_->archiveError(h.name);
  if (Error e = impl_->put(header->data(), header->size())) return e;
  return impl_->flush();
}

Error TarWriter::_putPadding(int64_t size) {
  static const char zeros[512] = {};
  return impl_->put(zeros, static_cast<size_t>((512 - size % 512) % 512));
}

Error TarWriter::WriteAdopted(const TarHeader& h) {
  if (Error e = _putHeaderAlone(h)) return e;
  if (Error e = impl_->sink->Adopt(h.size)) return impl_->sinkErr = e;
  return _putPadding(h.size);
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
  if (Error e = _putHeaderAlone(h)) return e;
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
  return _putPadding(h.size);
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

}  // namespace zarn::util

// Linked into the executable only, before the static libarchive, so that the archive members
// below stay out of it. zarnctl writes tar and reads tar, plain or gzip-compressed.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

// libarchive's table of writable formats names every writer, and its xar writer needs libxml2 and
// through it ICU with its 30 MB of data: the xar writer is replaced by one that refuses.
extern "C" int archive_write_set_format_xar(struct archive* a) {
  archive_set_error(a, EINVAL, "xar archives are not supported");
  return ARCHIVE_FATAL;
}

// The ustar and pax writers report an entry type they cannot hold through this routine, which
// libarchive keeps beside that table: defined here, the table and the writers it names (zip and
// 7-Zip with their ciphers and xz, whose constructors probe the processor at every start) are not
// linked. The same errors as libarchive's.
extern "C" void __archive_write_entry_filetype_unsupported(struct archive* a, struct archive_entry* entry,
                                                           const char* format) {
  const char* name = nullptr;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      name = "directories";
      break;
    case AE_IFLNK:
      name = "symbolic links";
      break;
    case AE_IFSOCK:
      name = "sockets";
      break;
    case AE_IFIFO:
      name = "named pipes";
      break;
    case AE_IFBLK:
      name = "block devices";
      break;
    case AE_IFCHR:
      name = "character devices";
      break;
    default:
      break;
  }
  if (name != nullptr) {
    archive_set_error(a, EILSEQ, "%s: %s format cannot archive %s", archive_entry_pathname(entry), format, name);
  } else {
    archive_set_error(a, EILSEQ, "%s: %s format cannot archive files with mode 0%lo", archive_entry_pathname(entry),
                      format, static_cast<unsigned long>(archive_entry_mode(entry)));
  }
}

// Appending a filter by its code names every read filter; the xz, lzma and lzip ones would bring
// liblzma, whose constructor also probes the processor at every start. zarnctl appends gzip only.
namespace {
int lzmaRefused(struct archive* a, const char* what) {
  archive_set_error(a, EINVAL, "%s decompression is not supported", what);
  return ARCHIVE_FATAL;
}
}  // namespace

extern "C" int archive_read_support_filter_xz(struct archive* a) { return lzmaRefused(a, "xz"); }
extern "C" int archive_read_support_filter_lzma(struct archive* a) { return lzmaRefused(a, "lzma"); }
extern "C" int archive_read_support_filter_lzip(struct archive* a) { return lzmaRefused(a, "lzip"); }

// Linked into the executable only, before the static libarchive. libarchive's table of writable
// formats names every writer, and its xar writer needs libxml2 and through it ICU with its 30 MB of
// data; zarnctl writes tar only, so the xar writer is replaced by one that refuses.
#include <archive.h>

#include <cerrno>

extern "C" int archive_write_set_format_xar(struct archive* a) {
  archive_set_error(a, EINVAL, "xar archives are not supported");
  return ARCHIVE_FATAL;
}

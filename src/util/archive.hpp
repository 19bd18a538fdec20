#pragma once
// Tar archives (POSIX ustar with pax extensions), gzip chosen by name: a path ending "tar.gz" or
// "tgz" is gzip, anything else plain tar. Reading and writing go through libarchive; gzip output
// goes through GzipFileWriter. Extraction never writes outside its target: absolute names and
// ".." components are refused, nothing is written through a link, and devices or FIFOs are refused
// by name. Owners and set-id bits are restored only on request (ExtractOwnership::Keep).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace zarn::util {

bool IsGzipName(const std::string& path);

enum class TarType { Regular, Directory, Symlink, Hardlink, CharDevice, BlockDevice, Fifo, Other };

struct TarHeader {
  std::string name;
  TarType type = TarType::Regular;
  int64_t mode = 0644;  // permission and set-id bits
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  int64_t mtime = 0;  // seconds since the epoch
  std::string linkname;
  int64_t size = 0;
  int64_t devmajor = 0, devminor = 0;
  std::map<std::string, std::string> xattrs;
};

// A destination of bytes, with the SHA-256 of everything written (valid after Close()).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(const void* data, size_t size) = 0;
  virtual Error Close() = 0;
  virtual std::string Sha256Hex() const = 0;
  // Whether CopyFrom can take bytes straight from another file, inside the kernel.
  virtual bool CopiesFiles() const { return false; }
  // Appends up to size bytes of fd from its offset; returns how many it took (0: none, the
  // caller writes them). Only called when CopiesFiles().
  virtual Result<int64_t> CopyFrom(int fd, int64_t size) {
    (void)fd;
    (void)size;
    return int64_t{0};
  }
  // The next size bytes of the file are ones the sink holds already (CreatePrefilledFileSink).
  virtual Error Adopt(int64_t size) {
    (void)size;
    return Error::New("Error: this sink holds no data of its own");
  }
};

struct FileSinkOptions {
  // The SHA-256 of the file's bytes; without it, plain files take data by in-kernel copies and
  // Sha256Hex() is empty.
  bool digest = true;
  // Flushed to the disk before the rename; off for scratch files removed soon after.
  bool sync = true;
};

// A file written beside path and renamed onto it by Close() (gzip-compressed when gzip is set),
// with the mode of the file it replaces (ReplacingMode(path, 0666)); the same holds for
// CreatePrefilledFileSink. Without Close() (an error on the way) the temporary file is removed.
Result<std::unique_ptr<ByteSink>> CreateFileSink(const std::string& path, bool gzip,
                                                 const FileSinkOptions& options = {});

// Gzip onto fd from its offset (see GzipFileWriter::CreateOnFd); name is for messages. Close()
// finishes the stream and closes fd, renaming nothing.
Result<std::unique_ptr<ByteSink>> CreateGzipSinkOnFd(int fd, const std::string& name, bool writeback);

// A plain file for path whose temporary file tmp (beside path, tracked on) already holds, at
// offset at, the size bytes of one member's data. What is written before that member is kept in memory; at
// Adopt(size), bytes that fill exactly [0, at) are written in front of the data, which stays
// where it lies. Otherwise the file is written anew beside path, the data copied from tmp.
// Close() renames the result onto path; without it, both temporary files go.
Result<std::unique_ptr<ByteSink>> CreatePrefilledFileSink(const std::string& path, TempName tmp, int64_t at,
                                                          int64_t size, const FileSinkOptions& options = {});

// Bytes the tar writer spends on h's header (an extended header included).
Result<size_t> TarHeaderSize(const TarHeader& h);

class TarWriter {
 public:
  // Takes the sink; Close() closes it.
  static Result<std::unique_ptr<TarWriter>> Create(std::unique_ptr<ByteSink> sink);
  // CreateFileSink(path, IsGzipName(path)) below a tar writer.
  static Result<std::unique_ptr<TarWriter>> CreateFile(const std::string& path);
  ~TarWriter();
  Error WriteHeader(const TarHeader& h);
  Error WriteData(const void* data, size_t size);
  // The header, then exactly h.size bytes of the regular file fd from its offset (in-kernel
  // copies where the sink takes them); a shorter file is an error.
  Error WriteFile(const TarHeader& h, int fd);
  // The header, then h.size bytes that the sink holds already (ByteSink::Adopt).
  Error WriteAdopted(const TarHeader& h);
  // End-of-archive blocks, then the sink. Errors of either are returned.
  Error Close();
  // SHA-256 of the bytes the file received (compressed ones for gzip), after Close().
  std::string Sha256Hex() const;

 private:
  TarWriter() = default;
  Error _putHeaderAlone(const TarHeader& h);
  Error _putPadding(int64_t size);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TarReader {
 public:
  // A missing archive gives "File not found: <path>".
  static Result<std::unique_ptr<TarReader>> Open(const std::string& path);
  // A plain tar (no filter) read from a stream, such as another archive's member: read fills at
  // most size bytes and returns how many (0 at its end) or an error.
  using ReadFn = std::function<Result<size_t>(void* buf, size_t size)>;
  static Result<std::unique_ptr<TarReader>> OpenStream(ReadFn read);
  ~TarReader();
  // The next member's header; false at the end of the archive.
  Result<bool> Next(TarHeader& h);
  // Data of the current member; 0 at its end. More data than the header's size is an error.
  Result<size_t> Read(void* buf, size_t size);
  // Instead of Read: the next stored run of the current member's data and where in the member it
  // lies (valid until the next call); false at its end. The holes of a sparse member lie between
  // runs and after the last, up to the size; a run past the size is an error.
  struct Block {
    const char* data = nullptr;
    size_t size = 0;
    int64_t offset = 0;
  };
  Result<bool> ReadBlock(Block& b);
  // Instead of Read: writes the current member's data into fd, each run where it lies, then sets
  // fd's size to the member's, so the holes of a sparse member stay holes. A read error is the
  // error; a failed write or resize is its errno (0 when all went in).
  Result<int> WriteTo(int fd);

 private:
  TarReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An open archive positioned at the data of the first member whose name ends with targetFile.
struct TarballPointer {
  TarHeader header;
  std::unique_ptr<TarReader> reader;
};
Result<TarballPointer> GetFilePointerInTarball(const std::string& tarball, const std::string& targetFile);
// The most of one member's data that is read into memory: a sparse member's holes let a few
// blocks of archive claim any size.
inline constexpr int64_t MAX_MEMBER_IN_MEMORY = int64_t{256} << 20;
// The refusal of a member above it: "Error: <name> in the tarball is larger than 256 MiB".
Error MemberTooLarge(const TarHeader& h);
// The current member's data, read to its end; fewer bytes than its size, or a size above
// MAX_MEMBER_IN_MEMORY, is an error.
Result<std::string> ReadMemberData(TarReader& reader, const TarHeader& header);
// Content of the first member whose name ends with targetFile (at most MAX_MEMBER_IN_MEMORY).
Result<std::string> ReadFileFromTarball(const std::string& tarball, const std::string& targetFile);
// True when some member's name ends with file; false with the not-found error otherwise.
Result<bool> ContainsFile(const std::string& tarball, const std::string& file);
// Members matching a tar wildcard pattern, listed by the system tar (empty, no error, without it).
Result<std::vector<std::string>> GetFilesFromTarball(const std::string& tarball, const std::string& pattern);
// Extracts the members matching file (a tar wildcard pattern for the system tar, the whole name
// for the built-in reader) into the current directory.
Error ExtractFileFromTarball(const std::string& tarball, const std::string& file);
// Drop: modes without set-id bits and under the file-creation mask, files owned by the caller.
// Keep (a file system to be imaged): modes exactly as archived, set-id bits included, and, when the
// caller is root, the archived numeric owners.
enum class ExtractOwnership { Drop, Keep };
// Extracts the whole archive into the existing directory target: with the system tar when it is
// installed, else (or when it fails) with the built-in reader. target's earlier content survives
// a failed run; target's own mode and owner are never changed.
Error ExtractTarball(const std::string& tarball, const std::string& target,
                     ExtractOwnership ownership = ExtractOwnership::Drop);
// ExtractTarball into names that target does not hold yet: when an entry at the top of the archive
// is there already, nothing is placed and the error names it. Each top-level entry moved into
// target is added to placed as it goes in (inside a SignalGate), for the caller to take back; a
// failure takes back what this call placed.
Error ExtractTarballAsNew(const std::string& tarball, const std::string& target, std::vector<std::string>& placed);
// The built-in extraction alone (links recreated as links).
Error ExtractTarballBuiltin(const std::string& tarball, const std::string& target,
                            ExtractOwnership ownership = ExtractOwnership::Drop);

// Writes the header with size = contents.size(), then the bytes.
Error WriteContentsToTar(TarWriter& writer, TarHeader header, std::string_view contents);
// Writes the header, then exactly header.size bytes from the reader / descriptor; a shorter
// stream is an error, and so is a sparse member of the reader (at its first hole: the writer has
// no form for holes).
Error WriteTarfileToTar(TarWriter& writer, const TarHeader& header, TarReader& reader);
Error WriteFileToTar(TarWriter& writer, const TarHeader& header, int fd);
// A new archive dst with every member of src, compressing or decompressing by each name.
Error CopyTarball(const std::string& src, const std::string& dst);

}  // namespace zarn::util

#pragma once
// Streaming gzip writer for large archives: a standard single-member gzip stream at the default
// compression level, compressed on all cores in independent blocks; memory stays bounded by the
// blocks in flight. A block that deflate would hardly shrink is stored without compressing it
// (util::IncompressibleProbe). The SHA-256 of the compressed bytes is computed while they are
// written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace zarn::util {

// Input bytes per block. Fixed, so that the output is the same for every thread count.
inline constexpr size_t GZIP_BLOCK_SIZE = 512 * 1024;

// For tests: the joiner that writers created after the call use in place of MakeDeflateJoinable
// (nullptr restores it), so that a block whose join is refused can be shown.
using DeflateJoiner = size_t (*)(unsigned char* data, size_t size, size_t capacity);
void SetDeflateJoinerForTesting(DeflateJoiner joiner);

class GzipFileWriter {
 public:
  // Creates (truncates) the file at path. threads == 0 means one per core (of the affinity
  // mask, at most 32); threads == 1 compresses in the calling thread. The bytes written are the
  // same for every thread count. Without sync, Close() leaves the flush to the disk to the
  // system (a scratch file). Fails when the file cannot be created.
  static Result<std::unique_ptr<GzipFileWriter>> Create(const std::string& path, unsigned threads = 0,
                                                        bool sync = true);
  // Writes to fd from its current offset and closes it at the end; name is for messages. With
  // writeback, each few megabytes written are handed to the disk at once (from the writer's
  // output thread), and the rest when the stream ends, so that a later fsync of the file finds
  // little left to write; Close() itself syncs nothing.
  static Result<std::unique_ptr<GzipFileWriter>> CreateOnFd(int fd, const std::string& name, unsigned threads,
                                                            bool writeback);
  virtual ~GzipFileWriter() = default;
  // Uncompressed input. Errors are sticky: after one, every later call returns it.
  virtual Error Write(const void* data, size_t size) = 0;
  // Finishes the stream, fsyncs (see Create) and closes the file; a write or close failure is
  // returned.
  virtual Error Close() = 0;
  // Lower-case hex SHA-256 of the whole compressed file; valid after Close().
  virtual std::string CompressedSha256Hex() const = 0;
  // Compressed bytes written so far (all of them after Close()).
  virtual int64_t CompressedSize() const = 0;
};

}  // namespace zarn::util

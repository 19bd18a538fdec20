#include "util/gzip_stream.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/pgzip_deflate.hpp"
#include "util/unique_fd.hpp"

namespace zarn::util {

namespace {

constexpr int LEVEL = 6;
constexpr unsigned MAX_DEFAULT_THREADS = 32;
constexpr int64_t WRITEBACK_SLICE = 8 << 20;

std::string errnoText(int err) { return std::strerror(err); }

Error ioError(int err, const std::string& act, const std::string& path) {
  return Error::New("Error: " + errnoText(err) + ". " + act + " " + path);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor newCompressor() { return Compressor(libdeflate_alloc_compressor(LEVEL)); }

// Buffers are allocated once per block slot and reused, uninitialised, for the next block.
struct Block {
  std::unique_ptr<unsigned char[]> in{new unsigned char[GZIP_BLOCK_SIZE]};
  size_t inSize = 0;
  std::unique_ptr<unsigned char[]> out;
  size_t outCap = 0;
  size_t outSize = 0;
  uint32_t crc = 0;
  bool last = false;
  bool done = false;
  bool failed = false;
  bool written = false;
  bool hashed = false;
};

std::atomic<DeflateJoiner> joinerForTesting{nullptr};

void reserveOut(Block& b, size_t need) {
  if (b.outCap < need) {
    b.out.reset(new unsigned char[need]);
    b.outCap = need;
  }
}

// zlib's sync flush leaves the stream open and ends it on a byte boundary, so its output always
// joins: the way for the rare block whose libdeflate stream the joiner refuses.
bool deflateSyncFlushed(Block& b) {
  z_stream s{};
  if (deflateInit2(&s, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The flush's empty stored block and the bits before it come on top of the bound.
  reserveOut(b, deflateBound(&s, static_cast<uLong>(b.inSize)) + 16);
  s.next_in = b.in.get();
  s.avail_in = static_cast<uInt>(b.inSize);
  s.next_out = b.out.get();
  s.avail_out = static_cast<uInt>(b.outCap);
  int rc = deflate(&s, Z_SYNC_FLUSH);
  bool ok = rc == Z_OK && s.avail_in == 0 && s.avail_out != 0;
  b.outSize = ok ? s.total_out : 0;
  deflateEnd(&s);
  return ok;
}

// What each thread that compresses keeps: the level-6 compressor and the probe for blocks that
// are better stored.
struct BlockCompressor {
  Compressor deflate = newCompressor();
  IncompressibleProbe probe;
};

// Each block is an independent raw deflate stream; all but the last are reopened so that the
// next block's stream can follow on a byte boundary and the joined data stays one stream. A
// block that deflate cannot shrink is written as stored blocks at once, which need no reopening.
bool compressBlock(BlockCompressor& c, Block& b, DeflateJoiner join) {
  b.crc = libdeflate_crc32(0, b.in.get(), b.inSize);
  reserveOut(b, std::max(libdeflate_deflate_compress_bound(c.deflate.get(), GZIP_BLOCK_SIZE) + DEFLATE_JOIN_SLACK,
                         StoredBlocksBound(GZIP_BLOCK_SIZE)));
  if (c.probe.Incompressible(b.in.get(), b.inSize)) {
    b.outSize = WriteStoredBlocks(b.in.get(), b.inSize, b.last, b.out.get());
    return true;
  }
  b.outSize = libdeflate_deflate_compress(c.deflate.get(), b.in.get(), b.inSize, b.out.get(), b.outCap);
  if (b.outSize == 0) return false;
  if (b.last) return true;
  size_t joined = join(b.out.get(), b.outSize, b.outCap);
  if (joined != 0) {
    b.outSize = joined;
    return true;
  }
  return deflateSyncFlushed(b);
}

unsigned defaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask, not the machine's core count, so that taskset limits the pool too.
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  // Each thread keeps two blocks in flight (about 2 MiB); past this many, memory would grow
  // faster than the disk can take the output anyway.
  return std::clamp(n, 1u, MAX_DEFAULT_THREADS);
}

// Fixed header: no name, no modification time, Unix; keeps the output reproducible.
constexpr unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// With one thread everything runs in the caller. With more, workers compress blocks, one
// thread writes them in order and another hashes them in order, so that neither waits for the
// other, and the caller only copies input.
class BlockGzipWriter : public GzipFileWriter {
 public:
  BlockGzipWriter(std::string path, int fd, unsigned threads, bool sync, bool writeback)
      : path_(std::move(path)), fd_(fd), sync_(sync), writeback_(writeback) {
    if (DeflateJoiner j = joinerForTesting.load()) join_ = j;
    if (writeback_) {
      off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
      pushedTo_ = at < 0 ? 0 : at;
    }
    sha_.reset(EVP_MD_CTX_new());
    // The header is hashed now and written before the first block.
    if (!sha_ || EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(sha_.get(), GZIP_HEADER, sizeof(GZIP_HEADER)) != 1) {
      error_ = Error::New("Error: Unable to start SHA-256. Writing file " + path_);
    }
    if (threads <= 1) {
      local_ = std::make_unique<BlockCompressor>();
      if (!local_->deflate) error_ = Error::New("Error: Unable to start deflate. Writing file " + path_);
    } else {
      maxInFlight_ = 2 * threads;
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
      writer_ = std::thread([this] { writeOut(); });
      hasher_ = std::thread([this] { hashOut(); });
    }
    current_ = std::make_shared<Block>();
  }

  ~BlockGzipWriter() override {
    stopThreads();
    fd_.Reset();
  }

  Error Write(const void* data, size_t size) override {
    if (error_) return error_;
    if (closed_) return error_ = Error::New("Error: Writer already closed. Writing file " + path_);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      // A full block is handed on only once more input arrives, so the last one can be final.
      if (current_->inSize == GZIP_BLOCK_SIZE) {
        submit(false);
        if (error_) return error_;
      }
      size_t n = std::min(size, GZIP_BLOCK_SIZE - current_->inSize);
      std::memcpy(current_->in.get() + current_->inSize, p, n);
      current_->inSize += n;
      p += n;
      size -= n;
    }
    return error_;
  }

  Error Close() override {
    if (closed_) return error_;
    closed_ = true;
    if (!error_) submit(true);
    if (!error_ && !workers_.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      slotCv_.wait(lock, [&] { return asyncError_ || inFlight_.empty(); });
      if (asyncError_) error_ = asyncError_;
    }
    stopThreads();
    if (!error_) {
      unsigned char trailer[8];
      for (int i = 0; i < 4; ++i) trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      for (int i = 0; i < 4; ++i) trailer[4 + i] = static_cast<unsigned char>(total_ >> (8 * i));
      error_ = hashBytes(trailer, sizeof(trailer));
      if (!error_) error_ = writeBytes(trailer, sizeof(trailer));
      // The tail too, so that its writing overlaps the work between this and the fsync.
      if (!error_) pushWritten();
    }
    if (!error_) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      if (EVP_DigestFinal_ex(sha_.get(), md, &len) != 1) {
        error_ = Error::New("Error: Unable to finish SHA-256. Writing file " + path_);
      } else {
        static const char* hex = "0123456789abcdef";
        for (unsigned i = 0; i < len; ++i) {
          sha_hex_ += hex[md[i] >> 4];
          sha_hex_ += hex[md[i] & 15];
        }
      }
    }
    if (fd_.valid()) {
      struct stat st {};
      // Pipes and devices cannot be synced; a regular file must reach the disk.
      if (!error_ && sync_ && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd_.get()) != 0) {
        error_ = ioError(errno, "Syncing file", path_);
      }
      Error closed = fd_.Close();
      if (closed && !error_) error_ = ioError(closed.As<CloseError>()->code(), "Closing file", path_);
    }
    if (error_) sha_hex_.clear();
    return error_;
  }

  std::string CompressedSha256Hex() const override { return sha_hex_; }
  int64_t CompressedSize() const override { return emitted_; }

 private:
  struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };

  void submit(bool last) {
    auto b = current_;
    b->last = last;
    total_ += b->inSize;
    if (workers_.empty()) {
      if (!compressBlock(*local_, *b, join_)) {
        error_ = Error::New("Error: Compression failed. Writing file " + path_);
        return;
      }
      error_ = writeBlock(*b);
      if (!error_) error_ = hashBytes(b->out.get(), b->outSize);
      b->inSize = 0;
      return;  // the one block is reused
    }
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(b);
    inFlight_.push_back(std::move(b));
    workCv_.notify_one();
    if (last) return;
    // Bounded memory: no new block until one of the blocks in flight is written and hashed.
    slotCv_.wait(lock, [&] { return asyncError_ || inFlight_.size() < maxInFlight_; });
    if (asyncError_) {
      error_ = asyncError_;
      return;
    }
    if (free_.empty()) {
      current_ = std::make_shared<Block>();
    } else {
      current_ = std::move(free_.back());
      free_.pop_back();
    }
  }

  Error writeBlock(const Block& b) {
    if (b.failed) return Error::New("Error: Compression failed. Writing file " + path_);
    crc_ = crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.inSize));
    return writeBytes(b.out.get(), b.outSize);
  }

  Error hashBytes(const unsigned char* p, size_t n) {
    if (EVP_DigestUpdate(sha_.get(), p, n) != 1) {
      return Error::New("Error: Unable to update SHA-256. Writing file " + path_);
    }
    return {};
  }

  Error writeBytes(const unsigned char* p, size_t n) {
    if (!headerWritten_) {
      headerWritten_ = true;
      if (Error err = writeBytes(GZIP_HEADER, sizeof(GZIP_HEADER))) return err;
    }
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ioError(errno, "Writing file", path_);
      }
      p += w;
      n -= static_cast<size_t>(w);
      emitted_ += w;
    }
    if (emitted_ - pushed_ >= WRITEBACK_SLICE) pushWritten();
    return {};
  }

  // Hands what was written since the last time to the disk: only a head start for a later
  // fsync, which reports any error.
  void pushWritten() {
    if (!writeback_ || emitted_ == pushed_) return;
    ::sync_file_range(fd_.get(), pushedTo_, emitted_ - pushed_, SYNC_FILE_RANGE_WRITE);
    pushedTo_ += emitted_ - pushed_;
    pushed_ = emitted_;
  }

  void work() {
    BlockCompressor c;
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        workCv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      bool ok = c.deflate && compressBlock(c, *b, join_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        b->failed = !ok;
        b->done = true;
      }
      outCv_.notify_all();  // the writer and the hasher
    }
  }

  // Takes the finished blocks in input order, each once, through step, which runs unlocked; next
  // counts the blocks at the front of inFlight_ that it took. After an error it goes on marking
  // blocks done without step, so that neither the caller nor the workers wait forever.
  template <class Step>
  void drainInOrder(size_t& next, bool Block::*mark, Step step) {
    Error err;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      outCv_.wait(lock, [&] { return stop_ || (next < inFlight_.size() && inFlight_[next]->done); });
      if (next >= inFlight_.size() || !inFlight_[next]->done) return;
      std::shared_ptr<Block> b = inFlight_[next];
      lock.unlock();
      if (!err) err = step(*b);
      lock.lock();
      (*b).*mark = true;
      ++next;
      if (err && !asyncError_) asyncError_ = err;
      retire();
    }
  }

  void writeOut() {
    drainInOrder(written_, &Block::written, [this](const Block& b) { return writeBlock(b); });
  }

  // A failed block is the writer's to report.
  void hashOut() {
    drainInOrder(hashed_, &Block::hashed,
                 [this](const Block& b) { return b.failed ? Error() : hashBytes(b.out.get(), b.outSize); });
  }

  // Under the lock: frees the blocks at the front that are both written and hashed.
  void retire() {
    while (!inFlight_.empty() && inFlight_.front()->written && inFlight_.front()->hashed) {
      std::shared_ptr<Block> b = std::move(inFlight_.front());
      inFlight_.pop_front();
      --written_;
      --hashed_;
      b->inSize = 0;
      b->last = b->done = b->failed = b->written = b->hashed = false;
      free_.push_back(std::move(b));
    }
    slotCv_.notify_all();
  }

  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    workCv_.notify_all();
    outCv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
    inFlight_.clear();
  }

  std::string path_;
  UniqueFd fd_;
  bool sync_;
  bool writeback_;
  Error error_;  // as the caller sees it
  bool closed_ = false;
  std::string sha_hex_;
  uint64_t total_ = 0;
  std::shared_ptr<Block> current_;
  std::unique_ptr<BlockCompressor> local_;
  DeflateJoiner join_ = MakeDeflateJoinable;

  // Touched by the writer thread while it runs, by the caller otherwise.
  int64_t emitted_ = 0;   // compressed bytes written
  int64_t pushed_ = 0;    // of them, handed to the disk
  int64_t pushedTo_ = 0;  // file offset up to which they were
  bool headerWritten_ = false;
  uLong crc_ = 0;
  // Touched by the hasher thread while it runs, by the caller otherwise.
  std::unique_ptr<EVP_MD_CTX, MdDeleter> sha_;

  std::mutex mu_;
  std::condition_variable workCv_;  // work queued
  std::condition_variable outCv_;   // a block finished
  std::condition_variable slotCv_;  // a block written and hashed
  std::deque<std::shared_ptr<Block>> queue_;
  std::deque<std::shared_ptr<Block>> inFlight_;  // in input order, until written and hashed
  size_t written_ = 0, hashed_ = 0;              // of inFlight_'s front, how many were
  std::vector<std::shared_ptr<Block>> free_;
  size_t maxInFlight_ = 1;
  Error asyncError_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::thread writer_, hasher_;
};

}  // namespace

void SetDeflateJoinerForTesting(DeflateJoiner joiner) { joinerForTesting.store(joiner); }

Result<std::unique_ptr<GzipFileWriter>> GzipFileWriter::Create(const std::string& path, unsigned threads, bool sync) {
  int fd = OpenEmptied(path, O_WRONLY, 0644);
  if (fd < 0) return ioError(errno, "Creating file", path);
  if (threads == 0) threads = defaultThreads();
  std::unique_ptr<GzipFileWriter> w = std::make_unique<BlockGzipWriter>(path, fd, threads, sync, false);
  if (Error err = w->Write(nullptr, 0)) return err;  // a failed start is sticky
  return w;
}

Result<std::unique_ptr<GzipFileWriter>> GzipFileWriter::CreateOnFd(int fd, const std::string& name, unsigned threads,
                                                                   bool writeback) {
  if (threads == 0) threads = defaultThreads();
  std::unique_ptr<GzipFileWriter> w = std::make_unique<BlockGzipWriter>(name, fd, threads, false, writeback);
  if (Error err = w->Write(nullptr, 0)) return err;
  return w;
}

}  // namespace zarn::util

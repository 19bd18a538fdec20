#pragma once
// Deflate helpers for the parallel gzip writer: joining of independently compressed raw deflate
// streams into one stream (a compressor that always ends its output with a final block is made
// to leave the stream open instead), and blocks written stored where compressing would not pay.
#include <cstddef>
#include <memory>

struct libdeflate_compressor;

namespace zarn::util {

// Room that MakeDeflateJoinable may add behind the stream.
inline constexpr size_t DEFLATE_JOIN_SLACK = 5;

// Turns the complete raw deflate stream in data[0, size) into one that another raw deflate
// stream may follow: the final block's BFINAL bit is cleared and an empty stored block aligns
// the end to a byte. Returns the new size, or 0 (data unchanged) when the bytes are not one
// well-formed deflate stream or capacity is below size + DEFLATE_JOIN_SLACK.
size_t MakeDeflateJoinable(unsigned char* data, size_t size, size_t capacity);

// Most bytes that WriteStoredBlocks writes for size bytes of input.
constexpr size_t StoredBlocksBound(size_t size) { return size + 5 * (size / 65535 + 1); }

// Writes data[0, size) to out as raw deflate stored blocks; the last one is final when final is
// set, else another raw deflate stream may follow at once. Returns the bytes written.
size_t WriteStoredBlocks(const unsigned char* data, size_t size, bool final, unsigned char* out);

// Tells cheaply, from a sample, that deflate would shrink a block by too little to be worth
// running: eight 4 KiB pieces spread over it each have an order-0 entropy of at least 7.9 bits a
// byte, and a level-1 pass over its middle 64 KiB does not shrink that by 1/128. Depends on the
// bytes alone. Blocks shorter than 64 KiB are never judged so (their compression costs little).
class IncompressibleProbe {
 public:
  IncompressibleProbe();

  // False when it cannot tell (also when its compressor could not be allocated).
  bool Incompressible(const unsigned char* data, size_t size);

 private:
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const;
  };
  std::unique_ptr<libdeflate_compressor, FreeCompressor> fast_;
  std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace zarn::util

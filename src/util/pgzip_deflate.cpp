#include "util/pgzip_deflate.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace zarn::util {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

constexpr int MAX_BITS = 15;
constexpr int FAST_BITS = 11;
// Most bits one decode may consume: a 15-bit distance code and its 13 extra bits.
constexpr int MAX_DECODE_BITS = 28;

constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class Alphabet { CodeLengths, LitLen, Dist };

// Canonical Huffman code: a direct table for short codes, counts and symbols for the rest.
// Only the stream's layout matters here, never the values, so a decode also skips the
// symbol's extra bits.
struct Huffman {
  uint16_t fast[1 << FAST_BITS];  // (symbol << 5) | (code length + extra bits); 0 = slow path
  uint16_t count[MAX_BITS + 1];
  uint16_t symbol[320];
  uint8_t extra[320];
};

bool buildHuffman(Huffman& h, const uint8_t* lens, int n, Alphabet kind) {
  for (int sym = 0; sym < n; ++sym) {
    h.extra[sym] = 0;
    if (kind == Alphabet::LitLen && sym >= 257 && sym < 286) h.extra[sym] = LEN_EXTRA[sym - 257];
    if (kind == Alphabet::Dist && sym < 30) h.extra[sym] = DIST_EXTRA[sym];
  }
  std::memset(h.count, 0, sizeof(h.count));
  for (int i = 0; i < n; ++i) h.count[lens[i]]++;
  h.count[0] = 0;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left = (left << 1) - h.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  uint16_t offs[MAX_BITS + 2];
  uint32_t next[MAX_BITS + 2];
  offs[1] = 0;
  next[1] = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    offs[len + 1] = static_cast<uint16_t>(offs[len] + h.count[len]);
    next[len + 1] = (next[len] + h.count[len]) << 1;
  }
  std::memset(h.fast, 0, sizeof(h.fast));
  for (int sym = 0; sym < n; ++sym) {
    int len = lens[sym];
    if (len == 0) continue;
    h.symbol[offs[len]++] = static_cast<uint16_t>(sym);
    uint32_t code = next[len]++;
    if (len > FAST_BITS) continue;
    uint32_t rev = 0;
    for (int i = 0; i < len; ++i) rev |= ((code >> i) & 1u) << (len - 1 - i);
    for (uint32_t j = rev; j < (1u << FAST_BITS); j += 1u << len) {
      h.fast[j] = static_cast<uint16_t>((sym << 5) | (len + h.extra[sym]));
    }
  }
  return true;
}

// LSB-first bit reader over a 64-bit buffer; reads past the end yield zeros and are flagged.
class BitReader {
 public:
  BitReader(const unsigned char* p, size_t size) : start_(p), p_(p), end_(p + size) {}

  size_t pos() const { return static_cast<size_t>(p_ - start_) * 8 + pad_ - cnt_; }
  bool overrun() const { return pad_ > static_cast<size_t>(cnt_); }

  void seek(size_t bit) {
    size_t byte = bit / 8;
    size_t size = static_cast<size_t>(end_ - start_);
    buf_ = 0;
    cnt_ = 0;
    pad_ = 0;
    if (byte > size) {
      p_ = end_;
      pad_ = 8 * (byte - size) + 8;  // beyond the end
      return;
    }
    p_ = start_ + byte;
    skip(static_cast<int>(bit % 8));
  }
  uint32_t bits(int n) {
    if (cnt_ < n) refill();
    uint32_t v = static_cast<uint32_t>(buf_ & ((1ull << n) - 1));
    skip(n);
    return v;
  }
  void skip(int n) {
    if (cnt_ < n) refill();
    buf_ >>= n;
    cnt_ -= n;
  }

  int decode(const Huffman& h) {
    if (cnt_ < MAX_DECODE_BITS) refill();
    uint16_t e = h.fast[buf_ & ((1u << FAST_BITS) - 1)];
    if (e != 0) {
      skip(e & 31);
      return e >> 5;
    }
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
      code |= static_cast<int>((buf_ >> (len - 1)) & 1);
      int count = h.count[len];
      if (code - count < first) {
        int sym = h.symbol[index + (code - first)];
        skip(len + h.extra[sym]);
        return sym;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      buf_ |= v << cnt_;
      p_ += (63 - cnt_) >> 3;
      cnt_ |= 56;
      return;
    }
    while (cnt_ <= 56) {
      if (p_ < end_) {
        buf_ |= static_cast<uint64_t>(*p_++) << cnt_;
      } else {
        pad_ += 8;
      }
      cnt_ += 8;
    }
  }

  const unsigned char* start_;
  const unsigned char* p_;
  const unsigned char* end_;
  uint64_t buf_ = 0;
  int cnt_ = 0;
  size_t pad_ = 0;
};

struct FixedCodes {
  Huffman lit, dist;
  FixedCodes() {
    uint8_t lens[288];
    for (int i = 0; i < 144; ++i) lens[i] = 8;
    for (int i = 144; i < 256; ++i) lens[i] = 9;
    for (int i = 256; i < 280; ++i) lens[i] = 7;
    for (int i = 280; i < 288; ++i) lens[i] = 8;
    buildHuffman(lit, lens, 288, Alphabet::LitLen);
    uint8_t dl[30];
    std::memset(dl, 5, sizeof(dl));
    buildHuffman(dist, dl, 30, Alphabet::Dist);
  }
};

bool walkCodes(BitReader& in, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    int sym = in.decode(lit);
    if (sym < 0 || in.overrun()) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    if (sym >= 286) return false;
    int d = in.decode(dist);
    if (d < 0 || d >= 30) return false;
  }
}

bool readDynamicCodes(BitReader& in, Huffman& lit, Huffman& dist) {
  static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int nlen = static_cast<int>(in.bits(5)) + 257;
  int ndist = static_cast<int>(in.bits(5)) + 1;
  int ncode = static_cast<int>(in.bits(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t lens[320] = {};
  for (int i = 0; i < ncode; ++i) lens[ORDER[i]] = static_cast<uint8_t>(in.bits(3));
  Huffman cl;
  if (!buildHuffman(cl, lens, 19, Alphabet::CodeLengths)) return false;
  std::memset(lens, 0, sizeof(lens));
  int i = 0;
  while (i < nlen + ndist) {
    int sym = in.decode(cl);
    if (sym < 0 || in.overrun()) return false;
    if (sym < 16) {
      lens[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    int rep;
    uint8_t val = 0;
    if (sym == 16) {
      if (i == 0) return false;
      val = lens[i - 1];
      rep = 3 + static_cast<int>(in.bits(2));
    } else if (sym == 17) {
      rep = 3 + static_cast<int>(in.bits(3));
    } else {
      rep = 11 + static_cast<int>(in.bits(7));
    }
    if (i + rep > nlen + ndist) return false;
    while (rep-- > 0) lens[i++] = val;
  }
  if (lens[256] == 0) return false;  // no end-of-block code
  return buildHuffman(lit, lens, nlen, Alphabet::LitLen) && buildHuffman(dist, lens + nlen, ndist, Alphabet::Dist);
}

}  // namespace

size_t MakeDeflateJoinable(unsigned char* data, size_t size, size_t capacity) {
  static const FixedCodes fixed;
  if (capacity < size + DEFLATE_JOIN_SLACK) return 0;
  BitReader in(data, size);
  size_t finalHeader = 0;
  Huffman lit, dist;
  for (;;) {
    size_t header = in.pos();
    bool final = in.bits(1) != 0;
    uint32_t type = in.bits(2);
    if (type == 0) {
      in.seek((in.pos() + 7) & ~size_t{7});
      uint32_t len = in.bits(16);
      uint32_t nlen = in.bits(16);
      if (in.overrun() || len != (~nlen & 0xffff)) return 0;
      in.seek(in.pos() + size_t{len} * 8);
    } else if (type == 1) {
      if (!walkCodes(in, fixed.lit, fixed.dist)) return 0;
    } else if (type == 2) {
      if (!readDynamicCodes(in, lit, dist) || !walkCodes(in, lit, dist)) return 0;
    } else {
      return 0;
    }
    if (in.overrun()) return 0;
    if (final) {
      finalHeader = header;
      break;
    }
  }
  size_t end = in.pos();
  if ((end + 7) / 8 != size) return 0;
  data[finalHeader / 8] &= static_cast<unsigned char>(~(1u << (finalHeader % 8)));
  unsigned used = end % 8;
  if (used != 0) data[size - 1] &= static_cast<unsigned char>((1u << used) - 1);
  // The empty stored block's three header bits (all zero) need a fresh byte unless they fit in
  // the free bits of the last one; its length words then start on the next byte.
  if (used == 0 || used > 5) data[size++] = 0;
  const unsigned char emptyStored[4] = {0x00, 0x00, 0xff, 0xff};
  std::memcpy(data + size, emptyStored, 4);
  return size + 4;
}

}  // namespace zarn::util

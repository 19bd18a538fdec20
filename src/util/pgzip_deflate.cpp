#include "util/pgzip_deflate.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace zarn::util {

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

// Joining needs only where the blocks end, never the data, so table entries say how many bits to
// skip, extra bits included. One lit/len lookup skips all the codes that its index bits hold:
// literals, up to a length or the end-of-block code; one distance lookup then skips the distance.
constexpr int MAX_BITS = 15;
constexpr int LIT_BITS = 11;
constexpr int DIST_BITS = 10;
constexpr int CL_BITS = 7;  // code-length codes are at most 7 bits long

// Table entries: the bits to skip, and what follows them.
constexpr uint32_t SKIP_MASK = 0xff;
constexpr uint32_t MATCH = 1u << 8;  // the last code is a length: a distance follows
constexpr uint32_t END = 1u << 9;    // the last code ends the block
constexpr uint32_t SLOW = 1u << 10;  // no code within the table bits (a longer one, or none): skips nothing
constexpr int CODE_BITS_SHIFT = 11;  // 4 bits: how many index bits the entry's codes take
// A lit/len entry also holds the mask for the distance index: all ones after a length, else zero,
// which with the MATCH bit as offset picks the distance table's entry 0, skipping nothing. Every
// step thus looks up a distance, and needs no branch on whether one follows.
constexpr int DIST_MASK_SHIFT = 16;

// Most bits one walk step takes from one refill: a lit/len code with 5 extra bits and a 15-bit
// distance code with 13 extra bits.
static_assert(MAX_BITS + 5 + MAX_BITS + 13 <= 56, "one refill covers a length and its distance");
static_assert(LIT_BITS < 15 && DIST_BITS <= MAX_BITS, "code bits fit in an entry, below the NONE mark");

constexpr uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Canonical Huffman code as counts per length and symbols in code order, for codes longer than
// a table.
struct Canonical {
  uint16_t count[MAX_BITS + 1];
  uint16_t symbol[288];
};

// The tables of one block, together so that a walk step reaches both through one pointer.
struct Codes {
  uint32_t lit[1 << LIT_BITS];
  uint32_t dist[1 + (1 << DIST_BITS)];  // entry 0 skips nothing; entry 1 + i is for index i
  Canonical litCanon, distCanon;
};

struct CodeLengthCode {
  uint16_t table[1 << CL_BITS];  // (symbol << 8) | code length; 0 = no such code
};

// The len low bits of code in reverse order, without a loop.
uint32_t reverseBits(uint32_t code, int len) {
  code = ((code >> 1) & 0x5555) | ((code & 0x5555) << 1);
  code = ((code >> 2) & 0x3333) | ((code & 0x3333) << 2);
  code = ((code >> 4) & 0x0f0f) | ((code & 0x0f0f) << 4);
  code = ((code >> 8) & 0x00ff) | ((code & 0x00ff) << 8);
  return code >> (16 - len);
}

// Fills c; false when the lengths over-subscribe the code space (incomplete codes are accepted).
// Calls fill(symbol, length, bit-reversed code) in code order.
template <typename Fill>
bool buildCanonical(Canonical& c, const uint8_t* lens, int n, Fill fill) {
  std::memset(c.count, 0, sizeof(c.count));
  for (int i = 0; i < n; ++i) c.count[lens[i]]++;
  c.count[0] = 0;
  int left = 1;
  for (int len = 1; len <= MAX_BITS; ++len) {
    left = (left << 1) - c.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  uint16_t offs[MAX_BITS + 2];
  uint32_t next[MAX_BITS + 2];
  offs[1] = 0;
  next[1] = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    offs[len + 1] = static_cast<uint16_t>(offs[len] + c.count[len]);
    next[len + 1] = (next[len] + c.count[len]) << 1;
  }
  for (int sym = 0; sym < n; ++sym) {
    int len = lens[sym];
    if (len == 0) continue;
    c.symbol[offs[len]++] = static_cast<uint16_t>(sym);
    uint32_t code = next[len]++;
    fill(sym, len, reverseBits(code, len));
  }
  return true;
}

// Symbol whose code starts the low bits of buf, or -1 when none does; *bits is its length.
int decodeCanonical(const Canonical& c, uint64_t buf, int* bits) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= MAX_BITS; ++len) {
    code |= static_cast<int>((buf >> (len - 1)) & 1);
    int count = c.count[len];
    if (code - count < first) {
      *bits = len;
      return c.symbol[index + (code - first)];
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return -1;
}

bool buildLitLen(Codes& h, const uint8_t* lens, int n) {
  // First the entry of the single code at each index; symbols 286 and 287 may occur in no stream.
  constexpr uint32_t LITERAL = 1u << 31;                      // only while building
  constexpr uint32_t NONE = SLOW | (15u << CODE_BITS_SHIFT);  // fits behind no other code
  uint32_t single[1 << LIT_BITS];
  std::fill(std::begin(single), std::end(single), NONE);
  bool ok = buildCanonical(h.litCanon, lens, n, [&](int sym, int len, uint32_t rev) {
    if (len > LIT_BITS || sym >= 286) return;
    uint32_t v = len | (len << CODE_BITS_SHIFT);
    if (sym < 256) {
      v |= LITERAL;
    } else if (sym == 256) {
      v |= END;
    } else {
      v = (v + LEN_EXTRA[sym - 257]) | MATCH | (((1u << DIST_BITS) - 1) << DIST_MASK_SHIFT);
    }
    for (uint32_t j = rev; j < (1u << LIT_BITS); j += 1u << len) single[j] = v;
  });
  if (!ok) return false;
  // Behind a literal of length l comes the entry of the index's remaining bits, index >> l, when
  // its codes fit in the LIT_BITS - l bits that are known, else that entry's first code if it
  // fits. Entries below the index are complete by then; index 0 repeats its own first code.
  auto codeBits = [](uint32_t e) { return (e >> CODE_BITS_SHIFT) & 15; };
  h.lit[0] = single[0] & ~LITERAL;
  if (single[0] & LITERAL) {
    uint32_t used = LIT_BITS / codeBits(single[0]) * codeBits(single[0]);
    h.lit[0] = used | (used << CODE_BITS_SHIFT);
  }
  for (uint32_t i = 1; i < (1u << LIT_BITS); ++i) {
    // Without branches, which would be mispredicted often.
    uint32_t s = single[i];
    uint32_t len = codeBits(s);
    uint32_t rest = h.lit[i >> len], first = single[i >> len] & ~LITERAL;
    uint32_t behind = codeBits(rest) + len <= LIT_BITS ? rest : codeBits(first) + len <= LIT_BITS ? first : 0;
    h.lit[i] = (s & ~LITERAL) + (s & LITERAL ? behind : 0);
  }
  return true;
}

bool buildDist(Codes& h, const uint8_t* lens, int n) {
  h.dist[0] = 0;
  for (uint32_t i = 1; i <= (1u << DIST_BITS); ++i) h.dist[i] = SLOW;
  return buildCanonical(h.distCanon, lens, n, [&](int sym, int len, uint32_t rev) {
    if (len > DIST_BITS || sym >= 30) return;
    for (uint32_t j = rev; j < (1u << DIST_BITS); j += 1u << len) h.dist[1 + j] = len + DIST_EXTRA[sym];
  });
}

bool buildCodeLengths(CodeLengthCode& h, const uint8_t* lens) {
  std::memset(h.table, 0, sizeof(h.table));
  Canonical c;
  return buildCanonical(c, lens, 19, [&](int sym, int len, uint32_t rev) {
    for (uint32_t j = rev; j < (1u << CL_BITS); j += 1u << len) h.table[j] = static_cast<uint16_t>((sym << 8) | len);
  });
}

// A place in the bits: p is the next byte to load and buf holds cnt bits. Above them buf may hold
// bits of the byte at p, which the next load ORs in again unchanged.
struct Cursor {
  const unsigned char* p;
  uint64_t buf;
  unsigned cnt;
};

// Tops the buffer up to 56-63 bits; 8 bytes at p must be readable.
inline void refill8(Cursor& c) {
  uint64_t v;
  std::memcpy(&v, c.p, 8);
  c.buf |= v << c.cnt;
  c.p += (63 - c.cnt) >> 3;
  c.cnt |= 56;
}

enum class Step { Next, End, Bad };

struct SlowStep {
  unsigned skip;
  Step step;
};

// The rare rest of a walk step whose table entries were not enough: the end of the block, or a
// lit/len or distance code longer than its table, or no valid code. buf starts after the bits
// the entries skipped.
SlowStep slowStep(uint64_t buf, uint32_t e, const Codes& codes) {
  if (e & END) return {0, Step::End};
  int len = 0;
  if (e & SLOW) {
    int sym = decodeCanonical(codes.litCanon, buf, &len);
    if (sym < 0 || sym >= 286) return {0, Step::Bad};
    if (sym < 256) return {static_cast<unsigned>(len), Step::Next};
    if (sym == 256) return {static_cast<unsigned>(len), Step::End};
    len += LEN_EXTRA[sym - 257];
    uint32_t d = codes.dist[1 + ((buf >> len) & ((1u << DIST_BITS) - 1))];
    if ((d & SLOW) == 0) return {len + (d & SKIP_MASK), Step::Next};
  }
  int dlen;
  int sym = decodeCanonical(codes.distCanon, buf >> len, &dlen);
  if (sym < 0 || sym >= 30) return {0, Step::Bad};
  return {static_cast<unsigned>(len + dlen + DIST_EXTRA[sym]), Step::Next};
}

// One lit/len entry (literals up to a length) and the distance after it, branch-free unless the
// entries are not enough. Takes at most 48 bits, so one refill before each step suffices.
inline Step walkStep(Cursor& c, const Codes& codes) {
  uint32_t e = codes.lit[c.buf & ((1u << LIT_BITS) - 1)];
  c.buf >>= e & SKIP_MASK;
  c.cnt -= e & SKIP_MASK;
  uint32_t d = codes.dist[(c.buf & (e >> DIST_MASK_SHIFT)) + ((e & MATCH) >> 8)];
  c.buf >>= d & SKIP_MASK;
  c.cnt -= d & SKIP_MASK;
  if (((e | d) & (END | SLOW)) == 0) [[likely]] {
    return Step::Next;
  }
  SlowStep s = slowStep(c.buf, e, codes);
  c.buf >>= s.skip;
  c.cnt -= s.skip;
  return s.step;
}

// LSB-first bit reader over a 64-bit buffer; reads past the end yield zeros and are flagged.
class BitReader {
 public:
  BitReader(const unsigned char* p, size_t size) : start_(p), end_(p + size), cur_{p, 0, 0} {}

  size_t pos() const { return bitPos(cur_) + pad_; }
  bool overrun() const { return pad_ > cur_.cnt; }

  void seek(size_t bit) {
    size_t byte = bit / 8;
    size_t size = static_cast<size_t>(end_ - start_);
    cur_ = {end_, 0, 0};
    pad_ = 0;
    if (byte > size) {
      pad_ = 8 * (byte - size) + 8;  // beyond the end
      return;
    }
    cur_.p = start_ + byte;
    skip(static_cast<int>(bit % 8));
  }
  uint32_t bits(int n) {
    if (cur_.cnt < static_cast<unsigned>(n)) refill(cur_);
    uint32_t v = static_cast<uint32_t>(cur_.buf & ((1ull << n) - 1));
    skip(n);
    return v;
  }
  void skip(int n) {
    if (cur_.cnt < static_cast<unsigned>(n)) refill(cur_);
    cur_.buf >>= n;
    cur_.cnt -= n;
  }

  // Code-length symbol, or -1 when the bits start no code.
  int decode(const CodeLengthCode& h) {
    if (cur_.cnt < CL_BITS) refill(cur_);
    uint16_t e = h.table[cur_.buf & ((1u << CL_BITS) - 1)];
    if (e == 0) return -1;
    skip(e & 0xff);
    return e >> 8;
  }

  // Skips the codes of one compressed block up to its end-of-block code; false when a code is
  // invalid or the block runs past the end of the data.
  //
  // Each step waits for two table loads, so a lone walk leaves the core mostly idle. A second
  // walk therefore starts AHEAD bytes further on, at a guessed place in the same block. Huffman
  // codes fall into step within a few symbols, so the guessed walk soon follows the true one;
  // when the true walk reaches a place where the guessed one began a step, everything the
  // guessed walk did from there is what the true walk would do, and the true walk takes over its
  // place. When they do not meet (the guess lay beyond the block, ran into an invalid code, or
  // took long to fall into step) the guessed walk is dropped. Either way the result is the true
  // walk's alone.
  bool walkCodes(const Codes& codes) {
    Cursor a = cur_;
    Cursor b{};
    bool bMoving = false;     // false: b is near the end, or stopped before a step that ends the block or fails
    size_t bBegin = NO_LANE;  // bit position where b began
    size_t seen[SEEN + 1];    // where b's first steps began; the last slot takes the rest
    unsigned nseen = 0, met = 0;
    auto startAhead = [&] {
      size_t at = static_cast<size_t>(a.p - start_) + AHEAD;
      bBegin = NO_LANE;
      bMoving = false;
      if (at + 64 > static_cast<size_t>(end_ - start_)) return;  // too close to the end to pay
      b = {start_ + at, 0, 0};
      bBegin = at * 8;
      bMoving = true;
      nseen = 0;
      met = 0;
    };
    startAhead();
    while (room(a) >= 8) {
      if (bMoving) {
        seen[nseen] = bitPos(b);
        nseen += nseen < SEEN;
        if (room(b) < 8) {
          bMoving = false;
        } else {
          refill8(b);
          Cursor next = b;
          if (walkStep(next, codes) == Step::Next) [[likely]] {
            b = next;
          } else {
            bMoving = false;
          }
        }
      }
      size_t at = bitPos(a);
      if (at >= bBegin) [[unlikely]] {
        while (met < nseen && seen[met] < at) ++met;
        if (met < nseen && seen[met] == at) {
          a = b;  // the guessed walk's steps since are the true walk's
          startAhead();
          continue;
        }
        if (met == nseen && (!bMoving || nseen == SEEN)) startAhead();  // they will not meet
      }
      refill8(a);
      Step s = walkStep(a, codes);
      if (s != Step::Next) {
        cur_ = a;
        return s == Step::End;
      }
    }
    // The last bytes, where loads go one byte at a time and may run past the end.
    for (;;) {
      refill(a);
      if (pad_ > a.cnt) break;  // a code ran past the end, or zero padding keeps decoding
      Step s = walkStep(a, codes);
      if (s == Step::Bad) break;
      if (s == Step::End) {
        cur_ = a;
        return pad_ <= a.cnt;
      }
    }
    cur_ = a;
    return false;
  }

 private:
  // Blocks are often 10-20 KB of compressed data: a short lead keeps most guesses in the block
  // yet makes meeting, a few steps, rare enough to cost nothing.
  static constexpr size_t AHEAD = 2048;
  // Steps of the guessed walk that the true one may meet at; falling into step takes fewer.
  static constexpr unsigned SEEN = 512;
  static constexpr size_t NO_LANE = SIZE_MAX;

  size_t bitPos(const Cursor& c) const { return static_cast<size_t>(c.p - start_) * 8 - c.cnt; }
  size_t room(const Cursor& c) const { return static_cast<size_t>(end_ - c.p); }

  // Fills the buffer to more than 56 bits, one byte at a time near the end of the data.
  void refill(Cursor& c) {
    if (room(c) >= 8) {
      refill8(c);
      return;
    }
    while (c.cnt <= 56) {
      if (c.p < end_) {
        c.buf |= static_cast<uint64_t>(*c.p++) << c.cnt;
      } else {
        pad_ += 8;
      }
      c.cnt += 8;
    }
  }

  const unsigned char* start_;
  const unsigned char* end_;
  Cursor cur_;
  size_t pad_ = 0;
};

struct FixedCodes {
  Codes codes;
  FixedCodes() {
    uint8_t lens[288];
    for (int i = 0; i < 144; ++i) lens[i] = 8;
    for (int i = 144; i < 256; ++i) lens[i] = 9;
    for (int i = 256; i < 280; ++i) lens[i] = 7;
    for (int i = 280; i < 288; ++i) lens[i] = 8;
    buildLitLen(codes, lens, 288);
    uint8_t dl[30];
    std::memset(dl, 5, sizeof(dl));
    buildDist(codes, dl, 30);
  }
};

bool readDynamicCodes(BitReader& in, Codes& codes) {
  static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int nlen = static_cast<int>(in.bits(5)) + 257;
  int ndist = static_cast<int>(in.bits(5)) + 1;
  int ncode = static_cast<int>(in.bits(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t lens[320] = {};
  for (int i = 0; i < ncode; ++i) lens[ORDER[i]] = static_cast<uint8_t>(in.bits(3));
  CodeLengthCode cl;
  if (!buildCodeLengths(cl, lens)) return false;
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
  return buildLitLen(codes, lens, nlen) && buildDist(codes, lens + nlen, ndist);
}

}  // namespace

size_t MakeDeflateJoinable(unsigned char* data, size_t size, size_t capacity) {
  static const FixedCodes fixed;
  if (capacity < size + DEFLATE_JOIN_SLACK) return 0;
  BitReader in(data, size);
  size_t finalHeader = 0;
  Codes codes;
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
      if (!in.walkCodes(fixed.codes)) return 0;
    } else if (type == 2) {
      if (!readDynamicCodes(in, codes) || !in.walkCodes(codes)) return 0;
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

size_t WriteStoredBlocks(const unsigned char* data, size_t size, bool final, unsigned char* out) {
  unsigned char* at = out;
  do {
    size_t n = std::min<size_t>(size, 65535);
    // The header's three bits start on a byte, as the stream before always ends on one; the
    // rest of that byte is padding.
    *at++ = final && n == size ? 1 : 0;
    at[0] = static_cast<unsigned char>(n);
    at[1] = static_cast<unsigned char>(n >> 8);
    at[2] = static_cast<unsigned char>(~n);
    at[3] = static_cast<unsigned char>(~n >> 8);
    at += 4;
    std::memcpy(at, data, n);
    at += n;
    data += n;
    size -= n;
  } while (size > 0);
  return static_cast<size_t>(at - out);
}

namespace {

constexpr size_t PIECE = 4096;
constexpr size_t PIECES = 8;
constexpr size_t MIDDLE = 64 * 1024;
// Compressed size of the middle at which it has shrunk by 1/128.
constexpr size_t MIDDLE_SHRUNK = MIDDLE - MIDDLE / 128;

// c * log2(c) for the counts of one piece, in units of 2^-16 and rounded, so that the verdict
// is whole-number arithmetic and the same wherever the table is computed.
const std::array<uint32_t, PIECE + 1>& countLogTable() {
  static const std::array<uint32_t, PIECE + 1> table = [] {
    std::array<uint32_t, PIECE + 1> t{};
    for (size_t c = 2; c <= PIECE; ++c) {
      double v = static_cast<double>(c) * std::log2(static_cast<double>(c)) * 65536.0;
      t[c] = static_cast<uint32_t>(std::llround(v));
    }
    return t;
  }();
  return table;
}

// Order-0 entropy of the piece at p of at least 7.9 bits a byte. With counts c of PIECE bytes
// the entropy is log2(PIECE) - sum(c log2 c) / PIECE, so the test is sum(c log2 c) <= 4.1 PIECE.
bool pieceLooksRandom(const unsigned char* p) {
  // Four histograms, so that runs of one byte value do not wait on the same counter.
  uint32_t h[4][256] = {};
  for (size_t i = 0; i < PIECE; i += 4) {
    h[0][p[i]]++;
    h[1][p[i + 1]]++;
    h[2][p[i + 2]]++;
    h[3][p[i + 3]]++;
  }
  const auto& t = countLogTable();
  uint64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += t[h[0][v] + h[1][v] + h[2][v] + h[3][v]];
  return sum * 10 <= uint64_t{41} * PIECE * 65536;
}

}  // namespace

void IncompressibleProbe::FreeCompressor::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

IncompressibleProbe::IncompressibleProbe()
    : fast_(libdeflate_alloc_compressor(1)), scratch_(new unsigned char[MIDDLE_SHRUNK]) {}

bool IncompressibleProbe::Incompressible(const unsigned char* data, size_t size) {
  if (!fast_ || size < MIDDLE) return false;
  for (size_t i = 0; i < PIECES; ++i) {
    // Each piece in the middle of its eighth of the block.
    if (!pieceLooksRandom(data + i * size / PIECES + (size / PIECES - PIECE) / 2)) return false;
  }
  // libdeflate gives up, returning 0, when the output does not fit.
  return libdeflate_deflate_compress(fast_.get(), data + (size - MIDDLE) / 2, MIDDLE, scratch_.get(), MIDDLE_SHRUNK) ==
         0;
}

}  // namespace zarn::util

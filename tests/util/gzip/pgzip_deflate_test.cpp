#include "util/pgzip_deflate.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

using zarn::util::DEFLATE_JOIN_SLACK;
using zarn::util::MakeDeflateJoinable;

namespace {

using Buf = std::vector<unsigned char>;

Buf rawDeflate(const std::string& in, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Buf out(libdeflate_deflate_compress_bound(c, in.size()) + DEFLATE_JOIN_SLACK);
  size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  out.resize(n);
  return out;
}

bool joinable(Buf& b) {
  size_t size = b.size();
  b.resize(size + DEFLATE_JOIN_SLACK);
  size_t n = MakeDeflateJoinable(b.data(), size, b.size());
  b.resize(n ? n : size);
  return n != 0;
}

// Raw inflate of the whole buffer; empty optional-like flag on error or trailing bytes.
bool rawInflate(const Buf& in, std::string* out) {
  z_stream s{};
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  out->clear();
  char buf[1 << 16];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof(buf);
    rc = inflate(&s, Z_NO_FLUSH);
    out->append(buf, sizeof(buf) - s.avail_out);
  } while (rc == Z_OK);
  bool ok = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  return ok;
}

std::string sample(size_t n, unsigned seed, bool random) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (random) {
      s += static_cast<char>(rng());
    } else {
      s += "abcdefghij"[rng() % 10];
      if (rng() % 7 == 0) s += "repeated text ";
    }
  }
  s.resize(n);
  return s;
}

// Bytes whose counts halve from each value to the next: Huffman codes up to the longest allowed.
std::string skewed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    int k = 0;
    while (k < 255 && (rng() & 1)) ++k;
    c = static_cast<char>(k);
  }
  return s;
}

// Raw deflate by zlib, with its choice of block types; a full flush halfway adds an empty stored
// block and starts a new one.
Buf zlibDeflate(const std::string& in, int level, int strategy, bool flushHalfway = false) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -15, 8, strategy);
  Buf out(deflateBound(&s, in.size()) + 64);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  size_t half = flushHalfway ? in.size() / 2 : 0;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(half);
  if (flushHalfway) deflate(&s, Z_FULL_FLUSH);
  s.avail_in = static_cast<uInt>(in.size() - half);
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Deflate's bit order: values least significant bit first, Huffman codes most significant first.
struct BitWriter {
  Buf out;
  size_t n = 0;
  BitWriter& put(uint32_t v, int bits) {
    for (int i = 0; i < bits; ++i, ++n) {
      if (n % 8 == 0) out.push_back(0);
      out.back() = static_cast<unsigned char>(out.back() | ((v >> i) & 1) << (n % 8));
    }
    return *this;
  }
  BitWriter& code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; --i) put(c >> i, 1);
    return *this;
  }
};

// Canonical Huffman codes for code lengths.
std::vector<uint32_t> canonicalCodes(const std::vector<int>& lens) {
  int count[16] = {};
  for (int l : lens) count[l]++;
  count[0] = 0;
  uint32_t next[16] = {};
  for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + count[l - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t i = 0; i < lens.size(); ++i) {
    if (lens[i] != 0) codes[i] = next[lens[i]]++;
  }
  return codes;
}

constexpr int LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A lit/len symbol in a block; a length symbol is followed by distance symbol dist. Extra bits
// are all ones.
struct Sym {
  Sym(int len, int distance = 0) : litLen(len), dist(distance) {}
  int litLen;
  int dist;
};

// One final dynamic block with the given code lengths, sent through a code-length code that
// gives each length 0-15 a 4-bit code.
Buf dynamicBlock(const std::vector<int>& lit, const std::vector<int>& dist, const std::vector<Sym>& body) {
  static const int ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  BitWriter w;
  w.put(1, 1).put(2, 2).put(static_cast<uint32_t>(lit.size() - 257), 5).put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.put(15, 4);
  for (int sym : ORDER) w.put(sym < 16 ? 4 : 0, 3);
  for (int l : lit) w.code(static_cast<uint32_t>(l), 4);
  for (int l : dist) w.code(static_cast<uint32_t>(l), 4);
  std::vector<uint32_t> litCodes = canonicalCodes(lit), distCodes = canonicalCodes(dist);
  for (Sym s : body) {
    w.code(litCodes[s.litLen], lit[s.litLen]);
    if (s.litLen <= 256) continue;
    w.put(~0u, LEN_EXTRA[s.litLen - 257]);
    w.code(distCodes[s.dist], dist[s.dist]);
    w.put(~0u, DIST_EXTRA[s.dist]);
  }
  return w.out;
}

// Code lengths 1, 2, ..., 15, 15 for the given symbols (a complete code), 0 for the others.
std::vector<int> staircase(size_t alphabet, const std::vector<int>& symbols) {
  std::vector<int> lens(alphabet, 0);
  for (size_t i = 0; i < symbols.size(); ++i) lens[symbols[i]] = std::min(static_cast<int>(i) + 1, 15);
  return lens;
}

// Codes of every length up to 15 bits, long ones for length and distance symbols with the most
// extra bits, used in turn over some kilobytes.
Buf longCodesBlock() {
  const std::vector<int> litSyms = {'A', 256, 'B', 257, 265, 'C', 269, 273, 'D', 277, 281, 'F', 282, 283, 284, 285};
  const std::vector<int> distSyms = {0, 1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 18, 20, 24, 28, 29};
  std::vector<Sym> body;
  for (size_t i = 0; body.size() < 5000; ++i) {
    int sym = litSyms[i % litSyms.size()];
    if (sym != 256) body.emplace_back(sym, distSyms[i % distSyms.size()]);
  }
  body.emplace_back(256);
  return dynamicBlock(staircase(286, litSyms), staircase(30, distSyms), body);
}

// Lit/len code lengths: literals of literalLen bits and an end-of-block code of len256 bits; as
// given by default, a complete code.
std::vector<int> litLens(int len256 = 1, int literalLen = 9) {
  std::vector<int> lens(257, literalLen);
  lens[256] = len256;
  return lens;
}

// One final block of fixed codes from (code, length) pairs.
Buf fixedBlock(const std::vector<std::pair<uint32_t, int>>& codes) {
  BitWriter w;
  w.put(1, 1).put(1, 2);
  for (auto [c, len] : codes) w.code(c, len);
  return w.out;
}

// What zlib finds in a raw deflate stream: whether it is one complete stream that ends in its
// last byte, where its final block's header starts and where the stream ends, in bits. A window
// of zeros set in advance lets any distance reach back, as the join does not check distances.
struct ZlibView {
  bool complete = false;
  size_t finalHeader = 0;
  size_t end = 0;
  std::string error;
};

ZlibView zlibView(const Buf& in) {
  ZlibView v;
  z_stream s{};
  inflateInit2(&s, -15);
  static const Buf window(32768, 0);
  inflateSetDictionary(&s, window.data(), static_cast<uInt>(window.size()));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  unsigned char out[1 << 14];
  size_t blockStart = 0;
  int rc;
  do {
    s.next_out = out;
    s.avail_out = sizeof(out);
    rc = inflate(&s, Z_BLOCK);
    // At the end of each block, data_type holds 128, 64 when it was the last block, and the
    // count of bits still unused in the last byte read.
    if (rc == Z_OK && (s.data_type & 128)) {
      size_t at = s.total_in * 8 - (s.data_type & 63);
      if (s.data_type & 64) {
        v.finalHeader = blockStart;
        v.end = at;
      }
      blockStart = at;
    }
  } while (rc == Z_OK);
  v.complete = rc == Z_STREAM_END && s.avail_in == 0;
  if (s.msg) v.error = s.msg;
  inflateEnd(&s);
  return v;
}

// The reopened stream that zlib's view implies: the final block's BFINAL bit cleared, the bits
// behind the end zeroed, and an empty stored block, whose three header bits take a fresh byte
// unless they fit in the last one, with its lengths on the next byte.
Buf expectedJoinable(Buf b, const ZlibView& v) {
  b[v.finalHeader / 8] = static_cast<unsigned char>(b[v.finalHeader / 8] & ~(1u << (v.finalHeader % 8)));
  unsigned used = v.end % 8;
  if (used != 0) b.back() = static_cast<unsigned char>(b.back() & ((1u << used) - 1));
  if (used == 0 || used > 5) b.push_back(0);
  b.insert(b.end(), {0x00, 0x00, 0xff, 0xff});
  return b;
}

// Streams of every block type (stored at level 0 or by zlib, fixed codes for tiny input or by
// zlib, dynamic codes, several blocks for large input, codes up to 15 bits for skewed bytes) are
// reopened where zlib finds their final block, and joined in front of a final stream they must
// inflate to the concatenated input. Many sizes put the end of the reopened stream at every bit
// position; long streams have the walk guess ahead many times.
TEST(DeflateJoinTest, JoinedStreamsInflateToTheConcatenation) {
  struct Case {
    std::string name;
    std::string data;
    Buf stream;
  };
  auto lib = [](std::string name, std::string data, int level) {
    Buf stream = rawDeflate(data, level);
    return Case{std::move(name), std::move(data), std::move(stream)};
  };
  auto zlib = [](std::string name, std::string data, int level, int strategy, bool flush = false) {
    Buf stream = zlibDeflate(data, level, strategy, flush);
    return Case{std::move(name), std::move(data), std::move(stream)};
  };
  std::vector<Case> cases = {
      lib("empty", "", 6),
      lib("one byte", "x", 6),
      lib("two bytes", "xy", 6),
      lib("three bytes", "xyz", 6),
      lib("stored", sample(70000, 1, true), 0),
      lib("random at level 1", sample(300000, 2, true), 1),
      lib("random at level 6", sample(300000, 2, true), 6),
      lib("large text, several blocks", sample(2000000, 3, false), 6),
      lib("text at level 1", sample(500000, 5, false), 1),
      lib("text at level 9", sample(500000, 5, false), 9),
      lib("text at level 12", sample(100000, 4, false), 12),
      lib("zeros at level 1", std::string(1 << 20, '\0'), 1),
      lib("zeros at level 12", std::string(1 << 20, '\0'), 12),
      lib("skewed bytes at level 6", skewed(400000, 6), 6),
      lib("skewed bytes at level 12", skewed(100000, 7), 12),
      zlib("fixed codes by zlib", sample(200000, 8, false), 6, Z_FIXED),
      zlib("stored by zlib", sample(150000, 9, true), 0, Z_DEFAULT_STRATEGY),
      zlib("empty stored block in between", sample(100000, 10, false), 6, Z_DEFAULT_STRATEGY, true),
      zlib("literals only, skewed bytes", skewed(200000, 11), 9, Z_HUFFMAN_ONLY),
      {"made by hand: dynamic codes", "A", dynamicBlock(litLens(), {1}, {'A', 256})},
      {"made by hand: fixed codes, longest length", std::string(259, 'A'),
       fixedBlock({{0x30 + 'A', 8}, {0xc0 + 285 - 280, 8}, {0, 5}, {0, 7}})},
  };
  for (unsigned n = 1; n <= 40; ++n) cases.push_back(lib("short " + std::to_string(n), sample(n * 13, n, false), 6));

  const std::string tail = sample(5000, 99, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stream.empty());
    ZlibView view = zlibView(c.stream);
    ASSERT_TRUE(view.complete) << view.error;
    Buf joined = c.stream;
    ASSERT_TRUE(joinable(joined));
    EXPECT_EQ(joined, expectedJoinable(c.stream, view));
    // The reopened stream ends with an empty stored block: 00 00 ff ff.
    ASSERT_GE(joined.size(), c.stream.size() + 4);
    EXPECT_EQ(Buf(joined.end() - 4, joined.end()), (Buf{0, 0, 0xff, 0xff}));

    Buf second = c.stream;
    ASSERT_TRUE(joinable(second));
    Buf last = rawDeflate(tail, 6);
    joined.insert(joined.end(), second.begin(), second.end());
    joined.insert(joined.end(), last.begin(), last.end());
    std::string back;
    ASSERT_TRUE(rawInflate(joined, &back));
    EXPECT_TRUE(back == c.data + c.data + tail);
  }
}

TEST(DeflateJoinTest, RefusesWhatIsNotOneCompleteStream) {
  const Buf good = rawDeflate(sample(50000, 7, false), 6);
  Buf trailing = good;
  trailing.push_back(0x55);
  struct Case {
    std::string name;
    Buf data;
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"truncated", Buf(good.begin(), good.begin() + good.size() / 2)},
      {"last byte missing", Buf(good.begin(), good.end() - 1)},
      {"trailing byte", trailing},
      {"reserved block type", {0x07, 0x00}},
      {"stored length mismatch", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}},
      {"no final block", {0x00, 0x00, 0x00, 0xff, 0xff}},
      {"literal codes over-subscribed", dynamicBlock(litLens(1, 8), {1}, {'A', 256})},
      {"distance codes over-subscribed", dynamicBlock(litLens(), {1, 1, 1}, {'A', 256})},
      {"no end-of-block code", dynamicBlock(litLens(0, 8), {1}, {'A'})},
      {"more than 286 lit/len codes", dynamicBlock(std::vector<int>(287, 9), {1}, {256})},
      {"more than 30 distance codes", dynamicBlock(litLens(), std::vector<int>(31, 5), {'A', 256})},
      {"lit/len symbol 286", fixedBlock({{0xc0 + 286 - 280, 8}, {0, 5}, {0, 7}})},
      {"distance symbol 30", fixedBlock({{1, 7}, {30, 5}, {0, 7}})},
      {"a code beyond the end", fixedBlock({{0x30 + 'A', 8}, {0x30 + 'A', 8}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf b = c.data;
    b.resize(b.size() + DEFLATE_JOIN_SLACK, 0xee);
    Buf before = b;
    EXPECT_EQ(MakeDeflateJoinable(b.data(), c.data.size(), b.size()), 0u);
    EXPECT_EQ(b, before) << "data must stay unchanged";
  }
  Buf tight = good;
  EXPECT_EQ(MakeDeflateJoinable(tight.data(), tight.size(), tight.size()), 0u) << "no room for the end";
}

// Every truncation and every single-bit flip of small streams, and of longer ones at many places:
// a stream that zlib still takes whole must be reopened exactly where zlib's block ends say; any
// other must be refused with the data unchanged, unless all that zlib objects to is an incomplete
// Huffman code, which the join does not look for.
TEST(DeflateJoinTest, DamagedStreamsAreRefusedUnlessStillComplete) {
  struct Case {
    std::string name;
    Buf stream;
    size_t step;  // every step-th bit flipped, every step-th byte cut
  };
  const std::vector<Case> cases = {
      {"fixed codes", zlibDeflate(sample(60, 1, false), 6, Z_FIXED), 1},
      {"dynamic codes", rawDeflate(sample(400, 2, false), 6), 1},
      {"stored", zlibDeflate(sample(30, 3, true), 0, Z_DEFAULT_STRATEGY), 1},
      {"long codes", rawDeflate(skewed(3000, 4), 9), 1},
      {"codes of up to 15 bits and most extra bits", longCodesBlock(), 11},
      {"empty stored block in between", zlibDeflate(sample(300, 5, false), 6, Z_DEFAULT_STRATEGY, true), 1},
      {"text, several guesses ahead", rawDeflate(sample(30000, 6, false), 6), 7},
      {"three kinds of data, three blocks",
       rawDeflate(sample(10000, 7, true) + skewed(10000, 8) + sample(10000, 9, false), 6), 17},
  };
  const std::set<std::string> incompleteCode = {"invalid code lengths set", "invalid literal/lengths set",
                                                "invalid distances set"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(zlibView(c.stream).complete);
    std::vector<std::pair<std::string, Buf>> damaged = {{"as it is", c.stream}};
    for (size_t n = 0; n < c.stream.size(); n += c.step) {
      damaged.emplace_back("cut to " + std::to_string(n) + " bytes", Buf(c.stream.begin(), c.stream.begin() + n));
    }
    for (size_t bit = 0; bit < c.stream.size() * 8; bit += c.step) {
      Buf b = c.stream;
      b[bit / 8] = static_cast<unsigned char>(b[bit / 8] ^ (1u << (bit % 8)));
      damaged.emplace_back("bit " + std::to_string(bit) + " flipped", std::move(b));
    }
    size_t reopened = 0;
    for (const auto& [what, in] : damaged) {
      ZlibView view = zlibView(in);
      Buf b = in;
      b.resize(in.size() + DEFLATE_JOIN_SLACK, 0xee);
      const Buf before = b;
      size_t n = MakeDeflateJoinable(b.data(), in.size(), b.size());
      if (view.complete) {
        ASSERT_NE(n, 0u) << what;
        ASSERT_EQ(Buf(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)), expectedJoinable(in, view)) << what;
        ++reopened;
      } else if (n == 0) {
        ASSERT_EQ(b, before) << what << ": data must stay unchanged";
      } else {
        ASSERT_TRUE(incompleteCode.count(view.error)) << what << ": reopened, but zlib says " << view.error;
      }
    }
    // Flips in literals and extra bits keep streams whole.
    EXPECT_GT(reopened, 0u);
  }
}

}  // namespace

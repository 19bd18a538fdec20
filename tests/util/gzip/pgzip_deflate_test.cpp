#include "util/pgzip_deflate.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <set>
#include <string>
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

// Streams of every block type (stored at level 0, fixed codes for tiny input, dynamic codes,
// several blocks for large input) joined in front of a final stream must inflate to the
// concatenated input. Many sizes put the end of the reopened stream at every bit position.
TEST(DeflateJoinTest, JoinedStreamsInflateToTheConcatenation) {
  struct Case {
    std::string name;
    std::string data;
    int level;
  };
  std::vector<Case> cases = {
      {"empty", "", 6},
      {"stored", sample(70000, 1, true), 0},
      {"random at level 6", sample(300000, 2, true), 6},
      {"large text, several blocks", sample(2000000, 3, false), 6},
      {"text at level 12", sample(100000, 4, false), 12},
  };
  for (unsigned n = 1; n <= 40; ++n) cases.push_back({"short " + std::to_string(n), sample(n * 13, n, false), 6});

  const std::string tail = sample(5000, 99, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf first = rawDeflate(c.data, c.level);
    ASSERT_FALSE(first.empty());
    Buf joined = first;
    ASSERT_TRUE(joinable(joined));
    // The reopened stream ends with an empty stored block: 00 00 ff ff.
    ASSERT_GE(joined.size(), first.size() + 4);
    EXPECT_EQ(Buf(joined.end() - 4, joined.end()), (Buf{0, 0, 0xff, 0xff}));

    Buf second = rawDeflate(c.data, c.level);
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

}  // namespace

/*
 * Checks the gzip file writer by compressing generated data and comparing what lands on disk with
 * the input, with its own SHA-256 and with output from other thread counts. The generators use
 * fixed seeds, so a failure repeats with the same bytes. Output is read back by zlib, by a
 * block-level reader that tells stored from compressed data, and by the gzip and tar programs
 * where they exist. The writer tests run Create or CreateOnFd, then Write, then Close, and ask for
 * the hash or size after Close. One test swaps a process-wide deflate joiner and has to put it
 * back before it ends.
 */
#include "util/gzip_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/pgzip_deflate.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using zarn::util::GZIP_BLOCK_SIZE;
using zarn::util::GzipFileWriter;

namespace {

using Bytes = std::string;

// Takes the low 8 bits of each draw. The standard fixes the mt19937 sequence, so a seed gives the
// same bytes with any standard library.
Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Text-like data with long repeats, so that blocks hold back-references and dynamic codes.
Bytes textBytes(size_t n, unsigned seed) {
  static const char* words[] = {"package", "zarn ",      "yaml\n",           "descriptor ", "0123456789",
                                "app: ",   "\tversion ", "artifacts.tar.gz", "{\"a\": 1}",  "  "};
  std::mt19937 rng(seed);
  Bytes s;
  while (s.size() < n) s += words[rng() % 10];
  // The loop stops at or past n, so this usually cuts the last word short to make the size exact.
  s.resize(n);
  return s;
}

// Alternating random and compressible stretches, with block boundaries falling inside both.
Bytes mixedBytes(size_t n) {
  Bytes s;
  // Odd seeds give random stretches and even ones text, starting with random. For n = 200000 that
  // is 70001 random bytes, 90001 of text and then 39998 random ones, cut from a third stretch of
  // 70001.
  unsigned seed = 1;
  while (s.size() < n) {
    s += (seed % 2) ? randomBytes(70001, seed) : textBytes(90001, seed);
    ++seed;
  }
  s.resize(n);
  return s;
}

Bytes readFile(const fs::path& p) {
  // A file that cannot be opened reads as empty, so it shows up as a content or size mismatch in
  // the caller rather than as an error here.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string sha256Hex(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Two hex digits and the terminating NUL for one byte of the digest.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    snprintf(buf, sizeof(buf), "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

// Inflates exactly one gzip member that must span the whole file; fails on trailing bytes.
testing::AssertionResult gunzipOneMember(const Bytes& gz, Bytes* out) {
  z_stream s{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so it also
  // verifies the CRC-32 and length in the trailer.
  if (inflateInit2(&s, 15 + 16) != Z_OK) return testing::AssertionFailure() << "inflateInit2";
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = static_cast<uInt>(gz.size());
  out->clear();
  char buf[1 << 16];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof(buf);
    // Truncated input cannot loop forever: once no progress is possible, inflate returns
    // Z_BUF_ERROR, which ends the loop and is reported as a failure below.
    rc = inflate(&s, Z_NO_FLUSH);
    out->append(buf, sizeof(buf) - s.avail_out);
  } while (rc == Z_OK);
  // Inflate stops right after the trailer, so a second member or stray bytes remain counted here.
  size_t left = s.avail_in;
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return testing::AssertionFailure() << "inflate returned " << rc;
  if (left != 0) return testing::AssertionFailure() << left << " bytes after the member";
  return testing::AssertionSuccess();
}

class GzipStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarn-gzip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes data in pieces of the sizes that next() returns and returns the file's bytes.
  Bytes compress(const Bytes& data, unsigned threads, const std::function<size_t()>& next, std::string* sha = nullptr) {
    // The name depends only on the thread count, so two calls with the same count in one test use
    // the same path. Compare the returned bytes, not files kept from earlier calls.
    fs::path path = dir_ / ("out-" + std::to_string(threads) + ".gz");
    auto w = GzipFileWriter::Create(path.string(), threads);
    EXPECT_TRUE(w.ok()) << w.error().Text();
    // ASSERT macros need a function that returns void, so a failed Create is recorded above and
    // left by hand here.
    if (!w.ok()) return {};
    // Empty data skips the loop, so the writer then sees Close without any Write. The value from
    // next() must not be 0, or off would never advance.
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min(next(), data.size() - off);
      zarn::util::Error err = (*w)->Write(data.data() + off, n);
      EXPECT_FALSE(err) << err.Text();
      off += n;
    }
    zarn::util::Error err = (*w)->Close();
    EXPECT_FALSE(err) << err.Text();
    // Asked for only after Close, when the trailer is part of the stream; it must match a hash of
    // the whole file.
    if (sha) *sha = (*w)->CompressedSha256Hex();
    return readFile(path);
  }

  fs::path dir_;
};

TEST_F(GzipStreamTest, RoundTripsAndIsTheSameForEveryThreadCount) {
  struct Case {
    std::string name;
    Bytes data;
    size_t piece;  // 0: pieces of varying size
  };
  // The sizes sit on and around block boundaries, and the piece sizes make Write calls end inside
  // blocks as well as span them.
  const std::vector<Case> cases = {
      {"empty", "", 4096},
      {"one byte", "x", 4096},
      {"exactly one block", textBytes(GZIP_BLOCK_SIZE, 1), 10240},
      {"one block and one byte", textBytes(GZIP_BLOCK_SIZE + 1, 2), 10240},
      {"many blocks, random", randomBytes(5 * GZIP_BLOCK_SIZE + 777, 3), 65536},
      {"many blocks, compressible", textBytes(7 * GZIP_BLOCK_SIZE - 3, 4), 0},
      {"many blocks, mixed", mixedBytes(9 * GZIP_BLOCK_SIZE + 12345), 0},
      {"all zeros", Bytes(3 * GZIP_BLOCK_SIZE, '\0'), 1 << 20},
      {"tiny writes", textBytes(2 * GZIP_BLOCK_SIZE + 99, 5), 3},
      {"stored and compressed blocks in turn",
       randomBytes(GZIP_BLOCK_SIZE, 6) + textBytes(GZIP_BLOCK_SIZE, 7) + randomBytes(GZIP_BLOCK_SIZE + 1000, 8), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> outputs;
    // 8 twice: the same on every run too.
    for (unsigned threads : {1u, 2u, 8u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      // Restarted for each thread count, so all runs of a case get the same pieces. The sequence
      // begins 1, 7920, 117542 and stays within 1 to 200003; the added 1 keeps it from reaching 0,
      // which would stall compress().
      size_t k = 0;
      auto next = [&] { return c.piece ? c.piece : (k = k * 7919 % 200003 + 1); };
      std::string sha;
      Bytes gz = compress(c.data, threads, next, &sha);
      Bytes back;
      ASSERT_TRUE(gunzipOneMember(gz, &back));
      ASSERT_EQ(back.size(), c.data.size());
      // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers, which can be
      // megabytes long.
      EXPECT_TRUE(back == c.data);
      EXPECT_EQ(sha, sha256Hex(gz));
      outputs.push_back(gz);
    }
    for (size_t i = 1; i < outputs.size(); ++i) EXPECT_TRUE(outputs[i] == outputs[0]) << "output " << i << " differs";
  }
}

// On a descriptor the stream starts at its offset, leaves what lies before it alone, and is the
// same stream the writer of a file makes; its size is known at the end.
TEST_F(GzipStreamTest, OnADescriptorTheStreamStartsAtItsOffset) {
  Bytes data = mixedBytes(3 * GZIP_BLOCK_SIZE + 5);
  // Made through Create in 64 KiB pieces, while the descriptor writer below gets everything in one
  // Write, so equality also shows that piece sizes leave no trace in the output.
  Bytes expected = compress(data, 4, [] { return size_t{1} << 16; });
  for (bool writeback : {false, true}) {
    SCOPED_TRACE(writeback ? "writeback" : "no writeback");
    fs::path path = dir_ / "at.bin";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is opened again. It also truncates, which drops the stream of the previous round.
    std::ofstream(path, std::ios::binary) << "front";
    // No O_TRUNC here: "front" has to survive for the check below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Seeks past the five bytes present, leaving a gap that the first write turns into zeros; the
    // stream itself must begin at exactly 4096.
    ASSERT_EQ(::lseek(fd, 4096, SEEK_SET), 4096);
    auto w = GzipFileWriter::CreateOnFd(fd, path.string(), 4, writeback);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    ASSERT_FALSE((*w)->Write(data.data(), data.size()));
    ASSERT_FALSE((*w)->Close());
    Bytes all = readFile(path);
    ASSERT_EQ(all.size(), 4096 + expected.size());
    EXPECT_EQ(all.substr(0, 5), "front");
    EXPECT_TRUE(all.substr(4096) == expected);
    EXPECT_EQ((*w)->CompressedSize(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ((*w)->CompressedSha256Hex(), sha256Hex(expected));
  }
}

TEST_F(GzipStreamTest, TheGzipProgramAcceptsTheOutput) {
  if (zarn::util::LookPath("gzip").empty()) GTEST_SKIP() << "no gzip program";
  Bytes data = mixedBytes(6 * GZIP_BLOCK_SIZE + 5);
  fs::path path = dir_ / "p.gz";
  {
    auto w = GzipFileWriter::Create(path.string(), 4);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Write(data.data(), data.size()));
    ASSERT_FALSE((*w)->Close());
  }
  auto test = zarn::util::RunProcess({"gzip", "-t", path.string()});
  ASSERT_TRUE(test.ok());
  EXPECT_EQ(test->exitCode, 0) << test->err;
  // With -c the result goes to standard output and p.gz stays in place, which the size check at
  // the end needs.
  auto dc = zarn::util::RunProcess({"gzip", "-dc", path.string()});
  ASSERT_TRUE(dc.ok());
  EXPECT_EQ(dc->exitCode, 0) << dc->err;
  EXPECT_TRUE(dc->out == data);
  // Half of the data is text, so a real compression shows well below the input size.
  EXPECT_LT(fs::file_size(path), data.size() * 3 / 4);
}

// Atomic because the joiner may run on several worker threads at once.
std::atomic<int> joinsRefused{0}, joinsMade{0};

// Refuses the streams of odd size, joins the others.
size_t refuseOddSizes(unsigned char* data, size_t size, size_t capacity) {
  // The choice depends on nothing but the stream's size, so it falls the same way for every thread
  // count; a choice by call order would break the comparison of outputs.
  if (size % 2 == 1) {
    ++joinsRefused;
    return 0;
  }
  ++joinsMade;
  return zarn::util::MakeDeflateJoinable(data, size, capacity);
}

size_t refuseAll(unsigned char*, size_t, size_t) {
  ++joinsRefused;
  return 0;
}

// A block whose deflate stream the joiner refuses is compressed another way that joins: the
// output is still one gzip stream, compressed, and the same for every thread count.
TEST_F(GzipStreamTest, ABlockWhoseJoinIsRefusedIsCompressedAnotherWay) {
  struct Case {
    std::string name;
    zarn::util::DeflateJoiner joiner;
    bool someJoined;
  };
  const Bytes data = mixedBytes(12 * GZIP_BLOCK_SIZE + 4321) + textBytes(3 * GZIP_BLOCK_SIZE, 7);
  // The joiner is global to the process. A destructor also runs when an ASSERT leaves the test
  // early, so the refusing joiner cannot leak into later tests.
  struct Restore {
    ~Restore() { zarn::util::SetDeflateJoinerForTesting(nullptr); }
  } restore;
  for (const Case& c :
       {Case{"every join refused", refuseAll, false}, Case{"joins of odd size refused", refuseOddSizes, true}}) {
    SCOPED_TRACE(c.name);
    zarn::util::SetDeflateJoinerForTesting(c.joiner);
    // Reset once per case, so the counts checked after the inner loop cover both thread counts
    // together.
    joinsRefused = joinsMade = 0;
    std::vector<Bytes> outputs;
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Bytes gz = compress(data, threads, [] { return size_t{100000}; });
      Bytes back;
      ASSERT_TRUE(gunzipOneMember(gz, &back));
      EXPECT_TRUE(back == data);
      EXPECT_LT(gz.size(), data.size() * 3 / 4) << "refused blocks must still be compressed";
      outputs.push_back(gz);
    }
    EXPECT_GT(joinsRefused.load(), 0);
    EXPECT_EQ(joinsMade.load() > 0, c.someJoined);
    EXPECT_TRUE(outputs[0] == outputs[1]) << "output differs between 1 and 8 threads";
  }
}

// Archives of random files, of text files and of the two interleaved pass `gzip -t` and come
// back whole through GNU tar.
TEST_F(GzipStreamTest, TheGzipProgramAndGnuTarAcceptTheOutput) {
  if (zarn::util::LookPath("gzip").empty() || zarn::util::LookPath("tar").empty()) {
    GTEST_SKIP() << "no gzip or tar program";
  }
  struct Case {
    std::string name;
    std::vector<Bytes> files;
  };
  std::vector<Case> cases = {
      {"random", {randomBytes(3 * GZIP_BLOCK_SIZE + 5, 31), randomBytes(700000, 32), randomBytes(100, 33)}},
      {"text", {textBytes(3 * GZIP_BLOCK_SIZE + 5, 34), textBytes(700000, 35), textBytes(100, 36)}},
      {"interleaved", {}},
  };
  for (unsigned i = 0; i < 6; ++i) {
    // Even i gives a random file a little over one block, odd i a text file of about a third of a
    // block, so changes of content drift across block boundaries in the archive.
    cases[2].files.push_back(i % 2 ? textBytes(GZIP_BLOCK_SIZE / 3 + i, 40 + i)
                                   : randomBytes(GZIP_BLOCK_SIZE + i, 40 + i));
  }
  cases[2].files.push_back(mixedBytes(4 * GZIP_BLOCK_SIZE));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path src = dir_ / "src", dst = dir_ / "dst";
    // Both directories start empty for each case: a leftover in src would enter the archive, and
    // one in dst could hide a file that tar failed to extract.
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::ofstream(src / ("f" + std::to_string(i)), std::ios::binary) << c.files[i];
    }
    // The archive comes back on standard output. Archiving "." from within src keeps the names
    // relative, so f0 is later found directly under dst.
    auto tar = zarn::util::RunProcess({"tar", "-cf", "-", "-C", src.string(), "."});
    ASSERT_TRUE(tar.ok());
    ASSERT_EQ(tar->exitCode, 0) << tar->err;
    fs::path path = dir_ / "a.tar.gz";
    {
      auto w = GzipFileWriter::Create(path.string(), 4);
      ASSERT_TRUE(w.ok());
      ASSERT_FALSE((*w)->Write(tar->out.data(), tar->out.size()));
      ASSERT_FALSE((*w)->Close());
    }
    auto test = zarn::util::RunProcess({"gzip", "-t", path.string()});
    ASSERT_TRUE(test.ok());
    EXPECT_EQ(test->exitCode, 0) << test->err;
    auto x = zarn::util::RunProcess({"tar", "-xzf", path.string(), "-C", dst.string()});
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x->exitCode, 0) << x->err;
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_TRUE(readFile(dst / ("f" + std::to_string(i))) == c.files[i]) << "file " << i;
    }
  }
}

// For each input block, 'S' when every deflate block that gives bytes of it is stored, else 'C';
// read with zlib, which stops at each block boundary.
std::string storedPerInputBlock(const Bytes& gz, size_t inputSize) {
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data());
  // Rounds up, so a short last block gets its own letter.
  size_t blocks = (inputSize + GZIP_BLOCK_SIZE - 1) / GZIP_BLOCK_SIZE;
  // Starts as all 'S'; a single byte from a compressed deflate block turns the letter to 'C' for
  // good.
  std::string verdict(blocks, 'S');
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return "inflateInit2 failed";
  s.next_in = const_cast<Bytef*>(p);
  s.avail_in = static_cast<uInt>(gz.size());
  std::vector<unsigned char> sink(1 << 20);
  // Deflate's two type bits: 0 is stored, 1 and 2 are fixed and dynamic codes; -1 until the first
  // header has been seen.
  int type = -1;  // of the block being inflated
  size_t blockStart = 0;
  int rc;
  do {
    s.next_out = sink.data();
    s.avail_out = static_cast<uInt>(sink.size());
    rc = inflate(&s, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (type > 0) {
      // Steps from blockStart to the start of each further input block. With B the block size,
      // output from B - 10 to B + 5 marks letter 0, jumps 10 bytes to B, marks letter 1 and stops.
      // A deflate block without output marks nothing.
      for (size_t at = blockStart; at < s.total_out; at += GZIP_BLOCK_SIZE - at % GZIP_BLOCK_SIZE) {
        verdict[at / GZIP_BLOCK_SIZE] = 'C';
      }
    }
    // Inflate also returns when the sink is full in mid-block. The start then moves on while type
    // stays, so the rest of that block is still credited correctly.
    blockStart = s.total_out;
    // At a boundary the next block's header starts at the first unused bit.
    if (rc == Z_OK && (s.data_type & 128)) {
      // The low bits of data_type count the unused bits of the last byte read. With 10 bytes read
      // and 1 unused, the header starts at bit 79, the top bit of byte 9.
      size_t bit = s.total_in * 8 - (s.data_type & 7);
      // Two bytes are joined because the header may straddle them. For bit 79 the shift is 7 + 1,
      // which skips the final-block flag and takes the type from the low bits of byte 10. After
      // the last block this reads trailer bits, but no output follows to be judged by them.
      unsigned v = p[bit / 8] | (bit / 8 + 1 < gz.size() ? p[bit / 8 + 1] << 8 : 0);
      type = static_cast<int>((v >> (bit % 8 + 1)) & 3);
    }
  } while (rc == Z_OK);
  inflateEnd(&s);
  // The message takes the place of the letters, so the caller's comparison fails and prints the
  // reason.
  if (rc != Z_STREAM_END) return "inflate returned " + std::to_string(rc);
  return verdict;
}

// Blocks whose sampled bytes look random and whose middle a fast pass cannot shrink are written
// stored; any that deflate can shrink is compressed, and both kinds join into one stream.
TEST_F(GzipStreamTest, BlocksThatCannotShrinkAreStoredAndTheOthersCompressed) {
  const size_t B = GZIP_BLOCK_SIZE;
  // A repeated random piece looks random byte by byte, yet its 4 KiB period lies well inside
  // deflate's 32 KiB window, so matches shrink it.
  auto repeated = [](const Bytes& piece, size_t n) {
    Bytes s;
    while (s.size() < n) s += piece;
    s.resize(n);
    return s;
  };
  // 64 KiB of text at a different place in each block: a stretch that long always reaches into
  // one of the sampled pieces.
  auto randomWithText = [&](size_t n) {
    Bytes s = randomBytes(n, 24);
    for (size_t k = 0; k * B < n; ++k) {
      // Text takes at most half the block, so the modulus below is never 0 and the stretch stays
      // inside its block. For the last block, k = 3 with 70000 bytes, text is 35000 and its offset
      // is 459003 % 35000 = 4003.
      size_t len = std::min(B, n - k * B), text = std::min<size_t>(64 * 1024, len / 2);
      size_t at = k * B + (k * 150001 + 9000) % (len - text);
      s.replace(at, text, textBytes(text, static_cast<unsigned>(k)));
    }
    return s;
  };
  // With 200 equally likely values a byte carries about 7.64 bits, so Huffman coding alone saves
  // some 4 percent without any repeats.
  auto randomOver = [](unsigned values, size_t n) {
    std::mt19937 rng(25);
    Bytes s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % values);
    return s;
  };
  struct Case {
    std::string name;
    Bytes data;
    std::string stored;  // per block: 'S' stored, 'C' compressed
  };
  // A stored deflate block holds at most 65535 bytes, hence the case whose last block fills
  // exactly two of them.
  const std::vector<Case> cases = {
      {"random", randomBytes(3 * B, 21), "SSS"},
      {"a short random last block", randomBytes(2 * B + 100000, 22), "SSS"},
      {"a random last block of two whole stored blocks", randomBytes(B + 2 * 65535, 26), "SS"},
      {"a random 4 KiB piece repeated", repeated(randomBytes(4096, 23), 3 * B), "CCC"},
      {"random data with text in each block", randomWithText(3 * B + 70000), "CCCC"},
      {"random over 200 byte values", randomOver(200, 3 * B), "CCC"},
      {"random and text blocks in turn",
       randomBytes(B, 27) + textBytes(B, 28) + randomBytes(B, 29) + textBytes(1000, 30), "SCSC"},
  };
  zarn::util::IncompressibleProbe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe is asked directly first, then the written stream is inspected, so a failure shows
    // whether the judgement or the writer's use of it is off.
    std::string judged;
    for (size_t at = 0; at < c.data.size(); at += B) {
      const auto* block = reinterpret_cast<const unsigned char*>(c.data.data()) + at;
      judged += probe.Incompressible(block, std::min(B, c.data.size() - at)) ? 'S' : 'C';
    }
    EXPECT_EQ(judged, c.stored);
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Bytes gz = compress(c.data, threads, [] { return size_t{65536}; });
      Bytes back;
      ASSERT_TRUE(gunzipOneMember(gz, &back));
      EXPECT_TRUE(back == c.data);
      EXPECT_EQ(storedPerInputBlock(gz, c.data.size()), c.stored);
    }
  }
}

TEST_F(GzipStreamTest, HeaderCarriesNoNameAndNoTime) {
  std::string sha;
  Bytes gz = compress(
      "abc", 1, [] { return 3; }, &sha);
  // A gzip member has at least a 10-byte header and an 8-byte trailer.
  ASSERT_GE(gz.size(), 18u);
  // Magic number, method 8 for deflate, no flags and so no name field, four zero time bytes, no
  // extra flags, and 3 for Unix.
  const unsigned char want[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(gz.substr(0, 10), Bytes(reinterpret_cast<const char*>(want), 10));
}

TEST_F(GzipStreamTest, WriteFailuresAreReportedAndSticky) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Opening this device succeeds and writing to it fails for lack of space, so the error has to
    // come from Write or Close.
    auto w = GzipFileWriter::Create("/dev/full", threads);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    Bytes data = randomBytes(3 * GZIP_BLOCK_SIZE, 9);
    zarn::util::Error first;
    // A failure may surface some calls after the write that caused it, or not before Close, so
    // first may still be empty after four rounds.
    for (int i = 0; i < 4 && !first; ++i) first = (*w)->Write(data.data(), data.size());
    zarn::util::Error closed = (*w)->Close();
    ASSERT_TRUE(closed) << "a full device must fail the stream";
    EXPECT_NE(closed.Text().find("/dev/full"), std::string::npos) << closed.Text();
    if (first) {
      EXPECT_EQ(first.Text(), closed.Text());
    }
    EXPECT_TRUE((*w)->Write("x", 1)) << "errors stay";
    EXPECT_EQ((*w)->CompressedSha256Hex(), "");
  }
}

TEST_F(GzipStreamTest, CreateFailsWhereNoFileCanBeMade) {
  // The parent directory does not exist, and the error must already come from Create and name the
  // path.
  auto w = GzipFileWriter::Create((dir_ / "missing" / "x.gz").string(), 2);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Text().find("missing/x.gz"), std::string::npos) << w.error().Text();
}

TEST_F(GzipStreamTest, WriteAfterCloseFails) {
  auto w = GzipFileWriter::Create((dir_ / "c.gz").string(), 2);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->Write("abc", 3));
  ASSERT_FALSE((*w)->Close());
  // Taken before the late Write, while the file is read after it; the match at the end shows that
  // the refused byte changed nothing on disk.
  std::string sha = (*w)->CompressedSha256Hex();
  EXPECT_TRUE((*w)->Write("d", 1));
  Bytes gz = readFile(dir_ / "c.gz");
  Bytes back;
  ASSERT_TRUE(gunzipOneMember(gz, &back));
  EXPECT_EQ(back, "abc");
  EXPECT_EQ(sha, sha256Hex(gz));
}

}  // namespace

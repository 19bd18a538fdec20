// Single-thread speed of MakeDeflateJoinable on 512 KiB blocks compressed by libdeflate at level 6,
// as the gzip writer makes them, next to libdeflate compressing and decompressing the same blocks.
// Figures are MiB/s of uncompressed input; "stored" is the share of the compression time spent on
// blocks that come out no smaller than they went in, which is all that a cheaper compressor could
// save while the output stays the same. Data: text (words of a pool, picked with a skew), a mixed image (1 MiB runs
// of zeros, text and random bytes), random bytes, and any files named on the command line.
//
// Not part of the build; from the checkout:
//   g++ -std=c++20 -O2 -Isrc bench/deflate_join_bench.cpp src/util/pgzip_deflate.cpp -ldeflate -o /tmp/djb
//   /tmp/djb [file...]
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/pgzip_deflate.hpp"

namespace {

using Buf = std::vector<unsigned char>;
constexpr size_t BLOCK = 512 * 1024;
constexpr size_t SIZE = 32 << 20;

void appendText(Buf& out, size_t n, std::mt19937& rng) {
  static const std::vector<std::string> pool = [] {
    std::mt19937 r(42);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (unsigned len = 2 + r() % 9; w.size() < len;) w += "etaoinshrdlucmfwypvbgkqjxz"[std::min(r() % 26, r() % 26)];
      words.push_back(w);
    }
    return words;
  }();
  std::uniform_real_distribution<double> u(0, 1);
  size_t end = out.size() + n;
  while (out.size() < end) {
    double x = u(rng);
    const std::string& w = pool[static_cast<size_t>(static_cast<double>(pool.size()) * x * x * x)];
    out.insert(out.end(), w.begin(), w.end());
    unsigned k = rng() % 16;
    out.push_back(k == 0 ? '.' : k == 1 ? ',' : ' ');
  }
  out.resize(end);
}

Buf make(const std::string& kind) {
  std::mt19937 rng(7);
  Buf b;
  if (kind == "text") {
    appendText(b, SIZE, rng);
  } else if (kind == "random") {
    while (b.size() < SIZE) b.push_back(static_cast<unsigned char>(rng()));
  } else {
    while (b.size() < SIZE) {
      unsigned k = rng() % 3;
      if (k == 0) b.resize(b.size() + (1 << 20));
      if (k == 1) appendText(b, 1 << 20, rng);
      if (k == 2) {
        for (int i = 0; i < (1 << 20); ++i) b.push_back(static_cast<unsigned char>(rng()));
      }
    }
  }
  return b;
}

// Best of several passes over all blocks, in MiB/s of input.
template <typename F>
double speed(size_t inputSize, const std::vector<Buf>& blocks, F&& f) {
  double best = 1e30;
  for (int pass = 0; pass < 10; ++pass) {
    auto t0 = std::chrono::steady_clock::now();
    for (const Buf& b : blocks) {
      if (!f(b)) {
        std::fprintf(stderr, "a block failed\n");
        std::exit(1);
      }
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return static_cast<double>(inputSize) / best / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, Buf>> inputs;
  for (const char* kind : {"text", "mixed", "random"}) inputs.emplace_back(kind, make(kind));
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    inputs.emplace_back(argv[i], Buf(std::istreambuf_iterator<char>(f), {}));
  }
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  Buf scratch(libdeflate_deflate_compress_bound(c, BLOCK) + zarn::util::DEFLATE_JOIN_SLACK);
  Buf out(BLOCK);
  std::printf("%-24s %7s %12s %12s %12s %7s\n", "data", "ratio", "join MiB/s", "inflate", "deflate", "stored");
  for (const auto& [name, in] : inputs) {
    std::vector<Buf> blocks;
    size_t compressed = 0;
    double deflateBest = 1e30, storedShare = 0;
    for (int pass = 0; pass < 3; ++pass) {
      blocks.clear();
      compressed = 0;
      double all = 0, stored = 0;
      for (size_t at = 0; at < in.size(); at += BLOCK) {
        size_t len = std::min(BLOCK, in.size() - at);
        Buf b(libdeflate_deflate_compress_bound(c, len));
        auto t0 = std::chrono::steady_clock::now();
        b.resize(libdeflate_deflate_compress(c, in.data() + at, len, b.data(), b.size()));
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        all += t;
        if (b.size() >= len) stored += t;
        compressed += b.size();
        blocks.push_back(std::move(b));
      }
      if (all < deflateBest) {
        deflateBest = all;
        storedShare = all > 0 ? stored / all : 0;
      }
    }
    double deflate = static_cast<double>(in.size()) / deflateBest / (1 << 20);
    // The join changes its input, so each pass works on a copy (a copy costs next to nothing).
    double join = speed(in.size(), blocks, [&](const Buf& b) {
      std::memcpy(scratch.data(), b.data(), b.size());
      return zarn::util::MakeDeflateJoinable(scratch.data(), b.size(), scratch.size()) != 0;
    });
    double inflate = speed(in.size(), blocks, [&](const Buf& b) {
      size_t n;
      return libdeflate_deflate_decompress(d, b.data(), b.size(), out.data(), out.size(), &n) == LIBDEFLATE_SUCCESS;
    });
    std::printf("%-24s %7.3f %12.0f %12.0f %12.0f %7.2f\n", name.c_str(),
                static_cast<double>(compressed) / static_cast<double>(std::max<size_t>(in.size(), 1)), join, inflate,
                deflate, storedShare);
  }
  libdeflate_free_decompressor(d);
  libdeflate_free_compressor(c);
}

/*
 * Checks which content type is derived from the leading bytes of some data, first for strings in
 * memory and then for files on disk. Both tables expect the same rules: known signatures win,
 * other data is text unless it holds a binary control byte, and only the first 512 bytes count.
 * The file test adds what can go wrong before there are bytes to judge, and checks which step each
 * error names. A hand-built tar archive serves both tables as an input whose NUL bytes make it
 * binary.
 */
#include "net/sniff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fakes/test_pki.hpp"

namespace zarn::net {
namespace {

using namespace std::string_literals;

// A ustar header block for one regular file, as tar writes it.
std::string tarHeader() {
  std::string h(512, '\0');
  // Copies the characters without a terminator. The block starts as all NUL, so a value shorter
  // than its field is ended by the bytes left untouched.
  auto put = [&](size_t at, const std::string& v) { std::memcpy(&h[at], v.data(), v.size()); };
  put(0, "hello.txt");
  put(100, "0000644");
  put(108, "0001750");
  put(116, "0001750");
  put(124, "00000000005");
  put(136, "14712345670");
  // The checksum is defined over the header with its own field read as eight spaces, so these must
  // be in place before the sum is taken.
  put(148, "        ");
  put(156, "0");
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  // Bytes are added as unsigned values. The largest possible sum, 512 * 255 = 130560, is 377000 in
  // octal, so six digits always suffice.
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  // The field is six octal digits, a NUL and a space, which replace all eight spaces.
  put(148, std::string(chk, 6) + '\0' + ' ');
  // The size field says 5, for "hello"; 507 NUL bytes pad the content to a full block, giving 1024
  // bytes in total.
  return h + "hello" + std::string(507, '\0');
}

TEST(SniffContentType, Table) {
  struct Case {
    const char* name;
    // Data with NUL bytes needs the s suffix to keep its full length: without it "abc\0def" would
    // shrink to "abc" and count as text.
    std::string data;
    const char* want;
  };
  // A hex escape takes in every hex digit after it, so "ftyp" starts a new literal after \x18 and
  // the A of "AVI" is written \x41. In the mp4 cases the box length 0x18 equals the 24 bytes
  // given; in the "longer than data" case it is 0x300, or 768, with only 16 bytes there, so the
  // brand does not count.
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "hello world\n", "text/plain; charset=utf-8"},
      {"json", R"({"autorestart":"True"})", "text/plain; charset=utf-8"},
      {"yaml with tabs and CR", "a: 1\r\n\tb: 2\x0c\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich", "text/plain; charset=utf-8"},
      {"escape byte is text", "text\x1b[0m", "text/plain; charset=utf-8"},
      {"vertical tab is binary", "a\x0b", "application/octet-stream"},
      {"NUL is binary", "abc\0def"s, "application/octet-stream"},
      {"html is not sniffed", "<html><body>x</body></html>", "text/plain; charset=utf-8"},
      {"xml is not sniffed", "<?xml version=\"1.0\"?><a/>", "text/plain; charset=utf-8"},
      {"pdf is not sniffed", "%PDF-1.4\n", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFx"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEx"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"gzip", "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03"s, "application/x-gzip"},
      {"gzip needs deflate method", "\x1F\x8B\x07\x00"s, "application/octet-stream"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"tar", tarHeader(), "application/octet-stream"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"bmp", "BM\x10\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"aiff", "FORM\x10\x00\x00\x00\x41IFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00mp41isom"s,
       "video/mp4"},
      {"ftyp box longer than data",
       "\x00\x00\x03\x00"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"short signature prefix", "GIF8", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count: binary past them does not matter.
      {"binary after 512 bytes", std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.data), c.want);
  }
}

TEST(DetectFileContentType, ReadsTheFirstBytesOfTheFile) {
  fakes::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  };
  // The numbered names give the file sizes. In "512.bin" the byte \x01 is the last one looked at
  // and makes the file binary; in "513.bin" it is the first one past the limit and changes
  // nothing.
  const std::vector<Case> cases = {
      {"empty.bin", "", "text/plain; charset=utf-8"},
      {"100.bin", std::string(99, 'x') + "\x01", "application/octet-stream"},
      {"512.bin", std::string(511, 'x') + "\x01", "application/octet-stream"},
      {"513.bin", std::string(512, 'x') + "\x01", "text/plain; charset=utf-8"},
      {"pkg.tar.gz", "\x1F\x8B\x08\x00rest"s, "application/x-gzip"},
      {"pkg.tar", tarHeader(), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::WriteTestFile(dir.file(c.name), c.content);
    auto got = DetectFileContentType(dir.file(c.name));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // The failing step is told apart: callers name it.
  auto missing = DetectFileContentType(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  // The type must be certain before the next line uses the result of As, so this check ends the
  // test instead of going on.
  ASSERT_TRUE(missing.error().Is<SniffFileError>());
  EXPECT_EQ(missing.error().As<SniffFileError>()->FailedStep(), SniffFileError::Step::Size);
  auto folder = DetectFileContentType(dir.path());
  ASSERT_FALSE(folder.ok()) << "a folder has no content to sniff";
  ASSERT_TRUE(folder.error().Is<SniffFileError>());
  // Asking for the size of a folder works, so the failure must come from a later step; which one
  // is left open.
  EXPECT_NE(folder.error().As<SniffFileError>()->FailedStep(), SniffFileError::Step::Size);
  // A FIFO is refused without being opened, which would wait for a writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto fifo = DetectFileContentType(dir.file("fifo"));
  ASSERT_FALSE(fifo.ok());
  ASSERT_TRUE(fifo.error().Is<SniffFileError>());
  // The refusal is reported as the read step although nothing was read, and the message below
  // starts with "read" to match.
  EXPECT_EQ(fifo.error().As<SniffFileError>()->FailedStep(), SniffFileError::Step::Read);
  EXPECT_EQ(fifo.error().Text(), "read " + dir.file("fifo") + ": not a regular file");
}

}  // namespace
}  // namespace zarn::net

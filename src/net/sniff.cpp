/*
 * Names a content type from the leading bytes of memory or of a file. DetectFileContentType checks
 * and opens a path, then hands the descriptor to SniffOpenedFile, which reads the head and passes
 * it to SniffContentType. There the first match decides: the main signature table, the MP4 check,
 * the late table, then a scan for binary bytes that separates octet-stream from text.
 */
#include "net/sniff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zarn::net {
namespace {

constexpr size_t SNIFF_LEN = 512;

struct MaskedSignature {
  std::string_view pattern;
  // A mask must be as long as its pattern, since matches() indexes both with the same i. Where a
  // mask byte is 00 the pattern byte must be 00 too, because the masked data byte becomes 0.
  std::string_view mask;  // empty: every byte must match
  const char* type;
};

using namespace std::string_view_literals;

// The tables of the unknown-type rules that apply when scriptable types are not sniffed, in
// their order: the text BOMs and PostScript, images, audio and video, archives.
const MaskedSignature SIGNATURES[] = {
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

const MaskedSignature LATE_SIGNATURES[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
};

bool matches(std::string_view data, const MaskedSignature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    auto b = static_cast<uint8_t>(data[i]);
    if (!sig.mask.empty()) b &= static_cast<uint8_t>(sig.mask[i]);
    if (b != static_cast<uint8_t>(sig.pattern[i])) return false;
  }
  return true;
}

// The caller guarantees four bytes from at. The cast to uint8_t keeps a byte of 0x80 or more from
// being sign-extended over the higher bits. Bytes 00 00 00 18 give 24.
uint32_t bigEndian32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}

bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = bigEndian32(d, 0);
  // The whole box must lie within the data, already cut to 512 bytes, so a longer box is no match.
  // This also keeps the loop below in bounds.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15, between the major brand and the compatible brands, are skipped. A box of 24
  // bytes has offsets 16 and 20 tested; 24 fails, as 27 exceeds 24.
  for (size_t at = 16; at + 3 <= boxSize; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Tab, LF, FF, CR and ESC count as text, and so do bytes from 0x80 up, so UTF-8 text passes.
bool isBinaryByte(uint8_t b) { return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F); }

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > SNIFF_LEN) data = data.substr(0, SNIFF_LEN);
  for (const auto& sig : SIGNATURES) {
    if (matches(data, sig)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const auto& sig : LATE_SIGNATURES) {
    if (matches(data, sig)) return sig.type;
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

util::Result<std::string> DetectFileContentType(const std::string& path) {
  using Step = SniffFileError::Step;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return util::Error::Make<SniffFileError>(Step::Size, "stat " + path + ": " + std::strerror(errno));
  }
  // Before opening it: opening a FIFO waits for a writer.
  if (!S_ISREG(st.st_mode)) {
    return util::Error::Make<SniffFileError>(
        Step::Read, "read " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  // Without waiting either when it was replaced since.
  auto fd = util::OpenRegularFile(path, {}, &st);
  if (!fd.ok()) {
    const auto* failed = fd.error().As<util::OpenRegularError>();
    if (!failed || failed->step() == util::OpenRegularError::Step::Open) {
      return util::Error::Make<SniffFileError>(Step::Open, fd.error().Text());
    }
    return util::Error::Make<SniffFileError>(Step::Read, "read " + path + ": not a regular file");
  }
  return SniffOpenedFile(fd->get(), st.st_size, path);
}

util::Result<std::string> SniffOpenedFile(int fd, int64_t size, const std::string& path) {
  using Step = SniffFileError::Step;
  // A negative size is raised to 0 before the cast, which would make it huge. A size of 2000 gives
  // 512 bytes and 300 gives 300; 0 reads nothing and yields the text type.
  std::string head(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(size, 0)), SNIFF_LEN), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop resumes at got. It starts at the
  // descriptor's current offset and leaves that offset moved.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Error::Make<SniffFileError>(Step::Read, "read " + path + ": " + std::strerror(errno));
    if (n == 0) return util::Error::Make<SniffFileError>(Step::Read, "read " + path + ": unexpected end of file");
    got += static_cast<size_t>(n);
  }
  return SniffContentType(head);
}

}  // namespace zarn::net

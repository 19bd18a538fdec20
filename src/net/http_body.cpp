/*
 * Lays out a request body as a list of segments, each either bytes in memory or a file, and feeds
 * it to libcurl in pieces. planBody fixes the total size before anything is sent, and BodyReader
 * then walks the plan with a segment index and an offset. Files are opened only when the reader
 * reaches them, so they are not held in memory whole. The plan must outlive the reader and stay
 * unchanged, since the reader only points to it.
 */
#include "net/http_internal.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zarn::net::http_internal {
namespace {

// 30 random bytes give 60 hex digits, within the 70 characters that multipart allows for a
// boundary.
std::string randomBoundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Only uniqueness within the body matters; the clock is enough then.
    auto t = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return "zarnctl-boundary-" + t;
  }
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

}  // namespace

// The fields a = "x y" and b = "1&2" give a=x+y&b=1%262. With masked set, the values of secret
// names are replaced by MASK, so that form is for display and planBody passes false.
std::string encodeForm(const Headers& fields, bool masked) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + (masked && IsSecretName(name) ? std::string(MASK) : QueryEscape(value));
  }
  return out;
}

util::Result<uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::Error::New("stat " + path + ": " + std::strerror(errno));
  // Only a regular file has a size that can be announced before sending; stat follows symbolic
  // links, so a link to one is accepted.
  if (!S_ISREG(st.st_mode)) return util::Error::New(path + " is not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

// The first source that is set wins, in the order below. An empty string in body still counts as a
// body, while no source at all leaves present false and size 0.
util::Result<BodyPlan> planBody(const Request& req) {
  BodyPlan plan;
  auto addBytes = [&](std::string b) {
    plan.size += b.size();
    Segment s;
    // Taken before the move, which may leave b empty.
    s.size = b.size();
    s.bytes = std::move(b);
    plan.segments.push_back(std::move(s));
  };
  auto addFile = [&](const std::string& path) -> util::Error {
    auto size = fileSize(path);
    if (!size) return size.error();
    plan.size += *size;
    plan.segments.push_back({"", path, *size});
    return {};
  };
  if (req.body) {
    plan.present = true;
    addBytes(*req.body);
  } else if (!req.bodyFile.empty()) {
    plan.present = true;
    if (auto err = addFile(req.bodyFile)) return err;
  } else if (req.form) {
    plan.present = true;
    plan.contentType = "application/x-www-form-urlencoded";
    addBytes(encodeForm(*req.form, false));
  } else if (req.multipart) {
    plan.present = true;
    std::string boundary = randomBoundary();
    plan.contentType = "multipart/form-data; boundary=" + boundary;
    for (const auto& part : *req.multipart) {
      std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
      // A part with a file name but no path is sent as a file whose content is its value.
      bool isFile = !part.fileName.empty() || !part.filePath.empty();
      if (isFile) head += "; filename=\"" + part.fileName + "\"";
      head += "\r\n";
      std::string type = part.contentType.empty() && isFile ? "application/octet-stream" : part.contentType;
      if (!type.empty()) head += "Content-Type: " + type + "\r\n";
      head += "\r\n";
      addBytes(std::move(head));
      if (!part.filePath.empty()) {
        if (auto err = addFile(part.filePath)) return err;
      } else {
        addBytes(part.value);
      }
      // This line break belongs to the boundary that follows, not to the part's content.
      addBytes("\r\n");
    }
    addBytes("--" + boundary + "--\r\n");
  }
  return plan;
}

// Returns bytes from one segment at a time, so often fewer than max. Zero tells libcurl that the
// body has ended, which is why empty segments are skipped in the loop.
size_t BodyReader::read(char* out, size_t max) {
  while (index < plan->segments.size()) {
    const Segment& seg = plan->segments[index];
    if (offset >= seg.size) {
      next();
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(max, seg.size - offset));
    if (seg.file.empty()) {
      std::memcpy(out, seg.bytes.data() + offset, want);
      offset += want;
      return want;
    }
    if (!file.is_open()) {
      file.open(seg.file, std::ios::binary);
      // The offset is above zero here only after seek, as next resets it.
      if (offset > 0) file.seekg(static_cast<std::streamoff>(offset));
      if (!file) {
        failed = true;
        return CURL_READFUNC_ABORT;
      }
    }
    file.read(out, static_cast<std::streamsize>(want));
    // A short read is passed on; if the file ended early, the next call gets nothing and fails.
    auto got = static_cast<size_t>(file.gcount());
    if (got == 0) {
      failed = true;  // the file shrank while it was sent
      return CURL_READFUNC_ABORT;
    }
    offset += got;
    return got;
  }
  return 0;
}

void BodyReader::next() {
  if (file.is_open()) file.close();
  ++index;
  offset = 0;
}

size_t BodyReader::callback(char* buf, size_t size, size_t n, void* self) {
  return static_cast<BodyReader*>(self)->read(buf, size * n);
}

int BodyReader::seek(void* self, curl_off_t to, int origin) {
  auto* r = static_cast<BodyReader*>(self);
  if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
  // Closed even if the target lies in the same file, because read positions a file only when
  // opening it.
  if (r->file.is_open()) r->file.close();
  auto left = static_cast<uint64_t>(to);
  r->index = 0;
  // With segments of 100, 5000 and 2 bytes, position 150 becomes index 1, offset 50, and position
  // 100 the start of index 1.
  while (r->index < r->plan->segments.size() && left >= r->plan->segments[r->index].size) {
    left -= r->plan->segments[r->index].size;
    ++r->index;
  }
  r->offset = left;
  // The exact end, 5102 in that example, is valid; 5103 leaves 1 byte over and fails.
  return left == 0 || r->index < r->plan->segments.size() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace zarn::net::http_internal

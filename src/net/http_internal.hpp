#pragma once
// What the HTTP client's sources share inside src/net: header and URL helpers, the masking of
// secrets that the debug dump and the error texts both use, and the plan of a request body that
// libcurl reads. Not for use outside src/net.
#include <curl/curl.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::net::http_internal {

inline constexpr const char* MASK = "******";

std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool hasHeader(const Headers& headers, std::string_view name);

struct ParsedUrl {
  std::string scheme;
  std::string host;
  long port = 0;
  std::string pathAndQuery;
};

util::Result<ParsedUrl> parseUrl(const std::string& url);

// Masks "name=value" members of a query or form text whose name is secret.
std::string maskQuery(std::string_view query);
// The URL with its query masked.
std::string maskUrl(const std::string& url);

// The form body, its secret values masked when masked is set.
std::string encodeForm(const Headers& fields, bool masked);

// The size of a regular file, by stat.
util::Result<uint64_t> fileSize(const std::string& path);

// One piece of a request body: bytes in memory or a whole file on disk.
struct Segment {
  std::string bytes;
  std::string file;
  uint64_t size = 0;
};

struct BodyPlan {
  bool present = false;
  std::vector<Segment> segments;
  uint64_t size = 0;
  std::string contentType;  // set by form and multipart bodies unless the caller set one
};

// The request's body as segments; a body file that is missing or not a regular file is an error.
util::Result<BodyPlan> planBody(const Request& req);

// Feeds the planned segments to libcurl, opening files one at a time.
struct BodyReader {
  const BodyPlan* plan = nullptr;
  size_t index = 0;
  uint64_t offset = 0;
  std::ifstream file;
  bool failed = false;

  size_t read(char* out, size_t max);
  void next();
  static size_t callback(char* buf, size_t size, size_t n, void* self);
  // libcurl starts the body over when a connection kept open turns out closed by the server.
  static int seek(void* self, curl_off_t to, int origin);
};

}  // namespace zarn::net::http_internal

#pragma once
// SHA-256 digests (lower-case hex) for manifests and layer checks, and the HMAC-SHA256 that signs
// portal requests.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zarn::util {

// Incremental SHA-256, for hashing data while it is copied elsewhere (read each file once).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  // The 32 raw digest bytes; the object cannot be updated afterwards.
  std::string Final();
  std::string HexFinal();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string HexEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string ComputeSHA256Checksum(std::string_view data);
// Reads the stream (or descriptor) to its end; a read error gives the error (and no digest).
Result<std::string> FileSHA256Checksum(std::istream& reader);
Result<std::string> FileSHA256Checksum(int fd);
// Opens path (following links), hashes it and closes it.
Result<std::string> FileSHA256ChecksumOfPath(const std::string& path);

// HMAC-SHA256 of message keyed with secret, in standard base64 with padding (44 characters).
std::string ComputeHmac256(std::string_view message, std::string_view secret);

}  // namespace zarn::util

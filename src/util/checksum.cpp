/*
 * Computes SHA-256 digests and HMACs with OpenSSL and turns them into hex or Base64 text. Sha256
 * holds one running digest: any number of Update() calls, then one Final() or HexFinal(), after
 * which the object is spent. The stream and descriptor functions feed it 64 KiB at a time, so
 * large input is never held whole.
 */
#include "util/checksum.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/unique_fd.hpp"

namespace zarn::util {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(const void* data, size_t size) {
  if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256::HexFinal() { return HexEncode(Final()); }

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The high half of the byte comes first: 0xAF gives "af". c is unsigned, so bytes from 0x80 up
  // do not become negative indexes.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string ComputeSHA256Checksum(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.HexFinal();
}

Result<std::string> FileSHA256Checksum(std::istream& reader) {
  Sha256 h;
  std::vector<char> buf(1 << 16);
  while (reader) {
    // A short last read sets eofbit and failbit, yet gcount() still counts its bytes: 100000 bytes
    // come as 65536 and 34464. Only badbit, checked after the loop, is taken as a failure.
    reader.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.Update(buf.data(), static_cast<size_t>(reader.gcount()));
  }
  if (reader.bad()) return Error::New("Error: read failure. Unable to compute checksum");
  return h.HexFinal();
}

Result<std::string> FileSHA256Checksum(int fd) {
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to compute checksum");
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.HexFinal();
}

Result<std::string> FileSHA256ChecksumOfPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::New("Error: " + std::string(std::strerror(errno)) + ". Unable to open " + path);
  return FileSHA256Checksum(fd.get());
}

// The 32 raw bytes of the HMAC are encoded, not their hex form, which gives 44 characters.
std::string ComputeHmac256(std::string_view message, std::string_view secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &len);
  return Base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace zarn::util

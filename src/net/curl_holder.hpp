#pragma once
// Owners of libcurl and OpenSSL handles used by the network code.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace zarn::net {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct CurlFreeDeleter {
  void operator()(char* p) const { curl_free(p); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFreeDeleter>;
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Loads libcurl and runs curl_global_init, once per process.
util::Error EnsureCurlGlobalInit();

}  // namespace zarn::net

namespace zarn::net {
// "SHA256:" and the standard base64 of the SHA-256 of the certificate's public key (DER
// SubjectPublicKeyInfo); empty on failure.
std::string X509KeyFingerprint(X509* cert);
// The same from the DER SubjectPublicKeyInfo.
std::string KeyFingerprint(const unsigned char* der, size_t len);

struct KnownHostRecord {
  std::string fingerprint;
  std::vector<std::string> next;  // keys the server may present next ("*": any)
  size_t line = 0;                // 1-based line of the known-hosts file
};
// The record of a server, or nullopt; an error when the file exists but cannot be read.
util::Result<std::optional<KnownHostRecord>> FindKnownHost(const std::string& host, long port);
}  // namespace zarn::net

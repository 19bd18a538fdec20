#pragma once
// libcurl is opened with dlopen when the first request is made, so that commands that never reach
// a server map none of it (nor the thirty libraries it needs). The curl_* functions the client
// calls are defined in curl_loader.cpp and forward to the loaded library.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/error.hpp"

namespace zarn::net {

// The file name that is opened.
inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

// Opens libcurl and resolves every function of the table, once per process. The error names the
// library (and the missing function) when that fails; later calls give the same answer.
util::Error LoadCurl();

}  // namespace zarn::net

// The TLS objects that libcurl hands to its SSL context callback belong to the OpenSSL that libcurl
// loaded, not to the one linked into this program: they are handled only through these functions,
// resolved from libcurl's own dependencies. Same names and signatures as OpenSSL's (its macros over
// them, such as SSL_CTX_get_ex_new_index and OPENSSL_free, expand to these when qualified).
namespace zarn::net::curltls {

int CRYPTO_get_ex_new_index(int classIndex, long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc);
void CRYPTO_free(void* p, const char* file, int line);
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data);
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx);
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback);
int SSL_CTX_get_verify_mode(const SSL_CTX* ctx);
SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl);
int SSL_get_ex_data_X509_STORE_CTX_idx();
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* store, int idx);
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* store);
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* store);
void X509_STORE_CTX_set_error(X509_STORE_CTX* store, int error);
X509_PUBKEY* X509_get_X509_PUBKEY(const X509* cert);
int i2d_X509_PUBKEY(const X509_PUBKEY* key, unsigned char** out);

// False when libcurl was built without OpenSSL: then none of the above may be called.
bool Available();

}  // namespace zarn::net::curltls

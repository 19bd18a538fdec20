// Linked into the executable only: the libssl functions that the WebSocket client's TLS stream calls,
// forwarded to a libssl opened with dlopen at the first WebSocket connection (main hands
// SslLibraryCheck to net::SetTlsLibraryCheck), so that no other command maps it. libssl takes its
// libcrypto functions from the libcrypto that crypto_loader.cpp opened, which lists the ones the
// stream calls itself. A new function: add it to the list and define its forwarder below.
#include "cli/static_link/ssl_loader.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "util/runtime_library.hpp"

namespace zarn::cli {

namespace {

// Has to match the ABI version of the libcrypto that crypto_loader.cpp opens, because BIO, X509
// and other objects pass between the two libraries.
constexpr const char* SSL_LIBRARY = "libssl.so.3";

// As names are looked up as strings, the list holds exported symbols, not the headers' macro
// names: SSL_get_peer_certificate is a macro in OpenSSL 3 and appears here as
// SSL_get1_peer_certificate.
#define ZARN_SSL_FUNCTIONS(X)               \
  X(SSL_CTX_ctrl)                           \
  X(SSL_CTX_free)                           \
  X(SSL_CTX_get_default_passwd_cb_userdata) \
  X(SSL_CTX_get_ex_data)                    \
  X(SSL_CTX_load_verify_locations)          \
  X(SSL_CTX_new)                            \
  X(SSL_CTX_set_default_passwd_cb_userdata) \
  X(SSL_CTX_set_default_verify_paths)       \
  X(SSL_CTX_set_ex_data)                    \
  X(SSL_CTX_set_options)                    \
  X(SSL_accept)                             \
  X(SSL_connect)                            \
  X(SSL_ctrl)                               \
  X(SSL_free)                               \
  X(SSL_get0_param)                         \
  X(SSL_get1_peer_certificate)              \
  X(SSL_get_error)                          \
  X(SSL_get_ex_data)                        \
  X(SSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(SSL_get_shutdown)                       \
  X(SSL_get_verify_callback)                \
  X(SSL_get_verify_mode)                    \
  X(SSL_new)                                \
  X(SSL_read)                               \
  X(SSL_set1_host)                          \
  X(SSL_set_bio)                            \
  X(SSL_set_ex_data)                        \
  X(SSL_set_verify)                         \
  X(SSL_shutdown)                           \
  X(SSL_write)                              \
  X(TLS_client_method)

// crypto_loader.cpp has a different Table in the same namespace. The unnamed namespace keeps the
// two types, and the load and table functions beside them, apart at link time.
struct Table {
#define ZARN_FIELD(name) decltype(&::name) name = nullptr;
  ZARN_SSL_FUNCTIONS(ZARN_FIELD)
#undef ZARN_FIELD
  std::string error;  // why loading failed; empty once loaded
};

// The pointers are copied out in the returned table and outlive lib, so libssl must stay mapped
// after lib is destroyed.
Table load() {
  util::RuntimeLibrary lib(SSL_LIBRARY, "the TLS library", "libssl3");
#define ZARN_RESOLVE(name) lib.Resolve(#name, t.name)&&
  Table t;
  // One && chain over the list, closed by true. If SSL_CTX_free failed to resolve, SSL_CTX_ctrl
  // would already be set, the names after SSL_CTX_free would stay null, and t.error would take the
  // message for SSL_CTX_free.
  if (!(ZARN_SSL_FUNCTIONS(ZARN_RESOLVE) true)) t.error = lib.error();
#undef ZARN_RESOLVE
  return t;
}

const Table& table() {
  // The first WebSocket connection pays for the load, and later ones reuse the table. A failure is
  // remembered too, so a reconnect in the same run does not try again.
  static const Table t = load();
  return t;
}

// The client checks before it creates anything TLS.
const Table& ssl() {
  const Table& t = table();
  // Tested at each forwarded call, since after a failed load some pointers are null. On success
  // this costs one check of an empty string.
  if (!t.error.empty()) util::CalledBeforeItsCheck(t.error);
  return t;
}

}  // namespace

// Must run before the first SSL function is called, so that a missing library comes back as an
// ordinary error and not through CalledBeforeItsCheck. An empty Error means libssl is ready.
util::Error SslLibraryCheck() {
  const Table& t = table();
  if (!t.error.empty()) return util::Error::New(t.error);
  return {};
}

}  // namespace zarn::cli

// Same shape as the macro in crypto_loader.cpp, but going through ssl(). SSL_free becomes void
// SSL_free (SSL * s) { return zarn::cli::ssl().SSL_free (s); }.
#define ZARN_FORWARD(ret, name, params, args) \
  ret name params { return zarn::cli::ssl().name args; }

extern "C" {

ZARN_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
ZARN_FORWARD(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
ZARN_FORWARD(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
ZARN_FORWARD(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
ZARN_FORWARD(int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* file, const char* path), (ctx, file, path))
ZARN_FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
ZARN_FORWARD(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
ZARN_FORWARD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
ZARN_FORWARD(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
ZARN_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
ZARN_FORWARD(int, SSL_accept, (SSL * s), (s))
ZARN_FORWARD(int, SSL_connect, (SSL * s), (s))
ZARN_FORWARD(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
ZARN_FORWARD(void, SSL_free, (SSL * s), (s))
ZARN_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, (SSL * s), (s))
ZARN_FORWARD(X509*, SSL_get1_peer_certificate, (const SSL* s), (s))
ZARN_FORWARD(int, SSL_get_error, (const SSL* s, int ret), (s, ret))
ZARN_FORWARD(void*, SSL_get_ex_data, (const SSL* s, int idx), (s, idx))
ZARN_FORWARD(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
ZARN_FORWARD(int, SSL_get_shutdown, (const SSL* s), (s))
ZARN_FORWARD(SSL_verify_cb, SSL_get_verify_callback, (const SSL* s), (s))
ZARN_FORWARD(int, SSL_get_verify_mode, (const SSL* s), (s))
ZARN_FORWARD(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
ZARN_FORWARD(int, SSL_read, (SSL * s, void* buf, int num), (s, buf, num))
ZARN_FORWARD(int, SSL_set1_host, (SSL * s, const char* host), (s, host))
ZARN_FORWARD(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
ZARN_FORWARD(int, SSL_set_ex_data, (SSL * s, int idx, void* data), (s, idx, data))
ZARN_FORWARD(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb cb), (s, mode, cb))
ZARN_FORWARD(int, SSL_shutdown, (SSL * s), (s))
ZARN_FORWARD(int, SSL_write, (SSL * s, const void* buf, int num), (s, buf, num))
ZARN_FORWARD(const SSL_METHOD*, TLS_client_method, (void), ())

}  // extern "C"

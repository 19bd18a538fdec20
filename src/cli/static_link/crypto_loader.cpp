// Linked into the executable only, in place of the static libcrypto: its tables hold some 300 KB of
// pointers, which a position-independent executable relocates, page by page, at every start. The
// OpenSSL functions the tool calls are defined here and forward to libcrypto, opened with dlopen
// before the first Before hook or action (main hands CryptoLibraryCheck to cli::SetWorkLibraryCheck),
// so that -v, help and shell completion map none of it. A new function: add it to the list and
// define its forwarder below.
#include "cli/static_link/crypto_loader.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "util/runtime_library.hpp"

namespace zarn::cli {

namespace {

// The soname carries the ABI version. The pointer types in Table come from the OpenSSL headers at
// build time and a lookup by name checks no types, so the headers and this name must belong to the
// same ABI.
constexpr const char* CRYPTO_LIBRARY = "libcrypto.so.3";

// X is the macro applied to each name. The list is expanded twice, to declare the pointers and to
// resolve them, so a declared pointer cannot be left out of the resolving. An entry must be
// declared by an included OpenSSL header and spelled as the library exports it. A header macro
// will not do: EVP_PKEY_size, for one, stands here as EVP_PKEY_get_size.
#define ZARN_CRYPTO_FUNCTIONS(X)     \
  X(BIO_ctrl)                        \
  X(BIO_ctrl_pending)                \
  X(BIO_free)                        \
  X(BIO_new_bio_pair)                \
  X(BIO_new_mem_buf)                 \
  X(BIO_read)                        \
  X(BIO_write)                       \
  X(CRYPTO_free)                     \
  X(ERR_clear_error)                 \
  X(ERR_get_error)                   \
  X(ERR_reason_error_string)         \
  X(EVP_DigestFinal_ex)              \
  X(EVP_DigestInit_ex)               \
  X(EVP_DigestUpdate)                \
  X(EVP_EncodeBlock)                 \
  X(EVP_MD_CTX_free)                 \
  X(EVP_MD_CTX_new)                  \
  X(EVP_PKCS82PKEY)                  \
  X(EVP_PKEY_CTX_free)               \
  X(EVP_PKEY_CTX_new)                \
  X(EVP_PKEY_CTX_set_rsa_padding)    \
  X(EVP_PKEY_CTX_set_signature_md)   \
  X(EVP_PKEY_eq)                     \
  X(EVP_PKEY_free)                   \
  X(EVP_PKEY_get_base_id)            \
  X(EVP_PKEY_get_size)               \
  X(EVP_PKEY_sign)                   \
  X(EVP_PKEY_sign_init)              \
  X(EVP_PKEY_verify)                 \
  X(EVP_PKEY_verify_init)            \
  X(EVP_sha256)                      \
  X(HMAC)                            \
  X(PEM_read_bio)                    \
  X(PEM_read_bio_X509)               \
  X(PKCS8_PRIV_KEY_INFO_free)        \
  X(RAND_bytes)                      \
  X(SHA256)                          \
  X(X509_STORE_CTX_get_current_cert) \
  X(X509_STORE_CTX_get_error_depth)  \
  X(X509_STORE_CTX_get_ex_data)      \
  X(X509_VERIFY_PARAM_set1_ip_asc)   \
  X(X509_free)                       \
  X(X509_get0_pubkey)                \
  X(X509_get_X509_PUBKEY)            \
  X(d2i_PKCS8_PRIV_KEY_INFO)         \
  X(d2i_PrivateKey)                  \
  X(d2i_X509)                        \
  X(i2d_X509_PUBKEY)

// One pointer for each listed function, plus the outcome of the load. After a failure the pointers
// behind the failing name are still null, so error has to be tested before a pointer is called.
struct Table {
// A field has the same name as the function it points to, so the leading :: is needed to reach
// OpenSSL's declaration. X(BIO_free) becomes decltype(&::BIO_free) BIO_free = nullptr, a pointer
// of type int (*)(BIO*).
#define ZARN_FIELD(name) decltype(&::name) name = nullptr;
  ZARN_CRYPTO_FUNCTIONS(ZARN_FIELD)
#undef ZARN_FIELD
  std::string error;  // why loading failed; empty once loaded
};

// A failure is returned inside the table, not raised. The pointers are used after lib has gone out
// of scope, so the library has to stay mapped beyond lib's lifetime.
Table load() {
  // The package is libssl3 for libcrypto too, since Debian ships both libraries in it.
  util::RuntimeLibrary lib(CRYPTO_LIBRARY, "the crypto library", "libssl3");
#define ZARN_RESOLVE(name) lib.Resolve(#name, t.name)&&
  Table t;
  // Expands to lib.Resolve("BIO_ctrl", t.BIO_ctrl)&& lib.Resolve("BIO_ctrl_pending",
  // t.BIO_ctrl_pending)&& and so on, and the closing true completes the last &&. The chain stops
  // at the first name that fails, so lib.error() is read straight after that failure and later
  // names are not tried.
  if (!(ZARN_CRYPTO_FUNCTIONS(ZARN_RESOLVE) true)) t.error = lib.error();
#undef ZARN_RESOLVE
  return t;
}

const Table& table() {
  // Initialised on the first call, once even if several threads arrive together. A failed load is
  // kept as well: installing the library during a run changes nothing until the next start.
  static const Table t = load();
  return t;
}

// For the forwarders: the check runs before any work.
const Table& crypto() {
  const Table& t = table();
  // A forwarder reached ahead of CryptoLibraryCheck starts the load through table() and works if
  // that succeeds. Only a failed load leads here, before the forwarder gets a table with null
  // pointers.
  if (!t.error.empty()) util::CalledBeforeItsCheck(t.error);
  return t;
}

}  // namespace

// The first call does the loading. main passes the function itself, not its result, so nothing is
// opened until the check is invoked. An empty Error means success.
util::Error CryptoLibraryCheck() {
  const Table& t = table();
  if (!t.error.empty()) return util::Error::New(t.error);
  return {};
}

}  // namespace zarn::cli

// params and args bring their own parentheses, which keeps their commas from splitting the macro's
// arguments. The entry for BIO_free becomes int BIO_free (BIO * a) { return
// zarn::cli::crypto().BIO_free (a); }, where the inner name is the table's pointer, so the call
// does not recurse. The same return also serves the void functions. A forwarder whose name is not
// in the list fails to compile, as Table has no such field.
#define ZARN_FORWARD(ret, name, params, args) \
  ret name params { return zarn::cli::crypto().name args; }

extern "C" {

// The headers above declare these functions too, so a signature that differs from OpenSSL's is a
// compile error. Some entries serve header macros: BIO_flush arrives as BIO_ctrl, and OPENSSL_free
// as CRYPTO_free with the caller's file and line.
ZARN_FORWARD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
ZARN_FORWARD(size_t, BIO_ctrl_pending, (BIO * b), (b))
ZARN_FORWARD(int, BIO_free, (BIO * a), (a))
ZARN_FORWARD(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
             (bio1, writebuf1, bio2, writebuf2))
ZARN_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
ZARN_FORWARD(int, BIO_read, (BIO * b, void* data, int len), (b, data, len))
ZARN_FORWARD(int, BIO_write, (BIO * b, const void* data, int len), (b, data, len))
ZARN_FORWARD(void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
ZARN_FORWARD(void, ERR_clear_error, (void), ())
ZARN_FORWARD(unsigned long, ERR_get_error, (void), ())
ZARN_FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e))
ZARN_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
ZARN_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
ZARN_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t n), (ctx, d, n))
ZARN_FORWARD(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
ZARN_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
ZARN_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
ZARN_FORWARD(EVP_PKEY*, EVP_PKCS82PKEY, (const PKCS8_PRIV_KEY_INFO* p8), (p8))
ZARN_FORWARD(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
ZARN_FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE* e), (pkey, e))
ZARN_FORWARD(int, EVP_PKEY_CTX_set_rsa_padding, (EVP_PKEY_CTX * ctx, int pad), (ctx, pad))
ZARN_FORWARD(int, EVP_PKEY_CTX_set_signature_md, (EVP_PKEY_CTX * ctx, const EVP_MD* md), (ctx, md))
ZARN_FORWARD(int, EVP_PKEY_eq, (const EVP_PKEY* a, const EVP_PKEY* b), (a, b))
ZARN_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
ZARN_FORWARD(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
ZARN_FORWARD(int, EVP_PKEY_get_size, (const EVP_PKEY* pkey), (pkey))
ZARN_FORWARD(int, EVP_PKEY_sign,
             (EVP_PKEY_CTX * ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs, size_t tbslen),
             (ctx, sig, siglen, tbs, tbslen))
ZARN_FORWARD(int, EVP_PKEY_sign_init, (EVP_PKEY_CTX * ctx), (ctx))
ZARN_FORWARD(int, EVP_PKEY_verify,
             (EVP_PKEY_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),
             (ctx, sig, siglen, tbs, tbslen))
ZARN_FORWARD(int, EVP_PKEY_verify_init, (EVP_PKEY_CTX * ctx), (ctx))
ZARN_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
ZARN_FORWARD(unsigned char*, HMAC,
             (const EVP_MD* md, const void* key, int keyLen, const unsigned char* data, size_t dataLen,
              unsigned char* out, unsigned int* outLen),
             (md, key, keyLen, data, dataLen, out, outLen))
ZARN_FORWARD(int, PEM_read_bio, (BIO * bp, char** name, char** header, unsigned char** data, long* len),
             (bp, name, header, data, len))
ZARN_FORWARD(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
ZARN_FORWARD(void, PKCS8_PRIV_KEY_INFO_free, (PKCS8_PRIV_KEY_INFO * a), (a))
ZARN_FORWARD(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
ZARN_FORWARD(unsigned char*, SHA256, (const unsigned char* d, size_t n, unsigned char* md), (d, n, md))
ZARN_FORWARD(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
ZARN_FORWARD(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
ZARN_FORWARD(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
ZARN_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ip), (param, ip))
ZARN_FORWARD(void, X509_free, (X509 * a), (a))
ZARN_FORWARD(EVP_PKEY*, X509_get0_pubkey, (const X509* x), (x))
ZARN_FORWARD(X509_PUBKEY*, X509_get_X509_PUBKEY, (const X509* x), (x))
ZARN_FORWARD(PKCS8_PRIV_KEY_INFO*, d2i_PKCS8_PRIV_KEY_INFO,
             (PKCS8_PRIV_KEY_INFO * *a, const unsigned char** in, long len), (a, in, len))
ZARN_FORWARD(EVP_PKEY*, d2i_PrivateKey, (int type, EVP_PKEY** a, const unsigned char** pp, long len),
             (type, a, pp, len))
ZARN_FORWARD(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len))
ZARN_FORWARD(int, i2d_X509_PUBKEY, (const X509_PUBKEY* a, unsigned char** out), (a, out))

}  // extern "C"

/*
 * Defines the libcurl functions that the client links against and forwards each call to the same
 * function in a shared library opened at run time. The function pointers sit in one process-wide
 * table, filled on first use together with the OpenSSL functions that libcurl itself depends on.
 * LoadCurl turns a failed load into an error that the caller can handle, while the forwarders have
 * no such way to report it. Therefore LoadCurl has to succeed before a curl_* call, and Available
 * has to return true before a curltls call.
 */
#include "net/curl_loader.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "util/runtime_library.hpp"

// The entry points below replace libcurl's own; the macros over three of them would get in the way.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace zarn::net {

namespace {

// Every libcurl function the client calls. A new one: add it here and define its forwarder below.
#define ZARN_CURL_FUNCTIONS(X) \
  X(curl_global_init)          \
  X(curl_easy_init)            \
  X(curl_easy_cleanup)         \
  X(curl_easy_setopt)          \
  X(curl_easy_perform)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_strerror)        \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_url)                  \
  X(curl_url_cleanup)          \
  X(curl_url_get)              \
  X(curl_url_set)              \
  X(curl_url_strerror)         \
  X(curl_free)                 \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_share_cleanup)

// The OpenSSL functions of the SSL context callback, taken from the libraries libcurl loaded.
#define ZARN_CURL_TLS_FUNCTIONS(X)      \
  X(CRYPTO_get_ex_new_index)            \
  X(CRYPTO_free)                        \
  X(SSL_CTX_set_ex_data)                \
  X(SSL_CTX_get_ex_data)                \
  X(SSL_CTX_set_verify)                 \
  X(SSL_CTX_get_verify_mode)            \
  X(SSL_get_SSL_CTX)                    \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(X509_STORE_CTX_get_ex_data)         \
  X(X509_STORE_CTX_get_error_depth)     \
  X(X509_STORE_CTX_get_current_cert)    \
  X(X509_STORE_CTX_set_error)           \
  X(X509_get_X509_PUBKEY)               \
  X(i2d_X509_PUBKEY)

struct Table {
// The leading :: takes the type from the library header's global declaration, not from the member
// being declared, so each pointer has exactly the signature its forwarder needs.
#define ZARN_FIELD(name) decltype(&::name) name = nullptr;
  ZARN_CURL_FUNCTIONS(ZARN_FIELD)
  ZARN_CURL_TLS_FUNCTIONS(ZARN_FIELD)
#undef ZARN_FIELD
  bool tls = false;
  // Emptiness is the test for success in LoadCurl and api(), so a failed load must leave some text
  // here.
  std::string error;  // why loading failed; empty once loaded
};

// The pointers are used long after lib has gone out of scope, so the library has to stay mapped
// beyond this function.
Table load() {
  util::RuntimeLibrary lib(CURL_LIBRARY, "the HTTP library", "libcurl4");
  Table t;
// Each expansion ends in && and the final true closes the chain, so the first name that fails to
// resolve stops the search.
#define ZARN_RESOLVE(name) lib.Resolve(#name, t.name)&&
  if (!(ZARN_CURL_FUNCTIONS(ZARN_RESOLVE) true)) {
    t.error = lib.error();
    return t;
  }
#undef ZARN_RESOLVE
  // Searched in libcurl's own dependencies: its OpenSSL, never one linked into this program.
  t.tls = true;
// Unlike the chain above, a missing name does not end the load: it only clears tls, and error
// stays empty. Plain HTTP therefore still works with a libcurl that uses another TLS library.
#define ZARN_RESOLVE_TLS(name)                                  \
  t.name = reinterpret_cast<decltype(t.name)>(lib.Find(#name)); \
  t.tls = t.tls && t.name != nullptr;
  ZARN_CURL_TLS_FUNCTIONS(ZARN_RESOLVE_TLS)
#undef ZARN_RESOLVE_TLS
  return t;
}

// The local static is initialised once even when several threads arrive together; the others wait
// for the load. A failed load is kept as well and not tried again.
const Table& table() {
  static const Table t = load();
  return t;
}

// For the entry points: the client calls LoadCurl before any of them, and curltls::Available
// before the TLS ones.
const Table& api() {
  const Table& t = table();
  // After a failed load some pointers may still be null, so the error is raised before one of them
  // is called.
  if (!t.error.empty()) util::CalledBeforeItsCheck(t.error);
  return t;
}

const Table& tls() {
  // Going through api() reports a library that failed to load with its own error, before the lack
  // of OpenSSL is considered.
  const Table& t = api();
  if (!t.tls) util::CalledBeforeItsCheck(std::string(CURL_LIBRARY) + " was not built with OpenSSL");
  return t;
}

}  // namespace

// Only loads the library; EnsureCurlGlobalInit calls this first and then runs curl_global_init.
util::Error LoadCurl() {
  const Table& t = table();
  if (!t.error.empty()) return util::Error::New(t.error);
  return {};
}

namespace curltls {

// Opens libcurl itself if nothing has done so yet; a failed load counts as not available.
bool Available() { return !LoadCurl() && table().tls; }

// The index belongs to the OpenSSL that libcurl loaded, so it is valid only with the ex_data
// functions of this namespace.
int CRYPTO_get_ex_new_index(int classIndex, long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
                            CRYPTO_EX_free* freeFunc) {
  return tls().CRYPTO_get_ex_new_index(classIndex, argl, argp, newFunc, dupFunc, freeFunc);
}
// Memory must return to the library that allocated it: the buffer from i2d_X509_PUBKEY below is
// released here, through the OPENSSL_free macro, which supplies file and line.
void CRYPTO_free(void* p, const char* file, int line) { tls().CRYPTO_free(p, file, line); }
int SSL_CTX_set_ex_data(SSL_CTX* ctx, int idx, void* data) { return tls().SSL_CTX_set_ex_data(ctx, idx, data); }
void* SSL_CTX_get_ex_data(const SSL_CTX* ctx, int idx) { return tls().SSL_CTX_get_ex_data(ctx, idx); }
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  tls().SSL_CTX_set_verify(ctx, mode, callback);
}
int SSL_CTX_get_verify_mode(const SSL_CTX* ctx) { return tls().SSL_CTX_get_verify_mode(ctx); }
SSL_CTX* SSL_get_SSL_CTX(const SSL* ssl) { return tls().SSL_get_SSL_CTX(ssl); }
int SSL_get_ex_data_X509_STORE_CTX_idx() { return tls().SSL_get_ex_data_X509_STORE_CTX_idx(); }
void* X509_STORE_CTX_get_ex_data(const X509_STORE_CTX* store, int idx) {
  return tls().X509_STORE_CTX_get_ex_data(store, idx);
}
int X509_STORE_CTX_get_error_depth(const X509_STORE_CTX* store) { return tls().X509_STORE_CTX_get_error_depth(store); }
X509* X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* store) {
  return tls().X509_STORE_CTX_get_current_cert(store);
}
void X509_STORE_CTX_set_error(X509_STORE_CTX* store, int error) { tls().X509_STORE_CTX_set_error(store, error); }
X509_PUBKEY* X509_get_X509_PUBKEY(const X509* cert) { return tls().X509_get_X509_PUBKEY(cert); }
// When *out is null, OpenSSL allocates the buffer and the caller frees it; a result of zero or
// less means failure.
int i2d_X509_PUBKEY(const X509_PUBKEY* key, unsigned char** out) { return tls().i2d_X509_PUBKEY(key, out); }

}  // namespace curltls

}  // namespace zarn::net

// libcurl's entry points, as the client links them.
extern "C" {

CURLcode curl_global_init(long flags) { return zarn::net::api().curl_global_init(flags); }
CURL* curl_easy_init() { return zarn::net::api().curl_easy_init(); }
// The deleters in curl_holder.hpp arrive at this and the other release functions. A unique_ptr
// skips its deleter when null, so an empty holder does not open libcurl.
void curl_easy_cleanup(CURL* curl) { zarn::net::api().curl_easy_cleanup(curl); }

// The one argument's type follows from the option's number range.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  // A variable argument list cannot be passed on to another variadic function, so the argument is
  // read with its type and handed over again.
  va_list ap;
  va_start(ap, option);
  CURLcode code;
  auto set = zarn::net::api().curl_easy_setopt;
  // The tests must stay in ascending order, as each checks only an upper bound. CURLOPT_NOPROGRESS
  // (43) is read as a long, CURLOPT_URL (10002) as a pointer and CURLOPT_POSTFIELDSIZE_LARGE
  // (30120) as a curl_off_t. Callers must pass a real long, such as 1L, for the first range.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = set(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = set(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = set(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = set(curl, option, va_arg(ap, curl_off_t));
  } else {
    code = set(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) { return zarn::net::api().curl_easy_perform(curl); }

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  // libcurl derives the real pointer type from info, for instance long* for
  // CURLINFO_RESPONSE_CODE, so a void* carries any of them through.
  CURLcode code = zarn::net::api().curl_easy_getinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return code;
}

const char* curl_easy_strerror(CURLcode code) { return zarn::net::api().curl_easy_strerror(code); }
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return zarn::net::api().curl_slist_append(list, text);
}
void curl_slist_free_all(curl_slist* list) { zarn::net::api().curl_slist_free_all(list); }
CURLU* curl_url() { return zarn::net::api().curl_url(); }
void curl_url_cleanup(CURLU* url) { zarn::net::api().curl_url_cleanup(url); }
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  return zarn::net::api().curl_url_get(url, what, part, flags);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  return zarn::net::api().curl_url_set(url, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) { return zarn::net::api().curl_url_strerror(code); }
// Takes back strings that libcurl allocated, such as those from curl_url_get, which parseUrl holds
// in a CurlString.
void curl_free(void* p) { zarn::net::api().curl_free(p); }
CURLSH* curl_share_init() { return zarn::net::api().curl_share_init(); }
// libcurl refuses with CURLSHE_IN_USE while an easy handle is attached, so handles go first;
// perform ensures this by declaring its share before its handle.
CURLSHcode curl_share_cleanup(CURLSH* share) { return zarn::net::api().curl_share_cleanup(share); }

// The argument is a data kind, a lock function or the user data, by option.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode code;
  auto set = zarn::net::api().curl_share_setopt;
  // Share options have no number ranges by type, so they are named one by one. A new option lands
  // in the void* branch and needs its own case if its argument is of another type.
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = set(share, option, va_arg(ap, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    code = set(share, option, va_arg(ap, void (*)()));
  } else {
    code = set(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}

}  // extern "C"

/*
 * Certificates are built in memory with OpenSSL, signed, and saved as PEM files whose paths travel
 * in TestCert together with the certificate's text. CertificatesInTurn loads such pairs again and
 * swaps them in through a callback that OpenSSL runs during each server handshake. Failures that
 * are checked end the test program through die, so callers get no error to handle. The temporary
 * folder and the file helpers below serve the other fakes too.
 */
#include "fakes/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zarn::fakes {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test PKI: %s\n", what.c_str());
  std::abort();
}

KeyPtr newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) die("cannot make a key");
  return KeyPtr(key, &EVP_PKEY_free);
}

// The context names issuer and subject because some values are computed from them: "hash" digests
// the subject's public key, which must therefore be set before. X509_add_ext stores a copy, so the
// extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("cannot make an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it is its own signer, and its own key signs.
// issuer and issuerKey therefore go together, both null or both set.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
  CertPtr cert(X509_new(), &X509_free);
  // Versions count from zero: 2 stands for X.509 v3, the first that carries extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, so the number fits in eight DER bytes without a leading zero: a first byte
  // of 0xC3 becomes 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back keeps the certificate valid for a peer whose clock is somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // Needs the subject filled in above: a self-signed certificate copies its own name here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    addExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Last, because the signature covers everything set before it.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) die("cannot sign");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

TestCert save(const std::string& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
  TestCert out{dir + "/" + stem + ".crt", dir + "/" + stem + ".key", certPem(cert)};
  WriteTestFile(out.certPath, out.certPem);
  WriteTestFile(out.keyPath, keyPem(key));
  return out;
}

}  // namespace

TestPki MakeTestPki(const std::string& dir) {
  auto caKey = newKey();
  auto ca = makeCert(caKey.get(), "zarnctl test CA", nullptr, nullptr, true);
  auto serverKey = newKey();
  auto server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  TestPki pki;
  pki.ca = save(dir, "ca", ca.get(), caKey.get());
  pki.server = save(dir, "server", server.get(), serverKey.get());
  return pki;
}

TestCert MakeSelfSignedServerCert(const std::string& dir, const std::string& stem) {
  auto key = newKey();
  auto cert = makeCert(key.get(), "127.0.0.1", nullptr, nullptr, false);
  return save(dir, stem, cert.get(), key.get());
}

// The counter hands out turns across all connections of the context, and each SSL object remembers
// its own.
struct CertificatesInTurn::Impl {
  std::vector<std::pair<CertPtr, KeyPtr>> certs;
  std::atomic<uintptr_t> handshakes{0};

  // A handshake may ask more than once (after a retried hello): it keeps the turn it took.
  static int choose(SSL* ssl, void* self) {
    static const int turnIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    auto* impl = static_cast<Impl*>(self);
    // Turns count from 1, since an SSL object without a stored value yields null, which reads as 0
    // here.
    auto turn = reinterpret_cast<uintptr_t>(SSL_get_ex_data(ssl, turnIndex));
    if (turn == 0) {
      turn = impl->handshakes.fetch_add(1) + 1;
      SSL_set_ex_data(ssl, turnIndex, reinterpret_cast<void*>(turn));
    }
    // With two certificates, turn 1 gives index 0, turn 2 gives 1, and turn 3 gives min(2, 1) = 1,
    // the last again.
    const auto& [cert, key] = impl->certs[std::min<size_t>(turn - 1, impl->certs.size() - 1)];
    // The certificate goes first: OpenSSL checks a new key against the certificate already loaded
    // and would refuse one that belongs to the next. Returning 0 fails the handshake.
    return SSL_use_certificate(ssl, cert.get()) == 1 && SSL_use_PrivateKey(ssl, key.get()) == 1 ? 1 : 0;
  }
};

CertificatesInTurn::CertificatesInTurn(const std::vector<TestCert>& certs) : impl_(std::make_unique<Impl>()) {
  for (const TestCert& c : certs) {
    BIO* bio = BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size()));
    CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), &X509_free);
    BIO_free(bio);
    const std::string keyText = ReadTestFile(c.keyPath);
    // The BIO reads keyText in place, so the string has to live until the key is parsed.
    bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    BIO_free(bio);
    if (!cert || !key) die("cannot read " + c.certPath);
    impl_->certs.emplace_back(std::move(cert), std::move(key));
  }
  // choose takes size() - 1 as its upper index, which would wrap around for an empty list.
  if (impl_->certs.empty()) die("no certificate to present");
}

CertificatesInTurn::~CertificatesInTurn() = default;

void CertificatesInTurn::Serve(SSL_CTX* ctx) { SSL_CTX_set_cert_cb(ctx, &Impl::choose, impl_.get()); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) die("cannot make a temporary folder");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form does not throw on a failed removal, which in a destructor would end the
  // program.
  std::filesystem::remove_all(path_, ec);
}

void WriteTestFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check, so that a failure to flush the last bytes is seen as well.
  out.close();
  if (!out) die("cannot write " + path);
}

std::string ReadTestFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zarn::fakes

#pragma once
// Test-only keys and certificates, made at test time with OpenSSL (EC P-256, valid for a day):
// a CA, a server certificate it signs for 127.0.0.1, ::1 and localhost, and self-signed server
// certificates with fresh keys (a device that nobody signed).
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace zarn::fakes {

struct TestCert {
  std::string certPath;
  std::string keyPath;
  std::string certPem;
};

struct TestPki {
  TestCert ca;
  TestCert server;  // signed by ca
};

// Writes the CA and the CA-signed server certificate into dir (which must exist).
TestPki MakeTestPki(const std::string& dir);
// A self-signed server certificate with a new key, files "<stem>.crt" and "<stem>.key" in dir.
TestCert MakeSelfSignedServerCert(const std::string& dir, const std::string& stem);

// Certificates that a server presents in turn: its n-th TLS handshake presents the n-th, and every
// later one the last (one server showing a key, then another, as a key refused and then one that
// the trust store vouches for).
class CertificatesInTurn {
 public:
  explicit CertificatesInTurn(const std::vector<TestCert>& certs);
  ~CertificatesInTurn();
  CertificatesInTurn(const CertificatesInTurn&) = delete;
  CertificatesInTurn& operator=(const CertificatesInTurn&) = delete;
  // Every later handshake on ctx takes its certificate from here: called before the server
  // accepts, and ctx must not outlive this.
  void Serve(SSL_CTX* ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh private folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a file (for fixtures); aborts the test program when it cannot.
void WriteTestFile(const std::string& path, const std::string& content);
std::string ReadTestFile(const std::string& path);

}  // namespace zarn::fakes

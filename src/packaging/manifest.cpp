/*
 * Lists the SHA-256 digests of a folder's files in a manifest, signs that manifest with an RSA key
 * and verifies such a signature. A tree walk passes each accepted file to collectDigest, and the
 * resulting list is formatted and written in one go. Signing hashes the manifest's exact bytes, so
 * it has to come after the last change to them. The signature file is one text line followed by
 * the certificate; writeSignatureFile, VerifyPackageSignature and SignatureFileSize all depend on
 * that layout and must change together.
 */
#include "packaging/manifest.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/config_manager.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/checksum.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"

namespace zarn::packaging {
namespace {

using util::Error;

// These deleters let unique_ptr release OpenSSL objects on every early return. unique_ptr does not
// call them for null.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// For the buffers PEM_read_bio allocates, which belong to OpenSSL's allocator and must not go to
// delete or free.
struct OsslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Binary mode keeps the bytes exactly as stored, which the digest depends on. An empty file yields
// an empty string: inserting nothing sets the fail bit on ss, while only the state of in is
// tested.
util::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": unable to read");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": unable to read");
  return ss.str();
}

// Keys and certificates are small: a FIFO would hang the read and /dev/zero never end it.
constexpr int64_t MAX_KEY_FILE_BYTES = 1 << 20;

// The limit of 1,048,576 bytes also keeps the later casts of these sizes to int in range.
util::Result<std::string> readKeyFile(const std::string& path) {
  return util::ReadRegularFile(path, MAX_KEY_FILE_BYTES, "1 MiB",
                               "keys and certificates must be regular files of at most 1 MiB", false);
}

// Appends one entry, or nothing on failure. The manifest gets the relative path in either case;
// absoluteInMessages changes only what the log shows. ClassifyEntry decides what the digest is
// taken from, with linkRoot passed through to it.
Error collectDigest(const util::WalkInfo& w, const std::string& root, DigestList& out, const std::string& openError,
                    const std::string& sumError, bool absoluteInMessages, const std::string& linkRoot = "") {
  FileInfo fi{w.path, w.rel, w.st};
  std::string shown = absoluteInMessages ? w.path : w.rel;
  auto src = ClassifyEntry(root, fi, linkRoot);
  if (!src.ok()) {
    logging::Log().Errorln(openError, shown);
    return src.error();
  }
  auto d = DigestOf(*src);
  if (!d.ok()) {
    logging::Log().Errorln(sumError, shown);
    return d.error();
  }
  out.emplace_back(w.rel, *d);
  return {};
}

}  // namespace

// The pair ("bin/app", "ab12") becomes "SHA256(bin/app)= ab12" and a line feed. Entries keep the
// order of the list, and an empty list gives empty text.
std::string FormatManifest(const DigestList& digests) {
  std::string text;
  for (const auto& [path, hex] : digests) text += util::Sprintf("SHA256(%s)= %s\n", path, hex);
  return text;
}

// Entries are separated by line feeds alone, with no escaping, so a name holding one would break
// its entry in two and the second half would read as a line of its own.
util::Error CheckManifestName(const std::string& name) {
  if (name.find_first_of("\n\r") == std::string::npos) return {};
  return Error::New("Error: " + util::Quote(name) +
                    " holds a line end. A manifest cannot list a name with a line feed or carriage return; rename it");
}

// All names are checked before any output is created, so a bad one leaves an existing manifest
// untouched.
util::Error WriteManifestFile(const std::string& path, const DigestList& digests, bool sync) {
  for (const auto& d : digests) {
    if (Error e = CheckManifestName(d.first)) return e;
  }
  if (sync) return util::WriteFileAtomic(path, FormatManifest(digests), 0666);
  // Beside and renamed all the same, only without waiting for the disk.
  auto sink = util::CreateFileSink(path, false, {.digest = false, .sync = false});
  if (!sink.ok()) return sink.error();
  std::string text = FormatManifest(digests);
  if (auto e = (*sink)->Write(text.data(), text.size())) return e;
  // The result of Close is returned, so a failure while finishing the file is not lost.
  return (*sink)->Close();
}

util::Error CreateArtifactsManifest(const std::string& artifactsManifest, const std::string& artifacts,
                                    std::vector<std::string>& includeFileList,
                                    std::vector<std::string>& excludeFileList,
                                    std::vector<std::string>& excludeDirList) {
  std::string root = util::AbsPath(artifacts);
  // The caller's own vectors are passed here, and this has to happen before PassesFilter reads
  // them during the walk.
  SortFilterLists(includeFileList, excludeFileList, excludeDirList);
  DigestList digests;
  Error err = util::WalkTree(root, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    // The root itself has an empty relative path. Directories get no entry of their own, so an
    // empty one leaves no trace in the manifest, but the walk still goes into them.
    if (w.rel.empty() || S_ISDIR(w.st.st_mode)) return util::WalkAction::Continue;
    // A rejected entry returns Continue like an accepted one; the filter drops entries one by one
    // and does not cut the walk short.
    if (!PassesFilter(w.rel, includeFileList, excludeFileList, excludeDirList)) return util::WalkAction::Continue;
    if (auto e = collectDigest(w, root, digests, "Failed to open file to calculate checksum",
                               "Error while computing checksum of file", false)) {
      return e;
    }
    return util::WalkAction::Continue;
  });
  if (err) return err;
  if (auto e = WriteManifestFile(artifactsManifest, digests)) {
    logging::Log().Errorln("Unable to create file", artifactsManifest + ":", e.Text());
    return e;
  }
  return {};
}

// Unlike the artifacts manifest, filtering is optional here, and digests the caller already has
// can be supplied. If the walk fails, outfile is not written.
util::Error GeneratePackageManifest(const std::string& inPath, const std::string& outfile, bool skipCertFile,
                                    const PackageManifestOptions& opts) {
  std::string root = util::AbsPath(inPath);
  auto& log = logging::Log();
  std::vector<std::string> noInclude;
  // opts is const, so the lists are copied before SortFilterLists works on them.
  std::vector<std::string> exFiles = opts.excludeFiles, exDirs = opts.excludeDirs;
  SortFilterLists(noInclude, exFiles, exDirs);
  DigestList digests;
  Error err = util::WalkTree(root, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (w.rel.empty() || S_ISDIR(w.st.st_mode)) return util::WalkAction::Continue;
    // The manifest cannot hold its own digest. The match is on the base name, so "sub/package.mf"
    // is left out as well, whereas the certificate is skipped only at the root and
    // "sub/package.cert" is listed.
    if (util::BaseName(w.rel) == "package.mf") return util::WalkAction::Continue;
    if (skipCertFile && w.rel == "package.cert") return util::WalkAction::Continue;
    if (opts.filter && !PassesFilter(w.rel, noInclude, exFiles, exDirs)) return util::WalkAction::Continue;
    log.Debugln("Timestamp before SHA256:", util::NowMillis());
    // A digest known under the relative path is taken as it is, without opening the file. The
    // caller must make sure it still matches the content.
    auto known = opts.known.find(w.rel);
    if (known != opts.known.end()) {
      digests.emplace_back(w.rel, known->second);
    } else if (auto e = collectDigest(w, root, digests, "Failed to open file to calculate checksum: ",
                                      "Error while computing checksum of file ", true, opts.linkRoot)) {
      return e;
    }
    log.Debugln("Timestamp after SHA256:", util::NowMillis());
    log.Debugln("Path: ", w.rel);
    // back() is valid here: both branches above have either added an entry or returned.
    log.Debug("SHA256 : %s\n", digests.back().second);
    return util::WalkAction::Continue;
  });
  if (err) return err;
  return WriteManifestFile(outfile, digests, opts.sync);
}

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA key of a PEM block: PKCS #8 "PRIVATE KEY" holding RSA or PKCS #1 "RSA PRIVATE KEY",
// unencrypted.
util::Result<PkeyPtr> decodeSigningKey(const std::string& keyBytes, const std::string& key) {
  auto& log = logging::Log();
  // The BIO reads straight from keyBytes without copying, so the string has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyBytes.data(), static_cast<int>(keyBytes.size())));
  char* nameRaw = nullptr;
  char* headerRaw = nullptr;
  unsigned char* dataRaw = nullptr;
  long len = 0;
  // Only the first PEM block is read. A file that starts with a certificate, for example, ends in
  // the unknown-type branch even if a key follows.
  if (PEM_read_bio(bio.get(), &nameRaw, &headerRaw, &dataRaw, &len) != 1) {
    log.Errorln("Unable to decode the RSA key in pem format ", key);
    return Error::New("No valid blocks found in the rsa key");
  }
  // Ownership is taken only after success, before any further return could leak the buffers.
  std::unique_ptr<char, OsslFree> name(nameRaw), header(headerRaw);
  std::unique_ptr<unsigned char, OsslFree> data(dataRaw);
  std::string type = name.get();
  // This header marks the traditional encrypted form. An encrypted PKCS #8 key has its own block
  // type, "ENCRYPTED PRIVATE KEY", and is refused below as unknown.
  if (std::string(header.get()).find("DEK-Info") != std::string::npos) {
    log.Errorln(std::string(51, '='));
    return Error::New("Encrypted private key cannot be used to sign applications");
  }
  PkeyPtr pkey;
  // The d2i functions advance the pointer they are given, so they get a copy and data keeps the
  // address to free.
  const unsigned char* p = data.get();
  if (type == "PRIVATE KEY") {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (p8) pkey.reset(EVP_PKCS82PKEY(p8.get()));
    if (!pkey) {
      log.Errorln("Unable to parse provided key type [", type, "]");
      return Error::New("asn1: structure error: unable to parse PKCS #8 private key");
    }
    // PKCS #8 can wrap keys of other algorithms, so the kind is checked after decoding. The PKCS
    // #1 branch needs no such check, since it asks for RSA outright.
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
      log.Errorln("Key type provided is not supported by current implementation");
      return Error::New("UnSupported PKCS key type provided");
    }
  } else if (type == "RSA PRIVATE KEY") {
    pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!pkey) {
      log.Errorln("Unable to parse provided key type [", type, "]");
      return Error::New("asn1: structure error: unable to parse PKCS #1 private key");
    }
  } else {
    log.Errorln("Unknown PKCS key block type ", type);
    return Error::New("Unknown PKCS key block type " + type);
  }
  return pkey;
}

// The certificate travels with the signature; one that names another key would make every
// device reject the package, so it is refused here.
Error checkCertificateKey(const std::string& certBytes, EVP_PKEY* pkey, const std::string& cert) {
  // The certificate may be PEM or DER: PEM is tried first, and the raw bytes are parsed as DER
  // when that finds nothing.
  std::unique_ptr<BIO, BioFree> cbio(BIO_new_mem_buf(certBytes.data(), static_cast<int>(certBytes.size())));
  std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    const unsigned char* cp = reinterpret_cast<const unsigned char*>(certBytes.data());
    x509.reset(d2i_X509(nullptr, &cp, static_cast<long>(certBytes.size())));
  }
  // The pointer is borrowed from x509 and must not be freed or outlive it.
  EVP_PKEY* certKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
  // EVP_PKEY_eq compares the public parts, so a private key can be held against a certificate's
  // key. It returns 1 only for a match; differing types and errors give other values and are
  // refused too.
  if (!certKey || EVP_PKEY_eq(certKey, pkey) != 1) {
    logging::Log().Errorln("The certificate does not hold the public key of the signing key ", cert);
    return Error::New("x509 certificate does not match the RSA key");
  }
  return {};
}

// The RSASSA-PKCS1-v1_5 signature of a SHA-256 digest.
util::Result<std::string> signDigest(EVP_PKEY* pkey, const std::string& digest, const std::string& packagemf) {
  auto& log = logging::Log();
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  size_t sigLen = 0;
  // Naming SHA-256 makes OpenSSL put the algorithm's identifier before the digest inside the
  // padding, and the input must then be the 32 raw digest bytes. The final call has no output
  // buffer and only reports the size needed, 256 bytes for a 2048-bit key.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size()) != 1) {
    log.Errorln("Unable to calculate signature of ", packagemf);
    return Error::New("crypto/rsa: signing failed");
  }
  std::string sig(sigLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    log.Errorln("Unable to calculate signature of ", packagemf);
    return Error::New("crypto/rsa: signing failed");
  }
  // The second call stores the length actually written, so the buffer is cut to it.
  sig.resize(sigLen);
  return sig;
}

// The signature line, then the certificate, beside packagecert and renamed into place.
Error writeSignatureFile(const std::string& packagecert, const std::string& packagemf, const std::string& sig,
                         const std::string& certBytes) {
  auto& log = logging::Log();
  auto out = util::AtomicFile::Create(packagecert, 0666);
  if (!out.ok()) {
    log.Errorln("Unable to create ", packagecert);
    return out.error();
  }
  // packagemf appears in the line just as the caller passed it, and SignatureFileSize counts on
  // this exact form.
  if (auto e = (*out)->Write("SHA256(" + packagemf + ")= " + util::HexEncode(sig) + "\n")) {
    log.Errorln("Unabe to write generated signature to ", packagecert);
    return e;
  }
  // The bytes are appended as read, PEM or DER. Without Commit the new file does not take the
  // place of packagecert.
  Error e = (*out)->Write(certBytes);
  if (!e) e = (*out)->Commit();
  if (e) {
    log.Errorln("Unabe to write certificate to ", packagecert);
    return e;
  }
  return {};
}

}  // namespace

// Having neither key nor cert means an unsigned package: the call succeeds and writes nothing.
// Once either is given, both must be usable. Every check and the signing itself come before
// writeSignatureFile, so a failure in them leaves an existing packagecert alone.
util::Error GeneratePackageSignature(const std::string& packagemf, const std::string& packagecert,
                                     const std::string& key, const std::string& cert) {
  auto& log = logging::Log();
  if (key.empty() && cert.empty()) return {};
  if (!util::Exists(key)) {
    log.Errorln("Unable to find RSA key", key);
    return Error::New("RSA key is invincible");
  }
  if (!util::Exists(cert)) {
    log.Errorln("Unable to find x509 certificate ", cert);
    return Error::New("x509 certificate is invincible");
  }
  auto keyBytes = readKeyFile(key);
  if (!keyBytes.ok()) {
    log.Errorln("Unable to read RSA key ", key);
    return keyBytes.error();
  }
  auto certBytes = readKeyFile(cert);
  if (!certBytes.ok()) {
    log.Errorln("Unable to read certificate file ", cert);
    return certBytes.error();
  }
  // The manifest is looked up from the current directory, so the caller's working directory
  // matters here.
  std::string mfPath = util::JoinPath(util::AbsPath("."), packagemf);
  auto mf = readWhole(mfPath);
  if (!mf.ok()) {
    log.Errorln("Failed to open file to calculate checksum", packagemf);
    return mf.error();
  }
  util::Sha256 sha;
  sha.Update(mf->data(), mf->size());
  // signDigest needs the raw digest, not its hexadecimal form.
  std::string digest = sha.Final();

  auto pkey = decodeSigningKey(*keyBytes, key);
  if (!pkey.ok()) return pkey.error();
  if (Error err = checkCertificateKey(*certBytes, pkey->get(), cert)) return err;
  auto sig = signDigest(pkey->get(), digest, packagemf);
  if (!sig.ok()) return sig.error();
  if (Error err = writeSignatureFile(packagecert, packagemf, *sig, *certBytes)) return err;
  log.Debugln("Signed the package and the signature is available at", packagecert);
  return {};
}

// Reverses writeSignatureFile on data in memory. The key comes from the certificate inside
// certFile, so success means that the manifest matches that certificate; its issuer and validity
// dates are not examined.
util::Error VerifyPackageSignature(std::string_view manifest, std::string_view certFile) {
  size_t eol = certFile.find('\n');
  std::string_view line = certFile.substr(0, eol);
  size_t mark = line.find(")= ");
  // Without a line feed there is no certificate part. Refusing that here also keeps eol + 1
  // meaningful further down.
  if (eol == std::string_view::npos || line.rfind("SHA256(", 0) != 0 || mark == std::string_view::npos) {
    return Error::New("package.cert has no signature line");
  }
  // Skips the three characters of ")= ". In "SHA256(package.mf)= 0aff" the mark is at 17 and the
  // digits start at 20.
  std::string_view hex = line.substr(mark + 3);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string sig;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    // Stopping at a bad digit is enough, because the length test below then fails: "0aZ1" yields
    // one byte, and 1 * 2 is not 4.
    if (hi < 0 || lo < 0) break;
    // The first digit is the high half: 'f' and '0' give 15 << 4 | 0, which is 240.
    sig.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (hex.empty() || hex.size() % 2 != 0 || sig.size() * 2 != hex.size()) {
    return Error::New("The signature in package.cert is not hexadecimal");
  }

  std::string_view certBytes = certFile.substr(eol + 1);
  std::unique_ptr<BIO, BioFree> cbio(BIO_new_mem_buf(certBytes.data(), static_cast<int>(certBytes.size())));
  std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    const unsigned char* cp = reinterpret_cast<const unsigned char*>(certBytes.data());
    x509.reset(d2i_X509(nullptr, &cp, static_cast<long>(certBytes.size())));
  }
  // A failed PEM attempt leaves entries in OpenSSL's per-thread error queue, where later code
  // could take them for its own.
  ERR_clear_error();
  EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Error::New("package.cert holds no certificate of an RSA key");
  }

  util::Sha256 sha;
  sha.Update(manifest.data(), manifest.size());
  std::string digest = sha.Final();
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The padding and digest settings must mirror signDigest, or valid signatures would fail.
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value on errors, hence
  // the comparison with 1 below.
  int ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1
               ? EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                 reinterpret_cast<const unsigned char*>(digest.data()), digest.size())
               : 0;
  ERR_clear_error();
  if (ok != 1) return Error::New("The signature in package.cert does not verify against package.mf");
  return {};
}

// Works out the size of the signature file before signing, without the private key: an RSA
// signature is as long as the modulus, which the certificate reveals. An unreadable certificate or
// one without an RSA key gives nullopt.
std::optional<int64_t> SignatureFileSize(const std::string& packagemf, const std::string& cert) {
  auto certBytes = readKeyFile(cert);
  if (!certBytes.ok()) return std::nullopt;
  std::unique_ptr<BIO, BioFree> cbio(BIO_new_mem_buf(certBytes->data(), static_cast<int>(certBytes->size())));
  std::unique_ptr<X509, X509Free> x509(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!x509) {
    const unsigned char* cp = reinterpret_cast<const unsigned char*>(certBytes->data());
    x509.reset(d2i_X509(nullptr, &cp, static_cast<long>(certBytes->size())));
  }
  ERR_clear_error();
  EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  // The line written before the certificate: "SHA256(<mf>)= <hex signature>\n".
  int64_t line = static_cast<int64_t>(("SHA256(" + packagemf + ")= ").size()) + 2 * EVP_PKEY_get_size(key) + 1;
  // For "package.mf" and a 2048-bit key the line takes 20 + 2 * 256 + 1 = 533 bytes, and the
  // certificate is added unchanged.
  return line + static_cast<int64_t>(certBytes->size());
}

SigningVars GetPackageSigningVars(const config::ConfigManager& cm, bool skipSigning, const std::string& inputkey,
                                  const std::string& inputcert) {
  auto& log = logging::Log();
  if (skipSigning) {
    log.Debugln("Forced to skip signing the package");
    return {true, "", ""};
  }
  // Key and certificate are taken as a pair. If only one is given on the command line it is
  // ignored, and both come from the profile, so the two sources are never mixed.
  if (!inputkey.empty() && !inputcert.empty()) {
    log.Debugln("Using rsa key and cert provided via command line to sign the package");
    return {false, inputkey, inputcert};
  }
  std::string key = cm.GetRSAKey(), cert = cm.GetCertificate();
  if (!key.empty() && !cert.empty()) {
    log.Debugln("Using rsa key and cert from active profile to sign the package");
    return {false, key, cert};
  }
  log.Debugln("No rsa key and/or certificate files provided to sign the package");
  // The first member is true only for a forced skip. Here it stays false with both paths empty, a
  // pair for which GeneratePackageSignature does nothing.
  return {false, "", ""};
}

}  // namespace zarn::packaging

#pragma once
// The package manifests ("SHA256(<path>)= <hex>\n" per file) and the signature file
// "package.cert": an RSASSA-PKCS1-v1_5 / SHA-256 signature of "package.mf" followed by the
// signer's certificate.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/archive_writers.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::packaging {

// The manifest text of digests, in their order.
std::string FormatManifest(const DigestList& digests);

// A manifest line has no way to carry a line feed or a carriage return in a name: for such a
// name the refusal that names it ("Error: \"new\\nline\" holds a line end. ..."), else no error.
util::Error CheckManifestName(const std::string& name);

// Writes artifactsManifest (beside it, renamed into place) for the tree under artifacts with the
// entry filter; the lists are sorted in place. Entries are opened by their paths below artifacts.
util::Error CreateArtifactsManifest(const std::string& artifactsManifest, const std::string& artifacts,
                                    std::vector<std::string>& includeFileList,
                                    std::vector<std::string>& excludeFileList,
                                    std::vector<std::string>& excludeDirList);
// Writes an already computed list (the inner archive hashes while it archives). Without sync
// the file is not flushed to the disk (a scratch file of the staging folder). A name that
// CheckManifestName refuses fails it before anything is written.
util::Error WriteManifestFile(const std::string& path, const DigestList& digests, bool sync = true);

// Options of the package manifest beyond the plain walk.
struct PackageManifestOptions {
  // Digests already known (a file this build has just written and hashed), by relative path.
  std::map<std::string, std::string> known;
  // When set, entries are filtered like the outer archive, so that the two always agree.
  bool filter = false;
  std::vector<std::string> excludeFiles, excludeDirs;
  // Where links are resolved (see ClassifyEntry).
  std::string linkRoot;
  // See WriteManifestFile.
  bool sync = true;
};

// Lines for every non-directory entry below inPath except any "package.mf" and, with
// skipCertFile, the root's "package.cert"; written to outfile beside it and renamed into place.
util::Error GeneratePackageManifest(const std::string& inPath, const std::string& outfile, bool skipCertFile,
                                    const PackageManifestOptions& opts = {});

// Signs packagemf (relative to the current directory) into packagecert with the PEM key (PKCS #1
// "RSA PRIVATE KEY" or PKCS #8 "PRIVATE KEY" holding RSA, unencrypted) and appends cert. The
// certificate must carry the key's public half. Both empty: nothing to do.
util::Error GeneratePackageSignature(const std::string& packagemf, const std::string& packagecert,
                                     const std::string& key, const std::string& cert);

// Checks a signature file as GeneratePackageSignature writes it (signature line, then the
// certificate) against the manifest's bytes with the certificate's public key: a carried
// signature that does not match the manifest would make every device reject the package.
util::Error VerifyPackageSignature(std::string_view manifest, std::string_view certFile);

// The size of the file GeneratePackageSignature will write for packagemf with cert (the
// signature's length follows from the certificate's key); none when cert cannot be read.
std::optional<int64_t> SignatureFileSize(const std::string& packagemf, const std::string& cert);

struct SigningVars {
  bool skip = false;
  std::string key;
  std::string cert;
};
// Which key and certificate sign: none when skipSigning; else the given pair when both are
// set; else the active profile's pair when both are set; else none.
SigningVars GetPackageSigningVars(const config::ConfigManager& cm, bool skipSigning, const std::string& inputkey,
                                  const std::string& inputcert);

}  // namespace zarn::packaging

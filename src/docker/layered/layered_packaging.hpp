#pragma once
// Docker images packaged as layers, application packages taken as input, and the envelope
// package. Every operation works on the current directory (the project, a staging folder or the
// signer's temporary folder), restores the working directory on every return and removes what
// it made for the run; a fatal exit on the way runs the same undo steps through the clean-up
// registry.
#include <string>
#include <vector>

#include "docker/descriptors/docker_descriptor.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// What the layered packaging takes from the command that runs it (`docker package --layers`,
// `docker sign`, the envelope package).
struct LayersOptions {
  bool targz = false;           // the layers package is gzipped
  bool merge = false;           // the descriptor is generated on top of package.yaml
  bool skipValidation = false;  // package.yaml is not validated
  std::string rsaKey;           // with certificate: signing; made absolute unless skipSigning
  std::string certificate;
  bool skipSigning = false;
  std::string name;    // the layers package's name without extension; empty: "package"
  std::string labels;  // the "labels" option of a generated descriptor
  // The package is signed into an image's labels (`docker sign`): its inner entries carry no
  // times or owners, as those of a rebuild from the labels do, so that the two are the same.
  bool signedIntoImage = false;
};

// Packages imageName as layers in the current directory: the layer packages and
// "layer_list.json" in a layers directory, and the layers package
// (PackageFileName(opts.name, opts.targz)). imageName is an image name or, with
// skipDockerExport, an archive in the current directory. skipImageSignatureCheck: no signature
// labels are looked for (a root file system taken from a package, or the signer). d is loaded
// when empty, and its "app" "type" becomes "docker". Returns the layers directory's name
// relative to the current directory; failures are logged and returned.
util::Result<std::string> PackageDockerLayers(const LayersOptions& opts, config::ConfigManager& cm,
                                              CommandDescriptor& d, const std::string& imageName, bool skipDockerExport,
                                              bool skipImageSignatureCheck);

// Unpacks the application package pkg and prepares the project directory target from it:
// package.yaml, package_config.ini and .package.metadata where target has none, the package's
// ".metadata" tree, and the root-file-system file under its descriptor name. d is loaded from
// target's package.yaml unless it is loaded already. After a failure the copied files are gone
// again (a copied ".metadata" stays). Failures are logged and returned. copiedFiles, when
// given, receives the names of the files copied into target (for the caller to undo).
util::Error ExtractFilesFromZarnPackage(CommandDescriptor& d, const std::string& pkg, const std::string& target,
                                        std::vector<std::string>* copiedFiles = nullptr);

// Builds "envelope_package.tar.gz" in srcDir (the current directory, "." from its caller): the
// layers package of rootfsFile, a saved image archive in srcDir, signed with rsaKey and cert
// when both are given. Built in a staging folder with the logging level at 3; the level, the
// working directory and everything else in srcDir are as on entry when it returns. skipSigning
// is the calling command's. Failures are logged and returned.
util::Error GenerateEnvelopePackage(bool skipSigning, config::ConfigManager& cm, CommandDescriptor& d,
                                    const std::string& srcDir, const std::string& rootfsFile, const std::string& rsaKey,
                                    const std::string& cert);

}  // namespace zarn::docker

#pragma once
// Two variants of the package builder: the layers package (the layer list and Docker metadata
// instead of a root file system) and the re-signing of a project's envelope package.
#include <memory>
#include <string>

#include "packaging/package.hpp"
#include "util/error.hpp"

namespace zarn::packaging {

// Builds a layers package from the current (project) directory and layersDir/layer_list.json.
// args.sourceFolder is the project; args.tmpDir, skipArtifactsCompression and noCopy are not
// used. Failures are logging::Refused errors (their own error below the level that prints the
// refusal), except the temporary folder.
util::Result<std::string> GenerateZarnLayersPackage(GenerateArgs args, const std::string& layersDir);

// Unpacks srcDir's "envelope_package.tar.gz", puts srcDir's descriptor into it and rebuilds it,
// signed with rsakey and cert, in its place. descriptor: the command's descriptor, which the
// rebuild uses as the package builder does. Every failure is returned.
util::Error ResignEnvelopePkg(const std::string& srcDir, const std::string& rsakey, const std::string& cert,
                              std::shared_ptr<PackageDescriptor> descriptor = nullptr);

}  // namespace zarn::packaging

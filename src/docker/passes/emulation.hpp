#pragma once
// Removal of the build steps that the platform's emulation support adds to an image (the shell
// shim under "/.zarn", the copies over "/bin/sh", the SHELL that makes the shim the build shell)
// from a saved image archive, in place. Each pass rewrites the archive through ImageRewrite, so a
// failed pass leaves the archive as the passes before it left it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/archive.hpp"
#include "util/error.hpp"

namespace zarn::docker {

// Edits the archive in place; no error both when layers were removed and when there was nothing
// to remove (the archive is then not written). Failures are reported (InternalError) and returned.
util::Error RemoveEmulationLayers(const std::string& archive);

// Result of the scan: what stays, what goes, and whose "parent" changes.
struct ZarnLayers {
  nlohmann::json modHistory = nlohmann::json::array();
  nlohmann::json modLayers = nlohmann::json::array();
  nlohmann::json modDiffIds = nlohmann::json::array();
  std::vector<std::string> toBeRemoved;
  std::map<std::string, std::string> layerChanges;  // kept layer id -> id of the kept layer below
};

// Pairs the k-th non-empty history step with the k-th layer and digest. Rewrites, in place, the
// "created_by" of kept empty steps recorded under the shim. Fails when an element has the wrong
// kind, when the counts do not line up, or (when something is to be removed) when the layers are
// not all "<id>/layer.tar" with distinct ids.
util::Result<ZarnLayers> GetZarnLayers(nlohmann::json& history, const nlohmann::json& layers,
                                       const nlohmann::json& digests);

// "/.zarn/sh.shim" (then any ".zarn/sh.shim" left) becomes "/bin/sh".
std::string ReplaceZarnShim(const std::string& command);
bool IsEmulationStep(const std::string& createdBy);
bool IsShimCmd(const std::string& createdBy);

// The parent pass: each "<id>/json" of a key of layerChanges gets that key's value as "parent".
util::Error ModifyLayers(const std::string& archive, std::map<std::string, std::string>& layerChanges);
// Finds (and takes out of the map) the id whose "<id>/json" the entry name is; returns its parent.
bool LookUpLayerId(const std::string& entryName, std::map<std::string, std::string>& layerChanges, std::string& parent);

// True when a removed layer's archive holds an entry whose name ends with "sh.shim"; the layer is
// read from the outer archive's stream. An archive that cannot be read is an error.
util::Result<bool> CheckForShimFile(const std::string& archive, const std::vector<std::string>& removed);

// The /bin/sh pass: "bin/sh" of the last kept layer becomes a link to "/bin/busybox.nosuid".
// Returns the layer's new digest ("sha256:<hex>"), empty when there was no layer to change.
util::Result<std::string> UpdateSh(const std::string& archive, const nlohmann::json& keptLayers);

// Copies every entry from reader to writer; an entry of size 0 named linkName exactly becomes a
// symbolic link to linkTarget with mode 0755. Returns whether one did.
util::Result<bool> UpdateLinkInLayer(const std::string& linkName, const std::string& linkTarget,
                                     util::TarReader& reader, util::TarWriter& writer);
// A layer archive with the link set (appended as the last entry when no entry matched).
util::Result<std::string> AddLinkToLayer(const std::string& layer, const std::string& linkName,
                                         const std::string& linkTarget);

// The final rewrite: removed layers' entries left out, configuration and manifest replaced by
// the edited objects (found by CfgFileName() and ManifestFileName()).
util::Error CreateNewImage(const std::string& archive, const nlohmann::json& manifest, const nlohmann::json& config,
                           const std::vector<std::string>& removed);
// True when the entry is one of a removed layer's: named "<id>" or beginning with "<id>/".
bool ExcludeFile(const std::string& entryName, const std::vector<std::string>& removed);

}  // namespace zarn::docker

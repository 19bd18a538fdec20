#pragma once
// Layer packages: a saved image, extracted, is split into one gzip'd tar per layer, named by the
// SHA-256 of the layer's "layer.tar", beside the layer list "layer_list.json" in a layers
// directory of the project. A layers directory left by an earlier run is re-used when its list
// names exactly the image's layers and every listed package still holds them; otherwise a new
// "zarn_layers_<local time>" is written beside it and the old one is left as it is.
//
// The extracted image is outside data: a link among the items of a layer directory, or in the
// tree copied into "docker_metadata", is followed only to a regular file inside the extracted
// image; any other link is an error naming it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::docker {

inline constexpr const char* LAYERS_DIR = "zarn_layers";
inline constexpr const char* LAYER_LIST_FILE = "layer_list.json";
inline constexpr const char* DOCKER_METADATA_DIR = "docker_metadata";

// "layer.json" of a layer package; encoded compact, members in this order, all always present.
struct LayerMetadata {
  std::string DockerId;      // "docker_id": the layer's directory in the saved image
  std::string LayerId;       // "layer_id": lower-case hex SHA-256 of its "layer.tar"
  std::string ChecksumAlgo;  // "integrity_check_algo": "SHA256"
  std::string Arch;          // "arch": the descriptor's app "cpuarch"
  std::string OS;            // "OS": "linux"
  std::string Created;       // "created": the image's, else the time of packaging
  int64_t Size = 0;          // "size": bytes of "layer.tar"
  std::string DockerVer;     // "docker_version"
};

// "layer_list.json": {"fsLayers":[...]}, the layer ids in manifest order, base layer first.
struct LayersList {
  std::vector<std::string> Layers;
};

util::Result<std::string> EncodeLayerMetadata(const LayerMetadata& metadata);
// Compact, never null: an image without layers gives {"fsLayers":[]}.
std::string EncodeLayersList(const LayersList& list);
// The whole "layer.mf": "SHA256(layer.json)= " and the digest of layerJson, no line end.
std::string LayerManifestText(std::string_view layerJson);
// The package file of a layer id in a layers directory: the id followed by ".tar.gz".
std::string LayerPackageName(const std::string& layerId);

// Reads layersDir/"layer_list.json". A list without "fsLayers" (or null) is an empty list; one
// whose "fsLayers" is not a list of texts is an error.
util::Result<LayersList> ReadLayersList(const std::string& layersDir);

// The image configuration's "created" when it is a non-empty text, else the local time now in
// RFC 3339 form (seconds, "Z" or a numeric offset).
std::string GetCreatedTimeStamp(const nlohmann::json& config);

// Splits the saved image archive rootfs (relative to the working directory, the project) into
// layer packages. tmpDir: an existing, empty directory that receives the extracted image; the
// caller removes it, and may first hand it to CreateLayersMetadata. descriptor gives "cpuarch".
// Returns the layers directory relative to the project: "zarn_layers" (new or re-used), or
// "zarn_layers_<YYYYMMDDhhmmss>" when an existing "zarn_layers" no longer matches the image.
// Failures are logged (a report element, or an error line where no element fits) and returned;
// a layers directory this call created is then removed, also when the process is ended on the
// way. The working directory is never changed.
// signedMetadata, when not empty: a "docker_metadata" folder that was signed with the image
// (absolute). The extracted image then takes its manifest, configuration and layer folders from
// it and keeps only its own "layer.tar" files, matched by their place in the two manifests; the
// layer count must be the same.
util::Result<std::string> GenerateZarnLayers(const std::string& rootfs, const std::string& tmpDir,
                                             const packaging::PackageDescriptor& descriptor,
                                             const std::string& signedMetadata = "");

// Fills the existing targetdir ("docker_metadata") with a copy of the extracted image srcdir
// without any file named "layer.tar" (the target is replaced by the copy, with srcdir's mode).
// A missing directory gives "File not found" (with a report element); a failed copy or a
// refused link gives "Unable to copy <srcdir>to <targetdir>" (with the link named).
util::Error CreateLayersMetadata(const std::string& srcdir, const std::string& targetdir);

}  // namespace zarn::docker

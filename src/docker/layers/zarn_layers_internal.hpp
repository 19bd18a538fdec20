#pragma once
// What the layer packager (zarn_layers.cpp) and the writer of one layer package
// (layer_package.cpp) share inside the library; no other file includes it.
#include <string>

#include "docker/layers/zarn_layers.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace zarn::docker {

// "Error: <strerror(err)>. <what> <path>".
util::Error SysError(const std::string& what, const std::string& path, int err);

// The local time as YYYYMMDDhhmmss, for names of new files and folders.
std::string LocalStamp();

// Opens a regular file without following a link in its last component or blocking on a FIFO.
util::Result<util::UniqueFd> OpenRegular(const std::string& path);

// Writes outDir/<layer id>.tar.gz for the layer directory dockerId of the extracted image
// rootfs (an absolute real path) and fills LayerId, Size and ChecksumAlgo of metadata. Failures
// are logged (a report element, or an error line where no element fits) and returned; the
// temporary package file goes on every way out.
util::Error PackageLayer(const std::string& dockerId, const std::string& rootfs, LayerMetadata& metadata,
                         const std::string& outDir);

}  // namespace zarn::docker

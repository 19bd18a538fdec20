#pragma once
// Saved image archives in which a layer's "layer.tar" is a symbolic link to another layer's: the
// archive is rewritten in place so that every layer directory holds a real layer archive.
#include <string>

#include "util/error.hpp"

namespace zarn::docker {

// Replaces each linked "layer.tar" entry by a copy of the entry it names (one level: a link to a
// link gives a copy of that link). An archive without linked layers is not written. The target,
// less one leading "../", must be a "<id>/layer.tar" entry of the archive.
util::Error DockerImageWithNoSymLinkedLayers(const std::string& archive);

}  // namespace zarn::docker

#pragma once
// Descriptor content carried by a Docker image's labels and by the "labels" option of the
// Docker packaging: "info" members, a schema version, and paths written into "app".
#include <map>
#include <string>

#include <yaml-cpp/yaml.h>

#include "util/error.hpp"

namespace zarn::docker {

inline constexpr const char* LABEL_PREFIX = "quarnet.";
// A list index in a label path above this is refused: the walk would allocate the whole list.
inline constexpr int64_t MAX_LABEL_LIST_INDEX = 1023;

// What the labels and the option give the descriptor generation.
struct DockerLabels {
  // "info" members ("name", "version", "author-link", "author-name", "description") to set.
  std::map<std::string, std::string> info;
  std::string schemaVersion;  // "" when none was given
  // Path labels by key, applied in this (sorted) order; keys not beginning with LABEL_PREFIX are
  // kept but write nothing.
  std::map<std::string, std::string> labels;
};

// Reads the image labels, then the option's items in order, so that the option overrides the
// image ("key:value" items separated by ","; an item without ":" is skipped). Logs
// "Ignoring unknow label " for an "info" key that names no member.
DockerLabels ReadDockerLabels(const std::map<std::string, std::string>& imageLabels, const std::string& option);

// Writes every path label (key LABEL_PREFIX then "."-separated fragments, a fragment that reads
// as an integer being an index into a list) into appDesc, a mapping, in key order. Values:
// "[a,b]" a list of texts, 'true' / 'false' (with the quotes) booleans, 64-bit decimal integers,
// otherwise the text. A walk through a member of the wrong kind, a negative index or one above
// MAX_LABEL_LIST_INDEX, or an empty value ends with an error; labels applied before it stay.
util::Error ParseDockerLabels(YAML::Node& appDesc, const std::map<std::string, std::string>& labels);

// The value conversion of ParseDockerLabels.
YAML::Node LabelValue(const std::string& value);

}  // namespace zarn::docker

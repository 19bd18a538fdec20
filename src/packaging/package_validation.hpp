#pragma once
// Descriptor validation: a descriptor file checked against the embedded schema of the version it
// claims, and a descriptor written as YAML and checked the same way.
#include <string>
#include <utility>
#include <vector>

#include "packaging/descriptor.hpp"
#include "util/error.hpp"

namespace zarn::packaging {

// Writes the descriptor as YAML and validates it through a temporary file (removed on return).
// text is set whenever writing succeeded; err is the validation error (a version without schema
// passes) or the failure to write / store the text (logged as an error line; text then empty).
// No Result: the text stands beside a validation error, and tells it from a failed write.
struct ParsedDescriptorText {
  std::string text;
  util::Error err;
};
ParsedDescriptorText ParseDescriptor(PackageDescriptor descriptor);

// Checks a descriptor file against the embedded schema of the version it claims. No error:
// valid, or a version without schema (warning). Error: "Schema Validation error!" after one
// line and one report message per schema error, or the schema could not be fetched. An
// unreadable, unparsable or unconvertible file, or a schema that does not compile, is a
// logging::Refused error (its line printed, exit status 1); below logging level 2 those return
// their own error instead.
util::Error ValidatePackageDescriptor(const std::string& packageDescriptorFile);

// Descriptor schema version -> embedded schema name ("2.0" .. "2.10").
const std::vector<std::pair<std::string, std::string>>& VersionToSchemaMap();
// The schema name for a version, or "" when the version has no schema (exact text compare).
std::string SchemaForVersion(const std::string& version);

}  // namespace zarn::packaging

#pragma once
// ".package.metadata": the JSON object at the root of every package that records how and from
// what it was built. Keys written by others survive every rewrite.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::packaging {

using PackageMeta = nlohmann::json;  // an object

inline const char* PACKAGE_META_FILE = ".package.metadata";

// The most a metadata file may hold.
inline constexpr int64_t MAX_PACKAGE_META_BYTES = int64_t{16} << 20;

// Reads location/.package.metadata. No file (or one holding JSON null): an empty object and no
// error. A file that is not a regular one (a FIFO, a device, a folder, also behind a link) or is
// larger than 16 MiB is refused before a byte is read, without waiting ("read <path>: not a
// regular file; ..."). location is the project: a link there is followed only beneath it to a
// regular file, and one that leads elsewhere is a LinkedFileRefused, unread (ReadRootFile). A
// read or decode failure logs its error lines and returns the error.
util::Result<PackageMeta> ParsePackageMetaFile(const std::string& location);
// The refusals of ParsePackageMetaFile that need no reading, for a check before any work.
util::Error CheckPackageMetaFile(const std::string& location);
// The metadata in text, as ParsePackageMetaFile decodes it, without logging anything.
util::Result<PackageMeta> DecodePackageMeta(const std::string& text);

// Writes pm compactly (sorted keys, "<>&" escaped, numbers as doubles) to
// location/.package.metadata, beside it first and renamed into place; without sync it does not
// wait for the disk (a staged file that goes into a package).
util::Error WritePackageMetaFile(const std::string& location, const PackageMeta& pm, bool sync = true);
// The text WritePackageMetaFile writes for pm.
util::Result<std::string> FormatPackageMeta(const PackageMeta& pm);

// The "packageInfo" block of a build.
struct BuildInfo {
  std::string buildDirectory;
  int64_t uncompressedBytes = 0;
  int64_t compressedBytes = 0;
};
nlohmann::json MakePackageInfo(const BuildInfo& info);

// Bytes / 1048576 with exactly two decimals (correctly rounded).
std::string SizeInMB(int64_t bytes);
// The local time as "Tuesday, 16-Apr-19 18:25:31 UTC".
std::string Rfc850Now();

// "dockerInfo" of an image reference: the tag follows the last ":" after the last "/"
// ("registry:5000/app:1.0" is name "registry:5000/app", tag "1.0"); no tag means "latest".
nlohmann::json DockerInfo(const std::string& image);

}  // namespace zarn::packaging

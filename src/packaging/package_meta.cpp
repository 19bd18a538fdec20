/*
 * Reads, checks and writes the JSON metadata of a package, and builds the objects that describe a
 * build or a docker image. Text passes through DecodePackageMeta on the way in and
 * FormatPackageMeta on the way out, and both turn numbers into doubles, so a value prints alike
 * whether it was read or set in memory. MakePackageInfo and DockerInfo write nothing themselves;
 * the caller puts their result into the metadata.
 */
#include "packaging/package_meta.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "logging/logger.hpp"
#include "packaging/yaml_read.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"
#include "version.hpp"

namespace zarn::packaging {
namespace {

std::string metaPath(const std::string& location) {
  std::string abs = util::AbsPath(location);
  return util::JoinPath(abs.empty() ? location : abs, PACKAGE_META_FILE);
}

// The metadata is read whole into memory: a link to a FIFO would hang the read and /dev/zero
// never end it.
constexpr const char* META_LIMIT_TEXT = "16 MiB";
constexpr const char* META_RULE = "the package metadata must be a regular file of JSON";

// Descends through arrays and objects and changes numbers in place. A double holds integers
// exactly only up to 2^53, so 9007199254740993 becomes 9007199254740992.
void numbersToDouble(nlohmann::json& n) {
  if (n.is_number()) {
    n = n.get<double>();
  } else if (n.is_structured()) {
    for (auto& c : n) numbersToDouble(c);
  }
}

}  // namespace

util::Result<PackageMeta> ParsePackageMetaFile(const std::string& location) {
  std::string path = metaPath(location);
  struct stat st {};
  // No file means empty metadata, not an error. lstat makes a dangling link count as present, so
  // it goes on to ReadRootFile instead of passing for a missing file.
  if (::lstat(path.c_str(), &st) != 0) return PackageMeta::object();
  // Taken as the package root takes it from the project: a link to a secret elsewhere would end
  // up in the package.
  auto text = ReadRootFile(
      path,
      {.what = META_RULE, .directoryApart = true, .maxBytes = MAX_PACKAGE_META_BYTES, .limitText = META_LIMIT_TEXT});
  if (!text.ok()) {
    logging::Log().Errorln("Unable to read package metadata file ", path);
    return text.error();
  }
  logging::Log().Debugln("Parsing Package Metadata file : ", path);
  auto v = DecodePackageMeta(*text);
  if (!v.ok()) {
    // One text, so that the report reads as the screen does: the path and the error apart.
    std::string line = util::Sprintln("Error unmarshalling packageMetaFile ", path, v.error());
    // Sprintln ends its text with a newline, and Errorln adds its own.
    line.pop_back();
    logging::Log().Errorln(line);
    logging::Log().Errorln("Please remove the file and rerun the command");
  }
  return v;
}

// Opens the file to apply the same type and size rules as the parser, but does not look at the
// JSON.
util::Error CheckPackageMetaFile(const std::string& location) {
  std::string path = metaPath(location);
  struct stat st {};
  // stat follows a link, so one that leads nowhere counts as absent here.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto fd = util::OpenRegularFile(
      path,
      {.what = META_RULE, .directoryApart = true, .maxBytes = MAX_PACKAGE_META_BYTES, .limitText = META_LIMIT_TEXT});
  return fd.ok() ? util::Error() : fd.error();
}

util::Result<PackageMeta> DecodePackageMeta(const std::string& text) {
  auto parsed = util::ParseJson(text);
  if (!parsed) return parsed.error();
  nlohmann::json v = std::move(*parsed);
  // A file that holds just null is treated like a missing one.
  if (v.is_null()) return PackageMeta::object();
  if (!v.is_object()) {
    // Arrays are singled out for the article: "not an array", but "not a string" or "not a
    // number".
    const std::string kind = v.is_array() ? "an array" : "a " + std::string(v.type_name());
    return util::Error::New(std::string(PACKAGE_META_FILE) + ": the metadata must be a JSON object, not " + kind);
  }
  numbersToDouble(v);
  return v;
}

// Works on a copy, with null written as an empty object. The size forecast measures the text made
// here, so a change of layout reaches the forecast and the written file together.
util::Result<std::string> FormatPackageMeta(const PackageMeta& pm) {
  nlohmann::json copy = pm.is_null() ? PackageMeta::object() : pm;
  numbersToDouble(copy);
  return util::MarshalJson(copy);
}

util::Error WritePackageMetaFile(const std::string& location, const PackageMeta& pm, bool sync) {
  std::string path = metaPath(location);
  auto text = FormatPackageMeta(pm);
  if (!text.ok()) {
    logging::Log().Errorln("Error marshalling package metadata");
    return text.error();
  }
  // Beside and renamed: with no-copy the staged file is a link to the project's own file.
  if (auto err = util::WriteFileAtomic(path, *text, 0666, sync)) {
    logging::Log().Errorln("Error: Unable to write package metadata file");
    return err;
  }
  logging::Log().Debugln("Updated package metadata file : ", path);
  return {};
}

// One MB is 1048576 bytes here: 1572864 gives "1.50", and 5000 gives "0.00".
std::string SizeInMB(int64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Local time with its zone name, not GMT, and a two-digit year. Weekday and month names follow the
// locale of the process.
std::string Rfc850Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[128];
  std::strftime(buf, sizeof buf, "%A, %d-%b-%y %H:%M:%S %Z", &tm);
  return buf;
}

nlohmann::json MakePackageInfo(const BuildInfo& info) {
  nlohmann::json pi = nlohmann::json::object();
  pi["builtOn"] = Rfc850Now();
  // The key is left out when the user ID has no password entry, as can happen in a container; an
  // unknown host name below is stored as an empty string instead.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) pi["builtBy"] = pw->pw_name;
  pi["buildDirectory"] = info.buildDirectory;
  // gethostname need not terminate a name it cuts short, so the last byte is withheld from it and
  // stays zero.
  char host[256] = {};
  pi["buildHost"] = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  // Sizes are stored as text, which numbersToDouble leaves alone.
  pi["uncompressedArtifactsSizeInBytes"] = std::to_string(info.uncompressedBytes);
  pi["uncompressedArtifactsSizeInMB"] = SizeInMB(info.uncompressedBytes);
  pi["compressedArtifactsSizeInBytes"] = std::to_string(info.compressedBytes);
  pi["compressedArtifactsSizeInMB"] = SizeInMB(info.compressedBytes);
  pi["zarnctlVersion"] = zarn::ZARNCTL_VERSION;
  return pi;
}

nlohmann::json DockerInfo(const std::string& image) {
  size_t slash = image.rfind('/');
  size_t colon = image.rfind(':');
  // A colon marks a tag only after the last slash; before it, it belongs to a registry port.
  // "localhost:5000/app" has its colon at 9 and slash at 14, so it keeps its whole name and gets
  // "latest", while "repo/app:1.2" splits into "repo/app" and "1.2".
  bool tagged = colon != std::string::npos && (slash == std::string::npos || colon > slash);
  nlohmann::json di = nlohmann::json::object();
  di["name"] = tagged ? image.substr(0, colon) : image;
  di["tag"] = tagged ? image.substr(colon + 1) : std::string("latest");
  return di;
}

}  // namespace zarn::packaging

#pragma once
// The asset table: files compiled into the tool (the descriptor schemas under
// "package_schemas/" and the reference guide "README.md"), stored gzip-compressed and looked up by
// their whole path. Nothing is cached: every Asset call uncompresses the file again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zarn::schemas {

// File information of an embedded file.
struct BindataFileInfo {
  std::string name;
  int64_t size = 0;  // uncompressed
  uint32_t mode = 0664;
  std::chrono::system_clock::time_point modTime;

  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  uint32_t Mode() const { return mode; }
  std::chrono::system_clock::time_point ModTime() const { return modTime; }
  bool IsDir() const { return false; }
};

struct LoadedAsset {
  std::string bytes;
  BindataFileInfo info;
};

using AssetLoader = std::function<util::Result<LoadedAsset>()>;

// The uncompressed content of the embedded file name ("package_schemas/schema_2.3.json";
// backslashes count as slashes). Errors: "Asset <name> not found",
// "Asset <name> can't read by error: <cause>".
util::Result<std::string> Asset(const std::string& name);

// Asset over another table (the lookup rules of Asset, for tests of the error paths).
util::Result<std::string> AssetFrom(const std::map<std::string, AssetLoader>& table, const std::string& name);

// Uncompresses one stored gzip stream; fails with "Read \"<name>\": <cause>".
util::Result<std::string> BindataRead(std::string_view data, const std::string& name);

// Every embedded name, sorted.
std::vector<std::string> AssetNames();

// The table from name to loader, built once.
const std::map<std::string, AssetLoader>& Bindata();

// The embedded files by path component: directories have no Func, files no Children.
struct BintreeNode {
  AssetLoader Func;
  std::map<std::string, BintreeNode> Children;
};
const BintreeNode& Bintree();

}  // namespace zarn::schemas

/*
 * Serves files embedded in the program as gzip data, by full name or as a directory tree. The
 * first call of Bindata or Bintree builds both views from one pass over the embedded list and
 * keeps them for the life of the process. Each entry holds a loader instead of content, so
 * decompression and its errors occur only when a loader runs, as AssetFrom does after its lookup.
 */
#include "schemas/bindata.hpp"

#include <zlib.h>

#include <algorithm>

#include "schemas/embedded.hpp"
#include "util/format.hpp"

namespace zarn::schemas {

namespace {

// The schemas keep the modification times they were published with; other files carry none.
std::chrono::system_clock::time_point modTimeOf(const std::string& name) {
  static const std::map<std::string, int64_t> times = {
      {"package_schemas/schema_1.0.json", 1555439131},  {"package_schemas/schema_2.0.json", 1555439131},
      {"package_schemas/schema_2.1.json", 1555439131},  {"package_schemas/schema_2.2.json", 1555439131},
      {"package_schemas/schema_2.3.json", 1555439131},  {"package_schemas/schema_2.4.json", 1555439131},
      {"package_schemas/schema_2.5.json", 1555439131},  {"package_schemas/schema_2.6.json", 1555447215},
      {"package_schemas/schema_2.7.json", 1555447215},  {"package_schemas/schema_2.8.json", 1555447215},
      {"package_schemas/schema_2.9.json", 1573688072},  {"package_schemas/schema_2.10.json", 1573699062},
      {"package_schemas/schema_2.11.json", 1574277754},
  };
  // A name outside the table, such as "README.md", gets zero seconds, the clock's epoch.
  auto it = times.find(name);
  return std::chrono::system_clock::time_point(std::chrono::seconds(it == times.end() ? 0 : it->second));
}

std::string inflateError(int rc, const z_stream& zs) {
  std::string msg = zs.msg ? zs.msg : "";
  // Z_OK can only mean that the read loop stopped for lack of input before the stream's end, so it
  // counts as truncation like Z_BUF_ERROR.
  if (rc == Z_BUF_ERROR || rc == Z_OK) return "unexpected EOF";
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
    return "gzip: invalid header";
  if (msg == "incorrect data check" || msg == "incorrect length check") return "gzip: invalid checksum";
  if (rc == Z_MEM_ERROR) return "out of memory";
  return "flate: corrupt input";
}

struct Tables {
  std::map<std::string, AssetLoader> bindata;
  BintreeNode tree;
};

Tables build() {
  Tables t;
  size_t count = 0;
  const EmbeddedFile* files = EmbeddedFiles(count);
  for (size_t i = 0; i < count; ++i) {
    const EmbeddedFile f = files[i];
    std::string name = f.name;
    // The loader copies the record but not the bytes behind f.data, which must therefore stay
    // valid as long as the tables do.
    AssetLoader loader = [f, name]() -> util::Result<LoadedAsset> {
      auto bytes = BindataRead(std::string_view(reinterpret_cast<const char*>(f.data), f.size), name);
      if (!bytes) return bytes.error();
      LoadedAsset a;
      a.info.name = name;
      a.info.size = int64_t(bytes->size());
      a.info.modTime = modTimeOf(name);
      a.bytes = std::move(*bytes);
      return a;
    };
    t.bindata.emplace(name, loader);
    BintreeNode* node = &t.tree;
    size_t start = 0;
    // Walks one path component per round, creating nodes as needed. For
    // "package_schemas/schema_2.3.json" the slash is at 15, so the first round enters
    // "package_schemas", the second starts at 16, finds no slash and ends on the file's node.
    for (;;) {
      size_t slash = name.find('/', start);
      node = &node->Children[name.substr(start, slash == std::string::npos ? std::string::npos : slash - start)];
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    node->Func = loader;
  }
  return t;
}

const Tables& tables() {
  static const Tables t = build();
  return t;
}

}  // namespace

util::Result<std::string> BindataRead(std::string_view data, const std::string& name) {
  auto fail = [&](const std::string& cause) { return util::Error::New(util::Sprintf("Read %q: %v", name, cause)); };
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and check the trailer's checksum
  // and length.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Handled apart so that empty input reports "EOF"; inflate would return Z_BUF_ERROR for it,
  // which reads "unexpected EOF".
  if (data.empty()) {
    inflateEnd(&zs);
    return fail("EOF");
  }
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Input used up with room left in buf means zlib holds nothing more, so the stream is cut
    // short. A full buf may hide pending output and needs another round.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  // Output gathered before a failure is dropped; only a stream that reached its end is returned.
  std::string cause = rc == Z_STREAM_END ? "" : inflateError(rc, zs);
  inflateEnd(&zs);
  if (!cause.empty()) return fail(cause);
  return out;
}

util::Result<std::string> AssetFrom(const std::map<std::string, AssetLoader>& table, const std::string& name) {
  // Only the lookup uses the slashed form; the error texts show the name as the caller gave it.
  std::string canonical = name;
  std::replace(canonical.begin(), canonical.end(), '\\', '/');
  auto it = table.find(canonical);
  if (it == table.end()) return util::Error::New(util::Sprintf("Asset %s not found", name));
  auto loaded = it->second();
  if (!loaded) return util::Error::New(util::Sprintf("Asset %s can't read by error: %v", name, loaded.error()));
  return std::move(loaded->bytes);
}

util::Result<std::string> Asset(const std::string& name) { return AssetFrom(Bindata(), name); }

std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  // The map sorts by bytes, not by version, so "schema_2.10.json" comes before "schema_2.2.json".
  for (const auto& [name, loader] : Bindata()) names.push_back(name);
  return names;
}

const std::map<std::string, AssetLoader>& Bindata() { return tables().bindata; }
const BintreeNode& Bintree() { return tables().tree; }

}  // namespace zarn::schemas

#include "schemas/bindata.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn::schemas {
namespace {

namespace fs = std::filesystem;

const fs::path ASSETS = fs::path(ZARN_SOURCE_DIR) / "src/schemas/assets";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Asset, EveryFileOnDiskIsEmbeddedByteForByte) {
  std::vector<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(ASSETS)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), ASSETS).generic_string();
    onDisk.push_back(rel);
    SCOPED_TRACE(rel);
    auto bytes = Asset(rel);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(*bytes, readFile(e.path()));
    auto loaded = Bindata().at(rel)();
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->info.Size(), int64_t(fs::file_size(e.path())));
    EXPECT_EQ(loaded->info.Name(), rel);
    EXPECT_EQ(loaded->info.Mode(), 0664u);
    EXPECT_FALSE(loaded->info.IsDir());
  }
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(AssetNames(), onDisk);
  EXPECT_NE(std::find(onDisk.begin(), onDisk.end(), "README.md"), onDisk.end());
}

TEST(Asset, NameRules) {
  struct Case {
    std::string name;
    std::string error;  // empty: found, with the bytes of package_schemas/schema_2.3.json
  };
  const std::vector<Case> cases = {
      {"package_schemas/schema_2.3.json", ""},
      {"package_schemas\\schema_2.3.json", ""},
      {"package_schemas/schema_3.0.json", "Asset package_schemas/schema_3.0.json not found"},
      {"schema_2.3.json", "Asset schema_2.3.json not found"},
      {"package_schemas\\nothing", "Asset package_schemas\\nothing not found"},
      {"/package_schemas/schema_2.3.json", "Asset /package_schemas/schema_2.3.json not found"},
      {"package_schemas", "Asset package_schemas not found"},
  };
  const std::string expected = readFile(ASSETS / "package_schemas/schema_2.3.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Asset(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(*bytes, expected);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().Text(), c.error);
    }
  }
}

TEST(Asset, TreeHoldsSchemasUnderTheirDirectory) {
  const auto& root = Bintree();
  ASSERT_TRUE(root.Children.count("package_schemas"));
  const auto& dir = root.Children.at("package_schemas");
  EXPECT_FALSE(dir.Func);
  ASSERT_TRUE(dir.Children.count("schema_2.3.json"));
  EXPECT_TRUE(dir.Children.at("schema_2.3.json").Func);
  EXPECT_TRUE(dir.Children.at("schema_2.3.json").Children.empty());
  ASSERT_TRUE(root.Children.count("README.md"));
  EXPECT_TRUE(root.Children.at("README.md").Func);
}

TEST(BindataRead, Errors) {
  const std::string good = gzip("hello world");
  struct Case {
    const char* name;
    std::string data;
    std::string result;  // content, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"good", good, "hello world", true},
      {"not gzip", "plain text", "Read \"x.json\": gzip: invalid header", false},
      {"cut short", good.substr(0, good.size() - 6), "Read \"x.json\": unexpected EOF", false},
      {"empty", "", "Read \"x.json\": EOF", false},
      {"bad checksum", good.substr(0, good.size() - 8) + std::string(8, '\x01'),
       "Read \"x.json\": gzip: invalid checksum", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BindataRead(c.data, "x.json");
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Text(), c.result);
  }
}

TEST(AssetFrom, LoaderFailureNamesTheAsset) {
  std::map<std::string, AssetLoader> table;
  table["dir/bad.json"] = []() -> util::Result<LoadedAsset> {
    auto bytes = BindataRead("garbage", "dir/bad.json");
    return bytes.error();
  };
  auto r = AssetFrom(table, "dir\\bad.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Asset dir\\bad.json can't read by error: Read \"dir/bad.json\": gzip: invalid header");
}

}  // namespace
}  // namespace zarn::schemas

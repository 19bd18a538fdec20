/*
 * Runs the draft 4 cases of an installed JSON Schema test suite through Schema. The JSON files are
 * sorted, each group's schema is compiled once, and the group's test documents are validated
 * against it. Whether the returned error list is empty must equal the suite's valid flag.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "packaging/jsonschema/validator.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarn::packaging::jsonschema::Schema;

const fs::path SUITE_DIR = "/usr/share/json-schema-test-suite/tests/draft4";

// Remote references need documents served from elsewhere; everything else is required.
const std::set<std::string> LEFT_OUT = {"refRemote.json"};

TEST(JsonSchemaSuite, Draft4RequiredTests) {
  if (!fs::is_directory(SUITE_DIR)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(SUITE_DIR)) {
    // The iterator does not descend, so files in subdirectories are not run.
    if (entry.is_regular_file() && entry.path().extension() == ".json" &&
        !LEFT_OUT.count(entry.path().filename().string())) {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  // Without this and the case count at the end, a nearly empty directory would pass unnoticed.
  ASSERT_GE(files.size(), 20u);
  size_t cases = 0;
  for (const auto& file : files) {
    std::ifstream in(file);
    json groups = json::parse(in);
    for (const auto& group : groups) {
      SCOPED_TRACE(file.filename().string() + ": " + group["description"].get<std::string>());
      auto schema = Schema::Compile(group["schema"]);
      // The streamed text is evaluated only on failure, so error() is not read from a successful
      // compile.
      ASSERT_TRUE(schema.ok()) << schema.error().Text();
      for (const auto& test : group["tests"]) {
        SCOPED_TRACE(test["description"].get<std::string>());
        auto result = (*schema)->Validate(test["data"]);
        ASSERT_TRUE(result.ok()) << result.error().Text();
        std::string first = result->empty() ? "" : result->front().Context() + " " + result->front().description;
        EXPECT_EQ(result->empty(), test["valid"].get<bool>()) << first;
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 200u);
}

}  // namespace

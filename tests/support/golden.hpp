#pragma once
// Golden files of printed output, byte for byte. ZARN_UPDATE_GOLDEN=1 rewrites them instead
// (only on purpose).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn::support {

// The whole file, or an empty text when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares the text with tests/golden/<name> (name is a path below it, such as
// "device/layer_list.txt"), or writes the file when ZARN_UPDATE_GOLDEN is "1".
inline void ExpectGolden(const std::string& text, const std::string& name) {
  const std::string path = std::string(ZARN_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("ZARN_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  EXPECT_EQ(text, ReadFile(path)) << name;
}

}  // namespace zarn::support

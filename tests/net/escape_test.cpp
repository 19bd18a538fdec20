#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace zarn::net {
namespace {

TEST(Escape, PathSegmentAndQueryValue) {
  struct Case {
    std::string in;
    std::string segment;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"a1", "a1", "a1"},
      {"Az09-._~", "Az09-._~", "Az09-._~"},
      {"$&+=:@", "$&+=:@", "%24%26%2B%3D%3A%40"},
      {"my app", "my%20app", "my+app"},
      {"../x/y", "..%2Fx%2Fy", "..%2Fx%2Fy"},
      {"a?b#c%d", "a%3Fb%23c%25d", "a%3Fb%23c%25d"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment);
    EXPECT_EQ(QueryEscape(c.in), c.query);
  }
}

}  // namespace
}  // namespace zarn::net

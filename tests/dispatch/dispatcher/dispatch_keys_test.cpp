#include "dispatch/dispatcher/dispatch_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "dispatch/command_map.hpp"

namespace zarn::dispatch {
namespace {

TEST(DispatchKeys, OneHundredSixtyDistinctKeys) {
  const auto& keys = testing_keys::AllDispatchKeys();
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(keys.size(), 160u);
  EXPECT_EQ(unique.size(), keys.size());
  for (const char* k : {"application-reinstall", "service-download", "layer-delete-all",
                        "service-infrastructure-provisioning-devices-update",
                        "service-infrastructure-messaging-topics-publish-create", "application-local_install",
                        "plt-device-get_config"}) {
    EXPECT_TRUE(unique.count(k)) << k;
  }
}

// Whatever the start-up put into the map must be a known key; anything else is a typo.
TEST(DispatchKeys, RegisteredKeysAreKnown) {
  const auto& keys = testing_keys::AllDispatchKeys();
  std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& [key, handler] : CommandMap()) {
    EXPECT_TRUE(known.count(key)) << "unknown dispatch key " << key;
    EXPECT_TRUE(static_cast<bool>(handler)) << key;
  }
}

}  // namespace
}  // namespace zarn::dispatch

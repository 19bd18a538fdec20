/*
 * Checks the portal's request signature against the same HMAC chain worked out by the openssl
 * program. The payload's HMAC goes into the canonical text, whose HMAC goes into the text that is
 * signed, each step keyed with the same secret. The time is passed in as an argument, so every
 * expected value is fixed.
 */
#include "device/portal/api/signing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "device/portal/portal_env.hpp"
#include "util/process.hpp"

namespace zarn::device::portal {
namespace {

// HMAC-SHA256 in base64 as the openssl program computes it, one step at a time.
std::string opensslHmac(const std::string& message, const std::string& key) {
  util::ProcessOptions opts;
  opts.input = message;
  auto mac = util::RunProcessChecked({"openssl", "dgst", "-sha256", "-hmac", key, "-binary"}, opts);
  EXPECT_TRUE(mac.ok()) << mac.error().Text();
  if (!mac.ok()) return "";
  opts.input = mac->out;
  // Without -A openssl would end the text with a newline, which would then be signed into the next
  // step.
  auto b64 = util::RunProcessChecked({"openssl", "base64", "-A"}, opts);
  EXPECT_TRUE(b64.ok()) << b64.error().Text();
  return b64.ok() ? b64->out : "";
}

const PortalKeys KEYS{TEST_KEY_ID, TEST_SECRET};
const std::string URL = "https://10.1.2.3:8443/api/v1/vundportal/service_bundles/";

TEST(GetVundportalAuth, EqualsTheChainComputedByOpenssl) {
  const std::string payload = opensslHmac("", TEST_SECRET);
  const std::string canonical = opensslHmac("GET\n" + URL + "\n\n" + payload, TEST_SECRET);
  const std::string toSign = "HMACSHA256\n" + std::to_string(TEST_NOW) + "\nvundportalList\n" + canonical;
  const std::string signature = opensslHmac(toSign, TEST_SECRET);
  // A 32-byte digest is 44 characters in base64. The assertion also stops the test when openssl
  // failed and the helper returned an empty string.
  ASSERT_EQ(signature.size(), 44u);
  EXPECT_EQ(GetVundportalAuth(URL, FDID, "", KEYS, TEST_NOW),
            std::string("Algorithm=HMACSHA256 QuarnetZarnAccessKeyId=") + TEST_KEY_ID +
                " FDID=vundportalList Signature=" + signature);
}

TEST(GetVundportalAuth, AMillisecondLaterChangesOnlyTheSignature) {
  const std::string now = GetVundportalAuth(URL, FDID, "", KEYS, TEST_NOW);
  const std::string later = GetVundportalAuth(URL, FDID, "", KEYS, TEST_NOW + 1);
  // The time is signed but not written into the value, so all before the signature must stay
  // equal.
  const size_t at = now.find(" Signature=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(now.substr(0, at), later.substr(0, at));
  EXPECT_NE(now.substr(at), later.substr(at));
  EXPECT_EQ(later.size(), now.size());
}

TEST(SignedHeaders, OneInstantForBothHeadersInOrder) {
  auto headers = SignedHeaders(URL, KEYS, TEST_NOW);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].first, "X-Quarnet-Timestamp");
  EXPECT_EQ(headers[0].second, std::to_string(TEST_NOW));
  EXPECT_EQ(headers[1].first, "X-QuarnetZarn-Authorization");
  EXPECT_EQ(headers[1].second, GetVundportalAuth(URL, FDID, "", KEYS, TEST_NOW));
}

}  // namespace
}  // namespace zarn::device::portal

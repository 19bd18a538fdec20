#include "device/portal/api/signing.hpp"

#include <mutex>
#include <utility>

#include "util/checksum.hpp"
#include "util/files.hpp"

namespace zarn::device::portal {
namespace {

constexpr const char* ALGORITHM = "HMACSHA256";

std::mutex g_clockMutex;

// Built on first use: a global would be constructed at every start.
Clock& clockSlot() {
  static Clock c;
  return c;
}

}  // namespace

Clock SetPortalClock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  std::swap(clockSlot(), clock);
  return clock;
}

int64_t PortalNow() {
  Clock clock;
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    clock = clockSlot();
  }
  return clock ? clock() : util::NowMillis();
}

std::string GetVundportalAuth(const std::string& url, const std::string& fdid, const std::string& queryString,
                              const PortalKeys& keys, int64_t timeStamp) {
  // The requests carry no body: the payload value is that of the empty text.
  const std::string payloadHash = util::ComputeHmac256("", keys.secretKey);
  const std::string canonicalRequest = "GET\n" + url + "\n" + queryString + "\n" + payloadHash;
  // Base64 like the other values, whatever the portal's name for it suggests.
  const std::string canonicalRequestH256Hex = util::ComputeHmac256(canonicalRequest, keys.secretKey);
  const std::string stringToSign =
      std::string(ALGORITHM) + "\n" + std::to_string(timeStamp) + "\n" + fdid + "\n" + canonicalRequestH256Hex;
  const std::string signature = util::ComputeHmac256(stringToSign, keys.secretKey);
  return std::string("Algorithm=") + ALGORITHM + " QuarnetZarnAccessKeyId=" + keys.accessKeyId + " FDID=" + fdid +
         " Signature=" + signature;
}

net::Headers SignedHeaders(const std::string& url, const PortalKeys& keys, int64_t timeStamp) {
  return {
      {"X-Quarnet-Timestamp", std::to_string(timeStamp)},
      {"X-QuarnetZarn-Authorization", GetVundportalAuth(url, FDID, "", keys, timeStamp)},
  };
}

}  // namespace zarn::device::portal

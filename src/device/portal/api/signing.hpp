#pragma once
// The signature that every Vund portal request carries: three chained HMAC-SHA256 values under
// the portal profile's secret key, each in standard base64, and the access key id in the clear.
// One clock reading serves the timestamp header and the signed text, so the two always agree.
#include <cstdint>
#include <functional>
#include <string>

#include "net/http_client.hpp"

namespace zarn::device::portal {

// The portal's name for the tool's requests, the same for every request.
inline constexpr const char* FDID = "vundportalList";

// The access key pair of the portal profile.
struct PortalKeys {
  std::string accessKeyId;  // sent in the clear
  std::string secretKey;    // the key of every HMAC step, never sent
};

// Milliseconds since 1970-01-01 00:00:00 UTC.
using Clock = std::function<int64_t()>;
// The clock that portal requests read: the system clock unless a test set another. Returns the
// previous one.
Clock SetPortalClock(Clock clock);
int64_t PortalNow();

// The value of "X-QuarnetZarn-Authorization" for a GET of url (the full URL as sent, without a
// query) at timeStamp:
// "Algorithm=HMACSHA256 QuarnetZarnAccessKeyId=<id> FDID=<fdid> Signature=<signature>".
std::string GetVundportalAuth(const std::string& url, const std::string& fdid, const std::string& queryString,
                              const PortalKeys& keys, int64_t timeStamp);

// The two headers of a portal GET, in the order sent: "X-Quarnet-Timestamp" with timeStamp in
// decimal, then "X-QuarnetZarn-Authorization" signed for the same instant.
net::Headers SignedHeaders(const std::string& url, const PortalKeys& keys, int64_t timeStamp);

}  // namespace zarn::device::portal

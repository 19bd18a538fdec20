#include "device/portal/download.hpp"

#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace zarn::device::portal {

util::Result<std::string> DownloadBundle(const PortalClient& client, const std::string& link,
                                         const std::string& folder) {
  auto fetched = client.FetchBundle(link, folder);
  if (!fetched.ok()) {
    if (const auto* refused = fetched.error().As<BundleDownloadError>()) {
      // A reply that is no JSON is not shown; the download has failed either way.
      auto reply = util::PrettyHttpResponse(refused->Body());
      logging::ShowRefusalLine(util::Sprintln("Error processing command. Server returned ", refused->Status()) +
                               (reply.ok() ? *reply : std::string()));
    }
    return fetched.error();
  }
  // Only a 200 gets here.
  util::Println("200 OK");
  util::Printf("\n%s with %v bytes downloaded\n", fetched->path, fetched->bytes);
  return fetched->path;
}

}  // namespace zarn::device::portal

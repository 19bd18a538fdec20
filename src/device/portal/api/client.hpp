#pragma once
// Requests to the Vund portal: a signed GET without device token, the list of service bundles
// and the download of one bundle into a private folder. Nothing here prints.
//
//   auto client = portal::PortalClient::FromConfig(cfg);
//   auto list = client.ListServiceBundles();
//   if (!list.ok()) ...  // TransportError: logging::FailUnexpected; a 401 or 500: returned to the dispatcher
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/portal/api/bundles.hpp"
#include "device/portal/api/signing.hpp"
#include "logging/cleanup.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device::portal {

// The outcome of a list request that reached the portal and was neither 401 nor 500.
struct ListReply {
  long status = 0;
  bool success() const { return status == 200 || status == 201; }
  std::vector<ServiceBundle> bundles;  // on success
};

// A bundle written to disk.
struct FetchedBundle {
  std::string path;
  uint64_t bytes = 0;
};

// The portal answered a bundle download with a status other than 200, 401 and 500. Holds the
// reply so that the caller can show it.
class BundleDownloadError : public util::ErrorInfo {
 public:
  BundleDownloadError(std::string link, long status, std::string body);
  std::string Text() const override;
  long Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  std::string link_;
  long status_;
  std::string body_;
};

class PortalClient {
 public:
  // The portal profile as it is now: list URL (GetQuarnetVundPortal), download base
  // (GetQuarnetVundPortalIp) and key pair.
  static PortalClient FromConfig(const config::ConfigManager& cfg);
  PortalClient(std::string listUrl, std::string downloadBase, PortalKeys keys);

  const std::string& ListURL() const { return listUrl_; }
  const std::string& DownloadBase() const { return downloadBase_; }

  // The limits of each request, those of every other request of the tool (net::Request's): the
  // connection, the reply's head after the request went out, and a body that stalls; a large
  // bundle that keeps moving is not cut off. Tests shorten them.
  long connectTimeoutSeconds = net::Request().connectTimeoutSeconds;
  long timeoutSeconds = net::Request().timeoutSeconds;
  long inactivitySeconds = net::Request().inactivitySeconds;

  // A GET of url, signed at one reading of the portal clock, sent through net::Do with the
  // limits above: no device token, no content type, redirects returned as they are. A transport
  // failure (a limit hit included) is a net::TransportError.
  util::Result<net::Response> Get(const std::string& url, net::Request request = {}) const;

  // The list of service bundles. Errors: a net::TransportError (callers end the command with
  // it as unexpected), a VundPortalAuthneticationError on 401, a Server500Error on 500. Any
  // other status is a ListReply that is no success.
  util::Result<ListReply> ListServiceBundles() const;

  // Downloads the bundle whose link is `link` (a path beginning with "/") into dir, under the
  // link's final segment, streaming the body into a file created there exclusively (a file of
  // that name that an earlier download of this command left is replaced). Only a 200 writes a
  // file. Errors: a link that does not begin with "/" or whose final segment is empty, "." or
  // "..", before anything is sent; a net::TransportError; a VundPortalAuthneticationError on
  // 401; a Server500Error on 500; a BundleDownloadError for any other status; a file that
  // cannot be written (nothing of it is left).
  util::Result<FetchedBundle> FetchBundle(const std::string& link, const std::string& dir) const;

 private:
  std::string listUrl_;
  std::string downloadBase_;
  PortalKeys keys_;
};

// A private folder (0700, in $TMPDIR or /tmp) for the bundles of one command, removed with what
// it holds when the owner goes (on every return) and, through the clean-up
// registry, when a signal ends the process.
class BundleFolder {
 public:
  static util::Result<BundleFolder> Make();
  BundleFolder() = default;  // no folder
  BundleFolder(BundleFolder&&) = default;
  BundleFolder& operator=(BundleFolder&&) = default;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<logging::ScopedCleanup> remove_;
};

}  // namespace zarn::device::portal

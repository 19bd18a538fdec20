/*
 * Talks to the portal over signed GET requests: it lists bundles and streams one into a file. Both
 * calls go through Get, which applies the limits and the signature, and both map 401 and 500 to
 * the dispatcher's error types. FetchBundle checks the link, creates the file, lets the data
 * callback fill it, and keeps it only when write, transfer, status and close have all succeeded.
 * BundleFolder supplies a temporary folder whose removal is tied to its owner.
 */
#include "device/portal/api/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace zarn::device::portal {

BundleDownloadError::BundleDownloadError(std::string link, long status, std::string body)
    : link_(std::move(link)), status_(status), body_(std::move(body)) {}

std::string BundleDownloadError::Text() const {
  return "Error: bundle " + link_ + " not downloaded: the portal returned " + std::to_string(status_);
}

PortalClient PortalClient::FromConfig(const config::ConfigManager& cfg) {
  config::VundPortalData v = cfg.GetVundPortalProfile();
  return PortalClient(cfg.GetQuarnetVundPortal(), cfg.GetQuarnetVundPortalIp(),
                      PortalKeys{v.vundpaccesskeyid, v.vundpsecretkey});
}

PortalClient::PortalClient(std::string listUrl, std::string downloadBase, PortalKeys keys)
    : listUrl_(std::move(listUrl)), downloadBase_(std::move(downloadBase)), keys_(std::move(keys)) {}

util::Result<net::Response> PortalClient::Get(const std::string& url, net::Request request) const {
  // The caller's request is a copy whose method, address, limits and headers are overwritten; what
  // else it carries, such as the onData callback, passes through.
  request.method = "GET";
  request.url = url;
  request.connectTimeoutSeconds = connectTimeoutSeconds;
  request.timeoutSeconds = timeoutSeconds;
  request.inactivitySeconds = inactivitySeconds;
  request.headers = SignedHeaders(url, keys_, PortalNow());
  return net::Do(request);
}

util::Result<ListReply> PortalClient::ListServiceBundles() const {
  auto resp = Get(listUrl_);
  if (!resp.ok()) return resp.error();
  ListReply out;
  out.status = resp->status;
  switch (resp->status) {
    case 200:
    case 201:
      out.bundles = DecodeServiceBundles(resp->body);
      return out;
    case 401:
      return dispatch::NewVundPortalAuthneticationError();
    case 500:
      return dispatch::NewServer500Error(500, resp->ContentType(), std::move(resp->body));
    default:
      return out;
  }
}

namespace {

util::Result<std::string> bundleFileName(const std::string& link) {
  // Anything else would be read as another host or user part of the portal's address.
  if (link.empty() || link[0] != '/') {
    return util::Error::New("Error: bundle link " + link + " is no path on the portal; not downloaded");
  }
  // The leading slash checked above means rfind finds one: "/a/b/x.tar" gives x.tar, and "/a/"
  // gives an empty name. With no slash left in it and the dot names refused, the name cannot lead
  // out of dir.
  std::string name = link.substr(link.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    return util::Error::New("Error: bundle link " + link + " names no file; not downloaded");
  }
  return name;
}

util::Error fileError(const std::string& what, const std::string& path, int err) {
  return util::Error::New("Unable to " + what + " " + path + ".\n Error: " + std::strerror(err));
}

}  // namespace

util::Result<FetchedBundle> PortalClient::FetchBundle(const std::string& link, const std::string& dir) const {
  auto name = bundleFileName(link);
  if (!name.ok()) return name.error();
  const std::string path = util::JoinPath(dir, *name);

  // The folder is the command's own: a file there is one that this command downloaded earlier.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("create", path, errno);
  // O_EXCL makes the open fail if something takes the name after the unlink, and O_NOFOLLOW
  // refuses a symbolic link, so the bundle goes only into a file made here.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return fileError("create", path, errno);
  bool keep = false;
  auto discard = [&] {
    fd.Reset();
    if (!keep) ::unlink(path.c_str());
  };

  uint64_t bytes = 0;
  int writeErrno = 0;
  net::Request req;
  req.onData = [&](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErrno = errno;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
      bytes += static_cast<uint64_t>(n);
    }
    return true;
  };
  auto resp = Get(downloadBase_ + link, std::move(req));
  // Looked at before resp, because a callback that returns false means a disk failure, and the
  // user should see that reason rather than whatever the stopped transfer reports.
  if (writeErrno != 0) {
    discard();
    return fileError("write to", path, writeErrno);
  }
  if (!resp.ok()) {
    discard();
    return resp.error();
  }
  if (resp->status != 200) {
    discard();
    if (resp->status == 401) return dispatch::NewVundPortalAuthneticationError();
    if (resp->status == 500) return dispatch::NewServer500Error(500, resp->ContentType(), std::move(resp->body));
    return util::Error::Make<BundleDownloadError>(link, resp->status, std::move(resp->body));
  }
  // Some file systems report a failed write only at close, so the file counts as complete only
  // after this succeeds.
  if (util::Error closed = fd.Close()) {
    discard();
    return fileError("write to", path, closed.As<util::CloseError>()->code());
  }
  keep = true;
  return FetchedBundle{path, bytes};
}

util::Result<BundleFolder> BundleFolder::Make() {
  auto dir = util::MakeTempDir("zarn-bundles-");
  if (!dir.ok()) return dir.error();
  BundleFolder f;
  f.path_ = dir->path();
  // The path is captured by value, not through f: the folder object may be moved, while the
  // cleanup stays on the heap and needs a path that remains valid.
  f.remove_ = std::make_unique<logging::ScopedCleanup>([d = dir->path()] { (void)util::RemoveAll(d); });
  return f;
}

}  // namespace zarn::device::portal

#include "session/device_session.hpp"

#include "config/config_manager.hpp"
#include "logging/outcome.hpp"

namespace zarn::session {

namespace {

util::Error refusal(std::string_view value) {
  return logging::Refuse<logging::UnshownRefusal>("Refused the id or name \"" + std::string(value) +
                                                      "\": the request would reach another resource than the one named",
                                                  logging::ShownAs::Elsewhere);
}

bool isDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// Escaped or not, a device or proxy that decodes (a "%2F" too) before it routes resolves a dot
// part and climbs out of the area the path names; one that reads "\" as "/" once decoded resolves
// the parts between backslashes too.
bool climbs(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t separator = path.find_first_of("/\\", start);
    if (isDotSegment(path.substr(start, separator == std::string_view::npos ? separator : separator - start))) {
      return true;
    }
    if (separator == std::string_view::npos) return false;
    start = separator + 1;
  }
}

}  // namespace

util::Error CheckSegment(std::string_view value) {
  if (value.empty() || climbs(value)) return refusal(value);
  return {};
}

DevicePath& DevicePath::Segment(std::string_view value) {
  // Only the first refusal is kept: the command is over with it.
  if (!refusal_) refusal_ = CheckSegment(value);
  text_ += '/';
  text_ += net::PathSegmentEscape(value);
  return *this;
}

DevicePath& DevicePath::Segments(std::string_view path) {
  if (!refusal_ && climbs(path)) refusal_ = refusal(path);
  text_ += '/';
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    text_ += net::PathSegmentEscape(segment);
    if (slash == std::string_view::npos) break;
    text_ += '/';
    start = slash + 1;
  }
  return *this;
}

DevicePath& DevicePath::Fixed(std::string_view text) {
  text_ += text;
  return *this;
}

DevicePath& DevicePath::Query(std::string_view name, std::string_view value) {
  text_ += text_.find('?') == std::string::npos ? '?' : '&';
  text_ += net::QueryEscape(name);
  text_ += '=';
  text_ += net::QueryEscape(value);
  return *this;
}

DeviceSession DeviceSession::FromProfile(const config::ConfigManager& cfg) {
  return DeviceSession(cfg.GetURL(), cfg.GetAPIPrefix(), cfg.GetAuthToken());
}

DeviceSession::DeviceSession(std::string baseUrl, std::string apiPrefix, std::string token)
    : baseUrl_(std::move(baseUrl)), apiPrefix_(std::move(apiPrefix)), token_(std::move(token)) {}

std::string DeviceSession::EndpointURL(const DevicePath& endpoint) const {
  return baseUrl_ + apiPrefix_ + endpoint.Text();
}

namespace {

// The requests of a refused path carry the refusal instead of going anywhere.
net::Request refusedRequest(std::string method, const DevicePath& path) {
  net::Request req;
  req.method = std::move(method);
  req.refusal = path.Refusal();
  return req;
}

}  // namespace

net::Request DeviceSession::NewRequest(std::string method, const DevicePath& endpoint) const {
  net::Request req = NewAnonymousRequest(std::move(method), endpoint);
  req.headers = {{"X-Token-Id", token_}};
  return req;
}

net::Request DeviceSession::NewAnonymousRequest(std::string method, const DevicePath& endpoint) const {
  if (endpoint.Refusal()) return refusedRequest(std::move(method), endpoint);
  net::Request req;
  req.method = std::move(method);
  req.url = EndpointURL(endpoint);
  return req;
}

net::Request DeviceSession::NewBaseRequest(std::string method, const DevicePath& path) const {
  if (path.Refusal()) return refusedRequest(std::move(method), path);
  net::Request req;
  req.method = std::move(method);
  req.url = baseUrl_ + path.Text();
  return req;
}

util::Result<net::Request> DeviceSession::NewLinkRequest(std::string method, std::string_view link) const {
  // Appended to "scheme://host:port", anything but a path would change the host (an "@" after
  // the port starts a user part): the token would leave the device.
  if (link.empty() || link.front() != '/') {
    return util::Error::New("The device gave a download link that is no path on the device: \"" + std::string(link) +
                            "\"");
  }
  net::Request req;
  req.method = std::move(method);
  req.url = baseUrl_ + std::string(link) + "&tokenid=" + net::QueryEscape(token_);
  return req;
}

util::Result<net::Response> DeviceSession::Send(const net::Request& request) const {
  // The refusal of a path is shown where its request would have gone.
  if (request.refusal) return logging::ShowRefusal(request.refusal);
  return net::Do(request);
}

}  // namespace zarn::session

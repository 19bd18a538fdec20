/*
 * Builds a device request from the active profile, sends it and turns a 401 or 500 reply into an
 * error kind.
 */
#include "dispatch/device_request.hpp"

#include "config/config_manager.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"

namespace zarn::dispatch {

net::Request NewDeviceRequest(const config::ConfigManager& cfg, const std::string& method,
                              const std::string& endpoint) {
  net::Request req;
  req.method = method;
  // The three parts are joined as they are, with no separator added.
  req.url = cfg.GetURL() + cfg.GetAPIPrefix() + endpoint;
  req.headers = {{"X-Token-Id", cfg.GetAuthToken()}};
  return req;
}

net::Response SendOrCheck(const net::Request& request) {
  auto resp = net::Do(request);
  logging::check(resp.error());
  return std::move(*resp);
}

util::Error StatusError(const net::Response& response) {
  if (response.status == 401) return NewAuthenticationError();
  if (response.status == 500) {
    return NewServer500Error(static_cast<int>(response.status), response.ContentType(), response.body);
  }
  // A 404 or 503 also ends here, so no error does not mean success.
  return {};
}

}  // namespace zarn::dispatch

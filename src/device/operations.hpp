#pragma once
// The application, service and layer operations that other handlers run as steps (install, run,
// reinstall, the dependency resolution, the portal install and the layered install). Each sends
// its request, maps the reply status by the convention of dispatch/status.hpp and prints what
// the user sees. A transport failure is a logging::Unexpected error, returned.
#include <string>

#include "device/api/requests.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// Uploads the package file appArchive (streamed, never read whole) to endPoint as the object
// appid, after obtaining a fresh token (the new token is stored and sent). 200 and 201 print
// "Installation Successful. <noun> is available at : <Content-Location> " and the reply body;
// other statuses as the convention says. Errors: the sniffing error (nothing sent, no token
// asked for), the token service's error, AuthenticationError on 401 (also right after the fresh
// token), Server500Error on 500. A file that cannot be opened is an Unexpected error.
util::Error AppOrServiceInstallRequest(config::ConfigManager& cfg, const std::string& endPoint,
                                       const std::string& appArchive, const std::string& appid,
                                       const std::string& msgString);

// The options of an activation (no other state action reads any).
struct ActivateOptions {
  std::string payload;                     // path of the activation payload file; empty: none
  std::string dockerOpts;                  // Docker run-time options
  bool disableAutoInstanceDelete = false;  // do not add "--rm"
  bool debug = false;                      // "X-DebugMode" "on"
};

// The target's state action ("start", "stop", "restart", "status", "activate", "deactivate")
// on its kind's object id. Activation reads the payload file with ReadPayloadFile (a file that
// cannot be read or is above 64 MiB, or holds no JSON object, stops it before anything is sent,
// with its message and error) and merges the run-time options into it; other actions send no
// body.
util::Error AppOrServiceStatusHandler(config::ConfigManager& cfg, const Target& target, const std::string& id,
                                      const ActivateOptions& options);

// Sends the state action status_cmd ("start", "activate", ...) for appid with payload as the
// body (empty: none), and "X-DebugMode" when debugmode. 200 prints "<noun> <id> is <body>".
// Errors for 401 and 500, and the Unexpected error of a failed connection.
util::Error SendApporServiceRequest(config::ConfigManager& cfg, const std::string& payload, const std::string& endPoint,
                                    bool debugmode, const std::string& msgString, const std::string& appid,
                                    const std::string& status_cmd);

// The info request of the kind's endpoint for id; the reply whatever its status. A transport
// failure is returned as it came (a net::TransportError).
util::Result<net::Response> GetAppOrServiceInfoResp(config::ConfigManager& cfg, Kind kind, const std::string& id);

// Removes the application or service id. 200 prints "Successfully
// uninstalled app  <id>", 404 the not-found line. Errors only for 401 and 500.
util::Error UninstallAppOrService(config::ConfigManager& cfg, Kind kind, const std::string& id);

// Uploads one layer archive (PUT "layer_reg", streamed from the file). No error after 200 and 201
// (the reply printed) and after any status but 401 and 500 (the status line printed);
// AuthenticationError on 401; Server500Error on 500; "Specified archive not found! : <path>" for
// a path that does not exist (nothing sent). An unreadable archive is an Unexpected error.
util::Error AddLayer(config::ConfigManager& cfg, const std::string& archive);

}  // namespace zarn::device

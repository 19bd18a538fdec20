#pragma once
// The requests of the application and service handlers and the decoding of their replies. One
// handler serves both kinds; the kind its row binds chooses the endpoint and the noun. Nothing
// here prints; what goes wrong is logged or returned.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "session/device_session.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::device {

// The two kinds of object that the application and service commands address; each row binds the
// kind (or the Target) that its handler sends to.
enum class Kind { Application, Service };

// The endpoint word and the noun of a kind.
struct AppOrServiceContext {
  std::string endPoint;   // "apps", "connectors" (under the old API prefix) or "service-bundles"
  std::string msgString;  // "App" or "Service"
};

// The one place that turns a kind into its endpoint and noun; everything that addresses an
// application or a service asks here. The endpoint words are the configuration's
// (GetAppsEndpointName: "connectors" while the active profile's API prefix is the old
// "/api/v1/", else "apps"; GetServicesEndpointName: "service-bundles"). Never fails.
AppOrServiceContext ContextOf(const config::ConfigManager& cfg, Kind kind);

// One action on an object of a kind: a state action ("start", "stop", "restart", "status",
// "activate", "deactivate") or the access a console command asks for ("console", "session").
struct Target {
  Kind kind = Kind::Service;
  std::string action;
};

// The MIME type sniffed from the first 512 bytes of the file. On failure the failing step is
// logged at error level ("Unable to get file size to determine content type", "unable to open
// file <path>" or "unable to read file <path>") and its error returned.
util::Result<std::string> DetectContentType(const std::string& file);

// A request whose body is streamed from the file (never read into memory), with contentType
// (DetectContentType's) as "Content-Type"; the reply time-out waits from the body's last byte.
net::Request NewFileRequest(const session::DeviceSession& session, std::string method,
                            const session::DevicePath& endpoint, const std::string& file,
                            const std::string& contentType);

// The streamed package upload: POST to the endpoint with the file as the body (NewFileRequest),
// "X-Connector-Id" with the id, and the session's token.
net::Request NewUploadRequest(const session::DeviceSession& session, const std::string& endPoint,
                              const std::string& appArchive, const std::string& contentType, const std::string& appid);

// POST "<endpoint>/<id>/state?action=<action>" with the payload as the body, byte for byte;
// "Content-Type" "application/json" only with a payload, "X-DebugMode" "on" only with
// debugmode.
net::Request NewStateRequest(const session::DeviceSession& session, const std::string& endPoint,
                             const std::string& appid, const std::string& action, const std::string& payload,
                             bool debugmode);

// Merges Docker run-time options into an activation payload: the payload's "startup" object
// gets (or extends, after one blank) its text member "runtime_options". Empty options give the
// payload unchanged; so does a "startup" that is no object (logged at debug level). Otherwise
// the result is the whole object encoded again, compact, members in key order, integers with
// all their digits. A payload that is no JSON object is an error.
util::Result<std::string> updateActivationPayload(const std::string& payload, const std::string& dockerOpt);

// The run-time options of an activation: dockerOpts with "--rm" appended (after one blank)
// unless disableAutoDelete or it already contains "--rm" anywhere. With disableAutoDelete and
// "--rm" in the options the warning "WARNING --rm is part of runtime options and it will auto
// delete container instance" is logged.
std::string ActivationRuntimeOptions(const std::string& dockerOpts, bool disableAutoDelete);

// One element of the list of installed applications or services.
struct InstalledEntry {
  std::string id;
  std::string state;
};
// The list reply: a JSON array (null: empty) of objects with the texts "id" and "state". A body
// that is no JSON array is a decoding error (DecodeError); an element of another shape is a
// plain error.
util::Result<std::vector<InstalledEntry>> DecodeInstalledList(std::string_view body);

// One element of the cartridge list, each member as it is shown: a text as it is, a missing
// member or null as empty text, another value in its plain form (PlainValue).
struct CartridgeEntry {
  std::string id;
  std::string name;
  std::string description;
};
// The cartridge list: a JSON array (null: empty). A body that holds no array is a DecodeError;
// an element that is no object shows with empty members.
util::Result<std::vector<CartridgeEntry>> DecodeCartridgeList(std::string_view body);

// One metric of an application: its unit and its current value as it is printed.
struct Metric {
  std::string name;  // "memory", "cpu", "network" or "disk"
  std::string unit;
  std::string current;  // a number in its default form, a text as it is
};
struct AppMetrics {
  std::string appId;
  std::string status;
  std::vector<Metric> metrics;  // in the order memory, cpu, network, disk
};
struct MetricsReply {
  std::string hostId;
  std::vector<AppMetrics> usage;
};
// The metrics reply. A body that is no JSON is a DecodeError; a reply of another shape (no
// "resource_usage" array, a record or metric that is no object, texts that are none) is a plain
// error, so that nothing is printed of it.
util::Result<MetricsReply> DecodeMetrics(std::string_view body);

// A reply body that is no JSON (or not the JSON value asked for): such replies end the command
// as unexpected (logging::FailUnexpected), unlike replies of the wrong shape.
class DecodeError : public util::ErrorInfo {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace zarn::device

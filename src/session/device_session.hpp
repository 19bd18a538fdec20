#pragma once
// The device session: the one place that turns the active profile into device addresses and
// sends device requests. A handler builds one per run from the ConfigManager it was given,
// builds its requests from it, sends them through it and maps the reply status itself (see
// status.hpp for the application and service convention):
//
//   auto session = session::DeviceSession::FromProfile(cfg);
//   auto req = session.NewRequest("GET", session::DevicePath(endPoint).Segment(id).Fixed("/metrics"));
//   auto resp = session.Send(req);
//   if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
//   if (util::Error err = session::HandleReplyStatus(*resp, {200}, session::NotFound{msgString, id})) return err;
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::session {

// A path below the API prefix (or below the base URL), made of fixed text and escaped values.
// Values from the user or the device go in only through Segment and Query, so an id holding
// "/", "?" or "%" stays one segment:
//
//   DevicePath("apps").Segment("my app").Fixed("/state").Query("action", "start")
//     -> "apps/my%20app/state?action=start"
class DevicePath {
 public:
  // Fixed text as it is: an endpoint word such as "apps", "platform/sysinfo" or "tokenservice".
  DevicePath(const char* fixed) : text_(fixed) {}  // NOLINT: literals convert on purpose
  explicit DevicePath(std::string fixed) : text_(std::move(fixed)) {}

  // Appends "/" and the value escaped as one path segment (net::PathSegmentEscape). A value of
  // ".", ".." or nothing names no resource below the path (resolved or dropped on the way, the
  // request would reach the collection or its parent), nor does one whose parts separated by "/"
  // or "\" hold "." or ".." (a device or proxy that decodes "%2F" before it routes resolves them,
  // and one that reads "\" as "/" resolves the others): the path keeps CheckSegment's refusal
  // (Refusal), unshown, so that no request is sent to it; nothing is printed here. A request
  // that means the collection is built without the segment.
  DevicePath& Segment(std::string_view value);
  // Appends "/" and a path of several segments, each escaped as Segment does and the "/"
  // between them kept: "/logs/a b" gives "//logs/a%20b", "" gives "/" (empty segments stay). A
  // "." or ".." segment (or part between backslashes) would climb out of what the path names,
  // once resolved on the way: the path keeps the refusal of the whole path given, as Segment
  // keeps a refused value's.
  DevicePath& Segments(std::string_view path);
  // Appends fixed text as it is ("/state", "/package"); never a value that comes from outside.
  DevicePath& Fixed(std::string_view text);
  // Appends "?" (or "&" once the path holds a query), the name, "=" and the value escaped as a
  // form value (blank as "+").
  DevicePath& Query(std::string_view name, std::string_view value);

  // The logging::UnshownRefusal of the first refused segment; none for a path that names what
  // it was built for. DeviceSession's requests carry it, so that Send shows it and returns it
  // unsent; a handler that stops before any request returns it and the dispatcher shows it.
  const util::Error& Refusal() const { return refusal_; }

  // The path as text, a refused one's too: a caller that sends to it otherwise than through a
  // request of DeviceSession or the gateway returns Refusal first.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  util::Error refusal_;
};

// None for a value that Segment takes. For ".", "..", an empty value or one whose parts between
// "/" or "\" hold "." or ".." a logging::UnshownRefusal (status 1) whose line is "Refused the id or
// name "<value>": ...", printed by nobody yet (logging::ShowRefusal shows it; the dispatcher
// does for a handler that returns it). A handler that sends other requests before it puts the
// value into a path calls it first and returns the refusal.
util::Error CheckSegment(std::string_view value);

class DeviceSession {
 public:
  // The active profile's base URL (GetURL: scheme, host, port, IPv6 in brackets), API prefix
  // and token as they are now. A token refreshed later (HandleAuthError) is not seen: build a
  // new session after a refresh.
  static DeviceSession FromProfile(const config::ConfigManager& cfg);
  DeviceSession(std::string baseUrl, std::string apiPrefix, std::string token);

  const std::string& BaseURL() const { return baseUrl_; }
  const std::string& APIPrefix() const { return apiPrefix_; }
  // The token, for the rare request that carries it in its body (the certificate import form).
  const std::string& Token() const { return token_; }

  // Base URL + API prefix + endpoint: the address of an endpoint, for requests and messages.
  std::string EndpointURL(const DevicePath& endpoint) const;

  // A request to an endpoint under the API prefix with the token in "X-Token-Id". The caller
  // adds a body, further headers and options (dump, downloadTo) before sending. The requests
  // built from a refused path carry its refusal (net::Request::refusal): Send returns it.
  net::Request NewRequest(std::string method, const DevicePath& endpoint) const;
  // The same address without "X-Token-Id": the token service and the API-prefix probe.
  net::Request NewAnonymousRequest(std::string method, const DevicePath& endpoint) const;
  // A request to a path directly under the base URL, without API prefix and without
  // "X-Token-Id" (the certificate import, "/admin/import/certificate/", whose form holds the
  // token). The path begins with "/".
  net::Request NewBaseRequest(std::string method, const DevicePath& path) const;
  // A request to a link that the device gave (a log-file download): base URL + link +
  // "&tokenid=" + the token escaped as a query value; no "X-Token-Id". The link must be a path
  // on this device that already holds a query; a link that does not begin with "/" (an
  // absolute address, "@host", an empty text) is refused with an error, so the token never
  // goes to another host.
  util::Result<net::Request> NewLinkRequest(std::string method, std::string_view link) const;

  // Sends the request and returns the reply whatever its status, a 3xx included (never
  // followed): the caller's status handling decides. A transport failure is a
  // net::TransportError; the caller decides whether it ends the command as unexpected. A request
  // built from a refused path is not sent: its refusal is shown (logging::ShowRefusal) and its
  // logging::Refused error comes back.
  util::Result<net::Response> Send(const net::Request& request) const;

 private:
  std::string baseUrl_;
  std::string apiPrefix_;
  std::string token_;
};

}  // namespace zarn::session

#pragma once
// The error kinds of device, portal and gateway requests. Callers test the kind
// (err.Is<AuthenticationError>()), never the text.
#include <string>

#include "logging/outcome.hpp"
#include "util/error.hpp"

namespace zarn::dispatch {

// A device answered 401: the dispatcher refreshes the token and runs the handler once more.
// Every step hands it up untouched (logging::ForDispatcher).
class AuthenticationError : public logging::ForDispatcher {
 public:
  std::string Text() const override;
};

// The Vund portal answered 401.
class VundPortalAuthneticationError : public util::ErrorInfo {
 public:
  std::string Text() const override;
};

// The north-bound gateway answered 401 (the stored gateway token is cleared first); not retried.
class AccessTokenError : public util::ErrorInfo {
 public:
  std::string Text() const override;
};

// A device answered 500. Holds the reply; its text is "Error. Server returned <status>", followed,
// when the Content-Type is exactly "application/json", by a line end and the body re-encoded with
// sorted keys and one blank per level (or the decoding error when the body is no JSON).
class Server500Error : public util::ErrorInfo {
 public:
  Server500Error(int status, std::string contentType, std::string body);
  std::string Text() const override { return text_; }
  int Status() const { return status_; }
  const std::string& ContentType() const { return contentType_; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string contentType_;
  std::string body_;
  std::string text_;
};

util::Error NewAuthenticationError();
util::Error NewVundPortalAuthneticationError();
util::Error NewAccessTokenError();
util::Error NewServer500Error(int status, std::string contentType, std::string body);

}  // namespace zarn::dispatch

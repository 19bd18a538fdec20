/*
 * Gives the error kinds their fixed texts and builds the text of a 500 once, in the constructor,
 * which appends the re-encoded body or the reason why it cannot be shown.
 */
#include "dispatch/errors.hpp"

#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::dispatch {

std::string AuthenticationError::Text() const { return "Cannot authenticate with Velk. Recheck your credentials."; }

std::string VundPortalAuthneticationError::Text() const {
  return "Cannot authenticate with Vundportal. Recheck your credentials.";
}

std::string AccessTokenError::Text() const { return "Invalid Access token. Please retry! "; }

Server500Error::Server500Error(int status, std::string contentType, std::string body)
    : status_(status), contentType_(std::move(contentType)), body_(std::move(body)) {
  text_ = "Error. Server returned " + std::to_string(status_);
  // A parameter such as a character set makes the type differ: the reply is then not shown.
  if (contentType_ != "application/json") return;
  // Reads the member, since the parameter body was moved from in the initialiser list.
  auto value = util::DecodeFirstJsonValue(body_);
  if (!value) {
    text_ += "\n" + value.error().Text();
    return;
  }
  // A body that decodes but cannot be encoded leaves the encoder's error text in its place.
  auto encoded = util::MarshalJsonIndent(*value, "", " ");
  text_ += "\n" + (encoded ? *encoded : encoded.error().Text());
}

// The factories wrap each kind in a util::Error, whose Is<> the dispatcher tests.
util::Error NewAuthenticationError() { return util::Error::Make<AuthenticationError>(); }
util::Error NewVundPortalAuthneticationError() { return util::Error::Make<VundPortalAuthneticationError>(); }
util::Error NewAccessTokenError() { return util::Error::Make<AccessTokenError>(); }
util::Error NewServer500Error(int status, std::string contentType, std::string body) {
  return util::Error::Make<Server500Error>(status, std::move(contentType), std::move(body));
}

}  // namespace zarn::dispatch

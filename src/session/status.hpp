#pragma once
// The reply-status convention shared by the application and service handlers (and the
// cartridge, layer, network and bridge handlers that follow it): each handler names its own
// success statuses and, where it addresses one object, the noun and id of its not-found line.
#include <optional>
#include <string>
#include <vector>

#include "logging/outcome.hpp"
#include "net/http_client.hpp"
#include "util/error.hpp"

namespace zarn::session {

// The object of a handler that addresses one: 404 prints "Error. <noun> <id> not found!".
struct NotFound {
  std::string noun;  // "App", "Service", or a fixed noun such as "Bridge"
  std::string id;
};

// The device refused one request: the line saying so was shown (HandleReplyStatus) or only
// debug lines were logged (platform::ProcessErrorCodes). A logging::StepRefused (status 1; the
// command finishes as one that ran through).
class RequestRefused : public logging::StepRefused {
 public:
  using logging::StepRefused::StepRefused;
};

// For a command of several requests (steps, a walk of pages, a run of diagnostics) that goes on
// after the device refused one of them, as a command of one request would have ended:
//
//   KeptRefusal kept;
//   if (util::Error err = kept.Keep(step())) return err;  // any other error
//   ...
//   return kept.Kept();  // at the command's end
using KeptRefusal = logging::KeptFailure<RequestRefused>;

// Maps the reply status: a success status -> none; 401 -> dispatch::AuthenticationError; 500 ->
// dispatch::Server500Error (carrying the reply); 404 with notFound -> the line "Error. %s %s not
// found!\n"; any other status (a 3xx or a 404 without notFound included) -> the line "Error
// processing command. Server returned " and the status (two blanks before it). A line is shown
// through logging::Refuse (standard output, or the report in non-interactive mode) and
// comes back as a RequestRefused.
//
//   if (util::Error err = HandleReplyStatus(*resp, {200}, NotFound{msgString, id})) return err;
util::Error HandleReplyStatus(const net::Response& reply, const std::vector<long>& successStatuses,
                              const std::optional<NotFound>& notFound = std::nullopt);

}  // namespace zarn::session

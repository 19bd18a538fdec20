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

struct ReplyStatus {
  // The status is one of the handler's success statuses: go on with the reply.
  bool success = false;
  // When not success: dispatch::AuthenticationError on 401, dispatch::Server500Error (carrying the reply) on 500,
  // otherwise a StatusRefused whose line was printed.
  util::Error error;
};

// The device answered with a status that the handler does not take, and the line saying so was
// printed: a logging::Failed (status 1; the command finishes as one that ran through).
class StatusRefused : public logging::Failed {
 public:
  using logging::Failed::Failed;
};

// For a command that runs operations as steps and goes on after the device refused one of them.
using KeptStatusRefusal = logging::KeptFailure<StatusRefused>;

// Maps the reply status: a success status -> success; 401 -> dispatch::AuthenticationError; 500 ->
// dispatch::Server500Error; 404 with notFound -> prints "Error. %s %s not found!\n"; any other status
// (a 3xx or a 404 without notFound included) -> prints the line "Error processing command.
// Server returned " and the status (two blanks before it) and a StatusRefused (the report marked
// failed). Prints to standard output only.
//
//   auto st = HandleReplyStatus(*resp, {200}, NotFound{msgString, id});
//   if (!st.success) return st.error;
ReplyStatus HandleReplyStatus(const net::Response& reply, const std::vector<long>& successStatuses,
                              const std::optional<NotFound>& notFound = std::nullopt);

}  // namespace zarn::session

#include "session/status.hpp"

#include <algorithm>
#include <cstdint>

#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "util/format.hpp"

namespace zarn::session {

ReplyStatus HandleReplyStatus(const net::Response& reply, const std::vector<long>& successStatuses,
                              const std::optional<NotFound>& notFound) {
  if (std::find(successStatuses.begin(), successStatuses.end(), reply.status) != successStatuses.end()) {
    return {true, {}};
  }
  switch (reply.status) {
    case 401:
      return {false, dispatch::NewAuthenticationError()};
    case 500:
      return {false, dispatch::NewServer500Error(static_cast<int>(reply.status), reply.ContentType(), reply.body)};
    case 404:
      if (notFound) {
        util::Printf("Error. %s %s not found!\n", notFound->noun, notFound->id);
        logging::MarkCommandFailed();
        return {};
      }
      break;
    default:
      break;
  }
  util::Println("Error processing command. Server returned ", static_cast<int64_t>(reply.status));
  logging::MarkCommandFailed();
  return {};
}

}  // namespace zarn::session

/*
 * Maps a reply's status to an error in one pass: the caller's success list first, then the
 * statuses with errors of their own, then a general refusal line.
 */
#include "session/status.hpp"

#include <algorithm>
#include <cstdint>

#include "dispatch/errors.hpp"
#include "util/format.hpp"

namespace zarn::session {

util::Error HandleReplyStatus(const net::Response& reply, const std::vector<long>& successStatuses,
                              const std::optional<NotFound>& notFound) {
  // Since this comes first, a caller may list even 404 or 500 as a success; an empty list accepts
  // nothing.
  if (std::find(successStatuses.begin(), successStatuses.end(), reply.status) != successStatuses.end()) return {};
  switch (reply.status) {
    case 401:
      return dispatch::NewAuthenticationError();
    case 500:
      return dispatch::NewServer500Error(static_cast<int>(reply.status), reply.ContentType(), reply.body);
    case 404:
      if (notFound) {
        return logging::Refuse<RequestRefused>(
            util::Sprintf("Error. %s %s not found!\n", notFound->noun, notFound->id));
      }
      // Without notFound a 404 gets the general line below.
      break;
    default:
      break;
  }
  return logging::Refuse<RequestRefused>(
      util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(reply.status)));
}

}  // namespace zarn::session

#include "session/status.hpp"

#include <algorithm>
#include <cstdint>

#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "util/format.hpp"

namespace zarn::session {
namespace {

util::Error statusRefused(std::string line) { return util::Error::Make<StatusRefused>(std::move(line)); }

}  // namespace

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
        return {false, statusRefused(util::Sprintf("Error. %s %s not found!", notFound->noun, notFound->id))};
      }
      break;
    default:
      break;
  }
  std::string line = util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(reply.status));
  util::Print(line);
  line.pop_back();
  return {false, statusRefused(std::move(line))};
}

}  // namespace zarn::session

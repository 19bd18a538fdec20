#include "platform/gateway/rest.hpp"

#include "dispatch/errors.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace zarn::platform::gateway {
namespace {

// Replies of the gateway kept in memory: as much as the client keeps of any reply.
constexpr uint64_t MAX_REPLY = uint64_t{256} << 20;

}  // namespace

std::string URL(const config::ConfigManager& cfg, const session::DevicePath& path) {
  return cfg.GetMiddlewareUrl() + path.Text();
}

net::Request NewRequest(const config::ConfigManager& cfg, std::string method, const session::DevicePath& path) {
  net::Request req;
  req.method = std::move(method);
  // A refused path's request goes nowhere: Send hands its refusal back unsent.
  if (path.Refusal()) {
    req.refusal = path.Refusal();
    return req;
  }
  req.url = URL(cfg, path);
  req.headers.emplace_back("Authorization", "Bearer " + cfg.GetMiddleware().mw_access_token);
  return req;
}

util::Result<net::Response> Send(net::Request request) {
  // A success body comes through onData, so that a reply that breaks off after its head is told
  // apart from one that never came.
  std::string body;
  bool started = false;
  request.onData = [&](std::string_view bytes) {
    started = true;
    if (body.size() + bytes.size() > MAX_REPLY) return false;
    body.append(bytes);
    return true;
  };
  // The refusal of a path is shown where its request would have gone.
  if (request.refusal) return logging::ShowRefusal(request.refusal);
  auto resp = net::Do(request);
  if (!resp && started) return logging::Refuse(util::Sprintln(resp.error().Text()));
  if (!resp) return logging::FailUnexpected(resp.error());
  if (resp->status >= 200 && resp->status < 300) resp->body = std::move(body);
  return std::move(*resp);
}

util::Error SetMiddlewareAccessToken(config::ConfigManager& cfg, const std::string& token) {
  config::Middleware m = cfg.GetMiddleware();
  m.mw_access_token = token;
  return logging::FailUnexpected(cfg.SetMiddleware(m));
}

util::Error RejectToken(config::ConfigManager& cfg) {
  if (util::Error failed = SetMiddlewareAccessToken(cfg, "")) return failed;
  return dispatch::NewAccessTokenError();
}

util::Error PrintUnexpected(const net::Response& reply) {
  util::Error refused = logging::Refuse<logging::StepRefused>(
      util::Sprintln("Error processing command. Server returned ", static_cast<int64_t>(reply.status)));
  if (util::Error failed = logging::FailUnexpected(util::PrettyPrintHttpResponse(reply.body))) return failed;
  return refused;
}

util::Error HandleStatus(config::ConfigManager& cfg, const net::Response& reply, const std::vector<long>& successes) {
  for (long s : successes) {
    if (reply.status == s) return {};
  }
  if (reply.status == 401) {
    logging::ShowRefusalLine("Bearer Access token is invalid\nPlease retry the same function\n");
    return RejectToken(cfg);
  }
  if (reply.status == 500) {
    return dispatch::NewServer500Error(static_cast<int>(reply.status), reply.ContentType(), reply.body);
  }
  return PrintUnexpected(reply);
}

}  // namespace zarn::platform::gateway

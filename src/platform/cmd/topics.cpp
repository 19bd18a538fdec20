// The messaging topic handlers of their own: topic creation (deletion and the REST publish are
// provisioning handlers on the topic keys).
#include "dispatch/keys.hpp"
#include "platform/cmd/tables.hpp"
#include "platform/gateway/rest.hpp"
#include "util/format.hpp"

namespace zarn::platform::cmd {
namespace {

using dispatch::CommandContext;
using dispatch::DevicePath;
namespace keys = dispatch::keys;

// The words of the key from the fourth up to, not including, the last, joined by "/"
// ("service-infrastructure-messaging-topics-create" -> "topics"); the topic is one more segment.
std::string topicKindPath(std::string_view key) {
  std::vector<std::string_view> w;
  for (size_t start = 0;;) {
    const size_t dash = key.find('-', start);
    w.push_back(key.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string out;
  for (size_t i = 3; i + 1 < w.size(); ++i) {
    if (!out.empty()) out += "/";
    out += w[i];
  }
  return out;
}

util::Error createTopic(CommandContext& ctx, config::ConfigManager& cfg) {
  DevicePath path(topicKindPath(ctx.Name()));
  path.Segment(ctx.Arg(0));
  net::Request req = gateway::NewRequest(cfg, "POST", path);
  req.headers.emplace_back("Content-Type", "application/json");
  util::Println("Sending HTTP request to  - ", req.url);
  net::Response resp = gateway::Send(req);
  auto st = gateway::HandleStatus(cfg, resp, {200, 201});
  if (!st.success) return st.error;
  util::Println("Successfully added Topic");
  util::Println(resp.body);
  return {};
}

}  // namespace

dispatch::HandlerTable TopicRows() {
  return {
      {keys::SERVICE_INFRASTRUCTURE_MESSAGING_TOPICS_CREATE, createTopic, dispatch::Needs::Gateway},
  };
}

}  // namespace zarn::platform::cmd

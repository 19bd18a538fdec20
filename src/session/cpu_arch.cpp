#include "session/cpu_arch.hpp"

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::session {

std::string GetCpuArchitectureFromVelk(const DeviceSession& session) {
  net::Request req = session.NewRequest("GET", "platform/sysinfo");
  req.dump = false;
  auto resp = session.Send(req);
  logging::check(resp.error());
  if (resp->status != 200) return "";
  try {
    auto parsed = util::ParseJson(resp->body);
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    nlohmann::json info = std::move(*parsed);
    if (!info.is_object()) throw std::runtime_error("system information is not a JSON object");
    if (!info.contains("cpu") || info["cpu"].is_null()) return "";
    const auto& cpu = info["cpu"];
    if (!cpu.is_object()) throw std::runtime_error("member \"cpu\" is not an object");
    if (!cpu.contains("cpu_arch") || cpu["cpu_arch"].is_null()) return "";
    if (!cpu["cpu_arch"].is_string()) throw std::runtime_error("member \"cpu.cpu_arch\" is not a text");
    return cpu["cpu_arch"].get<std::string>();
  } catch (const std::exception& e) {
    util::Println(std::string(e.what()));
    return "";
  }
}

void StoreCpuArchitecture(config::ConfigManager& cfg) {
  cfg.StoreCpuArchitecture(GetCpuArchitectureFromVelk(DeviceSession::FromProfile(cfg)));
}

}  // namespace zarn::session

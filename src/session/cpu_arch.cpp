/*
 * Asks the device for its CPU architecture and saves the answer in the active profile. Only a
 * failed request stops the storing; an unusable reply becomes empty text and replaces whatever was
 * stored before.
 */
#include "session/cpu_arch.hpp"

#include <nlohmann/json.hpp>

#include "config/config_manager.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "util/format.hpp"
#include "util/json_reindent.hpp"

namespace zarn::session {

util::Result<std::string> GetCpuArchitectureFromVelk(const DeviceSession& session) {
  net::Request req = session.NewRequest("GET", "platform/sysinfo");
  req.dump = false;
  auto resp = session.Send(req);
  if (!resp) return logging::FailUnexpected(resp.error());
  if (resp->status != 200) return std::string();
  // The throws below serve as jumps to the one handler that prints the reason; absent or null
  // members return quietly instead.
  try {
    auto parsed = util::ParseJson(resp->body);
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    nlohmann::json info = std::move(*parsed);
    // Without this test a list would pass as a missing "cpu", because contains is false for
    // anything but an object.
    if (!info.is_object()) throw std::runtime_error("system information is not a JSON object");
    if (!info.contains("cpu") || info["cpu"].is_null()) return std::string();
    const auto& cpu = info["cpu"];
    if (!cpu.is_object()) throw std::runtime_error("member \"cpu\" is not an object");
    // The contains test must come first: reading an absent key through a const reference is
    // undefined in nlohmann::json.
    if (!cpu.contains("cpu_arch") || cpu["cpu_arch"].is_null()) return std::string();
    if (!cpu["cpu_arch"].is_string()) throw std::runtime_error("member \"cpu.cpu_arch\" is not a text");
    return cpu["cpu_arch"].get<std::string>();
  } catch (const std::exception& e) {
    util::Println(std::string(e.what()));
    return std::string();
  }
}

util::Error StoreCpuArchitecture(config::ConfigManager& cfg) {
  auto arch = GetCpuArchitectureFromVelk(DeviceSession::FromProfile(cfg));
  if (!arch) return arch.error();
  return logging::FailUnexpected(cfg.StoreCpuArchitecture(*arch));
}

}  // namespace zarn::session

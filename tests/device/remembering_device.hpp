#pragma once
// A fake device that keeps what it was told, for the dispatcher's rerun after a 401: the state of
// every application and service id (uploads, state changes, removals; "platform/capability" lists
// the services), a token service that gives "fresh-1", "fresh-2", ..., and one step answered 401
// a number of times before it is taken. As a device does, it answers 409 to an upload of an id it
// holds and to a state change that the id's state does not allow. A test reads back which changes
// the device took, and whether those after the 401 carried a token given after it.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/device_fixture.hpp"
#include "fakes/device_env.hpp"

namespace zarn::device::testing {

class RememberingDevice {
 public:
  // refused: the step ("upload p1", "activate a1", "start p1", "deactivate a1", "remove a1")
  // answered 401 the first `times` times it comes; any other step is taken.
  RememberingDevice(fakes::FakeServer& device, std::string refused, int times = 1)
      : refused_(std::move(refused)), times_(times) {
    using fakes::DeviceEnv;
    using fakes::Reply;
    device.On("POST", DeviceEnv::ApiPath("tokenservice"), [this](const fakes::RecordedRequest&) {
      std::lock_guard<std::mutex> hold(mu_);
      return Reply::Json(200, R"({"token":{"id":"fresh-)" + std::to_string(++issued_) + R"("}})");
    });
    device.On("GET", DeviceEnv::ApiPath("platform/capability"), [this](const fakes::RecordedRequest&) {
      std::lock_guard<std::mutex> hold(mu_);
      nlohmann::json services = nlohmann::json::array();
      for (const auto& [id, s] : states_) {
        if (s.kind == "service-bundles")
          services.push_back({{"id", id}, {"status", s.state}, {"provides", s.provides}});
      }
      nlohmann::json caps = {{"compute_nodes", {{{"supported_app_types", {"lxc"}}, {"installed_services", services}}}}};
      return Reply::Json(200, caps.dump());
    });
    for (const std::string kind : {"apps", "service-bundles"}) {
      const std::string base = DeviceEnv::ApiPath(kind);
      device.On("POST", base, [this, kind](const fakes::RecordedRequest& r) {
        const std::string id = r.Header("X-Connector-Id");
        return step(
            r, "upload " + id, [&] { return states_.count(id) == 0; },
            [&] {
              states_[id] = {kind, "DEPLOYED", provides_[id]};
            },
            Reply{201, "created", "text/plain", {{"Content-Location", "/" + kind + "/" + id}}});
      });
      device.On("POST", base + "/*", [this, base](const fakes::RecordedRequest& r) {
        const std::string id = idOf(base, r.path);
        const std::string action = r.Param("action");
        static const std::map<std::string, std::string> AFTER = {
            {"activate", "ACTIVATED"}, {"start", "RUNNING"}, {"stop", "STOPPED"}, {"deactivate", "DEPLOYED"}};
        static const std::map<std::string, std::set<std::string>> FROM = {{"activate", {"DEPLOYED"}},
                                                                          {"start", {"ACTIVATED", "STOPPED"}},
                                                                          {"stop", {"RUNNING"}},
                                                                          {"deactivate", {"ACTIVATED", "STOPPED"}}};
        return step(
            r, action + " " + id,
            [&] {
              auto it = states_.find(id);
              return it != states_.end() && FROM.at(action).count(it->second.state) > 0;
            },
            [&] { states_[id].state = AFTER.at(action); }, Reply::Text(200, "done"));
      });
      device.On("GET", base + "/*", [this, base](const fakes::RecordedRequest& r) {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = states_.find(idOf(base, r.path));
        if (it == states_.end()) return Reply::Status(404);
        return Reply::Json(200, nlohmann::json{{"id", it->first}, {"state", it->second.state}}.dump());
      });
      device.On("DELETE", base + "/*", [this, base](const fakes::RecordedRequest& r) {
        const std::string id = idOf(base, r.path);
        return step(
            r, "remove " + id, [] { return true; }, [&] { states_.erase(id); }, Reply::Text(200, "removed"));
      });
    }
  }
  RememberingDevice(const RememberingDevice&) = delete;
  RememberingDevice& operator=(const RememberingDevice&) = delete;

  // The refused step is taken before it is answered 401, as by a proxy in front of the device
  // that authenticates after passing the request on.
  void ActsBeforeRefusing() {
    std::lock_guard<std::mutex> hold(mu_);
    acts_ = true;
  }
  // The step is answered 500, and not taken, the first `times` times it comes.
  void Fails(std::string failing, int times) {
    std::lock_guard<std::mutex> hold(mu_);
    failing_ = std::move(failing);
    failures_ = times;
  }
  // What an upload of the service id provides, as the capability lists it.
  void Provides(const std::string& id, const std::string& service) {
    std::lock_guard<std::mutex> hold(mu_);
    provides_[id] = nlohmann::json::array({{{"id", service}}});
  }
  // An id on the device before the command, in a state.
  void Holds(const std::string& kind, const std::string& id, const std::string& state) {
    std::lock_guard<std::mutex> hold(mu_);
    states_[id] = {kind, state, provides_[id]};
  }
  std::string StateOf(const std::string& id) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = states_.find(id);
    return it == states_.end() ? "" : it->second.state;
  }
  // The steps the device took, in order.
  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> hold(mu_);
    return taken_;
  }
  // How many times it answered 401.
  int Refusals() {
    std::lock_guard<std::mutex> hold(mu_);
    return refusals_;
  }
  // The steps taken after the first 401 with a token given before it (or no token of the
  // service at all).
  std::vector<std::string> TakenWithAnOldToken() {
    std::lock_guard<std::mutex> hold(mu_);
    return stale_;
  }

 private:
  struct State {
    std::string kind;
    std::string state;
    nlohmann::json provides = nlohmann::json::array();
  };

  static std::string idOf(const std::string& base, const std::string& path) {
    std::string rest = path.substr(base.size() + 1);
    return rest.substr(0, rest.find('/'));
  }
  static int tokenNumber(const std::string& token) {
    const std::string prefix = "fresh-";
    if (token.rfind(prefix, 0) != 0) return 0;
    return std::stoi(token.substr(prefix.size()));
  }

  template <class A, class F>
  fakes::Reply step(const fakes::RecordedRequest& r, const std::string& name, A allowed, F take, fakes::Reply reply) {
    std::lock_guard<std::mutex> hold(mu_);
    if (name == refused_ && times_ > 0) {
      --times_;
      if (refusals_++ == 0) issuedAtRefusal_ = issued_;
      if (acts_ && allowed()) {
        take();
        taken_.push_back(name);
      }
      return fakes::Reply::Status(401);
    }
    if (name == failing_ && failures_ > 0) {
      --failures_;
      return fakes::Reply::Json(500, R"({"message":"down"})");
    }
    if (!allowed()) return fakes::Reply::Status(409);
    take();
    taken_.push_back(name);
    if (refusals_ > 0 && tokenNumber(r.Header("X-Token-Id")) <= issuedAtRefusal_) stale_.push_back(name);
    return reply;
  }

  std::mutex mu_;
  std::string refused_;
  int times_;
  bool acts_ = false;
  std::string failing_;
  int failures_ = 0;
  int issued_ = 0;
  int issuedAtRefusal_ = 0;
  int refusals_ = 0;
  std::map<std::string, State> states_;
  std::map<std::string, nlohmann::json> provides_;
  std::vector<std::string> taken_;
  std::vector<std::string> stale_;
};

// A command run against the device, whose step `refused` was answered 401 once or (persists)
// every time: the device took the steps in order, each once (when the 401 stays, those before
// the refused one), the ones after the 401 with the refreshed token. When the 401 stays, the rerun
// ended with 1 and id is left as the refused step found it (nothing taken back); otherwise the
// command succeeded and id runs.
inline void ExpectTakenOnce(RememberingDevice& device, const Outcome& o, std::vector<std::string> steps,
                            const std::string& refused, bool persists, const std::string& id) {
  if (persists) steps.erase(std::find(steps.begin(), steps.end(), refused), steps.end());
  EXPECT_EQ(device.Taken(), steps) << o.out << o.report.dump();
  EXPECT_TRUE(device.TakenWithAnOldToken().empty()) << "the rerun carries the refreshed token";
  ASSERT_TRUE(o.report.is_object()) << o.out;
  if (persists) {
    EXPECT_EQ(o.status, 1) << o.out << o.report.dump();
    EXPECT_EQ(device.Refusals(), 2) << "the first run and the rerun";
    EXPECT_FALSE(o.report["success"].get<bool>());
    EXPECT_EQ(device.StateOf(id), refused.rfind("activate", 0) == 0 ? "DEPLOYED" : "ACTIVATED") << "nothing taken back";
    return;
  }
  EXPECT_EQ(o.status, 0) << o.out << o.report.dump();
  EXPECT_TRUE(o.report["success"].get<bool>()) << o.report.dump();
  EXPECT_TRUE(o.report["errors"].empty()) << o.report.dump();
  EXPECT_EQ(device.StateOf(id), "RUNNING");
}

}  // namespace zarn::device::testing

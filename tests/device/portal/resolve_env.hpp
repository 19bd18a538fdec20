#pragma once
// A test's setting for the dependency resolution: the fake device of fakes::DeviceEnv (token
// service, uploads and state changes answered), a plain-HTTP fake portal whose routes check the
// signature at a fixed clock, a private TMPDIR, and a configuration whose portal profile points
// at the portal. What the device was asked is read back as one event per request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/portal/api/signing.hpp"
#include "device/portal/portal_env.hpp"
#include "fakes/device_env.hpp"
#include "fakes/fake_server.hpp"

namespace zarn::device::portal {

class ResolveEnv {
 public:
  ResolveEnv() : portal_(fakes::FakeServer::Http()) {
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    std::filesystem::create_directory(tmpDir());
    ::setenv("TMPDIR", tmpDir().c_str(), 1);
    oldClock_ = SetPortalClock([] { return TEST_NOW; });
    device().On("POST", fakes::DeviceEnv::ApiPath("tokenservice"),
                fakes::Reply::Json(200, R"({"token":{"id":"fresh"}})"));
    device().On("POST", fakes::DeviceEnv::ApiPath("service-bundles"),
                fakes::Reply{201, "created", "text/plain", {{"Content-Location", "/service-bundles/x"}}});
    device().On("POST", fakes::DeviceEnv::ApiPath("service-bundles/*"), [this](const fakes::RecordedRequest& req) {
      const std::string action = req.Param("action");
      const std::string id = idOfStatePath(req.path);
      if (failing_.count(action + " " + id)) return fakes::Reply::Json(500, R"({"message":"refused"})");
      return fakes::Reply::Text(200, action == "activate" ? "activated" : "started");
    });
    Capability(R"({"compute_nodes": []})");
    cpu_ = "x86_64";
  }
  ~ResolveEnv() {
    portal_.reset();
    SetPortalClock(oldClock_);
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
  }
  ResolveEnv(const ResolveEnv&) = delete;
  ResolveEnv& operator=(const ResolveEnv&) = delete;

  fakes::DeviceEnv& env() { return env_; }
  fakes::FakeServer& device() { return env_.device(); }
  fakes::FakeServer& portal() { return *portal_; }
  std::string tmpDir() const { return env_.home() + "/tmp"; }
  std::string portalBase() const { return "http://127.0.0.1:" + std::to_string(portal_->port()); }

  // The stored CPU architecture of the profile ("x86_64" unless set).
  void StoredCpu(const std::string& cpu) { cpu_ = cpu; }
  // Writes the configuration: the device profile and the portal profile.
  void WriteConfig() const {
    auto c = env_.DefaultConfig();
    c.profiles["default"].cpu_architecture = cpu_;
    auto& v = c.global.vundportalprofile;
    v.vundpip = "127.0.0.1";
    v.vundpport = std::to_string(portal_->port());
    v.vundpapiprefix = TEST_PREFIX;
    v.vundpurlscheme = "http";
    v.vundpaccesskeyid = TEST_KEY_ID;
    v.vundpsecretkey = TEST_SECRET;
    env_.WriteConfig(c);
  }

  // A portal route answering when the signature is right for the URL as sent at the fixed time.
  fakes::Route Signed(fakes::Reply reply) const {
    std::string base = portalBase();
    return [base, reply](const fakes::RecordedRequest& req) {
      const std::string want =
          GetVundportalAuth(base + req.path, FDID, "", PortalKeys{TEST_KEY_ID, TEST_SECRET}, TEST_NOW);
      EXPECT_EQ(req.Header("X-QuarnetZarn-Authorization"), want);
      if (req.Header("X-QuarnetZarn-Authorization") != want) return fakes::Reply::Status(403);
      return reply;
    };
  }
  void PortalList(const std::string& body) { portal().On("GET", LIST_PATH, Signed(fakes::Reply::Json(200, body))); }
  void PortalBundle(const std::string& link, fakes::Reply reply) { portal().On("GET", link, Signed(reply)); }
  void Capability(const std::string& body) {
    device().On("GET", fakes::DeviceEnv::ApiPath("platform/capability"), fakes::Reply::Json(200, body));
  }
  // The state action ("activate", "start") of the service id fails with 500.
  void Fail(const std::string& action, const std::string& id) { failing_.insert(action + " " + id); }

  // What the device was asked, in order: "capability", "sysinfo", "upload <id> <body>" (a body
  // beyond 64 bytes as its size),
  // "activate <id> <body>", "start <id>" (token requests left out).
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    const std::string bundles = fakes::DeviceEnv::ApiPath("service-bundles");
    for (const auto& r : env_.device().Requests()) {
      if (r.path == fakes::DeviceEnv::ApiPath("platform/capability")) {
        out.push_back("capability");
      } else if (r.path == fakes::DeviceEnv::ApiPath("platform/sysinfo")) {
        out.push_back("sysinfo");
      } else if (r.method == "POST" && r.path == bundles) {
        const std::string body = r.body.size() <= 64 ? r.body : "(" + std::to_string(r.body.size()) + " bytes)";
        out.push_back("upload " + r.Header("X-Connector-Id") + " " + body);
      } else if (r.method == "POST" && r.path.rfind(bundles + "/", 0) == 0) {
        const std::string action = r.Param("action");
        out.push_back(action + " " + idOfStatePath(r.path) + (action == "activate" ? " " + r.body : ""));
      }
    }
    return out;
  }

  // What TMPDIR holds now.
  std::set<std::string> TmpEntries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmpDir())) out.insert(e.path().filename().string());
    return out;
  }

  // The body of each service's last activation request, by id.
  std::map<std::string, std::string> LastActivations() {
    std::map<std::string, std::string> out;
    const std::string bundles = fakes::DeviceEnv::ApiPath("service-bundles/");
    for (const auto& r : env_.device().Requests()) {
      if (r.method == "POST" && r.path.rfind(bundles, 0) == 0 && r.Param("action") == "activate") {
        out[idOfStatePath(r.path)] = r.body;
      }
    }
    return out;
  }

 private:
  static std::string idOfStatePath(const std::string& path) {
    const std::string prefix = fakes::DeviceEnv::ApiPath("service-bundles/");
    std::string rest = path.substr(prefix.size());
    return rest.substr(0, rest.find('/'));
  }

  fakes::DeviceEnv env_;
  std::unique_ptr<fakes::FakeServer> portal_;
  std::set<std::string> failing_;
  std::string cpu_;
  std::string oldTmp_;
  Clock oldClock_;
};

// How often part stands in text.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace zarn::device::portal

// The resolution that the install command runs before it installs a package: the package's
// descriptors, the device's services, the source step (a local repository folder or the portal),
// the stored CPU architecture and the walk.
#include "device/portal/resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/portal/resolve_env.hpp"
#include "logging/logger.hpp"
#include "util/archive.hpp"

namespace zarn::device::portal {
namespace {

void writeArchive(const std::string& path, const std::string& descriptor) {
  auto tar = util::TarWriter::CreateFile(path);
  ASSERT_TRUE(tar.ok()) << tar.error().Text();
  util::TarHeader h;
  h.name = "pkg/package.yaml";
  h.size = static_cast<int64_t>(descriptor.size());
  ASSERT_FALSE((*tar)->WriteHeader(h));
  ASSERT_FALSE((*tar)->WriteData(descriptor.data(), descriptor.size()));
  ASSERT_FALSE((*tar)->Close());
}

std::string descriptor(const std::string& name, const std::vector<std::string>& needs, const std::string& provides,
                       bool required) {
  std::string d = "info: {name: " + name + "}\napp:\n  type: paas\n  depends-on:\n    services:\n";
  for (const auto& n : needs) d += "      - {id: " + n + ", required: " + (required ? "true" : "false") + "}\n";
  if (!provides.empty()) d += "service-bundle: {provides: [{id: " + provides + "}]}\n";
  return d;
}

TEST(ResolveForInstall, SourcesAndWalk) {
  // %size: the size of the provider's archive.
  struct Case {
    const char* name;
    std::vector<std::string> needs;
    bool required;
    bool localRepo;
    std::string capability;
    int status;  // -1: returned
    std::vector<std::string> events;
    std::vector<std::string> lines;  // printed, in this order
    size_t portalRequests;
  };
  const std::string NONE = R"({"compute_nodes": []})";
  const std::string RUNNING = R"({"compute_nodes": [{"installed_services": [
      {"id": "dev", "status": "RUNNING", "provides": [{"id": "s1"}]}]}]})";
  const std::vector<Case> cases = {
      {"a provider from the local folder",
       {"s1"},
       true,
       true,
       NONE,
       -1,
       {"capability", "sysinfo", "upload p1 (%size bytes)", "activate p1 ", "start p1"},
       {"Searching the specified local repo for the dependencies..\n", "Unpacking  p1.tar\n", "|_root\n", "|_|_p1\n",
        "Installing the service  p1\n", "Resolved status of  p1  -  true\n"},
       0},
      {"a required dependency found nowhere",
       {"s9"},
       true,
       true,
       NONE,
       1,
       {"capability"},
       {"The service,  s9  is required but not found anywhere.\n", "There are unfound required dependencies\n",
        "Aborting App installation\n"},
       0},
      {"one not required is named and the walk stops at it",
       {"s9"},
       false,
       true,
       NONE,
       1,
       {"capability", "sysinfo"},
       {"The service,  s9  is not found in Velk/Vundportal/Localrepository.\n",
        "But is not required. Continuing App installation..\n",
        "Service Dependency  s9  not found. Please specify and install again\n"},
       0},
      {"everything provided: no source is asked",
       {"s1"},
       true,
       false,
       RUNNING,
       -1,
       {"capability", "sysinfo"},
       {"|_root\n"},
       0},
      {"the portal asked for what is missing",
       {"s1"},
       true,
       false,
       NONE,
       1,
       {"capability", "sysinfo"},
       {"Checking vund portal for the dependencies that are not in Velk \n",
        "The following services are available in the Vund portal\n",
        "Service Dependency  s1  not found. Please specify and install again\n"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveEnv env;
    env.WriteConfig();
    env.Capability(c.capability);
    env.PortalList("[]");
    env.device().On("GET", fakes::DeviceEnv::ApiPath("platform/sysinfo"),
                    fakes::Reply::Json(200, R"({"cpu": {"cpu_arch": "x86_64"}})"));
    const std::string repo = env.env().home() + "/repo";
    std::filesystem::create_directory(repo);
    writeArchive(repo + "/p1.tar", descriptor("p1", {}, "s1", false));
    const std::string package = env.env().home() + "/root.tar";
    writeArchive(package, descriptor("root", c.needs, "", c.required));
    auto cfg = env.env().LoadConfig();
    logging::ResetLog();
    InstallResolveOptions opts{"rootId", package, c.localRepo ? repo : "", "", c.localRepo};
    int status = -1;
    util::Error err;
    ::testing::internal::CaptureStdout();
    try {
      err = ResolveForInstall(*cfg, opts);
    } catch (const logging::ExitRequest& e) {
      status = e.Status();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(status, c.status) << out;
    std::vector<std::string> events = c.events;
    for (auto& e : events) {
      if (auto p = e.find("%size"); p != std::string::npos) {
        e.replace(p, 5, std::to_string(std::filesystem::file_size(repo + "/p1.tar")));
      }
    }
    EXPECT_EQ(env.Events(), events) << out;
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in\n" << out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(env.portal().Count("GET", LIST_PATH), c.portalRequests);
    EXPECT_TRUE(env.TmpEntries().empty());
  }
}

}  // namespace
}  // namespace zarn::device::portal

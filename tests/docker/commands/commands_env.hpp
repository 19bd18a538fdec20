#pragma once
// Test support for the docker package and docker sign handlers: a project folder, the daemon
// address in a configuration, the handlers' contexts, and readers that look at results with
// GNU tar rather than through our own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "docker/commands/docker_package.hpp"
#include "docker/handlers.hpp"
#include "fakes/fake_daemon.hpp"
#include "fixtures/saved_image_fixture.hpp"
#include "logging/logger.hpp"
#include "support/fake_context.hpp"
#include "util/files.hpp"
#include "util/files/test_dir.hpp"
#include "util/process.hpp"

namespace zarn::docker::commandstest {

using testing::ReadAll;
using testing::TestDir;

// Every entry below dir (relative names, folders with a trailing "/"), sorted.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  EXPECT_FALSE(util::WalkTree(dir, [&](const util::WalkInfo& w) -> util::Result<util::WalkAction> {
    if (!w.rel.empty()) out.push_back(w.rel + (S_ISDIR(w.st.st_mode) ? "/" : ""));
    return util::WalkAction::Continue;
  }));
  std::sort(out.begin(), out.end());
  return out;
}

// The flags a command declares, with values; reading another name fails the test.
inline dispatch::FakeContext Context(const std::string& key, const std::map<std::string, std::string>& flags,
                                     const std::set<std::string>& declared) {
  dispatch::FakeContext c;
  c.name = key;
  c.flags = flags;
  c.declared = declared;
  return c;
}

inline const std::set<std::string> PACKAGE_FLAGS = {"package-type",      "auto",
                                                    "use-targz",         "skip-schema-validation",
                                                    "skip-envelope-pkg", "skip-compression",
                                                    "no-copy",           "docker-export",
                                                    "descriptor-merge",  "labels",
                                                    "headroom",          "layers",
                                                    "rsa-key",           "certificate",
                                                    "skip-signing",      "name"};
inline const std::set<std::string> SIGN_FLAGS = {"rsa-key", "certificate", "skip-schema-validation", "descriptor-merge",
                                                 "o"};

// A configuration whose daemon is at uri and whose one profile points at a closed port.
inline void Configure(config::ConfigManager& cm, const std::string& uri) {
  cm.Data().global.version = "1.0";
  cm.Data().global.active = "default";
  cm.Data().global.dockerconfig = {uri, "1.22"};
  config::ProfileData p;
  p.host_ip = "127.0.0.1";
  p.host_port = 9;
  p.api_prefix = "/api/v1/hosting/";
  p.url_scheme = "http";
  cm.Data().profiles["default"] = p;
}

inline std::string RunTool(const std::vector<std::string>& argv, const std::string& cwd = "") {
  util::ProcessOptions o;
  o.err = util::Stdio::Discard;
  if (!cwd.empty()) o.cwd = cwd;
  auto r = util::RunProcess(argv, o);
  return r.ok() && r->exitCode == 0 ? r->out : std::string();
}

// A small saved image: one layer with /etc/motd, configured to run /bin/app.
inline fixtures::SavedImage SmallImage(std::vector<std::string> tags = {"app:1.0"}) {
  auto img = fixtures::BuildSavedImage(
      {{"/bin/sh -c #(nop) ADD file:1 in / ", false, {fixtures::Dir("etc/"), fixtures::File("etc/motd", "hi\n")}}},
      std::move(tags));
  img.config["config"] = {{"Cmd", {"/bin/app"}}, {"Env", {"A=1"}}};
  return img;
}

// An RSA key and a certificate for it, made with openssl.
struct Signer {
  std::string key, cert;
  explicit Signer(const TestDir& d) : key(d / "key.pem"), cert(d / "cert.pem") {
    RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key});
    RunTool({"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=zarn-test", "-days", "2", "-out", cert});
  }
};

// One member of a package's inner archive, as GNU tar extracts it.
inline std::string InnerMember(const std::string& package, const std::string& member, const TestDir& scratch) {
  std::string inner = scratch / "artifacts.tar.gz";
  std::ofstream(inner, std::ios::binary) << fixtures::GnuTarCat(package, "artifacts.tar.gz");
  return fixtures::GnuTarCat(inner, member);
}

// docker package against a fake daemon that the configuration names.
class DockerPackageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = fakes::FakeDaemon::Start();
    Configure(cm, daemon->uri());
  }
  util::Error run(const std::vector<std::string>& args, std::map<std::string, std::string> flags) {
    auto ctx = Context("docker-package", flags, PACKAGE_FLAGS);
    ctx.args = args;
    return DockerPackage(ReadDockerPackageOptions(ctx), cm);
  }
  std::unique_ptr<fakes::FakeDaemon> daemon;
  config::ConfigManager cm;
};

}  // namespace zarn::docker::commandstest

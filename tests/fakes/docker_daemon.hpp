#pragma once
// A real Docker daemon for tests (Debian docker.io), started as root on a private socket with its
// own data and exec roots in a private temporary folder: vfs storage, no bridge, no iptables, no
// host configuration file. Images are made offline: a static busybox imported as the base, then
// built on with Dockerfiles. Stopped by its pid when the object goes.
//
//   std::string why;
//   auto daemon = fakes::DockerDaemon::Start(&why);
//   if (!daemon) GTEST_SKIP() << why;
//   ASSERT_FALSE(daemon->ImportBusybox("zarn-busybox:1"));
//   ASSERT_FALSE(daemon->BuildImage("app:1", "FROM zarn-busybox:1\nLABEL a=b\n"));
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "fakes/test_pki.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace zarn::fakes {

class DockerDaemon {
 public:
  // Starts dockerd and waits (up to two minutes) until it answers. Null, with the reason in
  // *why, when it cannot run here (not root, not installed, or it does not come up).
  static std::unique_ptr<DockerDaemon> Start(std::string* why);
  ~DockerDaemon();  // SIGTERM to its pid, SIGKILL when it lingers, then the folder goes
  DockerDaemon(const DockerDaemon&) = delete;
  DockerDaemon& operator=(const DockerDaemon&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  std::string uri() const { return "unix://" + socketPath_; }
  // A private scratch folder that goes with the daemon.
  std::string scratch(const std::string& name) const { return dir_.file("scratch-" + name); }

  // The docker command-line client against this daemon (legacy builder, private client
  // configuration); started from `cwd` when given.
  util::Result<util::ProcessResult> Docker(const std::vector<std::string>& args, const std::string& cwd = "") const;

  // Imports a tar holding only a static busybox (with /bin/sh) as the image `tag`.
  util::Error ImportBusybox(const std::string& tag) const;
  // Builds the image `tag` from the Dockerfile text and the extra context files (name -> content)
  // with the command-line client. The error carries the build output.
  util::Error BuildImage(const std::string& tag, const std::string& dockerfile,
                         const std::map<std::string, std::string>& files = {}) const;

 private:
  DockerDaemon() = default;
  TempDir dir_;
  std::string socketPath_;
  std::string cli_;
  pid_t pid_ = -1;
};

}  // namespace zarn::fakes

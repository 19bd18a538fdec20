// The copy of a local file or folder into the device's root folder: the device's copy service
// issues a key and a login name, and the system's scp program copies with them.
#include "platform/file_copy.hpp"

#include "config/config_manager.hpp"
#include "device/ssh_access.hpp"
#include "logging/outcome.hpp"
#include "util/format.hpp"
#include "util/process.hpp"

namespace zarn::platform {
namespace {

// A colon parts host from path in scp's syntax, so an IPv6 address needs brackets; one that
// already has them is left alone. The search for ":" comes first and keeps front() from being
// called on an empty host.
std::string scpDestination(const std::string& user, const std::string& host) {
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return user + "@" + (bracket ? "[" + host + "]" : host) + ":/";
}

}  // namespace

// Each argument is an element of its own, so a path with blanks reaches scp whole.
std::vector<std::string> ScpArguments(int64_t port, const std::string& keyFile, const std::string& path,
                                      const std::string& user, const std::string& host) {
  return {"scp", "-P", std::to_string(port), "-r", "-i", keyFile, "--", path, scpDestination(user, host)};
}

util::Error SCPConnect(const config::ConfigManager& cfg, const std::string& privateKey, const std::string& user,
                       const std::string& stem, const std::string& path) {
  if (!device::UsableLoginName(user)) {
    return util::Error::New("The device's copy service named the user \"" + user +
                            "\", which cannot be used for scp: nothing was copied");
  }
  // The file lasts as long as this object unless Keep is called, so key must stay in scope until
  // scp has ended.
  auto key = device::AccessKeyFile::Write(stem, privateKey);
  if (!key) return logging::FailUnexpected(key.error());
  util::Printf("Downloaded scp keys to %s\n", (*key)->Name());
  const config::ProfileData profile = cfg.GetActiveProfile();
  // Port 0 means not configured. The printed command keeps {SSH_PORT} for the user to fill in.
  if (profile.ssh_port == 0) {
    util::Print("The device's SSH port is not configured! Cannot auto connect!Please run the below command : \n");
    util::Printf("scp -P {SSH_PORT} -r -i %s -- %s %s\n", (*key)->Name(), path, scpDestination(user, profile.host_ip));
    (*key)->Keep();
    return {};
  }
  const std::vector<std::string> argv = ScpArguments(profile.ssh_port, (*key)->Name(), path, user, profile.host_ip);
  // This text is only for display; the process is started from argv.
  std::string joined;
  for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
  util::Printf("Running command : [%s]\n", joined);
  util::ProcessOptions opts;
  opts.inheritStdin = true;
  opts.out = util::Stdio::Inherit;
  opts.err = util::Stdio::Discard;
  auto ran = util::RunProcess(argv, opts);
  // Three outcomes become one error: exit status 0 gives none, exit status 1 gives "scp: exit
  // status 1", and a failed start gives its own error.
  util::Error failure =
      ran ? (ran->ok() ? util::Error{} : util::Error::New("scp: exit status " + std::to_string(ran->exitCode)))
          : ran.error();
  if (!failure) return {};
  logging::ShowRefusalLine("Error running command automatically. Try running manually..\n");
  util::Println(joined);
  (*key)->Keep();
  return failure;
}

}  // namespace zarn::platform

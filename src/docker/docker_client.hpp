#pragma once
// A small Docker Engine API client over the HTTP client of net/ (a Unix socket or plain HTTP to a
// tcp:// address). Paths carry no API version, so the daemon answers in its own. Operations
// return errors and never print; the free functions at the end (set-up, inspect, save, build)
// log the few lines that the Docker packaging shows.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zarn::config {
class ConfigManager;
}

namespace zarn::docker {

// The daemon refused a request: its status and the "message" of its reply (the text).
class DaemonError : public util::ErrorInfo {
 public:
  DaemonError(long status, std::string message) : status_(status), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  long Status() const { return status_; }

 private:
  long status_;
  std::string message_;
};

// The members of an image configuration that the Docker packaging reads. Absent lists stay
// nullopt; an empty list that the record holds is present.
struct ImageConfig {
  std::optional<std::vector<std::string>> Entrypoint;  // a single text reads as one entry
  std::optional<std::vector<std::string>> Cmd;
  std::optional<std::vector<std::string>> Env;
  std::string User;
  std::string WorkingDir;
  std::set<std::string> ExposedPorts;  // "port/protocol"
  std::map<std::string, std::string> Labels;

  bool operator==(const ImageConfig&) const = default;
};

// The members of the image inspection record that the Docker packaging reads.
struct ImageInspect {
  std::vector<std::string> RepoTags;
  std::string Comment;
  std::string Author;
  std::string Architecture;
  std::optional<ImageConfig> Config;  // nullopt when the record has none

  bool operator==(const ImageInspect&) const = default;
};

// Reads an inspection record (the daemon's reply, or an image configuration with "RepoTags").
// Member names match without regard to case, an exact match first; when two names fill one
// member, the later one in key order wins. A member of the wrong kind is an error.
util::Result<ImageInspect> DecodeImageInspect(const nlohmann::json& record);

// How the client reaches the daemon.
struct Endpoint {
  std::string baseUrl;     // "http://docker" for a socket, else "http://host:port[/base]"
  std::string unixSocket;  // the socket path, or empty
};

// Parses a daemon address: "unix:///path/to/socket" or "tcp://host:port[/base]" (spoken in plain
// HTTP). Any other form is an error.
util::Result<Endpoint> ParseDaemonHost(const std::string& host);

class DockerClient {
 public:
  // Nothing is sent: the daemon is first contacted by an operation.
  static util::Result<std::shared_ptr<DockerClient>> New(const std::string& host);

  const std::string& Host() const { return host_; }
  const Endpoint& GetEndpoint() const { return endpoint_; }

  // Transfers of saved images and exported containers are abandoned after this many seconds
  // without data; there is no overall limit. Tests shorten them.
  long saveInactivitySeconds = 60;
  long exportInactivitySeconds = 120;

  // GET /images/{name}/json.
  util::Result<ImageInspect> InspectImage(const std::string& name) const;
  // GET /images/get?names=: the saved-image archive streamed into fd (never held in memory).
  // On failure fd holds what arrived before it.
  util::Error SaveImage(const std::string& name, int fd) const;
  // POST /build with the context directory as a tar stream, tagged `tag`, intermediate
  // containers removed when `removeIntermediate`; the Dockerfile is "Dockerfile" in the context.
  // The build stream is read to its end; its first "error" is the failure.
  util::Error BuildImage(const std::string& contextDir, const std::string& tag, bool removeIntermediate) const;
  // POST /containers/create?name= with the image as the only setting; returns the container id.
  util::Result<std::string> CreateContainer(const std::string& name, const std::string& image) const;
  // GET /containers/{id}/export: the container's file system as a tar stream into fd.
  util::Error ExportContainer(const std::string& container, int fd) const;
  // DELETE /containers/{id}?v=1&force=1 (with its volumes, by force, when both are set).
  util::Error RemoveContainer(const std::string& container, bool removeVolumes, bool force) const;

 private:
  DockerClient(std::string host, Endpoint endpoint) : host_(std::move(host)), endpoint_(std::move(endpoint)) {}
  util::Error streamInto(const std::string& pathAndQuery, int fd, long inactivitySeconds) const;

  std::string host_;
  Endpoint endpoint_;
};

// The client for the configuration's Docker address (server_uri). The stored API version is not
// used and the daemon is not contacted; only an address the client cannot use fails.
util::Result<std::shared_ptr<DockerClient>> SetupDockerClient(const config::ConfigManager& cm);

// True for names that stand for a saved-image archive: ending ".tar", "tar.gz" or "tgz".
bool IsImageArchiveName(const std::string& imageName);

// Inspection data of an image: read from the archive without a daemon when imageName names a
// saved-image archive (plain, or gzip-compressed when its name says so; the readers of
// saved_image.hpp log their error lines), else asked of the daemon ("docker client is null."
// without a client).
util::Result<ImageInspect> GetDockerInspectInfo(const DockerClient* dkcli, const std::string& imageName);

// Saves the image into archiveName (0666 before the umask): into a file beside it, renamed into
// place once the whole image arrived. Logs "Could not create file for saving image." or "Could not
// retrieve requested Docker image." at error level. A failed or interrupted save (an ending
// signal included) leaves no partial file, and a file named archiveName stays as it was.
util::Error GetDockerImage(const DockerClient* cli, const std::string& imageName, const std::string& archiveName);

// Builds projectPath (its "Dockerfile") into an image tagged imageName; intermediate containers
// are removed when cleanup is true. A failure reported inside the build stream is an error.
util::Error BuildDockerImage(const DockerClient* cli, const std::string& projectPath, const std::string& imageName,
                             bool cleanup);

}  // namespace zarn::docker

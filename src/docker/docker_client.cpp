/*
 * Carries out image and container operations by sending HTTP requests to a Docker daemon.
 * ParseDaemonHost works out the endpoint once, when a client is made, and newRequest puts it into
 * the requests. Saved images and container exports go chunk by chunk to a file descriptor, while a
 * build context is first written as a tar in a scratch folder and sent from there. Replies are
 * checked in a fixed order: transport error, HTTP status, then content. GetDockerImage and
 * BuildDockerImage accept a null client and answer with an error.
 */
#include "docker/docker_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/config_manager.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "net/http_client.hpp"
#include "util/archive.hpp"
#include "util/atomic_file.hpp"
#include "util/files.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"
#include "util/unique_fd.hpp"

namespace zarn::docker {
namespace {

bool keptInPath(unsigned char c, bool keepSlash) {
  if (std::isalnum(c)) return true;
  if (c == '/') return keepSlash;
  // "%" is not in the list and becomes "%25", so text that already looks escaped reaches the
  // daemon unchanged after decoding.
  return std::string_view("-._~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Image references keep their "/" and ":" (registry/name:tag); container ids are one segment.
std::string pathEscape(std::string_view text, bool keepSlash) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (keptInPath(c, keepSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: "/" is 0x2F, so HEX[2] and HEX[15] give "%2F". With c
      // unsigned, bytes above 127 give an index from 8 to 15 instead of a negative one.
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

bool success(const net::Response& r) { return r.status >= 200 && r.status < 300; }

// A JSON body with a "message" text gives that text alone. Other bodies are shown as they are:
// status 500 with "oops" and a line end gives "Docker daemon returned status 500: oops". Both
// forms keep the status in the DaemonError for callers that need to tell refusals apart.
util::Error daemonError(const net::Response& r) {
  auto body = util::ReadJson(r.body);
  if (body.is_object() && body.contains("message") && body["message"].is_string()) {
    return util::Error::Make<DaemonError>(r.status, body["message"].get<std::string>());
  }
  std::string text = "Docker daemon returned status " + std::to_string(r.status);
  std::string trimmed = r.body;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (!trimmed.empty()) text += ": " + trimmed;
  return util::Error::Make<DaemonError>(r.status, text);
}

// write may take only part of the data. If it takes 4 of 10 bytes, the remaining 6 go into the
// next round; a call interrupted by a signal is repeated with the same bytes.
util::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error::New(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// An error that is not a text is shown as its JSON text. The encoder recurses once per level: a
// daemon's error nested many thousands deep would overflow the stack, so such an error is named
// only.
std::string buildErrorText(const nlohmann::json& error) {
  constexpr size_t MAX_SHOWN_DEPTH = 64;
  if (error.is_string()) return error.get<std::string>();
  if (util::JsonNestsDeeperThan(error, MAX_SHOWN_DEPTH))
    return "the build stream reported an error nested too deeply to show";
  return error.dump();
}

// Reads the daemon's build output, one JSON message per line, keeping only the first error.
class BuildStreamReader {
 public:
  void Feed(std::string_view data) {
    // What was pending holds no line end: only the new bytes are searched, so a long message
    // that arrives in many chunks is not searched again with each one.
    size_t from = pending_.size();
    pending_.append(data);
    size_t start = 0;
    // With "ab" pending and a chunk of "c", a line end and "d", the search starts at 2 and finds
    // the line end at 3. "abc" is handed on, and start becomes 4.
    for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; start = from = nl + 1) {
      line(std::string_view(pending_).substr(start, nl - start));
    }
    // Erasing once after the loop keeps the positions valid while lines are cut out, and moves the
    // unfinished rest a single time.
    pending_.erase(0, start);
  }
  // To be called after the last Feed, since the final message may come without a line end. An
  // empty rest does not parse as an object and is ignored.
  void Finish() {
    line(pending_);
    pending_.clear();
  }
  const std::string& FirstError() const { return firstError_; }
  bool Failed() const { return failed_; }

 private:
  void line(std::string_view text) {
    // After the first error the remaining lines are still consumed but no longer parsed.
    if (failed_) return;
    // Not the bounded reader: a message nested too deeply to show still fails the build, and
    // nothing here recurses into it (buildErrorText bounds what it shows).
    auto msg = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, parse returns a discarded value for bad JSON. That is not an
    // object, so blank and malformed lines are passed over here.
    if (!msg.is_object()) return;
    // A null "error" does not count as a failure, and "errorDetail" is then looked at instead.
    if (msg.contains("error") && !msg["error"].is_null()) {
      failed_ = true;
      firstError_ = buildErrorText(msg["error"]);
    } else if (msg.contains("errorDetail") && msg["errorDetail"].is_object() &&
               msg["errorDetail"].contains("message") && msg["errorDetail"]["message"].is_string()) {
      failed_ = true;
      firstError_ = msg["errorDetail"]["message"].get<std::string>();
    }
  }

  std::string pending_;
  std::string firstError_;
  // Kept apart from firstError_, because an error whose text is empty still has to fail the build.
  bool failed_ = false;
};

// The build context as the daemon reads it: paths relative to the context, owned by root,
// links kept as links; sockets, pipes and devices are left out.
util::Error writeContextTar(const std::string& contextDir, const std::string& tarPath) {
  struct stat root {};
  // Joins two failures in one errno value: the one stat reported, or ENOTDIR when the path exists
  // but is not a folder. Testing this first gives a message that names the context before a tar is
  // created.
  int statError = ::stat(contextDir.c_str(), &root) != 0 ? errno : (S_ISDIR(root.st_mode) ? 0 : ENOTDIR);
  if (statError != 0) {
    return util::Error::New("Error: " + std::string(std::strerror(statError)) + ". Unable to read the build context " +
                            contextDir);
  }
  auto writer = util::TarWriter::CreateFile(tarPath);
  if (!writer.ok()) return writer.error();
  util::TarWriter& w = **writer;
  // Files are read beneath the context folder, and must be the ones the walk found.
  auto base = util::WalkedRoot::Open(contextDir);
  if (!base.ok()) return base.error();
  util::Error err = util::WalkTree(contextDir, [&](const util::WalkInfo& e) -> util::Result<util::WalkAction> {
    // The context folder itself has an empty relative path and gets no entry; the walk goes on to
    // what it holds.
    if (e.rel.empty()) return util::WalkAction::Continue;
    util::TarHeader h;
    h.name = e.rel;
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which the tar
    // header carries in its own field.
    h.mode = e.st.st_mode & 07777;
    h.mtime = e.st.st_mtime;
    if (S_ISDIR(e.st.st_mode)) {
      h.type = util::TarType::Directory;
      // A trailing slash marks a directory by tar convention.
      h.name += "/";
      if (auto werr = w.WriteHeader(h)) return werr;
    } else if (S_ISLNK(e.st.st_mode)) {
      auto target = util::ReadWalkedLink(e, contextDir);
      if (!target.ok()) return target.error();
      h.type = util::TarType::Symlink;
      h.linkname = *target;
      if (auto werr = w.WriteHeader(h)) return werr;
    } else if (S_ISREG(e.st.st_mode)) {
      struct stat st {};
      auto fd = base->OpenFile(e.rel, e.st, &st);
      if (!fd.ok()) return fd.error();
      h.type = util::TarType::Regular;
      // The size comes from st, filled in when the file is opened, and not from the earlier walk.
      // A tar header states the length ahead of the data, so the two have to agree.
      h.size = st.st_size;
      if (auto werr = util::WriteFileToTar(w, h, fd->get())) return werr;
    }
    return util::WalkAction::Continue;
  });
  if (err) return err;
  // Closing can fail too, so its result decides whether the archive counts as written.
  return w.Close();
}

}  // namespace

util::Result<Endpoint> ParseDaemonHost(const std::string& host) {
  size_t sep = host.find("://");
  if (sep == std::string::npos) return util::Error::New("unable to parse docker host `" + host + "`");
  std::string proto = host.substr(0, sep);
  std::string addr = host.substr(sep + 3);
  Endpoint ep;
  if (proto == "unix") {
    if (addr.empty()) return util::Error::New("unable to parse docker host `" + host + "`: no socket path");
    ep.baseUrl = "http://docker";
    ep.unixSocket = addr;
    return ep;
  }
  if (proto == "tcp") {
    size_t slash = addr.find('/');
    std::string hostPort = addr.substr(0, slash);
    std::string base = slash == std::string::npos ? "" : addr.substr(slash);
    while (!base.empty() && base.back() == '/') base.pop_back();
    size_t colon = hostPort.rfind(':');
    bool bracketed = !hostPort.empty() && hostPort.front() == '[';
    // In "[::1]" the last colon is at 2 and the bracket closes at 4, so the colon belongs to the
    // address and no port was given. A missing "]" gives npos, which is greater than any position,
    // and is refused as well.
    if (colon == std::string::npos || (bracketed && hostPort.find(']') > colon)) {
      return util::Error::New("unable to parse docker host `" + host + "`: no port");
    }
    std::string name = hostPort.substr(0, colon);
    std::string port = hostPort.substr(colon + 1);
    // The digit and length tests stand before std::stol, which throws on text that is not a number
    // or is too large. Five digits still reach 99999, hence the last comparison.
    if (name.empty() || name == "[]" || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        port.size() > 5 || std::stol(port) > 65535) {
      return util::Error::New("unable to parse docker host `" + host + "`");
    }
    // "::1:2375" is split at its last colon into "::1" and "2375"; a URL needs brackets around
    // such an address.
    if (!bracketed && name.find(':') != std::string::npos) name = "[" + name + "]";
    ep.baseUrl = "http://" + name + ":" + port + base;
    return ep;
  }
  return util::Error::New("unable to parse docker host `" + host + "`: unsupported protocol \"" + proto +
                          "\" (use unix:// or tcp://)");
}

util::Result<std::shared_ptr<DockerClient>> DockerClient::New(const std::string& host) {
  auto ep = ParseDaemonHost(host);
  if (!ep.ok()) return ep.error();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<DockerClient>(new DockerClient(host, *ep));
}

namespace {

net::Request newRequest(const Endpoint& ep, const std::string& method, const std::string& pathAndQuery) {
  net::Request req;
  req.method = method;
  req.url = ep.baseUrl + pathAndQuery;
  req.unixSocket = ep.unixSocket;
  return req;
}

}  // namespace

util::Result<ImageInspect> DockerClient::InspectImage(const std::string& name) const {
  auto resp = net::Do(newRequest(endpoint_, "GET", "/images/" + pathEscape(name, true) + "/json"));
  if (!resp.ok()) return resp.error();
  if (!success(*resp)) return daemonError(*resp);
  auto record = util::ParseJson(resp->body);
  if (!record)
    return util::Error::New("Unable to decode the image inspection of the Docker daemon: " + record.error().Text());
  return DecodeImageInspect(*record);
}

util::Error DockerClient::streamInto(const std::string& pathAndQuery, int fd, long inactivitySeconds) const {
  net::Request req = newRequest(endpoint_, "GET", pathAndQuery);
  // Zero lifts the overall limit, because a large image may take long; only a silent connection
  // ends the transfer.
  req.timeoutSeconds = 0;
  req.inactivitySeconds = inactivitySeconds;
  util::Error writeError;
  req.onData = [&](std::string_view data) {
    writeError = writeAll(fd, data);
    // Returning false after a failed write asks the HTTP client to stop the transfer.
    return !writeError;
  };
  auto resp = net::Do(req);
  // Checked before resp: a transfer stopped by our own callback may also come back as a transport
  // error, which would hide the real cause, such as a full disk.
  if (writeError) return writeError;
  if (!resp.ok()) return resp.error();
  if (!success(*resp)) return daemonError(*resp);
  return {};
}

util::Error DockerClient::SaveImage(const std::string& name, int fd) const {
  return streamInto("/images/get?names=" + net::QueryEscape(name), fd, saveInactivitySeconds);
}

util::Error DockerClient::ExportContainer(const std::string& container, int fd) const {
  return streamInto("/containers/" + pathEscape(container, false) + "/export", fd, exportInactivitySeconds);
}

util::Error DockerClient::BuildImage(const std::string& contextDir, const std::string& tag,
                                     bool removeIntermediate) const {
  auto work = util::MakeTempDir("zarn-build-context-");
  if (!work.ok()) return work.error();
  // A leftover scratch folder does not change the result.
  logging::ScopedCleanup removeWork([dir = work->path()] { (void)util::RemoveAll(dir); });
  // removeWork deletes the folder when the function returns, so the tar is still there while the
  // request sends it.
  std::string tarPath = util::JoinPath(work->path(), "context.tar");
  if (auto err = writeContextTar(contextDir, tarPath)) return err;

  std::string query =
      "?t=" + net::QueryEscape(tag) + "&rm=" + (removeIntermediate ? "1" : "0") + "&dockerfile=Dockerfile";
  net::Request req = newRequest(endpoint_, "POST", "/build" + query);
  req.headers = {{"Content-Type", "application/x-tar"}};
  req.bodyFile = tarPath;
  // A build may run for a long time without output.
  req.timeoutSeconds = 0;
  req.inactivitySeconds = 0;
  BuildStreamReader stream;
  req.onData = [&](std::string_view data) {
    stream.Feed(data);
    // Stays true even after a reported error, so that the stream is read to its end and not cut
    // off.
    return true;
  };
  auto resp = net::Do(req);
  if (!resp.ok()) return resp.error();
  if (!success(*resp)) return daemonError(*resp);
  // Must come before Failed is asked, as an error in a last line without a line end is found only
  // here.
  stream.Finish();
  // The daemon answers 200 before it builds: a failed build shows only in the stream.
  if (stream.Failed()) return util::Error::New(stream.FirstError());
  return {};
}

util::Result<std::string> DockerClient::CreateContainer(const std::string& name, const std::string& image) const {
  net::Request req = newRequest(endpoint_, "POST", "/containers/create?name=" + net::QueryEscape(name));
  req.headers = {{"Content-Type", "application/json"}};
  // Building the body through the JSON library escapes quotes and backslashes in the image name.
  req.body = nlohmann::json{{"Image", image}}.dump();
  // The storage driver may copy the whole image before it answers.
  req.timeoutSeconds = 0;
  req.inactivitySeconds = 0;
  auto resp = net::Do(req);
  if (!resp.ok()) return resp.error();
  if (!success(*resp)) return daemonError(*resp);
  auto reply = util::ReadJson(resp->body);
  // The order matters: "Id" is read only once it is known to exist, and taken as text only once it
  // is known to be one, since get throws on another kind. An empty id would later give a path such
  // as "/containers//export".
  if (!reply.is_object() || !reply.contains("Id") || !reply["Id"].is_string() ||
      reply["Id"].get<std::string>().empty()) {
    return util::Error::New("Unable to decode the Docker daemon's reply to the container creation");
  }
  return reply["Id"].get<std::string>();
}

util::Error DockerClient::RemoveContainer(const std::string& container, bool removeVolumes, bool force) const {
  std::string query = std::string("?v=") + (removeVolumes ? "1" : "0") + "&force=" + (force ? "1" : "0");
  net::Request req = newRequest(endpoint_, "DELETE", "/containers/" + pathEscape(container, false) + query);
  // With both limits off, the call waits for as long as the daemon needs to remove the container.
  req.timeoutSeconds = 0;
  req.inactivitySeconds = 0;
  auto resp = net::Do(req);
  if (!resp.ok()) return resp.error();
  if (!success(*resp)) return daemonError(*resp);
  return {};
}

util::Result<std::shared_ptr<DockerClient>> SetupDockerClient(const config::ConfigManager& cm) {
  return DockerClient::New(cm.GetDockerConfig().server_uri);
}

bool IsImageArchiveName(const std::string& imageName) {
  auto endsWith = [&](std::string_view suffix) {
    // The size test keeps the subtraction below from wrapping around for names shorter than the
    // suffix.
    return imageName.size() >= suffix.size() &&
           imageName.compare(imageName.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return endsWith(".tar") || endsWith("tar.gz") || endsWith("tgz");
}

util::Error GetDockerImage(const DockerClient* cli, const std::string& imageName, const std::string& archiveName) {
  // A cut-off save must not leave an archive that a later package would pack as the image.
  auto file = util::AtomicFile::Create(archiveName, 0666);
  if (!file.ok()) {
    logging::Log().Errorln("Could not create file for saving image.");
    return file.error();
  }
  // A missing client becomes an ordinary error here, so it takes the same logged path as a failed
  // save.
  util::Error err = cli ? cli->SaveImage(imageName, (*file)->fd()) : util::Error::New("docker client is null.");
  if (err) {
    logging::Log().Errorln("Could not retrieve requested Docker image.");
    return err;
  }
  // The data gets its final name only with Commit; the returns above leave without it.
  return (*file)->Commit();
}

util::Error BuildDockerImage(const DockerClient* cli, const std::string& projectPath, const std::string& imageName,
                             bool cleanup) {
  // Tested here because BuildImage is a member function and needs an object to work on.
  if (!cli) return util::Error::New("docker client is null.");
  return cli->BuildImage(projectPath, imageName, cleanup);
}

}  // namespace zarn::docker

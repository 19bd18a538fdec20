/*
 * Fills the dependency graph of an install from bundle archives, the device's installed services
 * and the portal's list. Each source turns its data into nodes, and two entry methods merge these
 * into the maps of nodes, provisions and dependencies: a bundle does not displace a device
 * service, while a device service displaces whatever held its name. Archives are read as a tar
 * stream, gunzipped on the way when needed, and their descriptors pass through files in the
 * private folder before they are parsed. The fetch methods act only on dependencies that still
 * lack a provider, so the device's services have to be entered before them.
 */
#include "device/portal/graph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>

#include "config/config_manager.hpp"
#include "device/platform_cap.hpp"
#include "dispatch/errors.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "session/device_session.hpp"
#include "util/archive.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zarn::device::portal {
namespace {

// --- The declaration rules over YAML and JSON ---

bool isPlain(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "?"; }

// Meant for plain scalars only: the caller checks isPlain first, so an unquoted yes counts as true
// while a quoted "yes" stays a text.
bool plainIsBoolTrue(const std::string& s) {
  static const char* const words[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool plainIsNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Whether a plain scalar reads as something other than a text (null, boolean, number).
bool plainIsNoText(const std::string& s) {
  // The first alternative is empty, so an empty scalar counts as null. The whole text has to
  // match: 1.5 is a number, while 1.5.2 and arm64 are texts.
  static const std::regex other(
      "|~|null|Null|NULL|[yYnN]|yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|"
      "[-+]?[0-9]+|0x[0-9a-fA-F]+|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return std::regex_match(s, other);
}

// A decimal integer with an optional sign, all of the text; nullopt otherwise or beyond 64 bits.
std::optional<int64_t> decimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // Stops an empty text and a lone sign, which the digit loop below would let through.
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
  // number. With it cleared, 9223372036854775807 is accepted and 9223372036854775808 gives
  // nullopt.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Quoting decides the result for number-like values: an unquoted 123 gives "", a quoted "123"
// gives the text 123.
std::string yamlText(const YAML::Node& map, const char* key) {
  YAML::Node v = map[key];
  if (!v.IsDefined() || !v.IsScalar()) return "";
  if (isPlain(v) && plainIsNoText(v.Scalar())) return "";
  return v.Scalar();
}

packaging::Service yamlService(const YAML::Node& entry) {
  packaging::Service s;
  // Looser than yamlText: only a plain null is dropped, so an unquoted id of 42 is kept as the
  // text "42".
  if (YAML::Node id = entry["id"]; id.IsDefined() && id.IsScalar() && !(isPlain(id) && plainIsNull(id.Scalar()))) {
    s.Id = id.Scalar();
  }
  if (YAML::Node req = entry["required"]; req.IsDefined() && req.IsScalar()) {
    // All spellings of true become the one text "true", because FetchFromLocalRepo compares with
    // exactly that. Other values keep their text, so a plain no stays "no".
    const bool yes = req.Scalar() == "true" || (isPlain(req) && plainIsBoolTrue(req.Scalar()));
    s.Required = yes ? "true" : req.Scalar();
  }
  if (YAML::Node min = entry["min-api-version"]; min.IsDefined() && min.IsScalar()) {
    if (auto v = decimal(min.Scalar())) s.MinApiVersion = *v;
  }
  return s;
}

// Numbers take their JSON spelling; null, objects and arrays give an empty text.
std::string jsonText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return "";
}

packaging::Service jsonService(const nlohmann::json& entry) {
  packaging::Service s;
  if (auto it = entry.find("id"); it != entry.end()) s.Id = jsonText(*it);
  if (auto it = entry.find("required"); it != entry.end()) {
    const bool yes = (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
    s.Required = yes ? "true" : jsonText(*it);
  }
  if (auto it = entry.find("min-api-version"); it != entry.end()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is left out
    // and the field keeps its default. A number with a fraction part, such as 3.0, is no integer
    // here and is left out too.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      s.MinApiVersion = it->get<int64_t>();
    } else if (it->is_string()) {
      s.MinApiVersion = decimal(it->get<std::string>()).value_or(0);
    }
  }
  return s;
}

// --- Archives ---

// Bytes of a file, gunzipped on request. Errors name the archive.
class ArchiveSource {
 public:
  ArchiveSource(util::UniqueFd fd, std::string path, bool gzip) : fd_(std::move(fd)), path_(std::move(path)) {
    if (gzip) {
      zs_ = std::make_unique<z_stream>();
      // Zeroed allocator fields make zlib use its own default allocation, and inflateInit2 reads
      // them.
      std::memset(zs_.get(), 0, sizeof(z_stream));
      // 15 is the largest window and the added 16 makes zlib accept the gzip format only. After a
      // failure zs_ is dropped so that the destructor does not end a stream that never began,
      // while gzip_ stays true so that Read reports the error instead of handing out compressed
      // bytes.
      if (inflateInit2(zs_.get(), 15 + 16) != Z_OK) zs_.reset();
      gzip_ = true;
    }
  }
  ~ArchiveSource() {
    if (zs_) inflateEnd(zs_.get());
  }
  // A copy would share the zlib state, whose input pointer leads into this object's own buffer.
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  // Returns at least one byte for a nonzero size, or 0 at the end of the data; a short count is
  // normal and does not mean the end.
  util::Result<size_t> Read(void* buf, size_t size) {
    if (!gzip_) return readRaw(buf, size);
    if (!zs_) return util::Error::New("gzip: " + path_ + ": cannot start the decompression");
    Bytef* out = static_cast<Bytef*>(buf);
    zs_->next_out = out;
    // avail_out is narrower than size_t on 64-bit platforms: without the cap, a request of 4 GiB
    // would be cut to 0 and look like the end of the data.
    zs_->avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    // Returns as soon as some data came out, or at the end of the last member.
    while (zs_->avail_out > 0 && zs_->next_out == out) {
      // Refills only when the input is used up, since inflate may leave bytes of it for the next
      // call. Once eof_ is set the file is not read again.
      if (zs_->avail_in == 0 && !eof_) {
        auto n = readRaw(in_, sizeof(in_));
        if (!n.ok()) return n.error();
        eof_ = *n == 0;
        zs_->next_in = reinterpret_cast<Bytef*>(in_);
        zs_->avail_in = static_cast<uInt>(*n);
      }
      // The refill above has already run, so no input at this point means the file ended right
      // after a complete member. Remaining input is taken as the next member, and bytes that do
      // not form one fail the read.
      if (done_) {
        if (zs_->avail_in == 0) break;
        // Another member follows.
        if (inflateReset(zs_.get()) != Z_OK) return util::Error::New("gzip: " + path_ + ": cannot go on");
        done_ = false;
      }
      // The file ended inside a member, so a truncated archive is an error and not a short result.
      if (zs_->avail_in == 0) return util::Error::New("gzip: " + path_ + ": unexpected end of file");
      int rc = inflate(zs_.get(), Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc != Z_OK) {
        return util::Error::New("gzip: " + path_ + ": " + (zs_->msg ? zs_->msg : "invalid data"));
      }
    }
    return static_cast<size_t>(zs_->next_out - out);
  }

 private:
  util::Result<size_t> readRaw(void* buf, size_t size) {
    for (;;) {
      // A signal that interrupts the read before any data came only repeats it; 0 is passed on as
      // the end of the file.
      ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return util::Error::New("read " + path_ + ": " + std::strerror(errno));
    }
  }

  util::UniqueFd fd_;
  std::string path_;
  bool gzip_ = false;
  bool eof_ = false;
  // Set when inflate has finished a member and kept across calls to Read, so that the next call
  // can tell a proper end from a cut one.
  bool done_ = false;
  std::unique_ptr<z_stream> zs_;
  char in_[64 * 1024];
};

// The final component of a member's name, "" for one that names no file of its own.
std::string memberFileName(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is taken.
  // "pkg/conf/app.yaml" gives "app.yaml", which keeps directories in the member's name out of the
  // path that is written.
  std::string last = name.substr(name.rfind('/') + 1);
  if (last == "." || last == "..") return "";
  return last;
}

util::Error fileError(const std::string& what, const std::string& path, int err) {
  return util::Error::New(what + " " + path + ": " + std::strerror(err));
}

// Writes the member's data into a new file of the private folder (one that an earlier archive
// of this command wrote there is replaced) and reads it back.
util::Result<std::string> extractDescriptor(util::TarReader& reader, const std::string& path) {
  // O_EXCL below refuses a path that exists, so a file of the same name has to go first; that
  // there was none is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("open", path, errno);
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fileError("open", path, errno);
  auto written = reader.WriteTo(fd.get());
  if (!written.ok()) return written.error();
  // A successful result still carries an error number for the write, with 0 for none.
  if (*written != 0) return fileError("write", path, *written);
  if (::fchmod(fd.get(), 0644) != 0) return fileError("chmod", path, errno);
  // Writing left the offset at the end of the file; without the seek the loop below would read
  // nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fileError("read", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A read error gives what was read, as a short file would.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

// Works from the outside in and returns what it has at the first part of the wrong shape: a
// malformed "depends-on" still leaves type and cpuarch filled.
AppSection ReadAppSection(const YAML::Node& app) {
  AppSection out;
  if (!app.IsDefined() || !app.IsMap()) return out;
  out.type = yamlText(app, "type");
  out.cpuarch = yamlText(app, "cpuarch");
  YAML::Node dependsOn = app["depends-on"];
  if (!dependsOn.IsDefined() || !dependsOn.IsMap()) return out;
  YAML::Node services = dependsOn["services"];
  if (!services.IsDefined() || !services.IsSequence()) return out;
  for (const auto& entry : services) {
    if (entry.IsMap()) out.dependsOn.push_back(yamlService(entry));
  }
  return out;
}

AppSection ReadAppSection(const std::optional<nlohmann::json>& app) {
  AppSection out;
  if (!app || !app->is_object()) return out;
  // Takes only JSON strings, so a number or boolean gives "", in line with yamlText for unquoted
  // ones.
  auto text = [&](const char* key) {
    auto it = app->find(key);
    return it != app->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.type = text("type");
  out.cpuarch = text("cpuarch");
  auto dependsOn = app->find("depends-on");
  if (dependsOn == app->end() || !dependsOn->is_object()) return out;
  auto services = dependsOn->find("services");
  if (services == dependsOn->end() || !services->is_array()) return out;
  for (const auto& entry : *services) {
    if (entry.is_object()) out.dependsOn.push_back(jsonService(entry));
  }
  return out;
}

void DependencyGraph::EnterBundle(Node node) {
  const std::string name = node.name;
  // A bundle that meets a device service of its name is dropped whole: its declarations and
  // provides do not enter the maps either.
  if (auto held = nodes.find(name); held != nodes.end() && held->second.presence == Presence::Device) return;
  // try_emplace keeps the first entry. If one bundle declares "db" as not required and a later one
  // as required, the first declaration and its containedIn stay, so the order in which bundles are
  // entered matters.
  for (const auto& dep : node.app.dependsOn) dependencies.try_emplace(dep.Id, ServiceInfo{dep, name});
  for (const auto& p : node.provides) provisions.try_emplace(p.Id, ProvidesInfo{p, name});
  nodes[name] = std::move(node);
}

void DependencyGraph::EnterDeviceService(Node node) {
  const std::string name = node.name;
  // Plain assignment, unlike the try_emplace for bundles: a service that already runs on the
  // device wins over a bundle that offers the same id.
  for (const auto& p : node.provides) provisions[p.Id] = ProvidesInfo{p, name};
  nodes[name] = std::move(node);
}

bool DependencyGraph::HasUnprovided() const {
  return std::any_of(dependencies.begin(), dependencies.end(),
                     [&](const auto& d) { return provisions.find(d.first) == provisions.end(); });
}

int StatusOfDeviceState(const std::string& state) {
  if (state == "RUNNING") return STATUS_RUNNING;
  if (state == "STOPPED" || state == "ACTIVATED") return STATUS_STOPPED;
  return STATUS_DEPLOYED;
}

std::string ServiceIdOf(const std::string& bundleName) {
  std::string s = bundleName;
  for (char& c : s) {
    // Works byte by byte, so a character of two UTF-8 bytes becomes two dashes. "db_v2.1" is
    // "db-v2-1" before CamelCase sees it.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return util::CamelCase(s);
}

util::Result<Resolution> Resolution::Make(config::ConfigManager& cfg) {
  auto folder = BundleFolder::Make();
  if (!folder) return logging::FailUnexpected(folder.error());
  Resolution res(cfg, std::move(*folder));
  // Descriptors apart from the bundles, so that a member cannot take a bundle's name.
  res.descriptors_ = util::JoinPath(res.folder_.Path(), "descriptors");
  if (::mkdir(res.descriptors_.c_str(), 0700) != 0) {
    return logging::FailUnexpected(fileError("mkdir", res.descriptors_, errno));
  }
  return res;
}

// The configuration is held by reference, so it has to outlive the resolution.
Resolution::Resolution(config::ConfigManager& cfg, BundleFolder folder) : cfg_(cfg), folder_(std::move(folder)) {}

util::Result<std::vector<Resolution::Entered>> Resolution::Unpack(const std::string& sourcefile) {
  if (sourcefile.empty()) {
    return logging::Refuse(util::Sprintln("Usage : Unpack sourcefile.tar"));
  }
  util::Println("Reading ", sourcefile, "......");
  // Without waiting on a FIFO given in the archive's place.
  auto opened = util::OpenRegularFile(sourcefile, {});
  if (!opened.ok()) {
    const auto* failed = opened.error().As<util::OpenRegularError>();
    // Chooses the words of the message: a path that is no regular file, such as a subfolder, reads
    // as "read <path>" with the text of EISDIR, and an error of another type as "open <path>" with
    // that of EIO.
    const bool open = !failed || failed->step() == util::OpenRegularError::Step::Open;
    const int code = !failed ? EIO : failed->step() == util::OpenRegularError::Step::Kind ? EISDIR : failed->code();
    const std::string text = fileError(open ? "open" : "read", sourcefile, code).Text();
    return logging::Refuse(util::Sprintln(text));
  }
  util::UniqueFd fd = std::move(*opened);
  // Told by its first bytes, as the upload's sniffing tells it: the name may say otherwise.
  unsigned char magic[2] = {};
  // pread leaves the file offset at 0, so the source below still reads from the first byte. A file
  // shorter than two bytes counts as a plain tar.
  const bool gzip = ::pread(fd.get(), magic, sizeof magic, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  // Shared because the reader's callback holds the source: it has to live as long as the callback,
  // and copies of the callback must go on in the same stream.
  auto source = std::make_shared<ArchiveSource>(std::move(fd), sourcefile, gzip);
  auto reader = util::TarReader::OpenStream([source](void* buf, size_t size) { return source->Read(buf, size); });
  if (!reader.ok()) {
    return logging::Refuse(util::Sprintln(reader.error().Text()));
  }
  const std::string archiveName = util::BaseName(sourcefile);
  std::vector<Entered> entered;
  for (;;) {
    util::TarHeader h;
    auto more = (*reader)->Next(h);
    if (!more.ok()) {
      return logging::Refuse(util::Sprintln(more.error().Text()));
    }
    if (!*more) break;
    if (h.type != util::TarType::Regular) continue;
    const std::string name = memberFileName(h.name);
    // The text may stand anywhere in the name, so "app.yaml.bak" is read as a descriptor too.
    if (name.empty() || name.find(".yaml") == std::string::npos) continue;
    // Each descriptor is read back whole: one that could not be held is refused unread.
    if (h.size > util::MAX_MEMBER_IN_MEMORY) {
      const std::string text = h.name + ": a descriptor of " + std::to_string(h.size) + " bytes is larger than " +
                               std::to_string(util::MAX_MEMBER_IN_MEMORY) + " bytes";
      return logging::Refuse(util::Sprintln("Error creating a file ", text));
    }
    auto data = extractDescriptor(**reader, util::JoinPath(descriptors_, name));
    if (!data.ok()) {
      return logging::Refuse(util::Sprintln("Error creating a file ", data.error().Text()));
    }
    // The archive's name is passed, not the member's, so the node's fileName leads back to the
    // archive it came from.
    if (util::Error err = ProcessYaml(*data, archiveName)) return err;
    entered.push_back({h.name, lastEntered_});
  }
  return entered;
}

util::Error Resolution::ProcessYaml(const std::string& data, const std::string& filename) {
  util::Println("Parsing ", filename, ".yaml");
  auto parsed = packaging::ParseYaml(data);
  if (parsed.err) return logging::Refuse(logging::LineOf("Unable to unmarshal yaml file", parsed.err.Text()));
  const auto& desc = *parsed.descriptor;
  Node node;
  node.name = desc.Info.Name;
  node.app = ReadAppSection(desc.App);
  node.provides = desc.ServiceBundle.Provides;
  node.presence = Presence::LocalArchive;
  node.fileName = filename;
  node.status = STATUS_ABSENT;
  // Has to come before the move below, which may empty the node's name. Unpack reads it right
  // after this call to pair the member with its node.
  lastEntered_ = node.name;
  graph.EnterBundle(std::move(node));
  return {};
}

util::Error Resolution::ProcessPlatformCapability() {
  util::Println("Checking Velk for the already existing services");
  auto session = session::DeviceSession::FromProfile(cfg_);
  auto resp = session.Send(session.NewRequest("GET", "platform/capability"));
  if (util::Error failed = logging::FailUnexpected(resp.error())) return failed;
  if (resp->status == 401) return dispatch::NewAuthenticationError();
  if (resp->status == 500) return dispatch::NewServer500Error(500, resp->ContentType(), std::move(resp->body));
  // The graph then holds no device services from this call, yet the caller sees success and goes
  // on.
  if (resp->status != 200) {
    util::Println("Error processing command. Server returned ", resp->status);
    return {};
  }
  PlatformCap cap = DecodePlatformCap(resp->body);
  // Services of all compute nodes share one map by id: when two nodes run the same service, the
  // later one's state and provides replace the earlier one's.
  for (const auto& compute : cap.ComputeNodes) {
    for (const auto& svc : compute.InstalledServices) {
      Node node;
      node.name = svc.ServiceId;
      node.provides = svc.Provides;
      node.presence = Presence::Device;
      node.status = StatusOfDeviceState(svc.Status);
      graph.EnterDeviceService(std::move(node));
    }
  }
  util::Println("Existing services in Velk are - ");
  int counter = 0;
  for (const auto& [name, node] : graph.nodes) {
    // Leaves out the bundle being installed; while no root is set, every node with a name is
    // listed.
    if (name == graph.root) continue;
    util::Println(counter++, ". ", name);
  }
  return {};
}

util::Error Resolution::CheckVundPortal() {
  util::Println("Requesting ", PortalClient::FromConfig(cfg_).ListURL());
  if (util::Error err = cfg_.CheckVundPortalProfile()) return logging::FailUnexpected(err);
  // Built anew after the profile check, which can change the portal settings; a client made before
  // it would hold the old ones.
  auto client = PortalClient::FromConfig(cfg_);
  util::Println("Requesting -  ", client.ListURL());
  auto list = client.ListServiceBundles();
  if (!list.ok()) {
    if (list.error().Is<net::TransportError>()) return logging::FailUnexpected(list.error());
    return list.error();
  }
  if (!list->success()) {
    util::Println("Error processing command. Server returned ", list->status);
    return {};
  }
  for (const auto& bundle : list->bundles) {
    Node node;
    node.name = bundle.name;
    node.app = ReadAppSection(bundle.metadata.app);
    if (bundle.metadata.provides) {
      for (const auto& p : *bundle.metadata.provides) {
        // A bundle without a port mapping gets an empty list.
        node.provides.push_back({p.id, p.apiVersion, p.version, p.portMapping.value_or(std::vector<std::string>{})});
      }
    }
    node.presence = Presence::Portal;
    node.fileName = bundle.package;
    node.status = STATUS_ABSENT;
    graph.EnterBundle(std::move(node));
  }
  util::Println("The following services are available in the Vund portal");
  int counter = 1;
  for (const auto& [name, node] : graph.nodes) {
    // Bundles that lost to a device service of the same name are not Portal nodes, so they are
    // missing from this list.
    if (node.presence == Presence::Portal) util::Println(counter++, ". ", name);
  }
  return {};
}

util::Error Resolution::FetchFromVundPortal() {
  // Depends on the device's services being in the graph already; without them, dependencies the
  // device meets would cause a portal request.
  if (!graph.HasUnprovided()) return {};
  util::Println("Checking vund portal for the dependencies that are not in Velk ");
  if (util::Error err = CheckVundPortal()) {
    if (logging::EndsCommand(err)) return err;
    util::Println("Error in checking vund portal", err.Text());
  }
  return {};
}

util::Error Resolution::FetchFromLocalRepo() {
  const std::string folder = localRepo;
  // Unpack can add dependencies while the outer loop runs, so that loop goes over a copy of the
  // ids. Those added later are still covered by the check after the unpacking, which reads the
  // live map.
  std::vector<std::string> ids;
  for (const auto& [id, info] : graph.dependencies) ids.push_back(id);
  for (const auto& id : ids) {
    if (graph.provisions.count(id)) continue;
    util::Println("Searching the specified local repo for the dependencies..");
    std::vector<std::string> entries;
    std::error_code ec;
    // With the error code given, a failure does not throw: it ends the loop and is reported after
    // it, for the opening as well as for each step.
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path().filename().string());
    }
    if (ec) {
      return logging::Refuse(util::Sprintln("Can't read the dir ", folder, "\n", ec.message()));
    }
    // Directory order is unspecified, and the first provider entered stays. Sorted, "a.tar" wins
    // over "b.tar" on every run when both provide the same service.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      util::Println("Unpacking ", entry);
      auto entered = Unpack(util::JoinPath(folder, entry));
      if (!entered) return entered.error();
    }
    // The refusal waits until the loop is through, so that every missing required service is named
    // and not only the first.
    bool requiredMissing = false;
    for (const auto& [depId, info] : graph.dependencies) {
      if (graph.provisions.count(depId)) continue;
      if (info.dependsOnSvc.Required == "true") {
        logging::ShowRefusalLine(util::Sprintln("The service, ", depId, " is required but not found anywhere."));
        requiredMissing = true;
      } else {
        util::Println("The service, ", depId, " is not found in Velk/Vundportal/Localrepository.");
        util::Println("But is not required. Continuing App installation..");
      }
    }
    if (requiredMissing) {
      return logging::Refuse(util::Sprintln("There are unfound required dependencies") +
                             util::Sprintln("Aborting App installation"));
    }
  }
  return {};
}

}  // namespace zarn::device::portal

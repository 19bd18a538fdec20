/*
 * Loads or generates the package descriptor of a Docker image and writes it with the package
 * metadata. LoadCommandDescriptor reads the project's package.yaml or calls GenerateDockerYaml,
 * which starts from an existing descriptor, if there is one, and applies image facts, labels and
 * defaults in a fixed order. GeneratePackageMetadata then validates the result, finds a schema
 * version where none is set, and writes both files. The steps share one CommandDescriptor and edit
 * its YAML tree in place: copies of a yaml-cpp node refer to the same data, so a write through a
 * local handle changes the descriptor.
 */
#include "docker/descriptors/descriptor_gen.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "docker/descriptors/fstype.hpp"
#include "docker/descriptors/image_labels.hpp"
#include "logging/cleanup.hpp"
#include "logging/logger.hpp"
#include "logging/outcome.hpp"
#include "packaging/descriptor.hpp"
#include "packaging/package_meta.hpp"
#include "packaging/package_validation.hpp"
#include "packaging/yaml_read.hpp"
#include "util/atomic_file.hpp"
#include "util/exists.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/text.hpp"

namespace zarn::docker {
namespace {

using packaging::PackageDescriptor;
using packaging::TextNode;
using util::Error;

const char* PACKAGE_YAML = "package.yaml";
// How the project's descriptor is read: whole, and a folder named as such.
util::OpenRegularOptions descriptorRead() {
  return {.what = "a package descriptor must be a regular file", .directoryApart = true};
}

// The length of the valid UTF-8 sequence at s[i] and its code point; 0 when the byte there
// begins none (overlong forms, surrogates and values above U+10FFFF included).
size_t decodeUtf8(const std::string& s, size_t i, char32_t& cp) {
  // Goes through unsigned char because a plain char can be negative from 0x80 up, which would
  // break the range tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is tested first, so a sequence cut off by the end of the text counts as invalid and
  // nothing past the end is read.
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  unsigned c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could encode nothing but values below 0x80, so they are left out as
  // overlong. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2)) return 0;
    cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // 0xF0 needs at least 0x90 next to avoid an overlong form, 0xF4 at most 0x8F to stay within
    // U+10FFFF. Example: F0 9F 98 80 gives 0x1F000 | 0x600 = 0x1F600.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return 0;
    cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// ASCII is printable from space to tilde. Beyond it ICU's category decides: letters, marks,
// numbers, punctuation and symbols pass, while separators such as the no-break space U+00A0 do
// not.
bool printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

std::string hex(const char* format, unsigned value) {
  // The longest result in use is a backslash, a "U" and eight digits, 11 bytes with the
  // terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Takes off the outer pair and nothing else: escapes inside stay as written, and a single quote
// character on its own is too short to be a pair.
std::string unquoted(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

// A member of a mapping, read without adding it; undefined (never an invalid node) when absent.
YAML::Node member(const YAML::Node& map, const std::string& key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // The const reference selects yaml-cpp's const lookup; the non-const one can insert the missing
  // key into the tree.
  const YAML::Node& m = map;
  YAML::Node v = m[key];
  if (!v.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  return v;
}

YAML::Node textList(const std::vector<std::string>& entries) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& e : entries) list.push_back(TextNode(e));
  return list;
}

// Drops entries that begin with "#(nop)" and takes one that already starts with a quote as it is,
// so it is not quoted twice. The quotes added here come off again in unquoteStartup.
std::vector<std::string> startupEntries(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& e : raw) {
    if (e.starts_with("#(nop)")) continue;
    out.push_back(e.starts_with("\"") ? e : QuoteStartupEntry(e));
  }
  return out;
}

bool isTextScalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  // yaml-cpp tags a quoted scalar "!", so "8080" in quotes is text at once; an unquoted one is
  // text when its resolved value is a string.
  if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") return true;
  auto resolved = packaging::ResolvePlainScalar(n.Scalar());
  return resolved.ok() && resolved->is_string();
}

// Accepts an optional sign and decimal digits that fit a long long: "+80" passes, "-" and "80a"
// fail, and 9223372036854775808 fails on its range.
bool isInteger(const std::string& s) {
  size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() <= i) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  // strtoll does not clear errno on success, so an ERANGE left from earlier would be taken for a
  // failure.
  errno = 0;
  (void)std::strtoll(s.c_str(), nullptr, 10);
  return errno != ERANGE;
}

struct PortTexts {
  const char* protocol;
  const char* kindError;
  const char* numberError;
};
const PortTexts TCP_TEXTS = {"tcp", "Port entries for tcp should either be a single port string or an array []",
                             "Invalid TCP port number in Dockerfile"};
const PortTexts UDP_TEXTS = {"udp",
                             "Port entries for udp should either be a single port string or an array [] of ports",
                             "Invalid UDP port number in Dockerfile"};

// The descriptor's ports first, then the image's, each value once (by kind and text).
Error mergePorts(YAML::Node& ports, const std::vector<std::string>& image, const PortTexts& texts) {
  // Without image ports the descriptor's entry stays as written, neither checked nor turned into a
  // list.
  if (image.empty()) return {};
  std::vector<YAML::Node> entries;
  YAML::Node existing = member(ports, texts.protocol);
  if (present(existing)) {
    if (existing.IsSequence()) {
      for (const auto& e : existing) entries.push_back(e);
    } else if (isTextScalar(existing)) {
      if (!isInteger(existing.Scalar())) return Error::New(texts.numberError);
      entries.push_back(TextNode(existing.Scalar()));
    } else {
      return Error::New(texts.kindError);
    }
  }
  for (const auto& p : image) entries.push_back(TextNode(p));
  YAML::Node merged(YAML::NodeType::Sequence);
  std::vector<YAML::Node> seen;
  // The first occurrence stays: "80" and "443" from the descriptor with "443" and "8080" from the
  // image give "80", "443", "8080".
  for (const auto& e : entries) {
    bool dup = std::any_of(seen.begin(), seen.end(), [&](const YAML::Node& s) { return SameYaml(s, e); });
    if (dup) continue;
    seen.push_back(e);
    merged.push_back(e);
  }
  ports[texts.protocol] = merged;
  return {};
}

Error mergeNetworkPorts(YAML::Node& app, const std::vector<std::string>& tcp, const std::vector<std::string>& udp) {
  // Ports go to entries named "eth0"; other interfaces are passed over. A missing network is no
  // error, one that is not a list is. The loop does not stop at the first match, so two "eth0"
  // entries would both get the ports.
  YAML::Node resources = member(app, "resources");
  YAML::Node network = member(resources, "network");
  if (!present(network)) return {};
  if (!network.IsSequence()) return Error::New("Invalid Network label in Dockerfile");
  for (size_t i = 0; i < network.size(); ++i) {
    YAML::Node entry = network[i];
    if (!present(entry)) continue;
    if (!entry.IsMap()) return Error::New("Unable to retrieve network information from the labels in Dockerfile");
    YAML::Node name = member(entry, "interface-name");
    if (!present(name)) continue;
    if (!name.IsScalar()) return Error::New("Invalid interface-name in the network information of the descriptor");
    if (name.Scalar() != "eth0") continue;
    YAML::Node ports = member(entry, "ports");
    if (!present(ports)) {
      entry["ports"] = YAML::Node(YAML::NodeType::Map);
      // reset points the local handle at the map just added; a plain assignment in yaml-cpp would
      // act on the node the handle already refers to.
      ports.reset(member(entry, "ports"));
    }
    if (!ports.IsMap()) return Error::New("Unable to retrieve ports from Docker labels");
    if (auto err = mergePorts(ports, tcp, TCP_TEXTS)) return err;
    if (auto err = mergePorts(ports, udp, UDP_TEXTS)) return err;
  }
  return {};
}

// Removes one pair of enclosing quotes from a text value, or from each entry of a list the
// generation built; anything else stays.
void unquoteStartup(CommandDescriptor& d, const char* name) {
  YAML::Node value = d.desc->AppNode({"startup", name});
  if (!present(value)) return;
  if (value.IsScalar()) {
    d.desc->SetAppText({"startup", name}, unquoted(value.Scalar()));
    return;
  }
  if (!d.IsGenerated(name)) return;
  std::vector<std::string> entries;
  for (const auto& e : value) entries.push_back(unquoted(e.Scalar()));
  // The list goes into the descriptor and a clone into the record in d, so the record follows this
  // change but not later edits of the tree.
  YAML::Node list = textList(entries);
  d.desc->SetAppNode({"startup", name}, list);
  (std::string(name) == "target" ? d.generatedTarget : d.generatedArgs) = YAML::Clone(list);
}

std::string clientText(const DockerClient* dkcli) { return dkcli ? dkcli->Host() : std::string(); }

// Sets d.desc to the descriptor to build on: yamlPath's when it can be read, else an empty one.
// An unparsable file is a refusal.
Error loadBaseDescriptor(CommandDescriptor& d, const std::string& yamlPath,
                         const std::shared_ptr<logging::Element>& el) {
  // Starts from an empty descriptor, so that an unreadable file still leaves one for
  // GenerateDockerYaml, which dereferences d.desc without a test.
  d.desc = std::make_shared<PackageDescriptor>();
  auto text = packaging::ReadRootFile(yamlPath, descriptorRead());
  if (!text.ok() && text.error().Is<packaging::LinkedFileRefused>()) {
    logging::printError(el, "FileReadError", "Failed to read package descriptor file", text.error().Text());
    return logging::Refuse(util::Sprintln(text.error()), logging::ShownAs::ElementMade);
  }
  if (text.ok()) {
    auto parsed = packaging::ParseYaml(*text);
    if (parsed.err) {
      logging::printError(el, "FileUnmarshalError", "Failed to parse package descriptor file", parsed.err.Text());
      return logging::Refuse(util::Sprintln(parsed.err), logging::ShownAs::ElementMade);
    }
    d.desc = parsed.descriptor;
  }
  return {};
}

// Name, version, description and author that the descriptor lacks, from the image; its
// architecture always.
void setImageInfo(PackageDescriptor& desc, const ImageInspect& inspect, const std::string& imageName) {
  nlohmann::json ref;
  // An archive without repository tags keeps its whole file name as the name; it does not go
  // through DockerInfo, which splits a reference into name and tag.
  if (inspect.RepoTags.empty() && IsImageArchiveName(imageName)) {
    ref = {{"name", imageName}, {"tag", "latest"}};
  } else {
    ref = packaging::DockerInfo(inspect.RepoTags.empty() ? imageName : inspect.RepoTags.front());
  }
  // The image fills gaps and overrides nothing: with the tag "app:1.0" an empty descriptor gets
  // "app" and "1.0", while one with its own version keeps it.
  if (desc.Info.Name.empty()) desc.Info.Name = ref["name"].get<std::string>();
  if (desc.Info.Version.empty()) desc.Info.Version = ref["tag"].get<std::string>();
  if (desc.Info.Description.empty() && !inspect.Comment.empty()) desc.Info.Description = inspect.Comment;
  if (desc.Info.AuthorName.empty() && !inspect.Author.empty()) desc.Info.AuthorName = inspect.Author;

  desc.App["cpuarch"] = TextNode(inspect.Architecture == "amd64" ? "x86_64" : inspect.Architecture);
}

// The image's environment over the descriptor's "env"; an "env" that is no mapping is a refusal.
Error mergeImageEnv(YAML::Node& app, const ImageConfig& config, const std::shared_ptr<logging::Element>& el) {
  if (!config.Env) return {};
  YAML::Node env = member(app, "env");
  if (present(env) && !env.IsMap()) {
    logging::printError(el, "YAMLToJSONFailure", "Unable to decode an existing value from YAML structure.", "");
    const char* why =
        "Type assertion failed for the env field. Please check that entries are in dictionary format (key/value "
        "pair)";
    return logging::Refuse(util::Sprintln(why), logging::ShownAs::ElementMade);
  }
  YAML::Node merged(YAML::NodeType::Map);
  if (present(env)) {
    // The descriptor's entries go in first, so an image variable of the same name replaces the
    // value.
    for (const auto& kv : env) merged[kv.first] = kv.second;
  }
  for (const auto& entry : *config.Env) {
    // Splits at the first "=", as a value may hold more of them: "OPTS=a=b" gives OPTS and "a=b".
    // An entry without "=" is skipped.
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    merged[entry.substr(0, eq)] = TextNode(entry.substr(eq + 1));
  }
  app["env"] = merged;
  return {};
}

// The start-up target and arguments from the image's entry point and command (marked in d as
// generated), its user, group and working directory.
Error setStartup(CommandDescriptor& d, YAML::Node& app, const ImageConfig& config, const std::string& yamlPath) {
  std::vector<std::string> entrypoint, cmd;
  if (config.Entrypoint) entrypoint = startupEntries(*config.Entrypoint);
  // Docker runs a shell-form ENTRYPOINT through /bin/sh and ignores CMD, so the command is dropped
  // here too. The raw entry is compared, since startupEntries puts quotes around it.
  bool shellForm = config.Entrypoint && !config.Entrypoint->empty() && config.Entrypoint->front() == "/bin/sh";
  if (config.Cmd && !shellForm) cmd = startupEntries(*config.Cmd);

  YAML::Node startup = member(app, "startup");
  if (!present(startup)) {
    app["startup"] = YAML::Node(YAML::NodeType::Map);
    startup.reset(member(app, "startup"));
  }
  if (!startup.IsMap()) return Error::New("Invalid app.startup in " + yamlPath + ": it must be a mapping");
  // With entry point "/app" and command "-v" the target is the first and args the second. With a
  // command alone, the command becomes the target and args stay as the descriptor had them.
  std::vector<std::string> target = !entrypoint.empty() ? entrypoint
                                    : !cmd.empty()      ? cmd
                                                        : std::vector<std::string>{"/bin/sh"};
  startup["target"] = textList(target);
  // A second list and not the same node: nodes share their data, so an edit of the tree would
  // otherwise change the record too.
  d.generatedTarget = textList(target);
  if (!entrypoint.empty() && !cmd.empty()) {
    startup["args"] = textList(cmd);
    d.generatedArgs = textList(cmd);
  }
  if (!config.User.empty()) {
    // "1000:100" gives user 1000 and group 100; without a colon the descriptor's group stays.
    auto parts = util::SplitAll(config.User, ':');
    startup["user"] = TextNode(parts[0]);
    if (parts.size() > 1) startup["group"] = TextNode(parts[1]);
  }
  if (!config.WorkingDir.empty()) startup["workdir"] = TextNode(config.WorkingDir);
  return {};
}

// The "info" members and the path labels of the image and the option.
Error applyLabels(PackageDescriptor& desc, YAML::Node& app, const DockerLabels& labels) {
  // Runs after setImageInfo, so a label wins over both the descriptor and the image. Names other
  // than these five are ignored.
  for (const auto& [name, value] : labels.info) {
    if (name == "name") desc.Info.Name = value;
    if (name == "version") desc.Info.Version = value;
    if (name == "description") desc.Info.Description = value;
    if (name == "author-link") desc.Info.AuthorLink = value;
    if (name == "author-name") desc.Info.AuthorName = value;
  }
  return ParseDockerLabels(app, labels.labels);
}

// A default profile, a default interface and the image's exposed ports.
Error setResources(YAML::Node& app, const ImageConfig& config) {
  auto& log = logging::Log();
  YAML::Node resources = member(app, "resources");
  if (!present(resources)) {
    app["resources"] = YAML::Node(YAML::NodeType::Map);
    resources.reset(member(app, "resources"));
  }
  if (!resources.IsMap()) return Error::New("Invalid resources label in Dockerfile");
  // Tests IsDefined and not present(): a profile key with a null value counts as set and is kept.
  if (!member(resources, "profile").IsDefined()) resources["profile"] = TextNode("c1.large");

  std::vector<std::string> tcp, udp;
  // Keys look like "80/tcp". A key that does not split into two parts, or that has another
  // protocol, is logged and skipped without failing the run.
  for (const auto& key : config.ExposedPorts) {
    auto parts = util::SplitAll(key, '/');
    if (parts.size() != 2) {
      log.Debugln("Malformed pair for exposed port.", key);
    } else if (parts[1] == "tcp") {
      tcp.push_back(parts[0]);
    } else if (parts[1] == "udp") {
      udp.push_back(parts[0]);
    } else {
      log.Debugln("Unsupported protocol.", parts[1]);
    }
  }
  // Has to come before the merge, which adds ports to "eth0" entries but creates none.
  AddDefaultInterface(app);
  return mergeNetworkPorts(app, tcp, udp);
}

}  // namespace

std::string QuoteStartupEntry(const std::string& entry, DeleteEscape del) {
  std::string out = "\"";
  for (size_t i = 0; i < entry.size();) {
    char32_t cp = 0;
    size_t width = decodeUtf8(entry, i, cp);
    // A bad byte is escaped by itself and decoding resumes at the next one, so 0xFF becomes \xff
    // and the valid text after it is kept.
    if (width == 0) {
      out += hex("\\x%02x", static_cast<unsigned char>(entry[i]));
      ++i;
      continue;
    }
    // Both characters are printable, so they must be caught before the branch that copies
    // printable text unchanged.
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(entry, i, width);
    } else if (const char* esc = cp < 0x80 ? util::ControlEscape(static_cast<unsigned char>(cp)) : nullptr) {
      out += esc;
    } else if (cp < 0x80 && !(cp == 0x7F && del == DeleteEscape::Unicode)) {
      out += hex("\\x%02x", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += hex("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out += hex("\\U%08x", static_cast<unsigned>(cp));
    }
    i += width;
  }
  return out + "\"";
}

YAML::Node& AddDefaultInterface(YAML::Node& appDesc) {
  YAML::Node resources = member(appDesc, "resources");
  // A network key that is there, even with a null value, is kept, and missing resources are not
  // created. The handle shares its data with appDesc, so the addition shows up there.
  if (resources.IsDefined() && resources.IsMap() && !member(resources, "network").IsDefined()) {
    YAML::Node iface(YAML::NodeType::Map);
    iface["interface-name"] = TextNode("eth0");
    YAML::Node network(YAML::NodeType::Sequence);
    network.push_back(iface);
    resources["network"] = network;
  }
  return appDesc;
}

util::Result<CommandDescriptor> GenerateDockerYaml(const std::string& labelsOption, const DockerClient* dkcli,
                                                   const std::string& imageName, const std::string& yamlPath) {
  auto& log = logging::Log();
  auto el = log.withFields({{"package descriptor file", yamlPath}, {"Docker image", imageName}});
  auto inspect = GetDockerInspectInfo(dkcli, imageName);
  if (!inspect.ok()) {
    el->Context["docker client"] = clientText(dkcli);
    logging::printError(el, "DockerClientError", "Unable to inspect docker image", "");
    return inspect.error();
  }
  if (!inspect->Config) return Error::New("No image configuration found in the inspection data of " + imageName);
  const ImageConfig& config = *inspect->Config;

  CommandDescriptor d;
  if (auto err = loadBaseDescriptor(d, yamlPath, el)) return err;
  // desc and app refer into the object d.desc owns, so d.desc must not be replaced from here on.
  PackageDescriptor& desc = *d.desc;
  if (!present(desc.App)) desc.App.reset(YAML::Node(YAML::NodeType::Map));
  if (!desc.App.IsMap()) return Error::New("Invalid app section in " + yamlPath + ": it must be a mapping");
  YAML::Node& app = desc.App;

  // The order decides who wins: the image's facts first, then the labels over them, then defaults
  // for what is still missing.
  setImageInfo(desc, *inspect, imageName);
  if (auto err = mergeImageEnv(app, config, el)) return err;
  if (auto err = setStartup(d, app, config, yamlPath)) return err;
  DockerLabels labels = ReadDockerLabels(config.Labels, labelsOption);
  if (auto err = applyLabels(desc, app, labels)) return err;

  // Read after the labels, which are applied to app. The transform gets the startup entries with
  // their quotes, which come off afterwards.
  if (desc.AppText({"type"}) == "lxc") TransformTargetInPkgDescription(d);
  if (member(app, "startup").IsMap()) {
    unquoteStartup(d, "target");
    unquoteStartup(d, "args");
  }

  if (auto err = setResources(app, config)) return err;

  // The version can still be empty here; GeneratePackageMetadata then finds one with
  // SetMinSchemaVersion.
  if (desc.DescriptorSchemaVersion.empty()) desc.DescriptorSchemaVersion = labels.schemaVersion;
  return d;
}

util::Error LoadCommandDescriptor(CommandDescriptor& d, const std::string& labelsOption, const DockerClient* dkcli,
                                  const std::string& imageName, bool skipValidation, bool merge) {
  // A loaded descriptor takes precedence over the options, so a repeated call changes nothing.
  if (d.desc) return {};
  auto& log = logging::Log();
  auto el = log.withFields({{"Docker image", imageName}});
  const bool absent = !util::Exists(PACKAGE_YAML);
  if (merge || absent) {
    log.Debugln(absent ? "Warning: package.yaml not present in project folder. Will attempt to generate one."
                       : "Merging docker label info into user provided package.yaml");
    auto generated = GenerateDockerYaml(labelsOption, dkcli, imageName, PACKAGE_YAML);
    if (!generated.ok()) return generated.error();
    // d is assigned after success, here and at the end, so a failed load leaves it without a
    // descriptor.
    d = std::move(*generated);
    return {};
  }
  log.Debugln("Using the package descriptor file in the project dir");
  // This check is for the user's own file; a generated or merged descriptor is validated in
  // GeneratePackageMetadata before it is written.
  if (skipValidation) {
    log.Debugln("Skipping package descriptor schema validation");
  } else if (auto err = packaging::ValidatePackageDescriptor(PACKAGE_YAML)) {
    return err;
  }
  el->Context["package descriptor file"] = PACKAGE_YAML;
  el->Context["merge flag"] = merge;
  auto text = packaging::ReadRootFile(PACKAGE_YAML, descriptorRead());
  if (!text.ok()) {
    logging::printError(el, "FileReadError", "Failed to read package descriptor file", text.error().Text());
    if (text.error().Is<packaging::LinkedFileRefused>())
      return logging::Refuse(util::Sprintln(text.error()), logging::ShownAs::ElementMade);
    return Error::New("Unable to read package descriptor file");
  }
  auto parsed = packaging::ParseYaml(*text);
  if (parsed.err) {
    logging::printError(el, "FileUnmarshalError", "Failed to parse package descriptor file", parsed.err.Text());
    return logging::Refuse(util::Sprintln(parsed.err), logging::ShownAs::ElementMade);
  }
  // Reset as a whole, so no record of a generated target or arguments stays beside a descriptor
  // that was read from the file.
  d = CommandDescriptor{};
  d.desc = parsed.descriptor;
  return {};
}

void SetMinSchemaVersion(PackageDescriptor& descriptor) {
  // Tries the known versions from newest to oldest and keeps the last that passes. A failure does
  // not stop the search: if 1.2 and 1.0 pass but 1.1 fails, the result is 1.0.
  auto& log = logging::Log();
  std::vector<std::string> versions;
  for (const auto& [version, schema] : packaging::VersionToSchemaMap()) versions.push_back(version);
  // Compares major and minor as numbers: as text "2.10" would sort before "2.9", as pairs (2, 10)
  // comes after (2, 9). A version without a dot gets minor 0.
  auto number = [](const std::string& v) {
    size_t dot = v.find('.');
    return std::make_pair(std::atol(v.substr(0, dot).c_str()),
                          dot == std::string::npos ? 0L : std::atol(v.substr(dot + 1).c_str()));
  };
  std::sort(versions.begin(), versions.end(),
            [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
  log.Debugln("Finding the minimum schema version for the descriptor file");
  std::string lowest;
  {
    const logging::Level saved = log.GetLevel();
    // The block ends before the warnings below, so they are logged at the restored level; failed
    // tries inside it are an expected outcome.
    logging::ScopedCleanup restore([&log, saved] { log.SetLevel(saved); });
    log.SetLevel(0);
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      // Each try leaves its version in the descriptor; the assignment at the end of the function
      // replaces the last one tried.
      descriptor.DescriptorSchemaVersion = *it;
      if (!packaging::ParseDescriptor(descriptor).err) lowest = *it;
    }
  }
  if (lowest.empty()) {
    // With no match the highest version is used, or an empty text when the schema map has no
    // entries.
    lowest = versions.empty() ? std::string() : versions.back();
    log.Warnln("Failed to find suitable schema version for package description");
    log.Warnln("Setting schema version to ", lowest);
  }
  log.Debugln("Setting the descriptor schema version to", lowest);
  descriptor.DescriptorSchemaVersion = lowest;
}

util::Error GeneratePackageMetadata(CommandDescriptor& d, const std::string& rootfsFile, const std::string& imageName,
                                    bool merge) {
  auto& log = logging::Log();
  auto el = log.withFields({{"rootfs", rootfsFile}, {"Docker image", imageName}});
  // Decided once, before the write: afterwards package.yaml exists and the test would answer
  // differently. Without merge an existing file is left alone.
  const bool writeYaml = merge || !util::Exists(PACKAGE_YAML);
  std::string yaml;
  if (writeYaml) {
    if (!d.desc) return Error::New("No package descriptor to write");
    if (d.desc->DescriptorSchemaVersion.empty()) SetMinSchemaVersion(*d.desc);
    log.Debugln("Validating generated descriptor file.");
    auto parsed = packaging::ParseDescriptor(*d.desc);
    el->Context["merge flag"] = merge;
    el->Context["descriptor file"] = PACKAGE_YAML;
    if (parsed.err) {
      if (logging::EndsCommand(parsed.err)) return parsed.err;
      if (parsed.text.empty()) {
        logging::printError(el, "ParseDescriptorFailure", "Failed to parse and valid generated package descriptor file",
                            parsed.err.Text());
      }
      return parsed.err;
    }
    // The text that came out of the validation is what gets written, not a second rendering of the
    // tree.
    yaml = std::move(parsed.text);
  }
  // Read before the descriptor is written: a refused metadata file leaves the project as it was.
  auto pm = packaging::ParsePackageMetaFile(".");
  if (!pm.ok() && pm.error().Is<packaging::LinkedFileRefused>()) {
    logging::printError(el, "FileReadError", "Failed to read package metadata file", pm.error().Text());
    return logging::Refuse(util::Sprintln(pm.error()), logging::ShownAs::ElementMade);
  }
  if (!pm.ok()) {
    logging::printError(el, "FileUnmarshalError", "Failed to parse package metadata file", pm.error().Text());
    log.Errorln("Error: Failed to parse package metadata file");
    return logging::Refuse(util::Sprintln(pm.error()), logging::ShownAs::ElementMade);
  }
  if (writeYaml) {
    if (auto err = util::WriteFileAtomic(PACKAGE_YAML, yaml, 0744)) {
      logging::printError(el, "FileCreateError", "Failed to write package description to a file", err.Text());
      return err;
    }
  }
  // Without an image name a "dockerInfo" already in the metadata is kept.
  if (!imageName.empty()) (*pm)["dockerInfo"] = packaging::DockerInfo(imageName);
  if (auto err = packaging::WritePackageMetaFile(".", *pm)) {
    logging::printError(el, "FileCreateError", "Failed to write package metadata file", err.Text());
    log.Errorln("Error: Failed to write package metadata file");
    return logging::Refuse(util::Sprintln(err), logging::ShownAs::ElementMade);
  }
  return {};
}

}  // namespace zarn::docker

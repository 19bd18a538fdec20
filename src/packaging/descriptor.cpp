/*
 * Turns descriptor YAML into a PackageDescriptor and back, and finds the descriptor file in a
 * folder. Reading checks the raw text, loads a node tree and decodes the fixed sections into plain
 * members, while "app" stays a YAML subtree whose scalars keep their text and tag. The path-based
 * readers and writers walk that subtree, and the writer later uses the tags to decide which
 * scalars need quotes. YAML::Node is a handle to shared data, so the code binds handles with reset
 * and clones wherever two owners must stay apart.
 */
#include "packaging/descriptor.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "logging/logger.hpp"
#include "packaging/yaml_read.hpp"

namespace zarn::packaging {

namespace {

// The full form of the !!str tag. A scalar tagged so is a text even when it looks like a number.
constexpr const char* STR_TAG = "tag:yaml.org,2002:str";

// yaml-cpp counts lines from zero, hence the + 1. A node built in code has a null mark and gets no
// prefix.
std::string lineOf(const YAML::Node& node) {
  const auto mark = node.Mark();
  return mark.is_null() ? std::string() : "line " + std::to_string(mark.line + 1) + ": ";
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "the scalar \"" + node.Scalar() + "\"";
    default:
      return "null";
  }
}

// Collects every decoding problem; members that decode are filled all the same.
class Decoder {
 public:
  std::vector<std::string> problems;

  void fail(const YAML::Node& node, const std::string& member, const std::string& expected) {
    problems.push_back(lineOf(node) + "cannot read " + kindName(node) + " as " + expected + " (" + member + ")");
  }

  // Takes the scalar's literal text without resolving it, so 3.10 does not become 3.1. Null
  // empties the member; a list or mapping leaves it as it was.
  void text(const YAML::Node& node, std::string& out, const std::string& member) {
    if (node.IsNull()) {
      out.clear();
    } else if (node.IsScalar()) {
      out = node.Scalar();
    } else {
      fail(node, member, "a text");
    }
  }

  // Null reads as 0; on failure out keeps its earlier value.
  void integer(const YAML::Node& node, int64_t& out, const std::string& member) {
    if (node.IsNull()) {
      out = 0;
      return;
    }
    // yaml-cpp tags a quoted scalar "!", so "5" in quotes is a text and refused here, while a
    // plain 5 goes on to be resolved.
    if (node.IsScalar() && node.Tag() != "!" && node.Tag() != STR_TAG) {
      auto v = ResolvePlainScalar(node.Scalar());
      // is_number_integer is also true for values held as unsigned. They are refused because
      // get<int64_t> would turn one above 9223372036854775807 negative.
      if (v && v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
        return;
      }
    }
    fail(node, member, "an integer");
  }

  // Null counts as an empty mapping. Pairs whose key is not a scalar are skipped without a
  // problem, and it is up to the callback to ignore keys it does not know.
  template <class F>
  void mapping(const YAML::Node& node, const std::string& member, F&& onMember) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      fail(node, member, "a mapping");
      return;
    }
    for (const auto& kv : node) {
      if (kv.first.IsScalar()) onMember(kv.first.Scalar(), kv.second);
    }
  }

  void list(const YAML::Node& node, const std::string& member, const std::function<void(const YAML::Node&)>& onItem) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) {
      fail(node, member, "a list");
      return;
    }
    for (const auto& item : node) onItem(item);
  }

  // Joins the problems into one error, each on its own indented line; with none recorded the error
  // is empty, which callers test as success.
  util::Error error() const {
    if (problems.empty()) return {};
    std::string text = "the descriptor could not be read:";
    for (const auto& p : problems) text += "\n  " + p;
    return util::Error::New(text);
  }
};

void decodeInfo(Decoder& d, const YAML::Node& node, Information& info) {
  d.mapping(node, "info", [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") d.text(v, info.Name, "info.name");
    if (key == "description") d.text(v, info.Description, "info.description");
    if (key == "version") d.text(v, info.Version, "info.version");
    if (key == "author-link") d.text(v, info.AuthorLink, "info.author-link");
    if (key == "author-name") d.text(v, info.AuthorName, "info.author-name");
  });
}

// Entries are appended even when some of their members failed to decode; the problems recorded in
// the decoder are what tells the caller.
void decodeBundle(Decoder& d, const YAML::Node& node, SvcBundle& bundle) {
  d.mapping(node, "service-bundle", [&](const std::string& key, const YAML::Node& v) {
    if (key != "provides") return;
    bundle.Provides.clear();
    d.list(v, "service-bundle.provides", [&](const YAML::Node& item) {
      Provide p;
      d.mapping(item, "service-bundle.provides", [&](const std::string& k, const YAML::Node& f) {
        if (k == "id") d.text(f, p.Id, "provides.id");
        if (k == "api-version") d.integer(f, p.Apiversion, "provides.api-version");
        if (k == "version") d.text(f, p.Version, "provides.version");
        if (k == "port-mapping") {
          p.PortMapping.clear();
          d.list(f, "provides.port-mapping", [&](const YAML::Node& m) {
            // A fresh string for each item: one that fails to decode adds an empty text instead of
            // repeating the mapping before it.
            std::string s;
            d.text(m, s, "provides.port-mapping");
            p.PortMapping.push_back(s);
          });
        }
      });
      bundle.Provides.push_back(std::move(p));
    });
  });
}

// A default-constructed YAML::Node is a defined null, so it could not tell a missing member from
// one written as null.
YAML::Node undefinedNode() { return YAML::Node(YAML::NodeType::Undefined); }

// Writes YAML with texts that always read back as texts and "app" mappings sorted by key.
class Writer {
 public:
  // Nulls are written as "null" instead of the emitter's default "~".
  Writer() { out_ << YAML::LowerNull; }

  // Asks how the text would read back if written plain. "3.10" or "true" would not come back as a
  // string and gets quotes; "web" stays plain.
  void text(const std::string& s) {
    auto resolved = ResolvePlainScalar(s);
    // The emitter leaves a carriage return unquoted, and the reader takes one at the end of a
    // line for part of the line break.
    if (!resolved || !resolved->is_string() || s.find('\r') != std::string::npos) {
      out_ << YAML::DoubleQuoted << s;
    } else {
      out_ << s;
    }
  }

  // Writes a subtree recursively. Aliases are not kept: a node used in several places is written
  // out in full at each, so the caller must run CheckYamlExpansion first. Emitter failures do not
  // show in the returned error but in the emitter's state, which WriteDescriptorYaml tests at the
  // end.
  util::Error node(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out_ << YAML::Null;
        return {};
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // Both tags mark a text. The tag itself is dropped, and text() adds quotes only where the
        // plain form would read as something else.
        if (tag == "!" || tag == STR_TAG) {
          text(n.Scalar());
        } else if (tag.empty() || tag == "?") {
          // A plain scalar keeps its literal text: 3.10 stays 3.10, 0755 stays 0755.
          out_ << n.Scalar();
        } else {
          // Any other explicit tag is written out with the value, since without it the scalar
          // could resolve to another type.
          out_ << YAML::VerbatimTag(tag) << n.Scalar();
        }
        return {};
      }
      case YAML::NodeType::Sequence:
        out_ << YAML::BeginSeq;
        for (const auto& item : n) {
          if (auto err = node(item)) return err;
        }
        out_ << YAML::EndSeq;
        return {};
      case YAML::NodeType::Map: {
        // Sort indices only: assigning a YAML::Node rebinds the node it shares, which would
        // rewrite the tree being written.
        std::vector<YAML::Node> keys, values;
        // Pairs each key's text with its index into keys and values. A key that is not a scalar
        // sorts as the empty string, so ahead of named keys.
        std::vector<std::pair<std::string, size_t>> order;
        for (const auto& kv : n) {
          order.emplace_back(kv.first.IsScalar() ? kv.first.Scalar() : std::string(), keys.size());
          keys.push_back(kv.first);
          values.push_back(kv.second);
        }
        // Compares bytes, so "port10" comes before "port2". Being stable, it leaves keys with
        // equal text in document order, which keeps the output repeatable.
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out_ << YAML::BeginMap;
        for (const auto& [key, i] : order) {
          out_ << YAML::Key;
          // Keys go through node() as well, so a quoted key such as "1" is still a text when read
          // back.
          if (auto err = node(keys[i])) return err;
          out_ << YAML::Value;
          if (auto err = node(values[i])) return err;
        }
        out_ << YAML::EndMap;
        return {};
      }
    }
    return {};
  }

  YAML::Emitter& out() { return out_; }

 private:
  YAML::Emitter out_;
};

}  // namespace

// A memberwise copy would share the tree behind App, and SetAppNode on the copy would then change
// the source. An undefined App becomes null in the copy; both mean absent.
PackageDescriptor::PackageDescriptor(const PackageDescriptor& other)
    : DescriptorSchemaVersion(other.DescriptorSchemaVersion),
      Info(other.Info),
      App(other.App.IsDefined() ? YAML::Clone(other.App) : YAML::Node()),
      ServiceBundle(other.ServiceBundle) {}

PackageDescriptor& PackageDescriptor::operator=(const PackageDescriptor& other) {
  if (this == &other) return *this;
  DescriptorSchemaVersion = other.DescriptorSchemaVersion;
  Info = other.Info;
  // reset rebinds; plain assignment would rewrite the node that other handles still share.
  App.reset(other.App.IsDefined() ? YAML::Clone(other.App) : YAML::Node());
  ServiceBundle = other.ServiceBundle;
  return *this;
}

// The returned node shares data with the descriptor, so changing it changes App. An empty path
// returns App itself.
YAML::Node PackageDescriptor::AppNode(const std::vector<std::string>& path) const {
  YAML::Node cur;
  cur.reset(App);
  for (const auto& key : path) {
    if (!cur.IsDefined() || !cur.IsMap()) return undefinedNode();
    // The const reference selects the lookup that leaves the mapping alone; the non-const
    // operator[] may add the key it is asked for.
    const YAML::Node& map = cur;
    YAML::Node next = map[key];
    if (!next.IsDefined()) return undefinedNode();
    // Plain assignment would overwrite the node cur refers to, replacing App's own content with
    // its child.
    cur.reset(next);
  }
  return cur;
}

std::string PackageDescriptor::AppText(const std::vector<std::string>& path) const {
  YAML::Node n = AppNode(path);
  return n.IsDefined() && n.IsScalar() ? n.Scalar() : std::string();
}

// Takes two passes: the first only looks for a member that blocks the way, the second creates and
// descends. For {"a", "b", "c"} with "a" a mapping and no "b", the first stops at "b" and the
// second makes "b" and sets "c" in it. The last member is replaced whatever its kind.
bool PackageDescriptor::SetAppNode(const std::vector<std::string>& path, const YAML::Node& value) {
  if (path.empty()) return false;
  const bool absent = !App.IsDefined() || App.IsNull();
  if (!absent && !App.IsMap()) return false;
  // Check the whole way first, so that a refused set leaves the record unchanged.
  YAML::Node cur;
  cur.reset(App);
  for (size_t i = 0; !absent && i + 1 < path.size(); ++i) {
    const YAML::Node& map = cur;
    YAML::Node next = map[path[i]];
    // Nothing can lie below an absent or null member, so no later step can block; the second pass
    // puts a mapping here.
    if (!next.IsDefined() || next.IsNull()) break;
    if (!next.IsMap()) return false;
    cur.reset(next);
  }
  if (absent) App.reset(YAML::Node(YAML::NodeType::Map));
  cur.reset(App);
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const YAML::Node& map = cur;
    YAML::Node next = map[path[i]];
    if (!next.IsDefined() || next.IsNull()) cur[path[i]] = YAML::Node(YAML::NodeType::Map);
    // Looked up again because next may still be the undefined result from before the mapping was
    // made.
    YAML::Node child = cur[path[i]];
    cur.reset(child);
  }
  // Cloned so that later changes to the caller's node do not reach into App.
  cur[path.back()] = YAML::Clone(value);
  return true;
}

bool PackageDescriptor::SetAppText(const std::vector<std::string>& path, const std::string& text) {
  return SetAppNode(path, TextNode(text));
}

util::Result<std::vector<Service>> PackageDescriptor::DependsOnServices() const {
  std::vector<Service> services;
  // AppNode also gives an undefined node when "depends-on" is not a mapping, so that case reads as
  // no services; wrong kinds are reported from "services" downwards.
  YAML::Node list = AppNode({"depends-on", "services"});
  if (!list.IsDefined() || list.IsNull()) return services;
  Decoder d;
  d.list(list, "app.depends-on.services", [&](const YAML::Node& item) {
    Service s;
    d.mapping(item, "app.depends-on.services", [&](const std::string& k, const YAML::Node& f) {
      if (k == "min-api-version") d.integer(f, s.MinApiVersion, "services.min-api-version");
      if (k == "required") d.text(f, s.Required, "services.required");
      if (k == "id") d.text(f, s.Id, "services.id");
    });
    services.push_back(std::move(s));
  });
  if (auto err = d.error()) return err;
  return services;
}

// Sets the tag yaml-cpp gives quoted scalars, which sends the node through Writer::text when
// written: "0755" comes out quoted, "web" plain.
YAML::Node TextNode(const std::string& text) {
  YAML::Node n(text);
  n.SetTag("!");
  return n;
}

ParsedDescriptor ParseYaml(const std::string& data) {
  ParsedDescriptor result{std::make_shared<PackageDescriptor>(), {}};
  auto& desc = *result.descriptor;
  // Runs on the raw text before the loader builds any nodes; a refusal returns the still empty
  // descriptor with the error.
  if (auto err = CheckYamlStructure(data)) {
    result.err = util::Error::New("the descriptor is refused: " + err.Text());
    return result;
  }
  YAML::Node root;
  try {
    root = LoadYamlInPlace(data);
  } catch (const YAML::Exception& e) {
    std::string where = e.mark.is_null() ? "" : "line " + std::to_string(e.mark.line + 1) + ": ";
    result.err = util::Error::New("the descriptor is not valid YAML: " + where + e.msg);
    return result;
  }
  Decoder d;
  d.mapping(root, "the descriptor", [&](const std::string& key, const YAML::Node& v) {
    if (key == "descriptor-schema-version") d.text(v, desc.DescriptorSchemaVersion, key);
    if (key == "info") decodeInfo(d, v, desc.Info);
    // Binds App to the loaded subtree without copying or checking its kind; the readers of "app"
    // deal with a section that is not a mapping.
    if (key == "app") desc.App.reset(v);
    if (key == "service-bundle") decodeBundle(d, v, desc.ServiceBundle);
  });
  result.err = d.error();
  return result;
}

util::Result<std::string> WriteDescriptorYaml(const PackageDescriptor& descriptor) {
  Writer w;
  auto& out = w.out();
  out << YAML::BeginMap;
  out << YAML::Key << "descriptor-schema-version" << YAML::Value;
  w.text(descriptor.DescriptorSchemaVersion);
  const auto& info = descriptor.Info;
  out << YAML::Key << "info" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value;
  w.text(info.Name);
  if (!info.Description.empty()) {
    out << YAML::Key << "description" << YAML::Value;
    w.text(info.Description);
  }
  out << YAML::Key << "version" << YAML::Value;
  w.text(info.Version);
  if (!info.AuthorLink.empty()) {
    out << YAML::Key << "author-link" << YAML::Value;
    w.text(info.AuthorLink);
  }
  if (!info.AuthorName.empty()) {
    out << YAML::Key << "author-name" << YAML::Value;
    w.text(info.AuthorName);
  }
  out << YAML::EndMap;
  out << YAML::Key << "app" << YAML::Value;
  // Must come before w.node, which expands each alias in full and could otherwise produce huge
  // output from a small tree.
  if (auto err = CheckYamlExpansion(descriptor.App)) return util::Error::New("the \"app\" section: " + err.Text());
  if (auto err = w.node(descriptor.App)) return err;
  if (!descriptor.ServiceBundle.Provides.empty()) {
    out << YAML::Key << "service-bundle" << YAML::Value << YAML::BeginMap;
    // Flow style applies to everything nested in this list, so the provided services are written
    // in brackets and braces.
    out << YAML::Key << "provides" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const auto& p : descriptor.ServiceBundle.Provides) {
      out << YAML::BeginMap;
      out << YAML::Key << "id" << YAML::Value;
      w.text(p.Id);
      out << YAML::Key << "api-version" << YAML::Value << p.Apiversion;
      out << YAML::Key << "version" << YAML::Value;
      w.text(p.Version);
      out << YAML::Key << "port-mapping" << YAML::Value << YAML::Flow << YAML::BeginSeq;
      for (const auto& m : p.PortMapping) w.text(m);
      out << YAML::EndSeq;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
  }
  out << YAML::EndMap;
  // An emitter that has failed stays failed, so this one test covers every write above.
  if (!out.good()) return util::Error::New("cannot write the descriptor as YAML: " + out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

util::Result<std::string> GetDescriptorFileName(const std::string& location) {
  struct stat st {};
  namespace fs = std::filesystem;
  std::string pkg = (fs::path(location) / "package.yaml").string();
  // stat follows links, so a link to nothing fails here like a missing file, and an existing
  // cartridge.yaml is then used without complaint.
  if (::stat(pkg.c_str(), &st) == 0) return std::string("package.yaml");
  std::string cartridge = (fs::path(location) / "cartridge.yaml").string();
  if (::stat(cartridge.c_str(), &st) == 0) {
    logging::Log().Debugln("Detected a Cartridge in this location..");
    return std::string("cartridge.yaml");
  }
  // Saved at once, since the readlink below may overwrite errno before the message is built.
  const int looked = errno;
  // A link that leads nowhere is what the user is to mend, not the cartridge file.
  char text[PATH_MAX];
  // readlink fails on anything but a link and adds no terminating zero, so the text is built from
  // its length. A result that fills the buffer may be cut short and falls through to the general
  // error.
  if (ssize_t n = ::readlink(pkg.c_str(), text, sizeof text); n >= 0 && static_cast<size_t>(n) < sizeof text)
    return util::Error::Make<DanglingDescriptorLink>(
        "package.yaml is a link to " + std::string(text, static_cast<size_t>(n)) + " that leads to nothing");
  return util::Error::New("stat " + cartridge + ": " + std::strerror(looked));
}

}  // namespace zarn::packaging

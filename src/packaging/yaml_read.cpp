/*
 * Turns YAML text into JSON values and reads descriptor files from disk under a size limit. Text
 * passes through three stages: a run over parser events that weighs the document with its aliases
 * expanded before any tree exists, the yaml-cpp load, and a recursive conversion that first counts
 * the nodes of the tree. Plain scalars get their type from rules kept here, while quoted ones stay
 * strings. Failures come back as util::Error, with the line in front where a mark gives one. File
 * reading stands apart: it returns raw text and parses nothing.
 */
#include "packaging/yaml_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <istream>
#include <streambuf>
#include <unordered_map>
#include <memory>

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include "packaging/package_internal.hpp"
#include "util/files.hpp"

namespace zarn::packaging {

using nlohmann::json;

namespace {

constexpr const char* STR_TAG = "tag:yaml.org,2002:str";

bool isOneOf(const std::string& s, std::initializer_list<const char*> options) {
  for (const char* o : options) {
    if (s == o) return true;
  }
  return false;
}

std::string markText(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ": ";
}

// Counts a node once for each path that reaches it, so a target of ten aliases counts ten times.
// count is shared by the whole recursion, while depth belongs to the path, with the root at 0.
// Both limits are tested before descending, which also ends the walk if aliases form a cycle.
util::Error countNodes(const YAML::Node& node, size_t depth, size_t& count) {
  if (++count > YAML_MAX_EXPANDED_NODES) {
    return util::Error::New("the YAML document expands to more than " + std::to_string(YAML_MAX_EXPANDED_NODES) +
                            " nodes through its aliases");
  }
  if (depth > YAML_MAX_DEPTH) {
    return util::Error::New(markText(node.Mark()) + "the YAML document nests deeper than " +
                            std::to_string(YAML_MAX_DEPTH) + " levels");
  }
  if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto err = countNodes(item, depth + 1, count)) return err;
    }
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      if (auto err = countNodes(kv.first, depth + 1, count)) return err;
      if (auto err = countNodes(kv.second, depth + 1, count)) return err;
    }
  }
  return {};
}

// An input stream over a text that stays where it is.
class TextStreamBuf : public std::streambuf {
 public:
  // setg takes char*, hence the cast; only a get area is set, so nothing is written through it.
  // The text is not copied and must outlive the buffer.
  explicit TextStreamBuf(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// Counts what a YAML document would become, from parser events only.
class StructureCounter : public YAML::EventHandler {
 public:
  // Thrown because the void callbacks have no return value to stop the parser with;
  // CheckYamlStructure turns it back into an error.
  struct Refused {
    util::Error err;
  };

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor, 0); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(mark, anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = done_.find(anchor);
    // done_ learns an anchor only once its node is complete, so in "&a [*a]" the alias finds no
    // entry: the node would contain itself and have no finite size.
    if (it == done_.end()) refuse(mark, "an alias refers to a node that holds it");
    // An alias costs the full weight of its target: a list &a of 10 scalars weighs 11 nodes, and a
    // list of ten *a then weighs 1 + 10 * 11 = 111.
    add(mark, it->second.nodes, it->second.bytes);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Weight {
    size_t nodes = 0, bytes = 0;
  };
  struct Open {
    YAML::anchor_t anchor;
    Weight at;
  };

  [[noreturn]] void refuse(const YAML::Mark& mark, const std::string& why) {
    throw Refused{util::Error::New(markText(mark) + why)};
  }
  // The limits are tested after each addition, so no weight kept in done_ exceeds them and growth
  // through nested aliases stops there instead of wrapping size_t.
  void add(const YAML::Mark& mark, size_t nodes, size_t bytes) {
    total_.nodes += nodes;
    total_.bytes += bytes;
    if (total_.nodes > DESCRIPTOR_MAX_NODES) {
      refuse(mark, "the YAML document holds more than " + std::to_string(DESCRIPTOR_MAX_NODES) +
                       " nodes, aliases expanded; a package descriptor holds a few hundred");
    }
    if (total_.bytes > size_t(DESCRIPTOR_MAX_BYTES)) {
      refuse(mark, "the YAML document's aliases expand it past " + std::to_string(DESCRIPTOR_MAX_BYTES >> 20) +
                       " MiB of text");
    }
  }
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor, size_t bytes) {
    add(mark, 1, bytes);
    if (anchor != YAML::NullAnchor) done_[anchor] = Weight{1, bytes};
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    // Taken before add, so that the container's own node is part of its weight in close.
    Weight before = total_;
    add(mark, 1, 0);
    // Only containers open in the text count here; depth gained through aliases is left to
    // countNodes.
    if (open_.size() >= YAML_MAX_DEPTH) {
      refuse(mark, "the YAML document nests deeper than " + std::to_string(YAML_MAX_DEPTH) + " levels");
    }
    open_.push_back({anchor, before});
  }
  void close() {
    Open o = open_.back();
    open_.pop_back();
    // total_ already holds the aliases inside this container in expanded form, so the difference
    // is its expanded weight too.
    if (o.anchor != YAML::NullAnchor) done_[o.anchor] = Weight{total_.nodes - o.at.nodes, total_.bytes - o.at.bytes};
  }

  Weight total_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Weight> done_;
};

util::Result<YAML::Node> loadChecked(const std::string& text) {
  // Refuses an oversized document before a tree is built. A syntax error passes this check
  // silently and surfaces as the exception below.
  if (auto err = CheckYamlStructure(text)) return err;
  try {
    return LoadYamlInPlace(text);
  } catch (const YAML::Exception& e) {
    return util::Error::New(markText(e.mark) + e.msg);
  }
}

class Converter {
 public:
  util::Result<json> convert(const YAML::Node& node) {
    json out;
    if (auto err = visit(node, out)) return err;
    return out;
  }

 private:
  // Sets no limit on its own recursion; it relies on YamlNodeToJson having counted depth and nodes
  // first.
  util::Error visit(const YAML::Node& node, json& out) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out = nullptr;
        return {};
      case YAML::NodeType::Scalar: {
        auto value = scalarValue(node);
        // ResolvePlainScalar sees only the text, so the line is added here.
        if (!value) return util::Error::New(markText(node.Mark()) + value.error().Text());
        out = std::move(*value);
        return {};
      }
      case YAML::NodeType::Sequence:
        out = json::array();
        for (const auto& item : node) {
          json v;
          if (auto err = visit(item, v)) return err;
          out.push_back(std::move(v));
        }
        return {};
      case YAML::NodeType::Map:
        out = json::object();
        for (const auto& kv : node) {
          std::string key;
          if (kv.first.IsNull()) {
            key = "null";
          } else if (kv.first.IsScalar()) {
            // Keys are not resolved like values: yes stays "yes", and 10 and "10" are the same
            // key.
            key = kv.first.Scalar();
          } else {
            return util::Error::New(markText(kv.first.Mark()) + "a mapping key must be a scalar");
          }
          // Without this test the assignment below would silently keep the last value.
          if (out.contains(key)) {
            return util::Error::New(markText(kv.first.Mark()) + "the key \"" + key + "\" appears twice");
          }
          json v;
          if (auto err = visit(kv.second, v)) return err;
          out[key] = std::move(v);
        }
        return {};
    }
    return {};
  }

  // yaml-cpp tags quoted scalars "!", so a quoted "yes" or !!str 12 stays a string, while a plain
  // yes becomes true. Other explicit tags are ignored.
  static util::Result<json> scalarValue(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == STR_TAG) return json(node.Scalar());
    return ResolvePlainScalar(node.Scalar());
  }
};

}  // namespace

// The order matters: decimal integers also match the float pattern, so integers go first. Text
// that fits no rule comes back as a string.
util::Result<json> ResolvePlainScalar(const std::string& text) {
  if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) return json(nullptr);
  if (isOneOf(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return json(true);
  if (isOneOf(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return json(false);
  if (isOneOf(text,
              {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})) {
    return util::Error::New("the value " + text + " cannot be written as JSON");
  }
  static const RE2 intPattern("^([-+]?)(0b[01_]+|0x[0-9a-fA-F_]+|0o?[0-7_]+|[0-9][0-9_]*)$");
  static const RE2 floatPattern("^[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?$");
  std::string sign, digits;
  if (RE2::FullMatch(text, intPattern, &sign, &digits)) {
    std::string clean;
    for (char c : digits) {
      if (c != '_') clean += c;
    }
    int base = 10;
    std::string body = clean;
    if (clean.rfind("0b", 0) == 0) {
      base = 2;
      body = clean.substr(2);
    } else if (clean.rfind("0x", 0) == 0) {
      base = 16;
      body = clean.substr(2);
    } else if (clean.rfind("0o", 0) == 0) {
      base = 8;
      body = clean.substr(2);
    } else if (clean.size() > 1 && clean[0] == '0') {
      base = 8;
      body = clean.substr(1);
    }
    // A leading zero means octal, so "010" is 8; "089" has no octal reading and goes on to the
    // float rule.
    bool octalOk = base != 8 || body.find_first_of("89") == std::string::npos;
    if (!body.empty() && octalOk) {
      errno = 0;
      char* end = nullptr;
      unsigned long long magnitude = std::strtoull(body.c_str(), &end, base);
      if (errno == 0 && *end == '\0') {
        if (sign == "-") {
          // Reaches INT64_MIN without signed overflow: for 2^63 this is 0 - (2^63 - 1) - 1. For
          // "-0" the unsigned subtraction wraps, converts to -1 and gives 0 + 1 - 1 = 0.
          if (magnitude <= 9223372036854775808ULL) return json(int64_t(0) - int64_t(magnitude - 1) - 1);
        } else if (magnitude <= uint64_t(INT64_MAX)) {
          return json(int64_t(magnitude));
        } else {
          return json(uint64_t(magnitude));
        }
      }
    }
  }
  // Also takes decimal integers given up above: "089" becomes 89, and 20000000000000000000 becomes
  // the double 2e19. An oversized hexadecimal number does not match and stays text.
  if (RE2::FullMatch(text, floatPattern)) {
    std::string clean;
    for (char c : text) {
      if (c != '_') clean += c;
    }
    double d = std::strtod(clean.c_str(), nullptr);
    if (!std::isfinite(d)) return util::Error::New("the value " + text + " cannot be written as JSON");
    // Whole values become integers, so "1e3" gives 1000 and "2.0" gives 2. The bound lies just
    // under 2^63, which keeps the cast in range.
    if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) return json(int64_t(d));
    return json(d);
  }
  return json(text);
}

util::Error CheckYamlExpansion(const YAML::Node& node) {
  size_t count = 0;
  return countNodes(node, 0, count);
}

util::Result<json> YamlNodeToJson(const YAML::Node& node) {
  // Counted first, so that a bomb fails before anything is built.
  if (auto err = CheckYamlExpansion(node)) return err;
  return Converter().convert(node);
}

// Throws YAML::Exception on malformed text, so callers need a handler such as the one in
// loadChecked.
YAML::Node LoadYamlInPlace(const std::string& text) {
  TextStreamBuf buf(text);
  std::istream in(&buf);
  return YAML::Load(in);
}

// Weighs only the first document, the same one YAML::Load builds. An empty error means no limit
// was hit, not that the text is well formed.
util::Error CheckYamlStructure(const std::string& text) {
  TextStreamBuf buf(text);
  std::istream in(&buf);
  StructureCounter counter;
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(counter);
  } catch (const StructureCounter::Refused& r) {
    return r.err;
  } catch (const YAML::Exception&) {
    // The parser that builds the tree reports it, in its own words.
  }
  return {};
}

util::Result<std::string> ReadDescriptorFile(const std::string& path) {
  return ReadRootFile(path, util::OpenRegularOptions{.what = "a package descriptor must be a regular file of at most " +
                                                             std::to_string(DESCRIPTOR_MAX_BYTES >> 20) + " MiB",
                                                     .directoryApart = true,
                                                     .maxBytes = DESCRIPTOR_MAX_BYTES,
                                                     .limitText = std::to_string(DESCRIPTOR_MAX_BYTES >> 20) + " MiB"});
}

util::Result<std::string> ReadRootFile(const std::string& path, const util::OpenRegularOptions& opts) {
  struct stat st {};
  // A failed lstat takes this branch as well, leaving the outcome to the read.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    // Not followed: a link put in its place since is no file to read.
    util::OpenRegularOptions own = opts;
    own.noFollow = true;
    return util::ReadRegularFile(path, own);
  }
  // Only the link's own text is read before the rule has judged where it leads.
  auto root = util::WalkedRoot::Open(util::AbsPath(util::DirName(path)));
  if (!root.ok()) return root.error();
  const std::string name = util::BaseName(path);
  auto text = root->ReadLink(name, st);
  if (!text.ok()) return text.error();
  struct stat target {};
  std::string inside;
  // Reading continues on the file opened here, not on a second lookup of the path; the joined path
  // below only accompanies it.
  auto in = OpenLinkedFileInside(*root, name, *text, &target, &inside);
  if (!in.ok()) return in.error();
  return util::ReadOpenedRegularFile(std::move(*in), util::JoinPath(root->path(), inside), opts);
}

util::Result<json> YamlToJson(const std::string& text) {
  auto root = loadChecked(text);
  if (!root) return root.error();
  return YamlNodeToJson(*root);
}

}  // namespace zarn::packaging

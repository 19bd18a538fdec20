/*
 * Turns configuration text into a ConfigFile and back. Decoding is written once as templates over
 * a node type, so the same read functions run on PlainView, a thin view of the plain reader's
 * tree, and on YAML::Node. A wrong shape throws DecodeFailure: after the plain reader it leads to
 * a second try with yaml-cpp, after yaml-cpp it becomes the returned Error. Encoding uses the YAML
 * emitter, with needsQuotes deciding whether a text could be misread unquoted. Key names in the
 * reading and emitting functions have to agree, or a setting is lost on the next save.
 */
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "config/config_manager.hpp"
#include "config/plain_yaml.hpp"

namespace zarn::config {

namespace {

using util::Error;

// Thrown inside the decoder and turned into an Error at its edge.
struct DecodeFailure {
  std::string text;
};

// The plain reader's tree through the few calls of YAML::Node the decoder makes.
class PlainView {
 public:
  // A null pointer stands for a missing key, which lets a lookup return a view in place of
  // failing.
  explicit PlainView(const PlainYamlNode* node = nullptr) : n_(node) {}
  bool IsDefined() const { return n_ != nullptr; }
  bool IsNull() const { return n_ != nullptr && n_->kind == PlainYamlNode::Kind::Null; }
  bool IsScalar() const { return n_ != nullptr && n_->kind == PlainYamlNode::Kind::Scalar; }
  bool IsMap() const { return n_ != nullptr && n_->kind == PlainYamlNode::Kind::Map; }
  const std::string& Scalar() const { return n_->scalar; }
  struct Position {
    int line;
  };
  // Its errors are never shown: the full parser reads the text again and reports them.
  Position Mark() const { return {0}; }
  // Linear search in which the first match wins; an absent key gives an undefined view, which the
  // read functions treat like null. The node itself must be defined, as asMap has established
  // before the readers index it.
  PlainView operator[](const char* key) const {
    for (const auto& [k, v] : n_->entries) {
      if (k.scalar == key) return PlainView(&v);
    }
    return PlainView();
  }
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  // Not owned: the parsed tree has to outlive its views and iterators.
  const PlainYamlNode* n_;
};

// Walks the entries by pointer and wraps key and value in views, giving the pair with first and
// second that the loop over profiles in readConfig also gets from a YAML::Node.
class PlainView::Iterator {
 public:
  explicit Iterator(const std::pair<PlainYamlNode, PlainYamlNode>* at) : at_(at) {}
  std::pair<PlainView, PlainView> operator*() const { return {PlainView(&at_->first), PlainView(&at_->second)}; }
  Iterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator!=(const Iterator& o) const { return at_ != o.at_; }

 private:
  const std::pair<PlainYamlNode, PlainYamlNode>* at_;
};

PlainView::Iterator PlainView::begin() const { return Iterator(n_->entries.data()); }
PlainView::Iterator PlainView::end() const { return Iterator(n_->entries.data() + n_->entries.size()); }

template <typename Node>
std::string where(const Node& node) {
  return "line " + std::to_string(node.Mark().line + 1);
}

template <typename Node>
[[noreturn]] void fail(const Node& node, const std::string& what) {
  throw DecodeFailure{"yaml: " + where(node) + ": " + what};
}

// A missing key and an explicit null count as the same thing, so both give an empty text, 0 or
// false.
template <typename Node>
bool isNull(const Node& node) {
  return !node.IsDefined() || node.IsNull();
}

// Takes the scalar's text as written, whatever it looks like: an unquoted 1.0 arrives as "1.0" and
// not as a number.
template <typename Node>
void readText(const Node& node, std::string& out) {
  if (isNull(node)) {
    out.clear();
    return;
  }
  if (!node.IsScalar()) fail(node, "cannot unmarshal a collection into a text field");
  out = node.Scalar();
}

bool parseInt(const std::string& s, int64_t& out) {
  std::string_view v = s;
  // std::from_chars does not accept a leading '+', so it is taken off first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
  // The whole text must be used up: "8443x" stops at the x and is refused, and a value beyond 64
  // bits comes back as an error. In both cases out is untouched.
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  out = value;
  return true;
}

template <typename Node>
void readInt(const Node& node, int64_t& out) {
  if (isNull(node)) {
    out = 0;
    return;
  }
  if (!node.IsScalar() || !parseInt(node.Scalar(), out)) {
    fail(node, "cannot unmarshal `" + (node.IsScalar() ? node.Scalar() : std::string("...")) + "` into an integer");
  }
}

// Also used by looksLikeOtherKind, so a word added here is quoted from then on when it is written
// as text.
const std::set<std::string>& trueWords() {
  static const std::set<std::string> words = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
  return words;
}
const std::set<std::string>& falseWords() {
  static const std::set<std::string> words = {"false", "False", "FALSE", "no", "No", "NO",
                                              "off",   "Off",   "OFF",   "n",  "N"};
  return words;
}

// A word in neither list is an error, not false, and the spelling must match exactly: "tRUE"
// fails.
template <typename Node>
void readBool(const Node& node, bool& out) {
  if (isNull(node)) {
    out = false;
    return;
  }
  if (node.IsScalar() && trueWords().count(node.Scalar())) {
    out = true;
  } else if (node.IsScalar() && falseWords().count(node.Scalar())) {
    out = false;
  } else {
    fail(node, "cannot unmarshal `" + (node.IsScalar() ? node.Scalar() : std::string("...")) + "` into a boolean");
  }
}

// A mapping, or nothing for a null or missing value; anything else is the wrong shape.
template <typename Node>
bool asMap(const Node& node) {
  if (isNull(node)) return false;
  if (!node.IsMap()) fail(node, "cannot unmarshal into a mapping");
  return true;
}

template <typename Node>
void readMiddleware(const Node& n, Middleware& m) {
  // Cleared first, so that keys absent from the mapping do not keep older values.
  m = {};
  if (!asMap(n)) return;
  readText(n["mw_ip"], m.mw_ip);
  readText(n["mw_port"], m.mw_port);
  readText(n["mw_baseuri"], m.mw_baseuri);
  readText(n["mw_urlscheme"], m.mw_urlscheme);
  readText(n["mw_access_token"], m.mw_access_token);
}

template <typename Node>
void readProfile(const Node& n, ProfileData& p) {
  p = {};
  if (!asMap(n)) return;
  readText(n["host_ip"], p.host_ip);
  readInt(n["host_port"], p.host_port);
  readText(n["auth_keys"], p.auth_keys);
  readText(n["auth_token"], p.auth_token);
  readText(n["local_repo"], p.local_repo);
  readText(n["api_prefix"], p.api_prefix);
  readText(n["url_scheme"], p.url_scheme);
  readInt(n["ssh_port"], p.ssh_port);
  readText(n["rsa_key"], p.rsa_key);
  readText(n["certificate"], p.certificate);
  readText(n["cpu_architecture"], p.cpu_architecture);
  readMiddleware(n["middleware"], p.middleware);
}

// Sections may be missing or null: asMap then returns false and the section keeps its defaults,
// whereas a section of another shape throws. Keys not looked up here are ignored, and since
// EncodeConfig does not write them either, they do not survive a save.
template <typename Node>
void readConfig(const Node& root, ConfigFile& c) {
  c = {};
  if (!asMap(root)) return;
  if (auto g = root["global"]; asMap(g)) {
    readText(g["version"], c.global.version);
    readText(g["active"], c.global.active);
    readBool(g["debug"], c.global.debug);
    if (auto v = g["vundportalprofile"]; asMap(v)) {
      auto& vp = c.global.vundportalprofile;
      readText(v["vundpip"], vp.vundpip);
      readText(v["vundpport"], vp.vundpport);
      readText(v["vundpapiprefix"], vp.vundpapiprefix);
      readText(v["vundpurlscheme"], vp.vundpurlscheme);
      readText(v["vundpaccesskeyid"], vp.vundpaccesskeyid);
      readText(v["vundpsecretkey"], vp.vundpsecretkey);
    }
    if (auto d = g["dockerconfig"]; asMap(d)) {
      readText(d["server_uri"], c.global.dockerconfig.server_uri);
      readText(d["api_version"], c.global.dockerconfig.api_version);
    }
  }
  if (auto a = root["author"]; asMap(a)) {
    readText(a["name"], c.author.name);
    readText(a["link"], c.author.link);
  }
  if (auto ps = root["profiles"]; asMap(ps)) {
    for (const auto& kv : ps) {
      std::string name;
      readText(kv.first, name);
      // The index creates the entry. Should a name come up twice, readProfile clears the earlier
      // content and the later mapping wins whole.
      readProfile(kv.second, c.profiles[name]);
    }
  }
}

// Texts that a YAML reader (1.1 or 1.2) would take for a number, a boolean or null.
bool looksLikeOtherKind(const std::string& s) {
  // Written without quotes, an empty text would read back as null.
  if (s.empty()) return true;
  static const std::set<std::string> special = {"~", "null", "Null", "NULL", "<<", "="};
  if (special.count(s) || trueWords().count(s) || falseWords().count(s)) return true;
  static const std::regex number(
      "[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+|0o[0-7]+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return std::regex_match(s, number);
}

// Plain only for simple words: quoting costs nothing and keeps ": ", "#", brackets, commas and
// colons (IPv6, URIs) safe inside the flow-style profile map.
bool needsQuotes(const std::string& s) {
  // Has to come first: it returns true for an empty text, so front() and back() below have a
  // character to look at.
  if (looksLikeOtherKind(s)) return true;
  // Takes unsigned char, so UTF-8 bytes from 0x80 up fall outside the ranges and force quotes.
  auto word = [](unsigned char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '/' ||
           ch == '.';
  };
  // The first character is held to a stricter rule than the rest: "/software/downloads" and "a-b"
  // stay plain, while "-b" and "@b" are quoted because those signs can have a meaning at the start
  // of a YAML value.
  if (!word(s.front()) || s.back() == ' ') return true;
  for (unsigned char ch : s) {
    if (!word(ch) && ch != '-' && ch != '@' && ch != '+' && ch != ' ') return true;
  }
  return false;
}

void text(YAML::Emitter& out, const std::string& s) {
  // The manipulator affects just the next value, so it is set anew for each text that needs it.
  if (needsQuotes(s)) out << YAML::DoubleQuoted;
  out << s;
}

void keyText(YAML::Emitter& out, const char* key, const std::string& value) {
  out << YAML::Key << key << YAML::Value;
  text(out, value);
}

void emitProfile(YAML::Emitter& out, const ProfileData& p) {
  out << YAML::BeginMap;
  keyText(out, "host_ip", p.host_ip);
  // Numbers go out as they are. A port kept as text, such as mw_port, passes through keyText
  // instead and is quoted, so "8443" stays text.
  out << YAML::Key << "host_port" << YAML::Value << p.host_port;
  keyText(out, "auth_keys", p.auth_keys);
  keyText(out, "auth_token", p.auth_token);
  keyText(out, "local_repo", p.local_repo);
  keyText(out, "api_prefix", p.api_prefix);
  keyText(out, "url_scheme", p.url_scheme);
  out << YAML::Key << "ssh_port" << YAML::Value << p.ssh_port;
  keyText(out, "rsa_key", p.rsa_key);
  keyText(out, "certificate", p.certificate);
  keyText(out, "cpu_architecture", p.cpu_architecture);
  out << YAML::Key << "middleware" << YAML::Value << YAML::BeginMap;
  keyText(out, "mw_ip", p.middleware.mw_ip);
  keyText(out, "mw_port", p.middleware.mw_port);
  keyText(out, "mw_baseuri", p.middleware.mw_baseuri);
  keyText(out, "mw_urlscheme", p.middleware.mw_urlscheme);
  keyText(out, "mw_access_token", p.middleware.mw_access_token);
  out << YAML::EndMap << YAML::EndMap;
}

}  // namespace

util::Result<ConfigFile> DecodeConfig(const std::string& yamlText) {
  // The plain reader first; whatever it declines or cannot decode, the full parser reads, so
  // that every error comes from one place.
  if (auto plain = ParsePlainYaml(yamlText)) {
    try {
      // Each attempt fills a ConfigFile of its own, so a half-read result from the plain reader
      // does not leak into the second one.
      ConfigFile c;
      readConfig(PlainView(&*plain), c);
      return c;
    } catch (const DecodeFailure&) {
    }
  }
  try {
    ConfigFile c;
    // YAML::Load throws on bad syntax and the read functions on bad shapes; the two handlers below
    // turn both into an Error that starts with "yaml: ".
    readConfig(YAML::Load(yamlText), c);
    return c;
  } catch (const DecodeFailure& e) {
    return Error::New(e.text);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

util::Result<std::string> EncodeConfig(const ConfigFile& c) {
  try {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "global" << YAML::Value << YAML::BeginMap;
    keyText(out, "version", c.global.version);
    keyText(out, "active", c.global.active);
    // TrueFalseBool fixes the spelling to true or false, both of which readBool knows.
    out << YAML::Key << "debug" << YAML::Value << YAML::TrueFalseBool << c.global.debug;
    const auto& vp = c.global.vundportalprofile;
    out << YAML::Key << "vundportalprofile" << YAML::Value << YAML::BeginMap;
    keyText(out, "vundpip", vp.vundpip);
    keyText(out, "vundpport", vp.vundpport);
    keyText(out, "vundpapiprefix", vp.vundpapiprefix);
    keyText(out, "vundpurlscheme", vp.vundpurlscheme);
    keyText(out, "vundpaccesskeyid", vp.vundpaccesskeyid);
    keyText(out, "vundpsecretkey", vp.vundpsecretkey);
    out << YAML::EndMap;
    out << YAML::Key << "dockerconfig" << YAML::Value << YAML::BeginMap;
    keyText(out, "server_uri", c.global.dockerconfig.server_uri);
    keyText(out, "api_version", c.global.dockerconfig.api_version);
    out << YAML::EndMap;
    out << YAML::EndMap;

    out << YAML::Key << "author" << YAML::Value << YAML::BeginMap;
    keyText(out, "name", c.author.name);
    keyText(out, "link", c.author.link);
    out << YAML::EndMap;

    // std::map keeps the profile names sorted.
    out << YAML::Key << "profiles" << YAML::Value << YAML::Flow << YAML::BeginMap;
    // Names are quoted by the same rule as values, so a profile called "1" or "on" stays text to a
    // YAML reader.
    for (const auto& [name, profile] : c.profiles) {
      out << YAML::Key;
      text(out, name);
      out << YAML::Value;
      emitProfile(out, profile);
    }
    out << YAML::EndMap;
    out << YAML::EndMap;
    // The emitter records wrong use in its state, so that state is checked before the text is
    // taken.
    if (!out.good()) return Error::New("yaml: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace zarn::config

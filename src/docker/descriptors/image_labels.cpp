/*
 * Turns the labels of a Docker image and the text of an option into descriptor content.
 * ReadDockerLabels sorts both sources into info members, a schema version and path labels.
 * ParseDockerLabels then walks the path labels into a YAML tree, adding mappings and lists where
 * they are missing, and LabelValue gives the value at the end of a path its type. Nothing is
 * rolled back: a label that fails midway leaves the members that its own walk had already added.
 */
#include "docker/descriptors/image_labels.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "logging/logger.hpp"
#include "packaging/descriptor.hpp"
#include "util/text.hpp"

namespace zarn::docker {
namespace {

constexpr const char* INFO_MEMBERS[] = {"name", "version", "author-link", "author-name", "description"};

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Text made of whitespace alone must end here, since substr would throw on npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only the text after the last dot counts, so "quarnet.info.name" from an image and "info.name"
// from the option both give "name".
std::string lastPart(const std::string& key) {
  size_t dot = key.rfind('.');
  return dot == std::string::npos ? key : key.substr(dot + 1);
}

void setInfo(DockerLabels& out, const std::string& key, const std::string& value) {
  std::string member = lastPart(key);
  for (const auto& m : INFO_MEMBERS) {
    if (m == member) {
      out.info[m] = value;
      return;
    }
  }
  logging::Log().Debugln("Ignoring unknow label ", key);
}

// A decimal integer with an optional sign that fits in 64 bits (leading zeros allowed).
bool readInteger(const std::string& s, int64_t& out) {
  // On an empty s, s[0] is the terminating NUL, so i stays 0 and the size test refuses it. A lone
  // "-" is refused by the same test with i = 1.
  size_t i = s[0] == '+' || s[0] == '-' ? 1 : 0;
  if (s.size() <= i) return false;
  // strtoll skips leading blanks, so it would take " 5" as a number; the digit test refuses such
  // text first.
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

util::Error walkError(const std::string& key, const std::string& why) {
  return util::Error::New("Unable to apply the label " + key + ": " + why);
}

bool holds(const YAML::Node& map, const std::string& key) {
  // The const operator[] yields an undefined node for a missing key, whereas the non-const one may
  // prepare an entry for it in the map.
  const YAML::Node& m = map;
  return m[key].IsDefined();
}

util::Error applyLabel(YAML::Node& appDesc, const std::string& key, const std::string& value) {
  if (value.empty()) return walkError(key, "the value is empty");
  std::vector<std::string> fragments = util::SplitAll(key.substr(std::string(LABEL_PREFIX).size()), '.');
  YAML::Node cur;
  // cur moves down the tree by reset, which points the handle at another node. Assigning with "="
  // would overwrite the node it stands on.
  cur.reset(appDesc);
  for (size_t i = 0; i < fragments.size(); ++i) {
    const std::string& f = fragments[i];
    if (i + 1 == fragments.size()) {
      cur[f] = LabelValue(value);
      return {};
    }
    int64_t n = 0;
    // A number after f makes f a list: in "a.2.b", a is the list and 2 the index. Both are used up
    // in this round, by the extra ++i below.
    if (readInteger(fragments[i + 1], n)) {
      if (n < 0) return walkError(key, "the list index " + fragments[i + 1] + " is negative");
      if (n > MAX_LABEL_LIST_INDEX) {
        return walkError(key,
                         "the list index " + fragments[i + 1] + " is above " + std::to_string(MAX_LABEL_LIST_INDEX));
      }
      const size_t index = static_cast<size_t>(n);
      // In the end, list is what the tree holds under f: a new padded list, a longer one with the
      // old entries, or a handle on the existing one. With one entry and index 3, three nulls are
      // added to reach size 4.
      YAML::Node list(YAML::NodeType::Sequence);
      if (holds(cur, f)) {
        const YAML::Node& c = cur;
        YAML::Node existing = c[f];
        if (!existing.IsSequence()) return walkError(key, f + " is not a list");
        if (index >= existing.size()) {
          // A new list stored again, so that no other handle of the old one sees it change.
          for (const auto& entry : existing) list.push_back(entry);
          while (list.size() <= index) list.push_back(YAML::Node());
          cur[f] = list;
        } else {
          list.reset(existing);
        }
      } else {
        while (list.size() <= index) list.push_back(YAML::Node());
        cur[f] = list;
      }
      YAML::Node entry = list[index];
      // Null entries, such as the padding above, become an empty mapping when a path first enters
      // them. Text or a list found there is an error, not overwritten.
      if (!entry.IsDefined() || entry.IsNull()) {
        list[index] = YAML::Node(YAML::NodeType::Map);
      } else if (!entry.IsMap()) {
        return walkError(key, "entry " + fragments[i + 1] + " of " + f + " is not a mapping");
      }
      YAML::Node next = list[index];
      cur.reset(next);
      ++i;
      if (i + 1 == fragments.size()) return {};
      continue;
    }
    if (holds(cur, f)) {
      const YAML::Node& c = cur;
      YAML::Node next = c[f];
      if (!next.IsMap()) return walkError(key, f + " is not a mapping");
      cur.reset(next);
    } else {
      cur[f] = YAML::Node(YAML::NodeType::Map);
      YAML::Node next = cur[f];
      cur.reset(next);
    }
  }
  return {};
}

}  // namespace

DockerLabels ReadDockerLabels(const std::map<std::string, std::string>& imageLabels, const std::string& option) {
  DockerLabels out;
  const std::string infoPrefix = std::string(LABEL_PREFIX) + "info.";
  const std::string versionKey = std::string(LABEL_PREFIX) + "descriptor-schema-version";
  for (const auto& [rawKey, value] : imageLabels) {
    std::string key = trimSpace(rawKey);
    // Left out here, or ParseDockerLabels would write it into the descriptor as a member.
    if (key == std::string(LABEL_PREFIX) + "imagetype") continue;
    if (key.starts_with(infoPrefix)) {
      setInfo(out, key, value);
    } else if (key == versionKey) {
      out.schemaVersion = value;
    } else {
      out.labels[key] = value;
    }
  }
  if (option.empty()) return out;
  for (const auto& item : util::SplitAll(option, ',')) {
    std::vector<std::string> kv = util::SplitAll(item, ':');
    if (kv.size() < 2) continue;
    std::string key = trimSpace(kv[0]);
    // Option keys ignore case, image keys do not. The cast matters because tolower is undefined
    // for negative values, which bytes above 127 can be in a plain char.
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (key.starts_with("info.")) {
      setInfo(out, key, kv[1]);
    } else if (key == "descriptor-schema-version") {
      out.schemaVersion = kv[1];
    } else {
      // With the prefix added, the option's "startup.x" falls on the same map key as the image's
      // "quarnet.startup.x" and replaces its value.
      out.labels[LABEL_PREFIX + key] = kv[1];
    }
  }
  return out;
}

YAML::Node LabelValue(const std::string& value) {
  // The size test also keeps front and back from being called on empty text. "[80,443]" becomes a
  // list of the texts "80" and "443": entries are not turned into numbers.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    YAML::Node list(YAML::NodeType::Sequence);
    for (const auto& part : util::SplitAll(value.substr(1, value.size() - 2), ','))
      list.push_back(packaging::TextNode(part));
    return list;
  }
  // The single quotes are part of the label's value; a bare true goes on to the end and stays
  // text.
  if (value == "'true'") return YAML::Node(true);
  if (value == "'false'") return YAML::Node(false);
  int64_t n = 0;
  // "+007" becomes 7, while 9223372036854775808 is one too large for 64 bits and stays text.
  if (!value.empty() && readInteger(value, n)) return YAML::Node(n);
  return packaging::TextNode(value);
}

util::Error ParseDockerLabels(YAML::Node& appDesc, const std::map<std::string, std::string>& labels) {
  if (!appDesc.IsMap()) return util::Error::New("Unable to apply the labels: app is not a mapping");
  for (const auto& [key, value] : labels) {
    // applyLabel cuts the prefix off by length without looking at it, so this test has to come
    // first.
    if (!key.starts_with(LABEL_PREFIX)) continue;
    if (auto err = applyLabel(appDesc, key, value)) return err;
  }
  return {};
}

}  // namespace zarn::docker

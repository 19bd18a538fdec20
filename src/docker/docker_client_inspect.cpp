// Image inspection: the record's decoding, and its two sources (the daemon, or a saved-image
// archive read without one).
#include <cctype>
#include <functional>
#include <utility>
#include <vector>

#include "docker/docker_client.hpp"
#include "docker/saved_image/saved_image.hpp"
#include "logging/logger.hpp"

namespace zarn::docker {
namespace {

using nlohmann::json;

// The member is the dotted path built by decodeObject, so a bad list in the configuration reads:
// "Config.Env" is not a list of texts. For the record as a whole the path is empty.
util::Error wrongKind(const std::string& member, const char* expected) {
  return util::Error::New("Unable to decode the image inspection: \"" + member + "\" is not " + expected);
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are required: std::tolower is undefined for negative values other than EOF, and a
    // plain char above 127 can be negative.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Pairs a member name with the function that checks its JSON value and stores it in S. The last
// argument is the dotted path for error messages.
template <class S>
using Field = std::pair<const char*, std::function<util::Error(const json&, S&, const std::string&)>>;

// Member names are matched as the record's decoder always has: exactly, else without regard to
// case. Null clears lists and maps and leaves texts alone.
template <class S>
util::Error decodeObject(const json& obj, S& out, const std::vector<Field<S>>& fields, const std::string& where) {
  // Members come sorted by name, and a repeat in another case is applied on top of the earlier
  // one. With "CMD" and "Cmd" both present, "CMD" sorts first, so a list in "Cmd" is what remains.
  for (const auto& [key, value] : obj.items()) {
    const Field<S>* match = nullptr;
    for (const auto& f : fields) {
      if (key == f.first) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (foldEqual(key, f.first)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    // The path takes the table's spelling, so a fault under "config" and "env" is still reported
    // as "Config.Env".
    std::string name = where.empty() ? match->first : where + "." + match->first;
    // The first error ends the walk with out partly filled; DecodeImageInspect then returns the
    // error and drops the record.
    if (auto err = match->second(value, out, name)) return err;
  }
  return {};
}

util::Error text(const json& v, std::string& out, const std::string& name) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongKind(name, "a text");
  out = v.get<std::string>();
  return {};
}

// The optional keeps two cases apart: null leaves no value, while [] leaves an empty list.
util::Error textList(const json& v, std::optional<std::vector<std::string>>& out, const std::string& name,
                     bool textAlone) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (textAlone && v.is_string()) {
    // The text becomes one element and is not split: "echo hi" gives a list with the single entry
    // "echo hi".
    out = std::vector<std::string>{v.get<std::string>()};
    return {};
  }
  if (!v.is_array()) return wrongKind(name, "a list of texts");
  // Filled aside, so that a wrong element later in the array leaves the earlier value of out
  // untouched.
  std::vector<std::string> list;
  for (const auto& e : v) {
    if (e.is_null()) {
      // A null keeps its place: ["a", null, "b"] gives three entries, the second empty.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return wrongKind(name, "a list of texts");
    }
  }
  out = std::move(list);
  return {};
}

util::Error portSet(const json& v, std::set<std::string>& out, const std::string& name) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return wrongKind(name, "a mapping");
  for (const auto& [port, value] : v.items()) {
    // The value is checked but not stored: {"80/tcp": {}} adds just "80/tcp" to the set.
    if (!value.is_null() && !value.is_object()) return wrongKind(name + "." + port, "an object");
    out.insert(port);
  }
  return {};
}

util::Error labelMap(const json& v, std::map<std::string, std::string>& out, const std::string& name) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return wrongKind(name, "a mapping");
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      // A label without a value stays in the map with an empty text, so its key is not lost.
      out[key] = "";
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      return wrongKind(name + "." + key, "a text");
    }
  }
  return {};
}

const std::vector<Field<ImageConfig>>& configFields() {
  static const std::vector<Field<ImageConfig>> fields = {
      {"Entrypoint",
       [](const json& v, ImageConfig& c, const std::string& n) { return textList(v, c.Entrypoint, n, true); }},
      {"Cmd", [](const json& v, ImageConfig& c, const std::string& n) { return textList(v, c.Cmd, n, true); }},
      {"Env", [](const json& v, ImageConfig& c, const std::string& n) { return textList(v, c.Env, n, false); }},
      {"User", [](const json& v, ImageConfig& c, const std::string& n) { return text(v, c.User, n); }},
      {"WorkingDir", [](const json& v, ImageConfig& c, const std::string& n) { return text(v, c.WorkingDir, n); }},
      {"ExposedPorts",
       [](const json& v, ImageConfig& c, const std::string& n) { return portSet(v, c.ExposedPorts, n); }},
      {"Labels", [](const json& v, ImageConfig& c, const std::string& n) { return labelMap(v, c.Labels, n); }},
  };
  return fields;
}

const std::vector<Field<ImageInspect>>& inspectFields() {
  static const std::vector<Field<ImageInspect>> fields = {
      {"RepoTags",
       [](const json& v, ImageInspect& r, const std::string& n) -> util::Error {
         std::optional<std::vector<std::string>> tags;
         if (auto err = textList(v, tags, n, false)) return err;
         // RepoTags always ends as a list here: null becomes an empty one.
         r.RepoTags = tags.value_or(std::vector<std::string>{});
         return {};
       }},
      {"Comment", [](const json& v, ImageInspect& r, const std::string& n) { return text(v, r.Comment, n); }},
      {"Author", [](const json& v, ImageInspect& r, const std::string& n) { return text(v, r.Author, n); }},
      {"Architecture", [](const json& v, ImageInspect& r, const std::string& n) { return text(v, r.Architecture, n); }},
      {"Config",
       [](const json& v, ImageInspect& r, const std::string& n) -> util::Error {
         if (v.is_null()) {
           r.Config.reset();
           return {};
         }
         if (!v.is_object()) return wrongKind(n, "an object");
         // A configuration already begun is kept, so a second member such as "config" after
         // "Config" adds to it instead of starting again.
         if (!r.Config) r.Config.emplace();
         return decodeObject(v, *r.Config, configFields(), n);
       }},
  };
  return fields;
}

}  // namespace

util::Result<ImageInspect> DecodeImageInspect(const json& record) {
  if (!record.is_object()) return wrongKind("", "an object");
  ImageInspect out;
  if (auto err = decodeObject(record, out, inspectFields(), "")) return err;
  return out;
}

util::Result<ImageInspect> GetDockerInspectInfo(const DockerClient* dkcli, const std::string& imageName) {
  if (IsImageArchiveName(imageName)) {
    // Compressed names count as archives here, so they are read as such rather than as folders.
    auto files = GetManifestAndConfigFiles(imageName, SavedImagePaths::WithCompressed);
    if (!files.ok()) return files.error();
    auto& [manifest, record] = *files;
    // The tags are taken from the manifest and replace any in the configuration; without them an
    // explicit null decodes to an empty list.
    record["RepoTags"] = manifest.contains("RepoTags") ? manifest["RepoTags"] : json(nullptr);
    // The text is thrown away: dumping serves as a check, since it throws on strings that are not
    // valid UTF-8.
    try {
      (void)record.dump();
    } catch (const json::exception& e) {
      logging::Log().Errorln("Unable to marshal manifest file in docker image");
      return util::Error::New(e.what());
    }
    return DecodeImageInspect(record);
  }
  // Only this path needs a client, so archives can be inspected with a null one.
  if (!dkcli) return util::Error::New("docker client is null.");
  return dkcli->InspectImage(imageName);
}

}  // namespace zarn::docker

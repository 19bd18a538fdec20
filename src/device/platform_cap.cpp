/*
 * Turns a capability reply into nested records by walking it from the top: nodes, their services,
 * what each service provides. The lists of objects go through one template, entries, which takes
 * the decoder for its elements, so a damaged part empties only its own field.
 */
#include "device/platform_cap.hpp"

#include "device/lenient_json.hpp"
#include "util/json_reindent.hpp"

namespace zarn::device {
namespace {

using nlohmann::json;

// An absent member and one that is no array both give an empty vector. Elements are decoded
// whatever their kind, so a list of an object and the number 5 yields two entries, the second with
// empty fields.
template <class T, class F>
std::vector<T> entries(const json& object, std::string_view name, F decode) {
  std::vector<T> out;
  const json* list = lenient::Member(object, name);
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) out.push_back(decode(e));
  return out;
}

InstalledService decodeService(const json& v) {
  InstalledService s;
  s.ServiceId = lenient::Text(v, "id");
  s.Provides = entries<packaging::Provide>(v, "provides", DecodeProvide);
  s.Status = lenient::Text(v, "status");
  return s;
}

ComputeNode decodeNode(const json& v) {
  ComputeNode n;
  n.InstalledServices = entries<InstalledService>(v, "installed_services", decodeService);
  return n;
}

}  // namespace

packaging::Provide DecodeProvide(const json& v) {
  packaging::Provide p;
  p.Id = lenient::Text(v, "id");
  p.Apiversion = lenient::Integer(v, "api-version");
  p.Version = lenient::Text(v, "version");
  if (auto ports = lenient::Texts(v, "port-mapping")) p.PortMapping = std::move(*ports);
  return p;
}

PlatformCap DecodePlatformCap(std::string_view body) {
  PlatformCap cap;
  json v = util::ReadJson(body);
  if (v.is_discarded() || !v.is_object()) return cap;
  cap.ComputeNodes = entries<ComputeNode>(v, "compute_nodes", decodeNode);
  return cap;
}

}  // namespace zarn::device

/*
 * Reads the portal's bundle list into records and writes one record back out as indented JSON.
 * Reading fills optionals only where the reply had a value of the right kind, and writing turns an
 * empty optional into null, so an absent list and an empty one stay apart on the way through. The
 * output objects are ordered_json, which keeps insertion order: the order of the assignments is
 * the order of the printed members.
 */
#include "device/portal/api/bundles.hpp"

#include "device/lenient_json.hpp"
#include "util/json_reindent.hpp"
#include "util/json_writer.hpp"

namespace zarn::device::portal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using lenient::Member;
using lenient::Text;

PortalProvide decodeProvide(const json& v) {
  PortalProvide p;
  p.id = Text(v, "id");
  p.apiVersion = lenient::Integer(v, "api-version");
  p.version = Text(v, "version");
  p.portMapping = lenient::Texts(v, "port-mapping");
  return p;
}

ServiceBundle decodeBundle(const json& v) {
  ServiceBundle b;
  if (const json* links = Member(v, "_links")) b.package = Text(*links, "package");
  b.id = Text(v, "id");
  if (const json* md = Member(v, "metadata"); md && md->is_object()) {
    if (const json* app = Member(*md, "app"); app && app->is_object()) b.metadata.app = *app;
    if (const json* sb = Member(*md, "service-bundle")) {
      if (const json* provides = Member(*sb, "provides"); provides && provides->is_array()) {
        std::vector<PortalProvide> list;
        for (const auto& e : *provides) list.push_back(decodeProvide(e));
        // Assigned once the array is known to exist, so "provides": [] becomes a present, empty
        // list, while a missing or non-array member leaves nullopt.
        b.metadata.provides = std::move(list);
      }
    }
  }
  b.name = Text(v, "name");
  return b;
}

// Numbers as the portal's reader holds them in a generic section: doubles.
ordered_json appValue(const json& v) {
  // The pointers on the stack stay valid because the loop replaces numbers in place and never adds
  // or removes an element. An integer above 2^53 may change: 9007199254740993 becomes
  // 9007199254740992.
  ordered_json out = util::ToOrderedJson(v);
  std::vector<ordered_json*> stack{&out};
  while (!stack.empty()) {
    ordered_json* cur = stack.back();
    stack.pop_back();
    // True for unsigned values too, hence the second test: reading one above the int64_t maximum
    // as signed would give a wrong number.
    if (cur->is_number_integer()) {
      *cur = cur->is_number_unsigned() ? static_cast<double>(cur->get<uint64_t>())
                                       : static_cast<double>(cur->get<int64_t>());
    } else if (cur->is_structured()) {
      for (auto& e : *cur) stack.push_back(&e);
    }
  }
  return out;
}

ordered_json listOrNull(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

}  // namespace

std::vector<ServiceBundle> DecodeServiceBundles(std::string_view body) {
  json v = util::ReadJson(body);
  if (v.is_discarded() || !v.is_array()) return {};
  std::vector<ServiceBundle> out;
  for (const auto& e : v) {
    if (e.is_object()) out.push_back(decodeBundle(e));
  }
  return out;
}

util::Result<std::string> BundleInfoJson(const ServiceBundle& bundle) {
  ordered_json provides = nullptr;
  if (bundle.metadata.provides) {
    provides = ordered_json::array();
    for (const auto& p : *bundle.metadata.provides) {
      ordered_json o = ordered_json::object();
      o["id"] = p.id;
      o["api-version"] = p.apiVersion;
      o["version"] = p.version;
      o["port-mapping"] = listOrNull(p.portMapping);
      provides.push_back(std::move(o));
    }
  }
  ordered_json links = ordered_json::object();
  links["package"] = bundle.package;
  ordered_json serviceBundle = ordered_json::object();
  serviceBundle["provides"] = std::move(provides);
  ordered_json metadata = ordered_json::object();
  metadata["app"] = bundle.metadata.app ? appValue(*bundle.metadata.app) : ordered_json(nullptr);
  metadata["service-bundle"] = std::move(serviceBundle);
  ordered_json out = ordered_json::object();
  out["_links"] = std::move(links);
  out["id"] = bundle.id;
  // Spelled with a capital here, though the reply's member is looked up as "metadata".
  out["Metadata"] = std::move(metadata);
  out["name"] = bundle.name;
  return util::MarshalJsonIndent(out, "", "\t");
}

}  // namespace zarn::device::portal

// The reading of the device's capability reply: installed services, what they provide and their
// state, read leniently.
#include "device/platform_cap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::device {
namespace {

// The record in one line: nodes separated by " | ", services by "; ", provides in brackets with
// their port mappings in braces.
std::string describe(const PlatformCap& cap) {
  std::string out;
  for (size_t n = 0; n < cap.ComputeNodes.size(); ++n) {
    // The separator goes before every node but the first, so a node without services still leaves
    // its mark: an empty first node followed by one with a service reads " | s/RUNNING".
    if (n) out += " | ";
    const auto& services = cap.ComputeNodes[n].InstalledServices;
    for (size_t s = 0; s < services.size(); ++s) {
      if (s) out += "; ";
      out += services[s].ServiceId + "/" + services[s].Status;
      for (const auto& p : services[s].Provides) {
        out += " [" + p.Id + " " + std::to_string(p.Apiversion) + " " + p.Version;
        std::string ports;
        for (size_t m = 0; m < p.PortMapping.size(); ++m) ports += (m ? "," : "") + p.PortMapping[m];
        // The braces depend on the number of mappings, not on their text, so an entry that was
        // read as empty stays visible: an empty entry and "81:81" give " {,81:81}", while an empty
        // list gives no braces.
        if (!p.PortMapping.empty()) out += " {" + ports + "}";
        out += "]";
      }
    }
  }
  return out;
}

TEST(DecodePlatformCap, ReadsInstalledServicesLeniently) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
    // Checked apart from the text, because "" is the description both of no nodes and of one node
    // without services.
    size_t nodes;
  };
  // In the case of wrong kinds, provide p has its api-version as a string, which reads as 0, and
  // its version as a number, which reads as empty, hence the two spaces before the brace. The port
  // 80 is no string and keeps its place as an empty entry. For q even 2.0 reads as 0, since only
  // an integer counts, and the bare 5 becomes an entry with nothing set, "[ 0 ]".
  const std::vector<Case> cases = {
      {"two nodes, other members ignored",
       R"({"cpu": "x86_64", "compute_nodes": [
            {"name": "n0", "installed_services": [
              {"id": "db", "status": "RUNNING", "extra": 1,
               "provides": [{"id": "sql", "api-version": 2, "version": "1.2", "port-mapping": ["5432:5432", "1:2"]}]},
              {"id": "cache", "status": "STOPPED", "provides": []}]},
            {"installed_services": [{"id": "mq", "status": "DEPLOYED"}]}]})",
       "db/RUNNING [sql 2 1.2 {5432:5432,1:2}]; cache/STOPPED | mq/DEPLOYED", 2},
      {"member names in other letter case",
       R"({"Compute_Nodes": [{"INSTALLED_SERVICES": [
            {"ID": "db", "Status": "running", "Provides": [{"Id": "sql", "API-Version": 3, "VERSION": "9"}]}]}]})",
       "db/running [sql 3 9]", 1},
      {"the exact spelling wins over another case",
       R"({"compute_nodes": [{"installed_services": [{"STATUS": "STOPPED", "status": "RUNNING", "id": "a"}]}]})",
       "a/RUNNING", 1},
      {"members of the wrong kind are left empty, the rest is read",
       R"({"compute_nodes": [{"installed_services": [
            {"id": 7, "status": ["RUNNING"], "provides": {"id": "x"}},
            {"id": "b", "status": "ACTIVATED",
             "provides": [{"id": "p", "api-version": "2", "version": 1, "port-mapping": [80, "81:81"]},
                          {"id": "q", "api-version": 2.0, "port-mapping": "80:80"}, 5]}]}]})",
       "/; b/ACTIVATED [p 0  {,81:81}] [q 0 ] [ 0 ]", 1},
      {"list entries of another kind are kept as empty entries",
       R"({"compute_nodes": [3, {"installed_services": ["x", {"id": "s", "status": "RUNNING"}]}]})", " | /; s/RUNNING",
       2},
      {"compute_nodes of the wrong kind", R"({"compute_nodes": {"installed_services": []}})", "", 0},
      {"installed_services of the wrong kind", R"({"compute_nodes": [{"installed_services": "db"}]})", "", 1},
      {"no object", R"([{"compute_nodes": []}])", "", 0},
      {"no JSON", R"({"compute_nodes": [)", "", 0},
      {"empty body", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformCap cap = DecodePlatformCap(c.body);
    EXPECT_EQ(cap.ComputeNodes.size(), c.nodes);
    EXPECT_EQ(describe(cap), c.want);
  }
}

TEST(DecodePlatformCap, RefusesAReplyNestedTooDeeply) {
  // The text is well-formed JSON and "x" is a member the reader has no use for, so the depth alone
  // can be the reason for refusal: five levels down to the service plus 300 arrays.
  std::string deep = R"({"compute_nodes": [{"installed_services": [{"id": "a", "x": )";
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  deep += "}]}]}";
  // The whole reply is dropped, including service "a", which stands before the deep member.
  EXPECT_TRUE(DecodePlatformCap(deep).ComputeNodes.empty());
}

}  // namespace
}  // namespace zarn::device
